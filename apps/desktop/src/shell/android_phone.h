#pragma once
// One phone of the Android list, as AppState keeps it: the whole phone,
// where pavoret's AndroidDevice is one of its transports.
#include <pavoret-android/devices.h>

namespace quillet {

struct AndroidPhone {
    pavoret::android::AndroidDeviceInfo info;
};

}  // namespace quillet
