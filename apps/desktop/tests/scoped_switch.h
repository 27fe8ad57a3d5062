#pragma once
// Sets a switch's variable for one scope (see shell/switches.h) and has the
// program read its switches again when it is set and when it is restored:
// the program reads them once, and a window test changes them in its process.
#include <optional>
#include <string>

#include <pavoret-testing/env.h>

#include "shell/switches.h"

namespace quillet::testing {

class ScopedSwitch {
public:
    ScopedSwitch(std::string name, const char* value) {
        env_.emplace(std::move(name), value);
        reread_env_switches_for_test();
    }
    ~ScopedSwitch() {
        env_.reset();
        reread_env_switches_for_test();
    }
    ScopedSwitch(const ScopedSwitch&) = delete;
    ScopedSwitch& operator=(const ScopedSwitch&) = delete;

private:
    std::optional<pavoret::testing::ScopedEnv> env_;
};

}  // namespace quillet::testing
