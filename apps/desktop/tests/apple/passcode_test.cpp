/*
 * Checks how a passcode is stored, read back and reported to the user. The store tests write
 * secrets.json in the fixture's data folder by hand, call the save, load and query functions, then
 * compare their answers with the raw file. Steps inside a test share that one file, so their order
 * matters. The report test touches no file and checks a table of outcomes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QByteArray>

#include "apple/passcode.h"
#include "apple_fixture.h"

using namespace quillet;
using Passcode = quillet::testing::BackendTest;
namespace fs = std::filesystem;

namespace {
// Parses the raw file without the passcode functions, so a fault they share cannot hide; text that
// is not JSON throws and fails the test.
json secrets_file(const fs::path& dir) { return json::parse(pavoret::testing::read_file(dir / "secrets.json")); }
}  // namespace

TEST_F(Passcode, SaveRemoveAndReadBack) {
    EXPECT_EQ(has_saved_passcode(), false) << "no file yet";
    fs::create_directories(data());
    pavoret::testing::write_file(data() / "secrets.json", R"({"other": "kept"})");

    // 40 characters, of which the first 32 are kept: the 26 letters and the digits 0 to 5.
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    EXPECT_EQ(save_passcode(forty), PasscodeOutcome::Saved);
    EXPECT_EQ(has_saved_passcode(), true);
    EXPECT_EQ(load_saved_passcode(), forty.substr(0, 32));
    const json s = secrets_file(data());
    EXPECT_EQ(s["other"], "kept");
    const std::string stored = s["passcode"];
    EXPECT_EQ(stored.find("abcdef"), std::string::npos) << "not kept in the clear";
    EXPECT_EQ(pavoret::testing::read_file(data() / "secrets.json").find('\n'), std::string::npos) << "compact";

    // Control characters are dropped wherever they stand and do not end the text, so the digits
    // after the tab survive.
    EXPECT_EQ(save_passcode("12\t34\n"), PasscodeOutcome::Saved);
    EXPECT_EQ(load_saved_passcode(), "1234");

    // Nothing is left once the control characters are dropped, which counts as a removal: only the
    // passcode key goes and the other entry stays.
    EXPECT_EQ(save_passcode("\t\r\n"), PasscodeOutcome::Removed);
    EXPECT_EQ(has_saved_passcode(), false);
    EXPECT_EQ(secrets_file(data()), (json{{"other", "kept"}}));
}

TEST_F(Passcode, UnreadableOrForeignData) {
    fs::create_directories(data());
    pavoret::testing::write_file(data() / "secrets.json", R"({"passcode": "not base64!"})");
    EXPECT_EQ(has_saved_passcode(), true) << "the text is not decoded to answer";
    EXPECT_EQ(load_saved_passcode(), "");
    pavoret::testing::write_file(data() / "secrets.json", R"({"passcode": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRob"})");
    EXPECT_EQ(load_saved_passcode(), "") << "protected with another key";
    // 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte sequence that the end cuts off;
    // each turns into one U+FFFD. Sealing the bytes here gets them into the store unchanged.
    const std::vector<std::uint8_t> raw{'1', 0xFF, '2', 0xC3};
    auto sealed = pavoret::apple::protect_secret(raw, pavoret::apple::ProtectDirection::Protect);
    ASSERT_TRUE(sealed);
    const QByteArray b64 =
        QByteArray(reinterpret_cast<const char*>(sealed->data()), qsizetype(sealed->size())).toBase64();
    pavoret::testing::write_file(data() / "secrets.json", json{{"passcode", b64.toStdString()}}.dump());
    // The literal is split because a hex escape takes every hex digit that follows: \xBD2 would be
    // read as one escape.
    EXPECT_EQ(load_saved_passcode(),
              "1\xEF\xBF\xBD"
              "2\xEF\xBF\xBD")
        << "bytes that are not UTF-8 become U+FFFD";

    // A folder in the file's place makes reading fail even for root, which permission bits would
    // not.
    fs::remove(data() / "secrets.json");
    fs::create_directories(data() / "secrets.json");
    EXPECT_EQ(has_saved_passcode(), std::nullopt) << "a read error is a third outcome";
    EXPECT_EQ(save_passcode("1234"), PasscodeOutcome::Failed);
}

TEST(PasscodeReport, WhatTheWindowShows) {
    struct Case {
        PasscodeOutcome outcome;
        // True when a passcode was entered, false for a mere query: a query shows no toast, and
        // only its failure asks again.
        bool text;
        std::optional<bool> saved;
        std::optional<std::string> toast;
        bool ask_again;
    } cases[] = {
        {PasscodeOutcome::Saved, true, true, "Passcode saved (encrypted on this PC)", false},
        {PasscodeOutcome::Removed, true, false, "Passcode removed", false},
        {PasscodeOutcome::Failed, true, std::nullopt, "Couldn't save the passcode", false},
        {PasscodeOutcome::Saved, false, true, std::nullopt, false},
        {PasscodeOutcome::Removed, false, false, std::nullopt, false},
        {PasscodeOutcome::Failed, false, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto r = passcode_report(c.outcome, c.text);
        EXPECT_EQ(r.passcode_saved, c.saved);
        EXPECT_EQ(r.toast, c.toast);
        EXPECT_EQ(r.ask_again, c.ask_again);
    }
    // The three answers of has_saved_passcode map onto the outcomes, so a query can use the same
    // report.
    EXPECT_EQ(passcode_query_outcome(true), PasscodeOutcome::Saved);
    EXPECT_EQ(passcode_query_outcome(false), PasscodeOutcome::Removed);
    EXPECT_EQ(passcode_query_outcome(std::nullopt), PasscodeOutcome::Failed);
}

// A store that does not parse is kept aside, never counted as empty and
// overwritten; what is written is for this user alone.
TEST_F(Passcode, DamagedStoreIsKeptAsideAndTheNewOneIsPrivate) {
    // The first text is cut off; the second is valid JSON but an array, which cannot hold a
    // passcode key.
    for (const std::string damaged : {R"({"passcode": "AQID", "other": )", R"(["a list"])"}) {
        SCOPED_TRACE(damaged);
        // Each round needs a new folder, or the copy kept by the round before would make the count
        // below two.
        fs::remove_all(data());
        fs::create_directories(data());
        pavoret::testing::write_file(data() / "secrets.json", damaged);
        EXPECT_EQ(save_passcode("1234"), PasscodeOutcome::Saved);
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(data()))
            if (e.path().filename().string().starts_with("secrets.json.damaged-")) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(pavoret::testing::read_file(kept[0]), damaged);
        EXPECT_EQ(load_saved_passcode(), "1234");
        struct stat st {};
        ASSERT_EQ(::stat((data() / "secrets.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(data().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder made 0755 above is tightened";
    }
}
