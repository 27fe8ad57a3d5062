/*
 * Brings up a scrcpy server on an Android phone through adb and returns the connected sockets as
 * one session. start_scrcpy_session pushes the server file, opens a reverse tunnel or else a
 * forward, launches the server through an adb shell and collects the video, audio and control
 * sockets in that fixed order. It then reads the headers from them, and the detached log thread
 * reports through a shared flag when the server has gone. Threads are counted, so that a caller
 * can wait for them before leaving. Listing the phone's apps uses the same pushed file, but reads
 * the answer from the shell's output.
 */
#include "pavoret-android/mirror.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <pavoret-core/log.h>
#include <pavoret-platform/threads.h>

#include "pavoret-android/control.h"
#include "pavoret-android/sync.h"
#include "text.h"

namespace pavoret::android {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

auto mirror_log() { return core::logger("pavoret_android::mirror"); }
auto app_log() { return core::logger("Quillet::android"); }

// Removes the tunnel once, at the latest when the start returns.
class Tunnel {
public:
    // Only references are kept, so both arguments must outlive the tunnel. In start_scrcpy_session
    // they are the caller's own parameters.
    Tunnel(const AdbServerAddr& addr, const DeviceSelector& selector) : addr_(addr), selector_(selector) {}
    ~Tunnel() { remove(); }
    void opened_reverse(std::string remote) { remote_ = std::move(remote), forward_ = false, open_ = true; }
    void opened_forward(std::string local) { local_ = std::move(local), forward_ = true, open_ = true; }
    bool forward() const { return forward_; }
    // Clearing open_ first makes a later call, or the destructor, do nothing. The adb results are
    // dropped: a failed removal neither fails the start nor is tried again.
    void remove() {
        if (!open_) return;
        open_ = false;
        if (forward_) (void)adb_remove_forward(addr_, selector_, local_);
        else (void)adb_remove_reverse(addr_, selector_, remote_);
    }

private:
    const AdbServerAddr& addr_;
    const DeviceSelector& selector_;
    std::string remote_, local_;
    // forward_ is also false while nothing is open, so forward() means something only after one of
    // the opened_ calls.
    bool forward_ = false, open_ = false;
};

// A null pointer stands for a caller that cannot stop the start.
bool stop_requested(const std::atomic<bool>* stop) { return stop && stop->load(); }

// Waits in slices of 20 ms, so that a server exit or a stop request is noticed soon and not only
// at the deadline. Each call gets its own 10 seconds, so every further socket starts a new count.
Result<TcpSocket> accept_reverse(TcpListener& listener, const std::atomic<bool>& exited,
                                 const std::atomic<bool>* stop) {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
        auto got = listener.accept_within(20ms);
        if (!got) return std::unexpected(got.error());
        // An empty optional means that the slice passed without a connection. A connection that
        // did arrive is taken before the exit and stop flags are looked at.
        if (*got) return std::move(**got);
        if (exited) return std::unexpected(Error::other("the scrcpy server exited before connecting"));
        if (stop_requested(stop)) return std::unexpected(Error::other("the session was stopped"));
        if (Clock::now() >= deadline) return std::unexpected(Error::other("the scrcpy server did not connect"));
    }
}

// The first forward socket counts only once the server sent its byte: the
// phone's adb accepts connections before the server serves them.
Result<TcpSocket> connect_forward_first(std::uint16_t port, const std::atomic<bool>& exited,
                                        const std::atomic<bool>* stop) {
    // The deadline is checked only between attempts, so the last attempt may run past it.
    const auto deadline = Clock::now() + 10s;
    for (;;) {
        if (auto sock = connect_loopback(port, 2s)) {
            // Bounds the wait for the server's byte. The start sets its own longer limit on this
            // socket afterwards.
            if (auto r = sock->set_read_timeout(2s); !r) return std::unexpected(r.error());
            std::uint8_t byte;
            // The byte is used up here, so the next read on this socket begins at the device name.
            // If the read fails, the socket closes at the end of this block and the loop connects
            // afresh.
            if (sock->read_exact(std::span(&byte, 1))) return std::move(*sock);
        }
        if (exited) return std::unexpected(Error::other("the scrcpy server exited before connecting"));
        if (stop_requested(stop)) return std::unexpected(Error::other("the session was stopped"));
        if (Clock::now() >= deadline) return std::unexpected(Error::other("could not connect to the scrcpy server"));
        std::this_thread::sleep_for(100ms);
    }
}

// The audio header: raw PCM is kept, anything else leaves the session
// silent. A dropped socket is only closed here: the server keeps its other
// sockets (a shut-down audio socket could end the whole server).
std::optional<TcpSocket> open_audio_stream(TcpSocket socket, std::uint32_t& codec) {
    // Zero stays in place on every path that returns no socket, so the codec and the optional
    // agree.
    codec = 0;
    auto drop = [&] {
        socket.close();
        return std::nullopt;
    };
    // This limit covers the header only. start_scrcpy_session lifts it later through the socket's
    // clone, since silence in the stream itself is no failure.
    if (auto r = socket.set_read_timeout(5s); !r) {
        mirror_log()->warn("android: audio did not open ({}); mirroring without sound", r.error().display());
        return drop();
    }
    auto id = read_codec_id(socket);
    if (!id) {
        mirror_log()->warn("android: audio did not open ({}); mirroring without sound", id.error().display());
        return drop();
    }
    if (*id == codec_id::disabled) {
        mirror_log()->info("android: the device disabled audio; video only");
        return drop();
    }
    // scrcpy_server_args asks for raw audio, so another codec here means that the server did not
    // follow the request.
    if (*id != codec_id::raw) {
        mirror_log()->warn("android: audio stream {}; video only", codec_name(*id));
        return drop();
    }
    codec = *id;
    return socket;
}

}  // namespace

Result<ServerBytes> android_server_jar() { return android_server_jar_from(carried_scrcpy_server()); }

// The environment variable wins over the carried bytes. Once it is set, a missing or wrong file is
// an error and the carried copy is not used instead. The carried bytes count only if their length
// is exactly scrcpy_server_size.
Result<ServerBytes> android_server_jar_from(ByteView carried) {
    // The error is shown in the window: it names both ways to supply the file.
    const std::string not_found = fmt::format("{} not found", scrcpy_server_name);
    const char* named = std::getenv("TQ_SCRCPY_SERVER");
    if (!named) {
        if (carried.size() == scrcpy_server_size) return std::make_shared<const Bytes>(carried.begin(), carried.end());
        return std::unexpected(Error::other(fmt::format(
            "{}: this build carries none; build with -DPAVORET_SCRCPY_SERVER=<file> or set TQ_SCRCPY_SERVER=<file> "
            "({} bytes)",
            not_found, scrcpy_server_size)));
    }
    const std::filesystem::path path(named);
    const std::string at_named = fmt::format("{} at TQ_SCRCPY_SERVER={}", not_found, path.string());
    // With an error code the size query reports a missing file as a value and does not throw.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        app_log()->warn("android: cannot read {}: {}", path.string(), ec.message());
        return std::unexpected(Error::other(at_named));
    }
    // Checked before the buffer is allocated and filled, so a file of another size is never read.
    if (size != scrcpy_server_size) {
        app_log()->warn("android: {} has the wrong size ({} bytes)", path.string(), size);
        return std::unexpected(
            Error::other(fmt::format("{} (it has {} bytes, not {})", at_named, size, scrcpy_server_size)));
    }
    auto bytes = std::make_shared<Bytes>(scrcpy_server_size);
    std::ifstream in(path, std::ios::binary);
    // The file may shrink between the size query and this read; a short read then fails here and
    // no partly filled buffer gets out.
    if (!in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size())) ||
        in.gcount() != static_cast<std::streamsize>(scrcpy_server_size)) {
        app_log()->warn("android: cannot read {}", path.string());
        return std::unexpected(Error::other(at_named));
    }
    return ServerBytes(std::move(bytes));
}

// Only for texts such as log lines: an id without a case gives "unknown" and is no error.
std::string_view codec_name(std::uint32_t id) {
    switch (id) {
    case codec_id::disabled: return "disabled";
    case codec_id::error: return "error";
    case codec_id::h264: return "h264";
    case codec_id::h265: return "h265";
    case codec_id::av1: return "av1";
    case codec_id::opus: return "opus";
    case codec_id::aac: return "aac";
    case codec_id::flac: return "flac";
    case codec_id::raw: return "raw";
    default: return "unknown";
    }
}

// From the kernel's generator, which OpenSSL's own is seeded from: asking
// OpenSSL for four bytes would load its providers and 2 MiB of its code
// into memory for the whole mirroring session.
Result<std::uint32_t> new_scid() {
    std::uint8_t b[4];
    ssize_t got = -1;
    // A signal may interrupt the call before any byte is delivered, so only EINTR is retried.
    // Other failures leave the loop and are caught by the length check below.
    do got = getrandom(b, sizeof b, 0);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof b))
        return std::unexpected(Error::other("no secure random numbers available"));
    const std::uint32_t v = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                            static_cast<std::uint32_t>(b[2]) << 8 | b[3];
    // Clearing the top bit keeps the value within a non-negative signed 32-bit integer: 0x80000001
    // becomes 1.
    return v & 0x7FFFFFFFu;
}

// Always eight digits, so 0x1a2b gives "00001a2b". The socket name and the server's scid argument
// both use this text and must match, or the tunnel leads nowhere.
std::string scid_text(std::uint32_t scid) { return fmt::format("{:08x}", scid); }

// Zero means "not given". 1920, 1080 and 240 give "1920x1080/240", a density alone gives "/240",
// and a size with one side zero is left out whole. All zeros give an empty text.
std::string format_new_display(std::uint32_t width, std::uint32_t height, std::uint32_t dpi) {
    std::string out;
    if (width != 0 && height != 0) out = fmt::format("{}x{}", width, height);
    if (dpi != 0) out += fmt::format("/{}", dpi);
    return out;
}

// The name becomes part of a command line that the phone's shell parses, so spaces, quotes and
// other shell characters must not get in. An empty name is refused too, as it would leave an
// option without a value.
bool is_safe_encoder_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Builds the shell command that runs the server. Zero limits and an encoder name that fails the
// check are left out, which leaves the choice to the server.
std::string scrcpy_server_args(std::uint32_t scid, bool forward, const MirrorOptions& o) {
    std::string cmd = fmt::format("{} scid={} log_level=info video_codec={}", scrcpy_server_command_head,
                                  scid_text(scid), o.video_codec);
    if (!o.audio) cmd += " audio=false";
    else if (!o.audio_dup) cmd += " audio=true audio_codec=raw";
    else cmd += " audio=true audio_codec=raw audio_source=playback audio_dup=true";
    cmd += o.control ? " control=true clipboard_autosync=false" : " control=false";
    // Without this option the server connects to the tunnel itself; with it the server listens and
    // this side connects. It must match the tunnel that was really opened.
    if (forward) cmd += " tunnel_forward=true";
    if (o.video_encoder && is_safe_encoder_name(*o.video_encoder)) cmd += " video_encoder=" + *o.video_encoder;
    if (o.max_size != 0) cmd += fmt::format(" max_size={}", o.max_size);
    if (o.video_bit_rate != 0) cmd += fmt::format(" video_bit_rate={}", o.video_bit_rate);
    if (o.max_fps != 0) cmd += fmt::format(" max_fps={}", o.max_fps);
    // Three cases: unset mirrors the existing screen, false asks for a new display, and true asks
    // for a new display that is flexible as well. With no size or density the new_display value is
    // empty.
    if (o.flex_display) {
        cmd += " new_display=" + format_new_display(o.new_display_width, o.new_display_height, o.new_display_dpi);
        if (*o.flex_display) cmd += " flex_display=true";
    }
    return cmd;
}

// Runs before each launch of the server, both for a session and for the app list, so neither
// relies on a file from an earlier run.
Result<void> push_scrcpy_server(const AdbServerAddr& addr, const DeviceSelector& selector, const Bytes& server) {
    MemorySource source(server);
    return open_sync(addr, selector, source, scrcpy_server_phone_path, scrcpy_server_mode);
}

namespace {
// Never destroyed: detached threads may still finish while the process exits.
struct ThreadCount {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex. It includes threads that are about to start, not only those already
    // running.
    int running = 0;
};
ThreadCount& thread_count() {
    static auto* count = new ThreadCount;
    return *count;
}

void thread_ended() {
    ThreadCount& c = thread_count();
    std::lock_guard lock(c.mutex);
    --c.running;
    c.changed.notify_all();
}
}  // namespace

// Takes a move-only body because the bodies own sockets. On false the body has not run, and the
// caller has to handle that.
bool spawn_named_thread(const char* name, std::move_only_function<void()> body) {
    {
        // Counted before the start: a quick thread could otherwise end before it was counted, and
        // a waiter could see zero while a thread is just coming up.
        std::lock_guard lock(thread_count().mutex);
        ++thread_count().running;
    }
    auto started = platform::start_detached_thread(name, [body = std::move(body)]() mutable {
        body();
        body = nullptr;  // what it holds goes before the thread counts as ended
        thread_ended();
    });
    if (started) return true;
    // Takes back the count raised above, since no thread will do it; without this
    // wait_for_session_threads would run into its time-out.
    thread_ended();
    app_log()->warn("android: thread {} did not start: {}", name, started.error());
    return false;
}

// Returns at once when nothing runs, and false if threads are left at the time-out. The count
// covers everything started by spawn_named_thread, the app list thread included.
bool wait_for_session_threads(std::chrono::milliseconds timeout) {
    ThreadCount& c = thread_count();
    std::unique_lock lock(c.mutex);
    return c.changed.wait_for(lock, timeout, [&] { return c.running == 0; });
}

// Blocks until the headers have been read or a step fails. The stop flag is looked at only while
// waiting for sockets. Until the shell is open a plain return is enough, since the tunnel's
// destructor cleans up; from then on errors go through fail, which also ends the server.
Result<ScrcpySession> start_scrcpy_session(const AdbServerAddr& addr, const DeviceSelector& selector,
                                           const Bytes& server, const MirrorOptions& options,
                                           const std::atomic<bool>* stop) {
    if (auto pushed = push_scrcpy_server(addr, selector, server); !pushed) return std::unexpected(pushed.error());
    auto scid = new_scid();
    if (!scid) return std::unexpected(scid.error());
    const std::string remote = "localabstract:scrcpy_" + scid_text(*scid);

    // Bound before the tunnel is set up, because adb_reverse needs the port. It has to stay open
    // until all the sockets are accepted.
    auto listener = TcpListener::bind_loopback();
    if (!listener) return std::unexpected(listener.error());
    Tunnel tunnel(addr, selector);
    std::uint16_t forward_port = 0;
    if (auto reversed = adb_reverse(addr, selector, remote, fmt::format("tcp:{}", listener->port())); reversed) {
        tunnel.opened_reverse(remote);
    } else {
        mirror_log()->info("android: adb reverse failed ({}), using forward", reversed.error().display());
        {
            // Binds once only to learn a free port number. The inner block closes the probe again,
            // so that adb can listen on that port.
            auto probe = TcpListener::bind_loopback();
            if (!probe) return std::unexpected(probe.error());
            forward_port = probe->port();
        }
        const std::string local = fmt::format("tcp:{}", forward_port);
        if (auto f = adb_forward(addr, selector, local, remote); !f) return std::unexpected(f.error());
        tunnel.opened_forward(local);
    }

    // The tunnel has to exist before the server starts, and its direction decides the server's
    // arguments.
    auto shell_conn =
        open_device_service(addr, selector, "shell:" + scrcpy_server_args(*scid, tunnel.forward(), options));
    if (!shell_conn) return std::unexpected(shell_conn.error());
    ScrcpySession session;
    session.shell = std::move(shell_conn->socket());
    // Shutting down acts on the connection and not just on one handle, so the log thread's blocked
    // read on its clone ends as well. Sockets that have no clone yet close with their vector.
    auto fail = [&](Error error) -> Result<ScrcpySession> {
        session.shell.shutdown_both();  // ends the server
        for (auto& c : session.clones) c.shutdown_both();
        tunnel.remove();
        return std::unexpected(std::move(error));
    };
    // The server may print nothing for a long time. A read time-out would end the log loop and set
    // exited although the server still runs.
    if (auto r = session.shell.set_read_timeout(std::nullopt); !r) return fail(r.error());
    // Shared ownership, because the detached log thread can outlive this function.
    auto exited = std::make_shared<std::atomic<bool>>(false);
    {
        auto log_clone = session.shell.try_clone();
        if (!log_clone) return fail(log_clone.error());
        if (!spawn_named_thread(server_log_thread_name, [s = std::move(*log_clone), exited]() mutable {
                log_server_output(std::move(s), exited);
            }))
            return fail(Error::other("could not start the server log thread"));
    }

    // Video is always there. With audio and control the indexes are 0, 1 and 2; with control alone
    // it takes index 1. The server tells the sockets apart by this order only.
    const std::size_t wanted = 1 + (options.audio ? 1 : 0) + (options.control ? 1 : 0);
    std::vector<TcpSocket> sockets;
    for (std::size_t i = 0; i < wanted; ++i) {
        Result<TcpSocket> got;
        if (!tunnel.forward()) {
            got = accept_reverse(*listener, *exited, stop);
        } else if (i == 0) {
            got = connect_forward_first(forward_port, *exited, stop);
        } else {
            // Only the first socket carries the extra byte, and it has shown that the server is
            // listening, so a single attempt without a read is enough here.
            auto s = connect_loopback(forward_port, 2s);
            if (s) got = std::move(*s);
            else got = std::unexpected(s.error());
        }
        if (!got) return fail(got.error());
        sockets.push_back(std::move(*got));
    }
    // In forward mode the adb server may still hold the later connections in
    // its listener queue; removing the forward now would reset them. The
    // device name arrives once every socket is connected.
    if (!tunnel.forward()) tunnel.remove();

    // Bounds the header reads that follow. The clones are kept in the order of the sockets, which
    // the loop over their indexes further down relies on.
    for (auto& s : sockets) {
        if (auto r = s.set_read_timeout(15s); !r) return fail(r.error());
        if (auto r = s.set_nodelay(); !r) return fail(r.error());
        auto clone = s.try_clone();
        if (!clone) return fail(clone.error());
        session.clones.push_back(std::move(*clone));
    }

    auto name = read_device_name(sockets[0]);
    // Done before the name is checked, so the forward goes in both outcomes. In reverse mode it is
    // already gone and this does nothing.
    tunnel.remove();
    if (!name) return fail(name.error());
    // The codec id follows the name on the video socket, so these two reads must not change
    // places.
    auto video_codec = read_codec_id(sockets[0]);
    if (!video_codec) return fail(video_codec.error());
    session.device_name = std::move(*name);
    session.video_codec = *video_codec;

    // Advances for audio even if open_audio_stream drops the socket, so control still gets the
    // right one.
    std::size_t next = 1;
    if (options.audio) session.audio = open_audio_stream(std::move(sockets[next++]), session.audio_codec);
    // The video socket keeps its time-out until the first configuration has
    // come (the session clears it then): a phone that stops after the header
    // must not leave the start waiting for ever. Clones share their socket's
    // time-outs, so clone 0 is the video socket.
    for (std::size_t i = 1; i < session.clones.size(); ++i)
        if (auto r = session.clones[i].set_read_timeout(std::nullopt); !r) return fail(r.error());
    if (options.control) {
        TcpSocket control = std::move(sockets[next++]);
        auto reader = control.try_clone();
        if (!reader) return fail(reader.error());
        if (!spawn_named_thread(control_reader_thread_name,
                                [s = std::move(*reader)]() mutable { read_device_messages(std::move(s)); }))
            return fail(Error::other("could not start the control reader thread"));
        // Keeps a phone that no longer reads from blocking a sender of control messages for long.
        if (auto r = control.set_write_timeout(500ms); !r) return fail(r.error());
        session.control = std::move(control);
    }
    session.video = std::move(sockets[0]);
    mirror_log()->info("android: mirroring {} video={} audio={}", session.device_name, codec_name(session.video_codec),
                       session.audio ? codec_name(session.audio_codec) : std::string_view("off"));
    return session;
}

// Gives a second owner its own handles, so that it can end the session while others are blocked in
// reads. If one clone fails, those already made close again and the session stays as it was.
Result<ServerHandle> split_session(const ScrcpySession& session) {
    ServerHandle handle;
    for (const auto& c : session.clones) {
        auto clone = c.try_clone();
        if (!clone) return std::unexpected(clone.error());
        handle.sockets.push_back(std::move(*clone));
    }
    auto shell = session.shell.try_clone();
    if (!shell) return std::unexpected(shell.error());
    handle.shell = std::move(*shell);
    return handle;
}

// Shuts the connections down without closing the handles. The clones held by the session share
// these connections, so their pending reads end too.
void kill_scrcpy_server(ServerHandle& handle) {
    for (const auto& s : handle.sockets) s.shutdown_both();
    handle.shell.shutdown_both();
}

// Stops at the first zero byte: "Tab" followed by zeros gives "Tab". Without a zero the whole
// field is used.
std::string device_name_from(ByteView bytes) {
    std::size_t end = 0;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    const std::string text = bytes_to_text(bytes.first(end));
    return std::string(text::trim(text));
}

// The field is read in full even for a short name, which leaves the socket exactly at the codec
// id.
Result<std::string> read_device_name(TcpSocket& socket) {
    std::uint8_t buf[64];
    if (auto r = socket.read_exact(buf); !r) return std::unexpected(r.error());
    return device_name_from(buf);
}

// The most significant byte comes first: 00 00 00 01 gives 1. Serves both the video and the audio
// header.
Result<std::uint32_t> read_codec_id(TcpSocket& socket) {
    std::uint8_t b[4];
    if (auto r = socket.read_exact(b); !r) return std::unexpected(r.error());
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

// Owns its shell handle and runs until the stream ends or fails. Waiting for a socket relies on
// the flag it sets to give up early.
void log_server_output(TcpSocket shell, std::shared_ptr<std::atomic<bool>> exited) {
    auto log = mirror_log();
    std::string line;
    std::uint8_t buf[2048];
    auto flush = [&] {
        log->info("scrcpy: {}", text::utf8_lossy(line));
        line.clear();
    };
    for (;;) {
        auto n = shell.read_some(buf);
        if (!n || *n == 0) break;
        // A line may spread over several reads, as the text is kept between them. Bytes beyond
        // server_log_line_max are dropped up to the next line break, so output without breaks
        // cannot fill the memory.
        for (std::size_t i = 0; i < *n; ++i) {
            if (buf[i] == '\n') flush();
            else if (line.size() < server_log_line_max) line.push_back(static_cast<char>(buf[i]));
        }
    }
    // The server's last words may lack a line break. They are logged before exited is set, so the
    // reason is in the log when the start gives up.
    if (!line.empty()) flush();
    exited->store(true);
    shell.close();
}

// Needs at least two parts, each starting with a letter: "com.example" passes, while "com",
// "com..app" and "com.1app" do not.
bool is_package_name(std::string_view text) {
    if (text.size() > 255) return false;
    std::size_t segments = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view seg = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (seg.empty()) return false;
        auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        if (!letter(seg[0])) return false;
        for (char c : seg)
            if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
        ++segments;
        if (dot == std::string_view::npos) break;
        // After a trailing dot start equals the length. substr allows that and gives an empty
        // part, which is refused.
        start = dot + 1;
    }
    return segments >= 2;
}

// Reads lines such as " * Label   com.example.app", where the star marks a system app and a dash
// another one. A label with no package beside it waits for the next line.
std::vector<PhoneApp> parse_app_list(std::string_view text) {
    std::vector<PhoneApp> apps;
    std::optional<PhoneApp> pending;  // a label whose package follows on the next line
    for (std::string_view line : text::split_lines(text)) {
        if (pending) {
            // The label gets this one chance. If the line is no indented package, the label is
            // dropped and the line goes on to be read as an entry of its own.
            PhoneApp app = std::move(*pending);
            pending.reset();
            const std::string_view package = text::trim(line);
            if (line.starts_with("    ") && is_package_name(package)) {
                app.package = std::string(package);
                apps.push_back(std::move(app));
                continue;
            }
        }
        if (!line.starts_with(' ')) continue;
        const std::string_view body = text::trim_start(line);
        if (!body.starts_with("* ") && !body.starts_with("- ")) continue;
        const bool system = body[0] == '*';
        const std::string_view rest = body.substr(2);
        // The last gap is used, so a label may hold double spaces itself: "My  App
        // com.example.app" splits into "My  App" and the package. If the right part is no package
        // name, the whole text counts as a label.
        if (const std::size_t gap = rest.rfind("  "); gap != std::string_view::npos) {
            const std::string_view label = text::trim(rest.substr(0, gap));
            const std::string_view package = text::trim(rest.substr(gap + 2));
            if (is_package_name(package)) {
                if (!label.empty()) apps.push_back({std::string(label), std::string(package), system});
                continue;
            }
        }
        if (const std::string_view label = text::trim(rest); !label.empty())
            pending = PhoneApp{std::string(label), {}, system};
    }
    return apps;
}

Result<std::vector<PhoneApp>> list_apps(const AdbServerAddr& addr, const DeviceSelector& selector,
                                        const Bytes& server) {
    if (auto pushed = push_scrcpy_server(addr, selector, server); !pushed) return std::unexpected(pushed.error());
    // Listing can take far longer than a usual adb request, so the time-out is raised to at least
    // 60 seconds.
    auto out = adb_shell_output(addr.with_timeout_at_least(60s), selector,
                                fmt::format("{} log_level=info list_apps=true", scrcpy_server_command_head), 1048576);
    if (!out) return std::unexpected(out.error());
    return parse_app_list(bytes_to_text(*out));
}

void start_app_list_thread(DeviceSelector selector, ServerBytes server, AppListSink post) {
    // Shared, so that the sink can still be called here if the thread does not start and its body
    // is lost. It is called once either way: on the new thread, or on the caller's thread after a
    // failed start.
    auto shared_post = std::make_shared<AppListSink>(std::move(post));
    const bool started = spawn_named_thread("adb-app-list", [selector = std::move(selector), server, shared_post] {
        (*shared_post)(list_apps(adb_server_addr(), selector, *server));
    });
    if (!started) (*shared_post)(std::unexpected(Error::adb_protocol("could not start a thread")));
}

}  // namespace pavoret::android
