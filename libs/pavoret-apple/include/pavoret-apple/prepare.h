#pragma once
// Brings a connected device to where its service directory lists the
// display service: Developer Mode on and a developer disk image active
// (a personalised image before iOS 27, a cryptex from 27 on).
#include <string>

#include "pavoret-apple/access.h"
#include "pavoret-apple/link.h"

namespace pavoret::apple {

// `version` is the device's "ProductVersion". On success the link's service
// directory may have been replaced by a fresh one.
ostrel::Task<Result<void>> prepare_core_device(DeviceLink& link, std::string version);

}  // namespace pavoret::apple
