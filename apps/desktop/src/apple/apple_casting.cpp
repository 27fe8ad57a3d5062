/*
 * Starts and stops casting by trying the possible sources in a fixed order, hands the sound and
 * unlock preferences to the atomics other threads read, and checks once whether HEVC can be
 * decoded. The back end's request interface is the last resort for a start or stop.
 */
#include "apple/apple_casting.h"

#include <algorithm>
#include <mutex>
#include <pavoret-core/log.h>
#include <pavoret-platform/threads.h>
#include <pavoret-video/decoder.h>

#include "apple/airplay.h"
#include "apple/api.h"
#include "apple/apple_state.h"
#include "apple/usb_direct.h"
#include "shell/logging.h"

namespace quillet {

namespace {

std::mutex probe_mutex;
auto probe_log() { return pavoret::core::logger("Quillet::casting"); }
std::function<bool()> hevc_probe = [] { return pavoret::video::decoder_supports(pavoret::core::VideoCodec::Hevc); };

}  // namespace

// The first source that reports a start ends the search, so the later ones are not touched.
bool start_casting() {
    if (resume_airplay_receiver()) return true;
    if (start_usb_direct()) return true;
    if (start_apple_session()) return true;
    return api_cast_start();
}

// Stops at the first source that reports it stopped something; stop_all_sessions goes through them
// regardless of the results.
bool stop_casting() {
    if (pause_airplay_receiver()) return true;
    if (stop_usb_direct()) return true;
    if (apple_mode.load()) return stop_apple_session();
    return api_cast_stop();
}

void stop_all_sessions() {
    pause_airplay_receiver();
    stop_usb_direct();
    if (apple_mode.load()) stop_apple_session();
}

void apply_audio_prefs(const Prefs& prefs, bool muted) {
    const bool on_pc = prefs.audioOut != "device";
    // Preferences hold percent, the cell a fraction: 40 becomes 0.4, and 150 is held at 1.0.
    sound_volume = std::clamp(prefs.volume / 100.0f, 0.0f, 1.0f);
    sound_muted = muted;
    set_apple_audio_output(on_pc, prefs.volume / 100.0f, muted);
    unlock_limit = prefs.unlockLimit;
    unlock_on_lock = prefs.unlockOnLock;
}

void set_hevc_decoder_probe(std::function<bool()> probe) {
    std::lock_guard lock(probe_mutex);
    hevc_probe = std::move(probe);
}

// The static is initialised once: callers that arrive during the check wait for it, and later ones
// get the stored answer, even after set_hevc_decoder_probe.
bool probe_hevc_decoder_once() {
    static const bool supported = [] {
        std::function<bool()> probe;
        {
            std::lock_guard lock(probe_mutex);
            // Copied so that the probe runs without the lock.
            probe = hevc_probe;
        }
        bool answer = false;
        // The thread writes to the local answer by reference, so it must be joined before this
        // function returns.
        auto thread = pavoret::platform::start_named_thread("hevc-probe", [&] {
            try {
                answer = probe && probe();
            } catch (const std::exception& e) {
                probe_log()->warn("casting: the HEVC decoder probe failed ({}); HEVC stays off", e.what());
                answer = false;
            } catch (...) {
                probe_log()->warn("casting: the HEVC decoder probe failed; HEVC stays off");
                answer = false;
            }
        });
        if (!thread) {
            probe_log()->warn("casting: the HEVC decoder probe did not start ({}); HEVC stays off", thread.error());
            return false;
        }
        (void)thread->join();  // the body catches what the probe throws
        return answer;
    }();
    return supported;
}

}  // namespace quillet
