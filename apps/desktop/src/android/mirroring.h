#pragma once
// Starting, watching and stopping Android mirroring (UI thread).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <pavoret-android/mirror.h>
#include <pavoret-android/session.h>

#include "shell/prefs.h"
#include "shell/window.h"
#include "shell/app_state.h"

namespace quillet {

// The status the pump published last.
struct AndroidStatusRecord {
    pavoret::android::AndroidStatus status;
};

// audioOut, androidMaxSize, androidFps, androidBitrate, androidCodec and
// androidEncoder joined by "|": a running Android session restarts when it changes.
std::string android_session_key(const Prefs& p);

// Stream options from the preferences.
pavoret::android::MirrorOptions android_stream_settings(const Prefs& prefs, bool sound_capable, bool api_known,
                                                        std::uint32_t api_level);
// The server file, loaded once per process.
pavoret::Result<pavoret::android::ServerBytes> scrcpy_server_file();
// "H.264", "H.265 · c2.qti.hevc.encoder", or "" without a codec.
std::string android_codec_note(const pavoret::android::AndroidStatus& status);

// The Android panel's line for a failed mirroring: a sentence in the user's
// language first (about the server when it ended, else about the phone and
// its link), the detail after it in parentheses.
std::string android_failure_text(const AndroidFailure& failure);

// What Start plays and the link line it shows. A starter answers nothing
// when it told the user why it could not start.
struct AndroidStart {
    std::unique_ptr<pavoret::core::VideoSource> source;
    std::string label;
};
using AndroidSourceStarter = std::function<std::optional<AndroidStart>(
    MainWindow& w, int index, const std::shared_ptr<pavoret::android::AndroidShared>& shared)>;
// The program's starter: the phone at `index` (< 0: the sidebar's phone,
// else the first ready one).
std::optional<AndroidStart> start_phone_source(MainWindow& w, int index,
                                               const std::shared_ptr<pavoret::android::AndroidShared>& shared);
// A starter that plays the recording at `path` instead of any phone (tests).
AndroidSourceStarter recording_source_starter(std::string path);
// Chosen once, at start (empty: the phone).
void set_android_source_starter(AndroidSourceStarter starter);
// The recording of TQ_ANDROID_FIXTURE when that switch is set, else the phone.
void choose_android_source_starter();

void start_android_casting(MainWindow& w, int index);
void stop_android_casting(MainWindow& w);
bool set_android_off_screen(MainWindow& w, bool off);
// Publishes the session's status when it changed (every tick).
void android_pump(MainWindow& w);
// Shutdown: stops the session without touching the window.
void drop_android_session();

}  // namespace quillet
