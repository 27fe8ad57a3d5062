// The platform-tools archive's ZIP structures and deflate data.
#include <pavoret-android/platform_tools.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavoret::android;
    const auto in = fuzz::bytes(data, size);
    // A small cap keeps each run short; the real cap is only a number.
    for (std::string_view file : platform_tools_files)
        (void)extract_zip_entry(in, "platform-tools/" + std::string(file), 1 << 20);
    (void)extract_zip_entry(in, "a", 1 << 20);
    return 0;
}
