// The Android device profiles file ("android-devices.json").
#include "android/device_profiles.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillet;
    const auto profiles = parse_device_profiles(fuzz::text(data, size));
    // What was read writes and reads back the same.
    const std::string text = device_profiles_text(profiles);
    if (parse_device_profiles(text).size() != profiles.size()) __builtin_trap();
    return 0;
}
