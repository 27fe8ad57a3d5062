/*
 * Plays the device side of scrcpy sessions with prepared video. start() creates a Server for a
 * command and gives it a thread, which gets its sockets, sends the headers and then writes frames
 * at the stream's rate until a stop, a closed socket or a closed shell ends it. With a reverse
 * tunnel that thread opens the sockets itself; with a forward tunnel it waits while
 * accept_forward() supplies them. mutex_ guards the server list, the recorded data and the options
 * that change, and a Server's m guards its stop flag and pipes; code that needs both takes mutex_
 * first.
 */
#include "adb-testbed/fake_scrcpy.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "pipe.h"

namespace pavoret::testbed {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both the test for a server command and the text that parse_args() skips, so the arguments begin
// right after it.
constexpr std::string_view command_head =
    "CLASSPATH=/data/local/tmp/scrcpy-server.jar app_process / com.genymobile.scrcpy.Server 5.0.1";

// Splits at the first '=' of a word: " scid=1a audio=true" gives scid -> 1a and audio -> true.
// Words without '=' are dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> parse_args(const std::string& command) {
    std::map<std::string, std::string> args;
    // The min keeps substr() from throwing on a command shorter than the head; the map is then
    // empty.
    std::istringstream words(command.substr(std::min(command.size(), command_head.size())));
    for (std::string w; words >> w;) {
        const std::size_t eq = w.find('=');
        if (eq != std::string::npos) args[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return args;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

struct FakeScrcpy::Server {
    FakeScrcpy& owner;
    // Used by the server thread while it connects, and compared by address in link_ended(), which
    // joins that thread before it returns.
    DeviceLink* link;
    std::shared_ptr<Pipe> shell;
    std::map<std::string, std::string> args;
    bool forward = false;
    bool audio = false, control = false;
    bool fail = false;  // this start fails as the options' fail mode says
    std::size_t wanted = 1;
    // accept_forward() turns connections away before this time, like a server that is still
    // starting up.
    Clock::time_point serve_from;

    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::vector<std::shared_ptr<Pipe>> pipes;  // connected sockets, in order
    std::thread main;

    Server(FakeScrcpy& o, DeviceLink& l, std::shared_ptr<Pipe> s, const std::string& command)
        : owner(o), link(&l), shell(std::move(s)), args(parse_args(command)) {
        forward = arg("tunnel_forward") == "true";
        audio = arg("audio") == "true";
        control = arg("control") == "true";
        // Sockets come in the order video, audio, control, so control is the last one: with audio
        // it is pipe 2 of 3, without audio pipe 1 of 2.
        wanted = 1 + (audio ? 1 : 0) + (control ? 1 : 0);
        serve_from = Clock::now() + owner.options_.forward_serve_delay;
        // Asked once per start, since take_failure() uses up one of the counted failures. It locks
        // the owner's mutex_.
        fail = owner.take_failure(args);
    }
    bool never_connects() const {
        return fail && owner.options_.fail_mode == FakeScrcpyOptions::FailMode::NeverConnects;
    }

    std::string arg(const std::string& key) const {
        auto it = args.find(key);
        return it == args.end() ? std::string() : it->second;
    }

    // Only sets the flag and wakes waits on cv; the server thread does the closing in finish(). A
    // thread blocked inside a Pipe doesn't notice this.
    void request_stop() {
        {
            std::lock_guard lock(m);
            stop = true;
        }
        cv.notify_all();
    }
    bool stopped() {
        std::lock_guard lock(m);
        return stop;
    }
    // True when a stop came first.
    bool wait_stop_until(Clock::time_point t) {
        std::unique_lock lock(m);
        return cv.wait_until(lock, t, [&] { return stop; });
    }
    // Null past the last connected socket, which the destructor uses as the end of its loop. The
    // returned pointer keeps the pipe alive after the lock is released.
    std::shared_ptr<Pipe> pipe(std::size_t i) {
        std::lock_guard lock(m);
        return i < pipes.size() ? pipes[i] : nullptr;
    }
    std::shared_ptr<Pipe> control_pipe() { return control ? pipe(wanted - 1) : nullptr; }

    void log(const std::string& line) { shell->write(text_bytes("[server] " + line + "\n")); }

    // Setting stop first keeps accept_forward() from adding a pipe after the list was copied. The
    // pipes are closed outside m because close() calls the connection's waker. Output already
    // queued, such as the last log line, still goes out.
    void finish() {
        std::vector<std::shared_ptr<Pipe>> all;
        {
            std::lock_guard lock(m);
            stop = true;
            all = pipes;
        }
        cv.notify_all();
        for (auto& p : all) p->close();
        shell->close();
    }

    // Returns true only with all wanted sockets in place. On false the caller runs finish(), which
    // also closes the sockets that did connect.
    bool connect_sockets() {
        if (!forward) {
            const auto target = link->reverse_target("localabstract:scrcpy_" + arg("scid"));
            if (!target) {
                log("ERROR: no reverse tunnel for scrcpy_" + arg("scid"));
                return false;
            }
            for (std::size_t i = 0; i < wanted; ++i) {
                // Opened without holding m, because this can take up to 5 seconds and stop
                // requests need the lock meanwhile.
                auto p = link->open_to_host(*target, 5s);
                if (!p) {
                    log("ERROR: could not connect to " + *target);
                    return false;
                }
                std::lock_guard lock(m);
                pipes.push_back(std::move(p));
            }
            return true;
        }
        std::unique_lock lock(m);
        // accept_forward() fills pipes and signals cv. A stop counts as failure even if the last
        // socket arrived at the same time.
        cv.wait_for(lock, 15s, [&] { return stop || pipes.size() == wanted; });
        return !stop && pipes.size() == wanted;
    }

    // Body of the server thread. The failure modes branch off at the point where they differ for
    // the client: before any socket, without ever connecting, or after the headers.
    void run() {
        const FakeScrcpyOptions& o = owner.options_;
        log("INFO: Device: [Fake] " + o.device_name + " (Android 14)");
        if (fail && o.fail_mode == FakeScrcpyOptions::FailMode::BeforeConnect) {
            log("ERROR: Could not open the video encoder");
            return finish();
        }
        // The host closing the shell doesn't signal cv, so it is polled every 20 ms.
        if (never_connects()) {
            // Runs until stopped or until the client ends its shell stream.
            while (!wait_stop_until(Clock::now() + 20ms) && !shell->host_closed()) {
            }
            return finish();
        }
        if (!connect_sockets()) return finish();
        auto video = pipe(0);
        // Name (64 bytes) and codec id (4 bytes) go out as one write of 68 bytes. On a forward
        // tunnel the greeting byte from accept_forward() is already queued ahead of them.
        Bytes header = device_name_header(o.device_name);
        const Bytes id = codec_id_bytes(codec_id_of(arg("video_codec")));
        header.insert(header.end(), id.begin(), id.end());
        video->write(header);
        // Failing audio closes its socket without a codec id, while video and control carry on.
        if (audio && o.audio_fails) pipe(1)->close();
        else if (audio) pipe(1)->write(codec_id_bytes(o.audio_codec));
        // Stays null when no prepared video has the requested codec; the start then fails below
        // like one with a broken encoder.
        const FakeVideoStream* stream = nullptr;
        for (const auto& v : o.videos)
            if (v.codec == arg("video_codec")) stream = &v;
        if (fail && o.fail_mode == FakeScrcpyOptions::FailMode::StallsAfterHeaders) {
            while (!wait_stop_until(Clock::now() + 20ms) && !shell->host_closed()) {
            }
            return finish();
        }
        // The headers were sent by now, so the client sees its sockets end after a valid
        // beginning.
        if (fail || !stream) {
            log("ERROR: Could not open the video encoder");
            return finish();
        }

        std::vector<std::thread> helpers;
        // Throws away shell input. Its real use is to notice that the client ended the shell
        // stream and to stop the frame loop then.
        helpers.emplace_back([this] {
            while (shell->read()) {
            }
            request_stop();
        });
        // Records what the client sends; a closed control socket ends the whole session.
        if (auto c = control_pipe()) {
            helpers.emplace_back([this, c] {
                while (auto bytes = c->read()) owner.record_control(*bytes);
                request_stop();
            });
        }
        if (audio && !o.audio_fails && o.audio_codec == codec_raw) {
            // Sends one packet each 10 ms, due at a fixed offset from start so that delays don't
            // add up: packet 3 is due after 30 ms and carries pts 30000 us. Without a next_pcm
            // callback it sends zeros.
            helpers.emplace_back([this, a = pipe(1), &o] {
                const auto start = Clock::now();
                for (std::uint64_t k = 0;; ++k) {
                    if (wait_stop_until(start + std::chrono::milliseconds(10 * k))) break;
                    const Bytes pcm = o.next_pcm ? o.next_pcm() : Bytes(1920, 0);
                    if (!a->write(media_packet(pcm, k * 10000, false))) break;
                }
                request_stop();
            });
        }

        // The session and config packets come before any frame, since a decoder needs the
        // parameter sets first.
        Bytes first = session_packet(stream->width, stream->height);
        const Bytes config = config_packet(stream->parameter_sets);
        first.insert(first.end(), config.begin(), config.end());
        if (video->write(first)) {
            const auto start = Clock::now();
            const auto period = std::chrono::nanoseconds(1000000000LL / stream->fps);
            // Repeats the prepared frames while the pts keeps rising. With 30 frames at 30 fps, i
            // = 31 sends frame 1 again with pts 1033333 us. Deadlines count from start, so a late
            // frame doesn't shift the later ones.
            for (std::size_t i = 0;; ++i) {
                if (wait_stop_until(start + period * static_cast<long>(i))) break;
                const auto& [au, key] = stream->frames[i % stream->frames.size()];
                const Bytes packet = media_packet(au, i * 1000000ull / static_cast<std::uint64_t>(stream->fps), key);
                // Taken before the write because write() can block on a full queue; the hook gets
                // the time at which the frame was offered.
                const auto write_began = Clock::now();
                if (!video->write(packet)) break;
                owner.frame_written(i, write_began);
            }
        }
        // Must come before the joins: closing the shell and control pipes wakes the helpers that
        // are blocked in read().
        finish();
        for (auto& t : helpers) t.join();
    }
};

FakeScrcpy::FakeScrcpy(FakeScrcpyOptions options) : options_(std::move(options)) {}

FakeScrcpy::~FakeScrcpy() {
    // The list is moved out so that the joins run without mutex_, which the ending threads need in
    // frame_written() and server_ended().
    std::vector<std::unique_ptr<Server>> all;
    {
        std::lock_guard lock(mutex_);
        all = std::move(servers_);
    }
    for (auto& s : all) {
        s->request_stop();
        for (std::size_t i = 0;; ++i) {
            auto p = s->pipe(i);
            if (!p) break;
            // Releases a thread that is blocked writing to a full pipe, which request_stop() alone
            // can't do.
            p->on_host_closed();
        }
        s->shell->on_host_closed();
        if (s->main.joinable()) s->main.join();
    }
}

bool FakeScrcpy::is_server_command(const std::string& command) { return command.starts_with(command_head); }

// The leading space makes the match begin at an argument. No value means that the command is not a
// listing.
std::optional<std::string> FakeScrcpy::listing_output(const std::string& command) const {
    std::lock_guard lock(mutex_);
    if (command.find(" list_encoders=true") != std::string::npos) return options_.encoder_list;
    if (command.find(" list_apps=true") != std::string::npos) return options_.app_list;
    return std::nullopt;
}

bool FakeScrcpy::refuses_listing() const {
    std::lock_guard lock(mutex_);
    return options_.refuse_listing;
}

bool FakeScrcpy::refuse_reverse() const {
    std::lock_guard lock(mutex_);
    return options_.refuse_reverse;
}

void FakeScrcpy::set_refuse_reverse(bool refuse) {
    std::lock_guard lock(mutex_);
    options_.refuse_reverse = refuse;
}

void FakeScrcpy::set_fail_starts(int n) {
    std::lock_guard lock(mutex_);
    options_.fail_starts = n;
}

// Doesn't wait: the servers wind down on their own threads and stay in the list. Use
// wait_running() to see them end.
void FakeScrcpy::end_servers() {
    std::lock_guard lock(mutex_);
    for (auto& s : servers_) s->request_stop();
}

// Counted failures come first and apply whatever the encoder: with fail_starts = 2 the next two
// starts fail, and only later ones are judged by their video_encoder.
bool FakeScrcpy::take_failure(const std::map<std::string, std::string>& args) {
    std::lock_guard lock(mutex_);
    if (options_.fail_starts > 0) {
        --options_.fail_starts;
        return true;
    }
    auto it = args.find("video_encoder");
    return it != args.end() && std::find(options_.failing_encoders.begin(), options_.failing_encoders.end(),
                                         it->second) != options_.failing_encoders.end();
}

void FakeScrcpy::start(const std::string& command, DeviceLink& link, std::shared_ptr<Pipe> shell) {
    // Built before mutex_ is taken, because the constructor locks it through take_failure().
    auto server = std::make_unique<Server>(*this, link, std::move(shell), command);
    Server* s = server.get();
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
    ++running_;
    servers_.push_back(std::move(server));
    // running_ is raised before the thread exists, so server_ended() can't take it below zero.
    // Assigning main under mutex_ means that whoever finds the server in the list can join it.
    s->main = std::thread([this, s] {
        s->run();
        server_ended();
    });
    changed_.notify_all();
}

std::shared_ptr<Pipe> FakeScrcpy::accept_forward(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Newest first, so when a scid is used again the connection goes to the latest server that
    // still lacks sockets. Null means that no server takes it.
    for (auto it = servers_.rbegin(); it != servers_.rend(); ++it) {
        Server& s = **it;
        if (!s.forward || "scrcpy_" + s.arg("scid") != name || Clock::now() < s.serve_from || s.never_connects())
            continue;
        std::lock_guard slock(s.m);
        if (s.stop || s.pipes.size() >= s.wanted) continue;
        auto p = std::make_shared<Pipe>();
        // The server greets the first connection with one byte.
        if (s.pipes.empty()) p->write(Bytes{0});
        s.pipes.push_back(p);
        s.cv.notify_all();
        return p;
    }
    return nullptr;
}

void FakeScrcpy::link_ended(DeviceLink& link) {
    // As in the destructor, the servers are taken out under the lock and joined without it. After
    // the return none of their threads uses the link.
    std::vector<std::unique_ptr<Server>> mine;
    {
        std::lock_guard lock(mutex_);
        for (auto it = servers_.begin(); it != servers_.end();) {
            if ((*it)->link == &link) {
                mine.push_back(std::move(*it));
                it = servers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : mine) {
        s->request_stop();
        if (s->main.joinable()) s->main.join();
    }
}

void FakeScrcpy::record_control(const Bytes& bytes) {
    {
        std::lock_guard lock(mutex_);
        control_.insert(control_.end(), bytes.begin(), bytes.end());
    }
    changed_.notify_all();
}

void FakeScrcpy::frame_written(std::size_t index, Clock::time_point write_began) {
    // The hook is copied and called without the lock, so it may call methods of this class. It
    // runs on the server thread, and a slow hook delays the next frame.
    std::function<void(std::size_t, Clock::time_point)> hook;
    {
        std::lock_guard lock(mutex_);
        ++frames_;
        hook = options_.on_frame_written;
    }
    changed_.notify_all();
    if (hook) hook(index, write_began);
}

void FakeScrcpy::server_ended() {
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    changed_.notify_all();
}

std::vector<std::string> FakeScrcpy::server_commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

// Counts all starts since construction, including servers that have ended.
bool FakeScrcpy::wait_starts(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return commands_.size() >= n; });
}

int FakeScrcpy::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool FakeScrcpy::wait_running(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Waits for exactly n, so a count that only passes through n between two wakeups can be
    // missed.
    return changed_.wait_for(lock, timeout, [&] { return running_ == n; });
}

Bytes FakeScrcpy::control_bytes() const {
    std::lock_guard lock(mutex_);
    return control_;
}

bool FakeScrcpy::wait_control_bytes(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return control_.size() >= n; });
}

void FakeScrcpy::clear_control_bytes() {
    std::lock_guard lock(mutex_);
    control_.clear();
}

// Goes to the newest server that isn't stopped and has a control socket; false if there is none or
// its host side is gone.
bool FakeScrcpy::send_device_message(const Bytes& message) {
    std::shared_ptr<Pipe> control;
    {
        std::lock_guard lock(mutex_);
        for (auto it = servers_.rbegin(); it != servers_.rend() && !control; ++it)
            if (!(*it)->stopped()) control = (*it)->control_pipe();
    }
    // Written after mutex_ is released, since a full pipe blocks the writer.
    return control && control->write(message);
}

std::size_t FakeScrcpy::frames_written() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

bool FakeScrcpy::wait_frames_written(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_ >= n; });
}

}  // namespace pavoret::testbed
