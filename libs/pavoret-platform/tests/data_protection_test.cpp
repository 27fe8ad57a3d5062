/*
 * Tests sealing and unsealing of data with a key kept under the user's config folder. Each test
 * points XDG_CONFIG_HOME at a fresh temporary folder or unsets it, so the key is made on first use
 * and no test shares one with another.
 */
#include "pavoret-platform/data_protection.h"

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>
#include <sys/stat.h>
#include <thread>

using namespace pavoret::platform;
using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;

namespace {
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(DataProtection, RoundTripWithAPrivateKey) {
    TempDir config;
    ScopedEnv env("XDG_CONFIG_HOME", config.path().c_str());
    const auto secret = bytes("1234 passcode");
    auto sealed = protect_data(secret);
    ASSERT_TRUE(sealed);
    // Sealing adds 29 bytes: the 13 byte secret becomes 42. The search on the next line shows that
    // the plain text doesn't appear in the result.
    EXPECT_EQ(sealed->size(), secret.size() + 29);
    EXPECT_EQ(std::search(sealed->begin(), sealed->end(), secret.begin(), secret.end()), sealed->end());
    EXPECT_EQ(unprotect_data(*sealed), secret);
    EXPECT_NE(protect_data(secret), sealed) << "a fresh nonce every time";
    // Empty input is valid and comes back as an empty vector, which differs from the empty
    // optional that signals failure.
    EXPECT_EQ(unprotect_data(*protect_data({})), std::vector<std::uint8_t>());

    struct stat st {};
    ASSERT_EQ(::stat(data_protection_key_path()->c_str(), &st), 0);
    // The mask leaves only the permission bits, since st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(data_protection_key_path()->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto changed = *sealed;
    changed[20] ^= 1;
    EXPECT_FALSE(unprotect_data(changed)) << "tampered data";
    // 20 bytes are fewer than the 29 that sealing adds even to empty input.
    EXPECT_FALSE(unprotect_data(std::vector<std::uint8_t>(sealed->begin(), sealed->begin() + 20))) << "too short";
    ::chmod(data_protection_key_path()->c_str(), 0644);
    // Must stay the last check, because the loosened mode makes the key unusable from here on. The
    // same sealed data was readable above, so the mode alone causes the refusal.
    EXPECT_FALSE(unprotect_data(*sealed)) << "a key others can read is not used";
}

TEST(DataProtection, AnotherUsersKeyCannotRead) {
    TempDir a, b;
    std::optional<std::vector<std::uint8_t>> sealed;
    {
        ScopedEnv env("XDG_CONFIG_HOME", a.path().c_str());
        sealed = protect_data(bytes("secret"));
    }
    ScopedEnv env("XDG_CONFIG_HOME", b.path().c_str());
    ASSERT_TRUE(sealed);
    EXPECT_FALSE(unprotect_data(*sealed)) << "no key yet";
    // Sealing something creates a key in the second folder, so the next failure comes from a wrong
    // key and not from a missing one.
    ASSERT_TRUE(protect_data(bytes("x")));
    EXPECT_FALSE(unprotect_data(*sealed)) << "a different key";
}

TEST(DataProtection, ConcurrentFirstUseAgreesOnOneKey) {
    TempDir config;
    ScopedEnv env("XDG_CONFIG_HOME", config.path().c_str());
    // Sized up front so that the references held by the threads stay valid, and each thread writes
    // only its own element. A failed seal leaves an empty vector, which the final loop reports.
    std::vector<std::vector<std::uint8_t>> sealed(4);
    std::vector<std::thread> threads;
    for (auto& s : sealed)
        threads.emplace_back([&s] { s = protect_data(bytes("same")).value_or(std::vector<std::uint8_t>()); });
    for (auto& t : threads) t.join();
    for (const auto& s : sealed) EXPECT_EQ(unprotect_data(s), bytes("same"));
}

TEST(DataProtection, NoConfigFolder) {
    // With neither variable set there is nowhere to keep a key, so sealing must fail.
    ScopedEnv c("XDG_CONFIG_HOME", nullptr), h("HOME", nullptr);
    EXPECT_FALSE(protect_data(bytes("x")));
}
