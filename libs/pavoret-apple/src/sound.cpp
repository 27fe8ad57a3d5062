#include "pavoret-apple/sound.h"

namespace pavoret::apple {

std::atomic<float> APPLE_VOLUME{1.0f};
std::atomic<bool> APPLE_MUTED{false};
std::atomic<bool> APPLE_SOUND_ON_PC{true};

}  // namespace pavoret::apple
