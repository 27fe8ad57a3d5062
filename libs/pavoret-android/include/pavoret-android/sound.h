#pragma once
// The phone's sound: raw 48 kHz stereo PCM packets of the audio socket,
// played through the shared sound output on the thread "android-audio".
#include <atomic>
#include <cstdint>
#include <memory>

#include "pavoret-android/socket.h"

namespace pavoret::android {

struct AndroidShared;

// The process-wide sound cells that the application's sound settings write
// (muted, volume 0..1) and the sound threads read before every push.
struct SoundSettings {
    std::atomic<bool> muted{false};
    std::atomic<float> volume{1.0f};
};
SoundSettings& sound_settings();

inline constexpr const char* audio_thread_name = "android-audio";

// Target latency: 60 ms over Wi-Fi, 40 ms over USB.
float android_audio_latency_ms(bool wireless);

// Starts "android-audio"; when it cannot start the socket is closed and
// the session goes on without sound.
void spawn_android_audio(TcpSocket socket, std::uint32_t codec, std::shared_ptr<AndroidShared> shared, bool wireless);
void run_android_audio(TcpSocket socket, std::shared_ptr<AndroidShared> shared, bool wireless);

}  // namespace pavoret::android
