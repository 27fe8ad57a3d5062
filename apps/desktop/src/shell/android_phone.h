#pragma once
// One phone of the Android list, as AppState keeps it.
#include <pavoret-android/devices.h>

namespace quillet {

struct AndroidPhone {
    pavoret::android::AndroidDeviceInfo info;
};

}  // namespace quillet
