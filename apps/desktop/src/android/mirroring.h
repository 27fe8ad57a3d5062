#pragma once
// Starting, watching and stopping Android mirroring (UI thread).
#include <cstdint>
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

// index < 0: the sidebar's phone, else the first ready one (or the test recording).
void start_android_casting(MainWindow& w, int index);
void stop_android_casting(MainWindow& w);
bool set_android_off_screen(MainWindow& w, bool off);
// Publishes the session's status when it changed (every tick).
void android_pump(MainWindow& w);
// Shutdown: stops the session without touching the window.
void drop_android_session();

}  // namespace quillet
