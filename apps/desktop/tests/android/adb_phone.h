#pragma once
// The phone the tests attach (see phone_behind_adb.h for such a phone behind
// Debian's adb server in the test's own process).
#include <list>
#include <map>
#include <memory>
#include <string>

#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <pavoret-android/mirror.h>
#include <pavoret-testing/child_inspect.h>
#include <pavoret-testing/env.h>

namespace quillet::testing {

// A Pixel 8 on Android 14.
inline std::map<std::string, std::string> pixel8_properties() {
    return {{"ro.product.model", "Pixel 8"},
            {"ro.product.manufacturer", "Google"},
            {"ro.build.version.sdk", "34"},
            {"ro.build.version.release", "14"},
            {"ro.serialno", "R58N12345AB"}};
}

}  // namespace quillet::testing
