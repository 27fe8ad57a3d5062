#pragma once
// A stored passcode in a back-end folder of the test's own; an empty one
// stores nothing. The back end's host goes back to none at the end.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>

#include "pavoret-apple/host.h"
#include "pavoret-apple/saved_devices.h"

namespace pavoret::apple {

struct StoredPasscode {
    pavoret::testing::TempDir dir;
    explicit StoredPasscode(const std::string& passcode) {
        AppleHost host;
        host.backend_data_dir = [p = dir.path()] { return std::optional<std::filesystem::path>(p); };
        set_apple_host(host);
        if (!passcode.empty()) {
            EXPECT_EQ(save_passcode(passcode), PasscodeOutcome::Saved);
        }
    }
    ~StoredPasscode() { set_apple_host({}); }
};

}  // namespace pavoret::apple
