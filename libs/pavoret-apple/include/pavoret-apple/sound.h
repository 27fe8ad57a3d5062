#pragma once
// The Apple side's sound settings, written by the application's sound
// controls and read by the sound thread and the command loop.
#include <atomic>
#include <cstdint>

namespace pavoret::apple {

// 0 to 1.
extern std::atomic<float> APPLE_VOLUME;
extern std::atomic<bool> APPLE_MUTED;
// The device's sound plays on the PC (the device's own speaker turned down).
extern std::atomic<bool> APPLE_SOUND_ON_PC;

}  // namespace pavoret::apple
