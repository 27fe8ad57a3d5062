#pragma once
// The decoder's side of a CoreDevice picture: the source takes the session's
// channel of access units out of the video slot and hands out an hvcC
// configuration and length-prefixed frames.
#include <chrono>
#include <memory>
#include <optional>

#include <pavoret-core/video.h>

#include "pavoret-apple/state.h"

namespace pavoret::apple {

std::unique_ptr<core::VideoSource> core_device_video_source(
    std::shared_ptr<AppleState> state, std::chrono::milliseconds open_wait = std::chrono::seconds(10));

// Parameter sets dropped, each other NAL unit behind its 4-byte length;
// nothing when no NAL unit is left.
std::optional<core::VideoFrame> hevc_unit_to_length_prefixed(const AccessUnit& unit);

}  // namespace pavoret::apple
