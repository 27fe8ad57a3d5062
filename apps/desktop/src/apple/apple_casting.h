#pragma once
// Starting and stopping the Apple-side casting (AirPlay receiver, direct USB
// capture, CoreDevice session), the sound cells the sound threads read, and
// the once-computed HEVC decoder check.
#include <atomic>
#include <functional>
#include <string>

#include <pavoret-android/sound.h>
#include <pavoret-apple/state.h>

#include "shell/prefs.h"

namespace quillet {

// Tries AirPlay, direct capture, the Apple session, then the back end; true
// when one of them started something.
bool start_casting();
// Stops what runs; true when something was stopped.
bool stop_casting();
// Stops AirPlay, direct capture and the Apple session, whichever run.
void stop_all_sessions();

// The sound and unlock settings as the sound threads and the auto-unlock
// read them; volume and mute are the cells the phone's sound thread reads.
inline std::atomic<float>& sound_volume = pavoret::android::sound_settings().volume;  // 0..1
inline std::atomic<bool>& sound_muted = pavoret::android::sound_settings().muted;
inline std::atomic<bool>& unlock_limit = pavoret::apple::UNLOCK_LIMIT;
inline std::atomic<bool>& unlock_on_lock = pavoret::apple::UNLOCK_ON_LOCK;

// Sound on the PC, volume and mute, and the two unlock preferences, into
// the cells and the Apple side.
void apply_audio_prefs(const Prefs& prefs, bool muted);

// Whether the PC can decode HEVC, asked once per process on a thread of its
// own (a failed thread counts as no).
bool probe_hevc_decoder_once();
// Replaces the decoder check (the video pipeline's, or a test's); call
// before the first probe.
void set_hevc_decoder_probe(std::function<bool()> probe);

}  // namespace quillet
