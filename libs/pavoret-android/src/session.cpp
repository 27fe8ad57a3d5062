/*
 * Runs a mirroring session from start to stop: it plans a codec and encoder, starts the server
 * through adb, reads the video config and hands a decoder an opened stream, or replays a recording
 * the same way. Sources, control messages, the audio thread and the status calls meet in one
 * AndroidShared, whose field groups have their own mutexes. A failed live attempt moves along the
 * encoder plan, and open_stream may be called again until is_ended is true. Stopping sets
 * stop_requested before sockets are torn down, so open_stream checks that flag again between its
 * steps.
 */
#include "pavoret-android/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <pavoret-core/log.h>

#include "pavoret-android/control.h"
#include "pavoret-android/devices.h"
#include "pavoret-android/media.h"
#include "pavoret-android/sound.h"
#include "text.h"

namespace pavoret::android {
namespace {

using namespace std::chrono_literals;

auto log() { return core::logger("Quillet::android"); }

// Guards only the pointer below; the session it points to has its own mutexes.
std::mutex active_mutex;
std::shared_ptr<AndroidShared> active_session;

// After the view was shown again: the stream the parked reader hands back,
// waited for up to 2 s.
std::optional<core::OpenedStream> take_parked_stream(AndroidShared& s) {
    // The exchange uses the flag up, so only the first open after a return to the screen waits
    // here. Later opens go straight to a new session.
    if (!s.back_on_screen.exchange(false)) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    bool reset_sent = false;
    while (!s.stop_requested && std::chrono::steady_clock::now() - start < 2s) {
        std::optional<AndroidShared::Parked> parked;
        {
            // Held just long enough to take the stream, so the reader can park one between two
            // looks. The reset is needed because a moved-from optional still counts as filled.
            std::lock_guard lock(s.parked_mutex);
            parked = std::move(s.parked);
            s.parked.reset();
        }
        if (parked) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            log()->info("android: back on screen after {} ms", waited.count());
            return core::OpenedStream{std::move(parked->config), std::move(parked->stream)};
        }
        // Sent once, and only after a first look found nothing: a stream that is already parked
        // needs no reset.
        if (!reset_sent) {
            send_control_message(s, ResetVideo{});
            reset_sent = true;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Nothing came in time, or a stop was requested. The caller then goes on to open a stream of
    // its own.
    return std::nullopt;
}

// Runs on its own thread and may outlive the source, so it gets copies and a share of the session.
// The three getprop calls print one line each, in the order is_input_blocked_by_miui reads them.
void run_miui_check(AdbServerAddr addr, std::string serial, std::shared_ptr<AndroidShared> shared) {
    auto out = adb_shell_output(
        addr, DeviceSelector::serial(serial),
        "getprop ro.miui.ui.version.name; getprop ro.mi.os.version.name; getprop persist.security.adbinput", 512);
    // A failed shell call leaves the text empty, which counts as not blocked, so no warning is
    // shown on a guess.
    const std::string text = out ? bytes_to_text(*out) : std::string();
    if (is_input_blocked_by_miui(text)) {
        log()->warn("android: MIUI/HyperOS with USB debugging (Security settings) off: input is blocked");
        shared->set_status([](AndroidStatus& st) { st.input_blocked = true; });
    }
}

bool is_wireless_serial(std::string_view serial) {
    const TransportType t = classify_device_serial(serial).type;
    return t == TransportType::Mdns || t == TransportType::Tcp;
}

}  // namespace

// An unknown value gives an empty string, not an error.
std::string_view phase_name(std::uint8_t p) {
    switch (p) {
    case phase::idle: return "idle";
    case phase::connecting: return "connecting";
    case phase::streaming: return "streaming";
    case phase::error: return "error";
    default: return "";
    }
}

// The callback runs with status_mutex held, so several fields change as one step for readers. It
// must not call set_status or android_status_snapshot on the same session.
void AndroidShared::set_status(const std::function<void(AndroidStatus&)>& change) {
    std::lock_guard lock(status_mutex);
    change(status);
}

ScrcpySource::ScrcpySource(ScrcpySourceArgs args) : args_(std::move(args)), transport_id_(args_.transport_id) {}

std::unique_ptr<ScrcpySource> new_scrcpy_source(ScrcpySourceArgs args) {
    // Replaces the whole status, so nothing from an earlier session shows through. It must run
    // before args is moved into the source below.
    args.shared->set_status(
        [&](AndroidStatus& st) { st = AndroidStatus{args.device_name, {}, {}, {}, false, false, phase::connecting}; });
    return std::make_unique<ScrcpySource>(std::move(args));
}

// At least 3 tries even when the plan is shorter or still empty; a plan of 5 entries gives 5, so
// each entry gets its turn. The count is of failures in a row, since a stream that opens sets
// attempts_ back to 0.
std::uint32_t ScrcpySource::max_attempts() const {
    return std::max<std::uint32_t>(3, static_cast<std::uint32_t>(plan_.size()));
}

// Off screen counts as ended as well, but not for good: once set_android_hidden clears the flag,
// the same source can open again.
bool ScrcpySource::is_ended() {
    const AndroidShared& s = *args_.shared;
    return s.stop_requested || s.off_screen || attempts_ >= max_attempts();
}

void ScrcpySource::request_keyframe() { send_control_message(*args_.shared, ResetVideo{}); }

void ScrcpySource::make_plan(const DeviceSelector& selector) {
    std::optional<std::vector<EncoderInfo>> list;
    // A list handed in by the caller saves asking the device. It is used once and then dropped, so
    // a later plan would ask again.
    if (args_.cached_encoders) {
        list = std::move(args_.cached_encoders);
        args_.cached_encoders.reset();
    } else if (auto listed = list_encoders(args_.addr, selector, *args_.server)) {
        list = std::move(*listed);
    } else {
        log()->warn("android: encoder list failed: {}", listed.error().display());
    }
    // An empty list is turned into no list at all, so the planner sees "unknown" and not "the
    // device has none".
    if (list && list->empty()) {
        log()->warn("android: the server listed no encoders");
        list.reset();
    } else if (list) {
        log()->info("android: encoders {}", encoder_list_text(*list));
    }
    plan_ =
        choose_codec_and_encoder(args_.profile_codec, args_.profile_encoder, list, args_.allow_h265, args_.allow_av1);
    log()->info("android: encoder plan {}", plan_debug(plan_));
    // The list is moved out last because the planner above still reads it. A failed listing stores
    // an empty optional here, which cached_encoder_list then returns.
    std::lock_guard lock(args_.shared->encoders_mutex);
    args_.shared->encoders = std::move(list);
}

// Moves to the next plan entry and counts the failure. The last entry is repeated when the plan is
// short: with 2 entries and 3 attempts the tries use entries 0, 1 and 1, and the third failure
// sets the error phase.
void ScrcpySource::on_session_attempt_failed(const Error& error) {
    log()->warn("android: {}", error.display());
    // From the next attempt on the device is found by its serial; the transport id serves only
    // until something fails.
    transport_id_.reset();
    if (index_ + 1 < plan_.size()) {
        log()->warn("android: {} failed; trying {}", attempt_debug(plan_[index_]), attempt_debug(plan_[index_ + 1]));
        ++index_;
    }
    ++attempts_;
    const bool over = attempts_ >= max_attempts();
    // The failure is shown even when another try follows. The phase turns to error only with the
    // last one.
    args_.shared->set_status([&](AndroidStatus& st) {
        st.failure = error;
        if (over) st.phase = phase::error;
    });
}

// Returns nothing both for a failure and for a stop; the caller tells them apart with is_ended. A
// failure seen while stop_requested is set is not counted, because the teardown itself makes reads
// and connects fail.
std::optional<core::OpenedStream> ScrcpySource::open_stream() {
    const std::shared_ptr<AndroidShared>& shared = args_.shared;
    AndroidShared& s = *shared;
    if (s.stop_requested || s.off_screen || attempts_ >= max_attempts()) return std::nullopt;
    if (auto parked = take_parked_stream(s)) return parked;
    // The wait for a parked stream may have ended because of a stop, and no server should be
    // started then.
    if (s.stop_requested) return std::nullopt;

    s.set_status([](AndroidStatus& st) { st.phase = phase::connecting; });
    const DeviceSelector selector =
        transport_id_ ? DeviceSelector::transport_id(*transport_id_) : DeviceSelector::serial(args_.serial);
    if (plan_.empty()) make_plan(selector);
    // An empty plan still gets one sensible try: h264 with no encoder named.
    const Attempt attempt = index_ < plan_.size() ? plan_[index_] : Attempt{"h264", std::nullopt};
    MirrorOptions options = args_.options;
    options.video_codec = attempt.codec;
    options.video_encoder = attempt.encoder;
    s.set_status([&](AndroidStatus& st) {
        st.codec = attempt.codec;
        st.encoder = attempt.encoder.value_or("");
        st.encoder_fallback = index_ != 0;
    });

    auto session = start_scrcpy_session(args_.addr, selector, *args_.server, options, &s.stop_requested);
    if (!session) {
        if (!s.stop_requested) on_session_attempt_failed(session.error());
        return std::nullopt;
    }
    // The handle is stored before the config is read, so stop_android_session can end the server
    // while this thread is still waiting for it.
    if (auto kept = keep_server_handle(s, *session); !kept) {
        if (!s.stop_requested) on_session_attempt_failed(kept.error());
        return std::nullopt;
    }
    // A stop that ran before the handle was stored found nothing to kill, so the server has to be
    // ended here. If the stop came later it has already taken the handle; the mutex lets just one
    // side have it.
    if (s.stop_requested) {
        std::optional<ServerHandle> handle;
        {
            std::lock_guard lock(s.server_mutex);
            handle = std::move(s.server);
            s.server.reset();
        }
        if (handle) kill_scrcpy_server(*handle);
        session->shell.shutdown_both();
        return std::nullopt;
    }

    auto reader = std::make_unique<SocketPacketReader>(std::move(session->video));
    auto config = read_video_config(*reader, session->video_codec, s);
    if (!config) {
        // A timeout gets its own text for the status but keeps its error number. Other errors pass
        // through unchanged.
        if (!s.stop_requested)
            on_session_attempt_failed(
                config.error().timed_out()
                    ? Error{Error::Kind::TimedOut, std::string(video_config_timeout_text), config.error().os_error}
                    : config.error());
        return std::nullopt;
    }
    // From here on the stream waits for frames without a limit.
    if (auto r = reader->socket().set_read_timeout(std::nullopt); !r) {
        if (!s.stop_requested) on_session_attempt_failed(r.error());
        return std::nullopt;
    }

    // A later break gets the full number of attempts again. index_ is left alone, so the encoder
    // that worked is the one tried first next time.
    attempts_ = 0;
    s.set_status([&](AndroidStatus& st) {
        st.phase = phase::streaming;
        // The name given at the start wins; the one the server sends only fills a gap.
        if (st.device.empty()) st.device = session->device_name;
        st.failure.reset();
        st.input_blocked = false;
    });
    {
        // Kept for open_developer_options, which may run long after this call. It holds the
        // serial, not the transport id.
        std::lock_guard lock(s.adb_target_mutex);
        s.adb_target = std::pair(args_.addr, args_.serial);
    }
    // Blocked input matters only when control is on. The check has its own thread so that a slow
    // shell call does not hold up the first picture, and it captures copies because this source
    // may be gone by then.
    if (options.control) {
        if (!spawn_named_thread("android-miui", [addr = args_.addr, serial = args_.serial, shared] {
                run_miui_check(addr, serial, shared);
            }))
            log()->warn("android: the MIUI input check did not start");
    }
    {
        // Declared before the lock, so it is destroyed after it: the old socket is closed once the
        // mutex is free.
        std::optional<TcpSocket> older;
        std::lock_guard lock(s.control_mutex);
        older = std::move(s.control);
        s.control = std::move(session->control);
    }
    // Comes after the control socket is stored, since the message goes out through the shared
    // session.
    if (args_.app_to_start) send_control_message(s, StartApp{*args_.app_to_start});
    // The audio socket moves to a thread of its own, which ends on stop_requested or on a failed
    // read, not with this source.
    if (session->audio)
        spawn_android_audio(std::move(*session->audio), session->audio_codec, shared, is_wireless_serial(args_.serial));
    return core::OpenedStream{*config,
                              std::make_unique<PacketStream>(std::move(reader), session->video_codec, shared, *config)};
}

FixtureSource::FixtureSource(std::string path, std::shared_ptr<AndroidShared> shared)
    : path_(std::move(path)), shared_(std::move(shared)) {}

std::unique_ptr<FixtureSource> new_fixture_source(std::string path, std::shared_ptr<AndroidShared> shared) {
    shared->set_status([](AndroidStatus& st) { st.phase = phase::connecting; });
    return std::make_unique<FixtureSource>(std::move(path), std::move(shared));
}

bool FixtureSource::is_ended() {
    if (shared_->stop_requested) return true;
    // Before the file is loaded, an error phase ends the source.
    if (bytes_) return false;
    std::lock_guard lock(shared_->status_mutex);
    return shared_->status.phase == phase::error;
}

std::optional<core::OpenedStream> FixtureSource::open_stream() {
    AndroidShared& s = *shared_;
    if (s.stop_requested || s.off_screen) return std::nullopt;
    if (auto parked = take_parked_stream(s)) return parked;
    // There is no retry count here: the first failure sets the error phase at once.
    auto fail = [&](Error error) -> std::optional<core::OpenedStream> {
        s.set_status([&](AndroidStatus& st) {
            st.phase = phase::error;
            st.failure = std::move(error);
        });
        return std::nullopt;
    };
    // The file is read once and kept; readers share the bytes through the pointer.
    if (!bytes_) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Saved first, because building the message may change errno.
            const int err = errno;
            return fail({Error::Kind::Io, path_ + ": " + std::strerror(err), err});
        }
        auto bytes = std::make_shared<Bytes>();
        std::uint8_t buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int err = errno;
                ::close(fd);
                return fail({Error::Kind::Io, path_ + ": " + std::strerror(err), err});
            }
            if (n == 0) break;
            bytes->insert(bytes->end(), buf, buf + n);
        }
        ::close(fd);
        bytes_ = std::move(bytes);
    }
    // A recording starts with 64 bytes of device name and a 4-byte codec id, so its packets begin
    // at offset 68.
    constexpr std::size_t header = 64 + 4;
    if (bytes_->size() < header) return fail(Error::eof());
    const std::string name = device_name_from(ByteView(*bytes_).first(64));
    // The codec id is big-endian: the bytes 68 32 36 34 in hex give 0x68323634, which is "h264" in
    // ASCII.
    const std::uint8_t* c = bytes_->data() + 64;
    const std::uint32_t codec = static_cast<std::uint32_t>(c[0]) << 24 | static_cast<std::uint32_t>(c[1]) << 16 |
                                static_cast<std::uint32_t>(c[2]) << 8 | c[3];
    // Each open makes a new reader over the same bytes, so playback starts again from the first
    // packet.
    auto reader = std::make_unique<MemoryPacketReader>(bytes_, header);
    auto config = read_video_config(*reader, codec, s);
    if (!config) return fail(config.error());
    s.set_status([&](AndroidStatus& st) {
        st.phase = phase::streaming;
        st.device = name;
        st.failure.reset();
    });
    return core::OpenedStream{
        *config, std::make_unique<PacketStream>(std::move(reader), codec, shared_, *config, PacingState{})};
}

namespace {

// Lets a decoder own a source that others can reach too: it forwards each call under the shared
// mutex. open_stream keeps that mutex for as long as opening takes, so a keyframe request or
// is_ended from another thread waits for it.
class LockedVideoSource final : public core::VideoSource {
public:
    explicit LockedVideoSource(std::shared_ptr<SharedVideoSource> s) : s_(std::move(s)) {}
    std::optional<core::OpenedStream> open_stream() override {
        std::lock_guard lock(s_->mutex);
        return s_->source ? s_->source->open_stream() : std::nullopt;
    }
    void request_keyframe() override {
        std::lock_guard lock(s_->mutex);
        if (s_->source) s_->source->request_keyframe();
    }
    bool is_ended() override {
        std::lock_guard lock(s_->mutex);
        // A source that was taken away counts as ended, so a decoder does not go on asking for
        // streams.
        return !s_->source || s_->source->is_ended();
    }

private:
    std::shared_ptr<SharedVideoSource> s_;
};

}  // namespace

std::shared_ptr<SharedVideoSource> share_video_source(std::unique_ptr<core::VideoSource> source) {
    auto shared = std::make_shared<SharedVideoSource>();
    shared->source = std::move(source);
    return shared;
}

std::unique_ptr<core::VideoSource> decoder_video_source(std::shared_ptr<SharedVideoSource> source) {
    return std::make_unique<LockedVideoSource>(std::move(source));
}

void forget_open_panel(AndroidShared& shared) {
    std::lock_guard lock(shared.open_panel_mutex);
    shared.open_panel.reset();
}

// Stores what is needed to stop the server later. If that cannot be had, the session is ended at
// once, because a server without a handle could not be stopped by stop_android_session.
Result<void> keep_server_handle(AndroidShared& s, ScrcpySession& session) {
    auto handle = split_session(session);
    if (!handle) {
        log()->warn("android: the server cannot be kept stoppable ({}); ending it", handle.error().display());
        session.shell.shutdown_both();
        // The clones are handles that split_session does not get to keep on this path; shutting
        // them down ends their connections, not just these descriptors.
        for (const auto& c : session.clones) c.shutdown_both();
        return std::unexpected(handle.error());
    }
    std::optional<ServerHandle> older;  // closed without a shutdown below
    std::lock_guard lock(s.server_mutex);
    // The old handle was declared before the lock, so it goes away after the mutex is released.
    older = std::move(s.server);
    s.server = std::move(*handle);
    return {};
}

// May be called again: everything is taken out under its lock, so a second call finds nothing left
// to end. The flag goes first so that the errors caused below are read as a stop and not as failed
// attempts.
void stop_android_session(AndroidShared& s) {
    s.stop_requested = true;
    {
        std::lock_guard lock(s.control_mutex);
        // Shut down before it is dropped: a shutdown also reaches duplicates of the socket, which
        // a plain close would leave open.
        if (s.control) s.control->shutdown_both();
        s.control.reset();
    }
    std::optional<ServerHandle> handle;
    {
        std::lock_guard lock(s.server_mutex);
        handle = std::move(s.server);
        s.server.reset();
    }
    // Done outside the lock, so that a slow kill does not block open_stream, which takes the same
    // mutex.
    if (handle) kill_scrcpy_server(*handle);
    handle.reset();
    // A stream the parked reader handed back holds the session: let it go.
    std::optional<AndroidShared::Parked> parked;
    {
        std::lock_guard lock(s.parked_mutex);
        parked = std::move(s.parked);
        s.parked.reset();
    }
    parked.reset();
    // Only the phase changes; a stored failure stays readable.
    s.set_status([](AndroidStatus& st) { st.phase = phase::idle; });
}

void set_android_hidden(AndroidShared& s, bool hidden) {
    if (hidden) {
        s.off_screen = true;
        return;
    }
    s.off_screen = false;
    forget_open_panel(s);
    // Set last: open_stream gives up while off_screen is set, and it uses this flag up on the
    // first call after that.
    s.back_on_screen = true;
}

void set_active_android_session(std::shared_ptr<AndroidShared> shared) {
    std::lock_guard lock(active_mutex);
    active_session = std::move(shared);
}

// Gives the session only when it is on screen and has a control socket. The two mutexes are taken
// one after the other, never together, so no lock order has to be kept. The socket may still go
// away after the return.
std::shared_ptr<AndroidShared> active_android_session() {
    std::shared_ptr<AndroidShared> s;
    {
        std::lock_guard lock(active_mutex);
        s = active_session;
    }
    if (!s || s->off_screen) return nullptr;
    std::lock_guard lock(s->control_mutex);
    return s->control ? s : nullptr;
}

AndroidStatus android_status_snapshot(AndroidShared& shared) {
    std::lock_guard lock(shared.status_mutex);
    return shared.status;
}

// Empty until a plan was made, and also when the listing failed.
std::optional<std::vector<EncoderInfo>> cached_encoder_list(AndroidShared& shared) {
    std::lock_guard lock(shared.encoders_mutex);
    return shared.encoders;
}

void open_developer_options(const std::shared_ptr<AndroidShared>& shared) {
    std::optional<std::pair<AdbServerAddr, std::string>> target;
    {
        std::lock_guard lock(shared->adb_target_mutex);
        target = shared->adb_target;
    }
    // No stream has opened yet, so there is no device to ask.
    if (!target) return;
    // The shell call can take long, so it runs on its own thread with a copy of the target.
    const bool started = spawn_named_thread("android-devopts", [target = *target] {
        auto r = adb_shell_output(target.first, DeviceSelector::serial(target.second),
                                  "am start -a android.settings.APPLICATION_DEVELOPMENT_SETTINGS", 4096);
        if (!r) log()->warn("android: open developer options: {}", r.error().display());
    });
    if (!started) log()->warn("android: open developer options: no thread");
}

// Expects the lines printed by run_miui_check: two version names, then the adb input switch.
// "V14", "", "0" means blocked; "V14", "", "1" does not; with both names empty it is not such a
// system and nothing is blocked.
bool is_input_blocked_by_miui(std::string_view output) {
    const auto lines = text::split_lines(output);
    const bool miui = (!lines.empty() && !lines[0].empty()) || (lines.size() >= 2 && !lines[1].empty());
    // A missing third line counts as off.
    const bool adb_input_on = lines.size() > 2 && lines[2] == "1";
    return miui && !adb_input_on;
}

}  // namespace pavoret::android
