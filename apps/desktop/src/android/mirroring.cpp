/*
 * Runs a phone mirroring session from Start to Stop. Starting ends the previous session, obtains a
 * video source from the phone or from a substitute starter, and publishes the source and the
 * shared session object in AppState. The pump then takes status snapshots and, when one differs
 * from the last, updates the window, the failure record and the encoder cache. A session can also
 * be parked off screen, which removes its decoder from the view but keeps the session and its
 * source. Stopping takes everything out of AppState first and shuts it down afterwards.
 */
#include "android/mirroring.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <pavoret-video/view.h>
#include <quillet-ui/main_window.h>

#include "android/device_profiles.h"
#include "android/device_rows.h"
#include "android/encoder_catalog.h"
#include "apple/device_list.h"
#include "apple/apple_casting.h"
#include "shell/logging.h"
#include "shell/switches.h"
#include "shell/translations.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"
#include "shell/qt_text.h"

namespace quillet {

// Joins six settings into one string, which start_android_casting stores with the session. A key
// built later that differs shows that one of them has changed since; a setting left out of the key
// cannot be noticed this way.
std::string android_session_key(const Prefs& p) {
    return p.audioOut + "|" + p.androidMaxSize + "|" + p.androidFps + "|" + p.androidBitrate + "|" + p.androidCodec +
           "|" + p.androidEncoder;
}

namespace pa = pavoret::android;

namespace {

// Unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // from_chars accepts no plus sign, so one is removed here; "++5" and "-1" still fail.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The error code catches text without digits and values above 4294967295; the end check
    // rejects trailing text such as "60fps".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

bool network(pa::TransportType t) { return t == pa::TransportType::Tcp || t == pa::TransportType::Mdns; }

}  // namespace

pa::MirrorOptions android_stream_settings(const Prefs& prefs, bool sound_capable, bool api_known,
                                          std::uint32_t api_level) {
    pa::MirrorOptions o;
    // Empty or malformed text gives the default, but "0" parses and is passed on as 0.
    o.max_size = parse_u32(prefs.androidMaxSize).value_or(1920);
    const auto mbit = parse_u32(prefs.androidBitrate);
    // Megabits become bits: "16" gives 16,000,000 and unreadable text 8,000,000. 4294 is the
    // largest factor whose product fits 32 bits; 4295 would wrap around, so from there on the
    // maximum is used.
    o.video_bit_rate = !mbit ? 8'000'000u : *mbit < 4295 ? *mbit * 1'000'000u : 4'294'967'295u;
    o.max_fps = parse_u32(prefs.androidFps).value_or(60);
    o.audio = sound_capable && prefs.audioOut != "device";
    // Playing on both sides needs a known API level of 33 or more; an unknown level leaves it off.
    o.audio_dup = prefs.audioOut == "both" && api_known && api_level > 32;
    o.control = true;
    // Fixed starting values: the user's codec and encoder travel separately, as profile_codec and
    // profile_encoder in start_phone_source.
    o.video_codec = "h264";
    o.video_encoder.reset();
    return o;
}

pavoret::Result<pa::ServerBytes> scrcpy_server_file() {
    // The static is initialised once, by the first caller, and keeps a failure as well as a
    // success. A server file put back later is therefore seen only after the program restarts.
    static const pavoret::Result<pa::ServerBytes> loaded = []() -> pavoret::Result<pa::ServerBytes> {
        auto jar = pa::android_server_jar();
        if (!jar) return std::unexpected(jar.error().display());
        return *jar;
    }();
    return loaded;
}

std::string android_codec_note(const pa::AndroidStatus& status) {
    if (status.codec.empty()) return {};
    std::string codec = status.codec;
    for (char& c : codec)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Works on the upper-cased text: "h264" becomes "H264", then "H.264", while "av1" has no match
    // and stays "AV1".
    if (const auto at = codec.find("H26"); at != std::string::npos) codec.replace(at, 3, "H.26");
    return status.encoder.empty() ? codec : codec + " · " + status.encoder;
}

std::string android_failure_text(const AndroidFailure& f) {
    using Server = AndroidFailure::Server;
    // The advice depends on the ADB server. While it is up, the link to the phone is the thing to
    // check; when it is gone, the user waits for it to come back; when it was restarted, the text
    // depends on whether the new server already lists the phone.
    std::string text;
    if (f.server == Server::Up) {
        text =
            f.over_wifi
                ? tr("Mirroring failed. Put the phone on the same Wi-Fi as this PC with Wireless debugging on, then Start again.")
                : tr("Mirroring failed. Reconnect the cable or tap Allow on the phone, then Start again.");
    } else if (f.server == Server::Gone) {
        text =
            tr("Mirroring stopped: the ADB server ended.") + " " +
            tr("Quillet tries to start it again; press Start once the phone shows Ready. If it keeps ending, close other apps that use ADB.");
    } else {
        text = f.restarted_here ? tr("Mirroring stopped: the ADB server ended, and Quillet started it again.")
                                : tr("Mirroring stopped: the ADB server ended, and another program started it again.");
        text += " ";
        text +=
            f.phone_listed ? tr("Press Start to mirror again.")
            : f.over_wifi
                ? tr("The new server does not know this Wi-Fi phone: connect it again over Wi-Fi, then press Start.")
                : tr("Press Start once the phone shows Ready; if it does not, plug the cable in again.");
    }
    if (!f.detail.empty()) text += " (" + f.detail + ")";
    return text;
}

namespace {

// Takes the running session out of AppState and stops it and the view's
// decoder (a parked session has none); false without a session.
bool end_session() {
    std::shared_ptr<pa::AndroidShared> session;
    std::shared_ptr<pavoret::video::VideoView> view;
    // The pointers are only moved out here; the stopping happens after the state update, on the
    // local copies. Both sources are cleared even when there is no session.
    update_app_state([&](AppState& s) {
        s.pending_source.reset();
        s.android_source.reset();
        session = std::move(s.android_session);
        s.android_session.reset();
        view = s.video_view;
    });
    if (!session) return false;
    pa::set_active_android_session(nullptr);
    const bool off_screen = session->off_screen.load();
    pa::stop_android_session(*session);
    // For a parked session, set_android_off_screen has already stopped the view's source. Stopping
    // it again could end whatever the view has been given since.
    if (!off_screen && view) pavoret::video::stop_video_source(*view);
    return true;
}

}  // namespace

void stop_android_casting(MainWindow& w) {
    w.set_app_list_open(false);
    // Without a session the phase and the device list are left alone; only the app list has been
    // closed.
    if (!end_session()) return;
    update_app_state([](AppState& s) {
        s.android_streaming = false;
        s.android_last_status.reset();
        s.fit_settings_open.reset();
    });
    w.set_android_phase("idle");
    refresh_device_list(w);
}

// Ends the session without touching a window, so the phase and the last status stay as they were.
void drop_android_session() { end_session(); }

// Builds the source for a phone. A negative index leaves the choice to pick_android_device. An
// empty result means the user has already been told why, by a toast or the panel message, so the
// caller just returns.
std::optional<AndroidStart> start_phone_source(MainWindow& w, int index,
                                               const std::shared_ptr<pa::AndroidShared>& shared) {
    const auto picked =
        index >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(index)) : pick_android_device();
    std::optional<pa::AndroidDeviceInfo> device;
    AndroidTransport transport = AndroidTransport::automatic;
    read_app_state([&](const AppState& s) {
        transport = s.android_transport;
        // The index may be out of date or point to an empty entry, so range, null and readiness
        // are checked again before the copy.
        if (picked && *picked < s.adb_devices.size() && s.adb_devices[*picked] &&
            s.adb_devices[*picked]->info.status == pa::device_status::ready)
            device = s.adb_devices[*picked]->info;
    });
    // A fixed link choice takes the first transport of that kind which is in the Device state. If
    // there is none, the phone's default transport stays in use rather than the start failing.
    // Only the local copy is changed.
    if (device && transport != AndroidTransport::automatic) {
        for (const auto& t : device->transports)
            if (network(t.kind.type) == (transport == AndroidTransport::wifi) &&
                t.state.kind == pa::DeviceStateKind::Device) {
                device->device = t;
                break;
            }
    }
    if (!device) {
        show_toast(w,
                   pick_android_device()
                       ? tr("The picked device is not ready yet. Follow the steps below, then press Start.")
                       : tr("Pick a device first. Plug in the phone with USB debugging on, or connect it over Wi-Fi."));
        return std::nullopt;
    }
    const auto server = scrcpy_server_file();
    if (!server) {
        log("Quillet::android")->warn("android: {}", server.error());
        w.set_android_message(
            qs(fill(tr("The scrcpy server file is missing ({e}). Reinstall Quillet."), "{e}", server.error())));
        return std::nullopt;
    }

    const std::string key = device->stable_id.id;
    Prefs prefs = window_prefs(w);
    // remember_android_device can change the prefs, and they are written out only if it did. The
    // session options further down are built from the updated values.
    const Prefs before = prefs;
    remember_android_device(key, *device, prefs);
    if (prefs != before) {
        save_prefs(prefs);
        store_prefs(w, prefs);
    }
    std::optional<std::vector<pa::EncoderInfo>> known;
    update_app_state([&](AppState& s) {
        // Must be set before refresh_stream_labels, which finds the encoder list through this key.
        s.encoder_device_key = key;
        s.android_device = std::make_shared<AndroidPhone>(AndroidPhone{*device});
        if (const auto it = s.encoder_lists.find(key); it != s.encoder_lists.end() && it->second)
            known = it->second->encoders;
    });
    refresh_stream_labels(w);

    pa::ScrcpySourceArgs args;
    // Serial and transport id come from the same transport, which may be the one swapped in above.
    args.serial = device->device.serial;
    args.transport_id = device->device.transport_id;
    args.device_name = device->name.text;
    args.server = *server;
    args.shared = shared;
    // The level is passed as 0 when unknown, so a separate flag tells whether it is real.
    args.options = android_stream_settings(prefs, device->audio_capable, device->api_level.has_value(),
                                           device->api_level.value_or(0));
    args.profile_codec = prefs.androidCodec;
    args.profile_encoder = prefs.androidEncoder;
    args.cached_encoders = std::move(known);
    args.allow_h265 = probe_hevc_decoder_once();
    args.allow_av1 = false;
    return AndroidStart{pa::new_scrcpy_source(std::move(args)), link_label(device->device.kind.type)};
}

namespace {
std::mutex starter_mutex;
AndroidSourceStarter chosen_starter;  // empty: the phone
}  // namespace

// The path is captured by value, so the starter can outlive the caller's string. It ignores the
// window and the index, and it never refuses a start.
AndroidSourceStarter recording_source_starter(std::string path) {
    return [path = std::move(path)](MainWindow&, int, const std::shared_ptr<pa::AndroidShared>& shared) {
        return std::optional<AndroidStart>(AndroidStart{pa::new_fixture_source(path, shared), "Test recording"});
    };
}

void set_android_source_starter(AndroidSourceStarter starter) {
    std::lock_guard lock(starter_mutex);
    chosen_starter = std::move(starter);
}

void choose_android_source_starter() {
    const auto& fixture = env_switches().android_fixture;
    // Without a fixture an empty starter is set, which start_android_casting reads as "use the
    // phone".
    set_android_source_starter(fixture ? recording_source_starter(*fixture) : AndroidSourceStarter{});
}

void start_android_casting(MainWindow& w, int index) {
    // Comes first, so two sessions never share the view. A start that fails afterwards therefore
    // leaves nothing mirroring.
    stop_android_casting(w);
    auto shared = std::make_shared<pa::AndroidShared>();
    AndroidSourceStarter starter;
    {
        // The starter is copied under the lock and called outside it, because it may show messages
        // or load files, and a starter that set a new one would block itself.
        std::lock_guard lock(starter_mutex);
        starter = chosen_starter;
    }
    auto started = starter ? starter(w, index, shared) : start_phone_source(w, index, shared);
    if (!started) return;
    std::unique_ptr<pavoret::core::VideoSource> source = std::move(started->source);
    const std::string label = std::move(started->label);

    w.set_android_message("");
    const Prefs prefs = window_prefs(w);
    std::shared_ptr<pavoret::video::VideoView> view;
    // AppState keeps this holder, so a fresh decoder source can be made from the same stream when
    // a parked session returns.
    std::shared_ptr<pa::SharedVideoSource> holder = pa::share_video_source(std::move(source));
    update_app_state([&](AppState& s) {
        pa::set_active_android_session(shared);
        s.android_session = shared;
        s.android_source = holder;
        s.android_restart_index = index;
        s.android_stream_seen = false;
        s.android_session_key = android_session_key(prefs);
        s.android_link_label = label;
        s.android_last_status.reset();
        s.fit_settings_open.reset();
        view = s.video_view;
        // With no view yet, the decoder source waits in pending_source; with one, it is attached
        // after the update.
        if (!view) s.pending_source = pa::decoder_video_source(holder);
    });
    if (view) pavoret::video::set_video_source(*view, pa::decoder_video_source(holder));
    // The last status was just cleared, so this call shows the first phase at once instead of
    // finding nothing new.
    android_pump(w);
}

// Parks the running session or brings it back. True means the state really changed: a missing
// session, a repeated request or hiding before the stream runs all give false.
bool set_android_off_screen(MainWindow& w, bool off) {
    (void)w;
    std::shared_ptr<pa::AndroidShared> session;
    std::shared_ptr<pa::SharedVideoSource> holder;
    std::shared_ptr<pavoret::video::VideoView> view;
    read_app_state([&](const AppState& s) {
        session = s.android_session;
        holder = s.android_source;
        view = s.video_view;
    });
    if (!session || !holder) return false;
    if (off) {
        if (session->off_screen.load() || pa::android_status_snapshot(*session).phase != pa::phase::streaming)
            return false;
        // The session and its holder stay in AppState; only the view loses its source.
        pa::set_android_hidden(*session, true);
        if (view) pavoret::video::stop_video_source(*view);
        update_app_state([](AppState& s) { s.fit_settings_open.reset(); });
        return true;
    }
    if (!session->off_screen.load()) return false;
    // The returning phone takes over the view, so the Apple streaming flag is cleared first.
    update_app_state([](AppState& s) { s.apple_streaming = false; });
    pa::set_android_hidden(*session, false);
    if (view) pavoret::video::set_video_source(*view, pa::decoder_video_source(holder));
    update_app_state([](AppState& s) { s.fit_settings_open.reset(); });
    return true;
}

void android_pump(MainWindow& w) {
    const auto session = read_app_state([](const AppState& s) { return s.android_session; });
    if (!session) return;
    const pa::AndroidStatus status = pa::android_status_snapshot(*session);
    std::optional<pa::AndroidStatus> last;
    std::string label;
    read_app_state([&](const AppState& s) {
        if (s.android_last_status) last = s.android_last_status->status;
        label = s.android_link_label;
    });
    // The whole status is compared, not just the phase. Everything below, including toasts and
    // dialogs, thus runs only when something changed.
    if (last && *last == status) return;

    w.set_android_phase(qs(std::string(pa::phase_name(status.phase))));
    w.set_android_device_name(qs(status.device));
    refresh_device_list(w);
    w.set_android_status(qs(label));  // the session's link label

    // The session's error as the user reads it, made here once.
    const std::string detail = status.failure ? status.failure->display() : std::string();
    // Stays empty outside a retry or an error, and it is written to the window either way, so an
    // old message disappears once the session recovers.
    std::string message;
    if (status.phase == pa::phase::connecting && !detail.empty())
        message = fill(tr("Retrying… ({_0})"), "{_0}", detail);
    std::vector<std::string> failed_serials;
    AndroidFailure failure;
    if (status.phase == pa::phase::error) {
        const auto [device, gone_at] = read_app_state([](const AppState& s) {
            return std::pair{s.android_device, s.adb_server_gone_at};
        });
        // A server loss explains the failure only if it is recent: gone 4 seconds ago counts as
        // Gone, 12 seconds ago as Up, with advice about the link instead. The steady clock ignores
        // changes to the system time.
        const bool server_gone = gone_at && std::chrono::steady_clock::now() - *gone_at < std::chrono::seconds(10);
        failure.detail = detail;
        failure.over_wifi = device && network(device->info.device.kind.type);
        failure.server = server_gone ? AndroidFailure::Server::Gone : AndroidFailure::Server::Up;
        message = android_failure_text(failure);
        if (device) {
            // The serials of all the phone's links are kept, so it is recognised even if it comes
            // back over another one.
            failed_serials.push_back(device->info.device.serial);
            for (const auto& t : device->info.transports) failed_serials.push_back(t.serial);
        }
    }
    update_app_state([&](AppState& s) {
        // The monitor may have reported the phone gone before the session
        // failed: it is away now, so its return clears the line.
        const bool listed_ready = std::ranges::any_of(
            s.adb_devices, [&](const auto& d) { return d && ready_with_serials(d->info, failed_serials); });
        // True when the server was lost, or when there are failed serials and no ready phone has
        // one of them.
        s.android_failed_phone_away =
            failure.server != AndroidFailure::Server::Up || (!failed_serials.empty() && !listed_ready);
        // Moved only now, because the lines above still read the list.
        s.android_failed_serials = std::move(failed_serials);
        s.android_failure = failure;
    });
    w.set_android_message(qs(message));

    const std::string note = android_codec_note(status);
    w.encoder_catalog().set_note(qs(note));

    const auto seen = read_app_state([](const AppState& s) {
        return std::pair{s.encoder_device_key, s.android_stream_seen};
    });
    // Runs once per session, on the first streaming status with a known device key;
    // start_android_casting clears the flag.
    if (status.phase == pa::phase::streaming && seen.first && !seen.second) {
        if (auto list = pa::cached_encoder_list(*session))
            update_app_state([&](AppState& s) {
                s.encoder_lists[*seen.first] = std::make_shared<EncoderList>(EncoderList{std::move(*list)});
            });
        // Remembers the codec, encoder and screen size that actually produced a stream for this
        // phone.
        record_last_good(*seen.first, status.codec, status.encoder, session->screen_width.load(),
                         session->screen_height.load());
        update_app_state([](AppState& s) { s.android_stream_seen = true; });
        // Follows the cache write above, so the choosers show the list just received.
        refresh_stream_labels(w);
        if (status.encoder_fallback)
            show_toast(w,
                       fill(tr("The chosen encoder failed; now using {using}. Your choice is kept."), "{using}", note));
    }
    // Asks only when the block appears. If it was already set in the last status, later changes do
    // not open the dialog again; a missing last status counts as not blocked.
    if (status.input_blocked && !(last && last->input_blocked))
        show_message_dialog(
            w, "mi-input", tr("Turn on mouse control on this phone"),
            tr("Xiaomi, Redmi and POCO phones (MIUI / HyperOS) ignore the mouse and keyboard until you allow it: on the phone open Settings › Additional settings › Developer options and turn on \"USB debugging (Security settings)\" (it may ask for a Mi account and a SIM card). Then press Stop and Start again."),
            tr("Open Developer options on the phone"), tr("Later"));

    update_app_state([&](AppState& s) {
        const bool streaming = status.phase == pa::phase::streaming;
        // Open fit settings are dropped only when streaming starts or ends, not on other status
        // changes.
        if (streaming != s.android_streaming) {
            s.android_streaming = streaming;
            s.fit_settings_open.reset();
        }
        // Stores the snapshot this pass worked from, not a newer one, so a change made meanwhile
        // is still noticed by the next pump.
        s.android_last_status = std::make_shared<AndroidStatusRecord>(AndroidStatusRecord{status});
    });
}

}  // namespace quillet
