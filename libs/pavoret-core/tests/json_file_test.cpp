/*
 * Pins down which text counts as a usable JSON object and what happens to a file that holds
 * anything else. parse_own_json_object judges text alone, and read_json_file adds the outcomes
 * that belong to files: missing, unreadable or damaged. Moving a damaged file aside is a separate
 * call, keep_damaged_json_file, so reading leaves it in place. The last test runs malformed UTF-8
 * sequences, some of them also used in the JSON cases, directly through is_valid_utf8.
 */
#include "pavoret-core/json_file.h"
#include "pavoret-core/utf8.h"

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/log_capture.h>

namespace fs = std::filesystem;
using namespace pavoret::core;
using pavoret::testing::TempDir;
using pavoret::testing::write_file;

TEST(OwnJson, WhatCountsAsDamaged) {
    // The limit is 32 levels, and the outer object counts as one: 1 + 31 arrays pass, 1 + 32 fail.
    const std::string deep = std::string(33, '[') + std::string(33, ']');
    const std::string deep_object = "{\"a\":" + std::string(32, '[') + std::string(32, ']') + "}";
    const std::string just_deep_enough = "{\"a\":" + std::string(31, '[') + std::string(31, ']') + "}";
    struct Case {
        const char* what;
        std::string text;
        bool ok;
    } cases[] = {
        {"object", R"({"theme":"light"})", true},
        {"byte-order mark", "\xEF\xBB\xBF{}", true},
        {"brackets inside strings do not nest", "{\"a\":\"" + std::string(100, '[') + "\"}", true},
        {"nesting at the limit", just_deep_enough, true},
        {"empty", "", false},
        {"truncated", R"({"theme":"li)", false},
        {"array", "[1,2]", false},
        {"null", "null", false},
        {"invalid UTF-8 in a string", "{\"a\":\"\xC3\x28\"}", false},
        {"surrogate in a string", "{\"a\":\"\xED\xA0\x80\"}", false},
        {"overlong form in a string", "{\"a\":\"\xC0\xAF\"}", false},
        {"lone surrogate escape", R"({"a":"\ud800"})", false},
        {"nested too deep", deep, false},
        {"object nested too deep", deep_object, false},
    };
    for (const auto& c : cases) {
        auto r = parse_own_json_object(c.text);
        // error() may only be read when r holds no value, hence the conditional.
        EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : ": " + r.error());
    }
    // The nesting check stops early: 4 MiB of "[" costs one pass, no parse.
    EXPECT_EQ(json_nesting_depth(std::string(4 << 20, '['), 32), 33);
}

TEST(OwnJson, ReadingAFileNeverMovesIt) {
    TempDir dir;
    write_file(dir.path() / "ok.json", R"({"a":1})");
    write_file(dir.path() / "bad.json", "[");
    write_file(dir.path() / "big.json", "{\"a\":\"" + std::string(100, 'x') + "\"}");
    fs::create_directory(dir.path() / "folder.json");
    EXPECT_EQ(read_json_file(dir.path() / "ok.json").status, JsonFileStatus::loaded);
    EXPECT_EQ(read_json_file(dir.path() / "ok.json").value, (nlohmann::json{{"a", 1}}));
    EXPECT_EQ(read_json_file(dir.path() / "bad.json").status, JsonFileStatus::damaged);
    // The text is valid JSON of 108 bytes, so only the size limit of 50 makes it damaged.
    EXPECT_EQ(read_json_file(dir.path() / "big.json", 50).status, JsonFileStatus::damaged);
    // A folder exists but cannot be read as a file, so it must not be reported as missing.
    EXPECT_EQ(read_json_file(dir.path() / "folder.json").status, JsonFileStatus::unreadable);
    EXPECT_EQ(read_json_file(dir.path() / "none.json").status, JsonFileStatus::missing);
    EXPECT_TRUE(fs::exists(dir.path() / "bad.json"));
}

TEST(OwnJson, KeepingADamagedFileIsLogged) {
    TempDir dir;
    const fs::path path = dir.path() / "settings.json";
    write_file(path, "[");
    pavoret::testing::LogCapture log;
    ASSERT_TRUE(keep_damaged_json_file(path, "not JSON (byte 1)", "Quillet::backend"));
    // Must stop the test on a mismatch, because lines()[0] is read next.
    ASSERT_EQ(log.lines().size(), 1u);
    // Only the start is compared; what follows ".damaged-" is left open.
    EXPECT_TRUE(log.lines()[0].starts_with("[warning] Quillet::backend: " + path.string() +
                                           " cannot be used (not JSON (byte 1)); kept it as " + path.string() +
                                           ".damaged-"))
        << log.lines()[0];
    // The first call moved the file away, so this one fails and logs the other message.
    EXPECT_FALSE(keep_damaged_json_file(path, "gone", "Quillet::backend")) << "nothing left to move";
    EXPECT_EQ(log.count("could not be kept aside"), 1u);
}

// Accepted and refused cases sit on both sides of each limit: ED 9F BF is U+D7FF and passes, while
// ED A0 80 would be U+D800; F4 8F BF BF is U+10FFFF and passes, while F4 90 80 80 would be
// U+110000.
TEST(Utf8, OnlyWellFormedTextPasses) {
    struct Case {
        const char* what;
        std::string text;
        bool ok;
    } cases[] = {
        {"ASCII", "Ready", true},
        {"two, three and four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true},
        {"last code point", "\xF4\x8F\xBF\xBF", true},
        {"last before the surrogates", "\xED\x9F\xBF", true},
        {"overlong slash (2 bytes)", "\xC0\xAF", false},
        {"overlong (3 bytes)", "\xE0\x80\xAF", false},
        {"overlong (4 bytes)", "\xF0\x80\x80\xAF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead byte", "\xF5\x80\x80\x80", false},
        {"lone continuation byte", "\x80", false},
        {"cut-off sequence", "ok\xE4\xB8", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.ok) << c.what;
}
