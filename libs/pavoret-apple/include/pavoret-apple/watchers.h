#pragma once
// What the orientation watch makes of the device's answer.
#include <cstdint>
#include <optional>

namespace pavoret::apple {

// The view rotation in degrees of an "interfaceOrientation" value; none
// for 0 and values above 4 (unknown: the rotation stays).
std::optional<std::uint32_t> rotation_of_interface_orientation(std::uint64_t value);

}  // namespace pavoret::apple
