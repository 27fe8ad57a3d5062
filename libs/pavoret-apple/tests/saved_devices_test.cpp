/*
 * Checks how the known devices are kept as JSON: the exact bytes written, what loads from odd or
 * damaged text, and what happens without a data folder. The fixture points XDG_DATA_HOME at a
 * temporary directory, so the functions under test find their file through the environment as
 * usual but never touch the user's own. Tests either save and read the bytes back, or write raw
 * text and load it. The last test stands apart: it reads custom names from another file, in a
 * folder given by the process-wide host hooks, which it must set and clear itself.
 */
#include <gtest/gtest.h>

#include <pavoret-testing/env.h>

#include "pavoret-apple/host.h"
#include "pavoret-apple/saved_devices.h"

using namespace pavoret::apple;
namespace fs = std::filesystem;

namespace {

class SavedDevicesFile : public ::testing::Test {
protected:
    // data_ is built from tmp_, so tmp_ has to stay declared before it: members are initialised in
    // the order of declaration, whatever this list says.
    SavedDevicesFile() : data_("XDG_DATA_HOME", (tmp_.path() / "local").c_str()) {}
    fs::path file() const { return tmp_.path() / "local" / "Quillet" / "apple-devices.json"; }
    void write(const std::string& text) {
        fs::create_directories(file().parent_path());
        pavoret::testing::write_file(file(), text);
    }
    pavoret::testing::TempDir tmp_;
    pavoret::testing::ScopedEnv data_;
};

// Devices and their fields are sorted by key, empty fields are written out, quotes are escaped and
// no newline ends the text.
constexpr char golden[] = R"({
  "00008030-001A2D3E0C38802E": {
    "deviceClass": "iPhone",
    "name": "Anna's \"iPhone\"",
    "productType": "iPhone16,1",
    "version": "17.4.1"
  },
  "00008132-000A": {
    "deviceClass": "",
    "name": "",
    "productType": "",
    "version": ""
  }
})";

}  // namespace

TEST_F(SavedDevicesFile, GoldenBytesAndRoundTrip) {
    EXPECT_EQ(apple_devices_path(), file());
    // Given here in the opposite order to the golden text, so the order in the file comes from the
    // keys and not from insertion.
    const SavedDevices devices{{"00008132-000A", {}},
                               {"00008030-001A2D3E0C38802E", {"Anna's \"iPhone\"", "iPhone16,1", "17.4.1", "iPhone"}}};
    EXPECT_EQ(apple_devices_text(devices), golden);
    EXPECT_EQ(apple_devices_text({}), "{}");
    save_apple_devices(devices);
    EXPECT_EQ(pavoret::testing::read_file(file()), golden);
    EXPECT_EQ(load_apple_devices(), devices);
    for (const auto& e : fs::directory_iterator(file().parent_path()))
        EXPECT_EQ(e.path().filename(), "apple-devices.json") << "no temporary file is left";
}

TEST_F(SavedDevicesFile, WhatLoads) {
    EXPECT_TRUE(load_apple_devices().empty()) << "no file";
    struct Case {
        const char* text;
        SavedDevices expected;
    } cases[] = {
        {R"({"A": "not an object", "B": {"name": 5, "productType": "iPad16,3", "extra": true}})",
         {{"A", {}}, {"B", {"", "iPad16,3", "", ""}}}},
        {"\xEF\xBB\xBF{\"C\": {\"version\": \"26.1\"}}", {{"C", {"", "", "26.1", ""}}}},
        {"{}", {}},
    };
    // An entry that is no object still counts as a device with empty fields, a name that is a
    // number becomes empty, unknown fields are ignored and a leading UTF-8 byte order mark is
    // skipped.
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(load_apple_devices(), c.expected) << c.text;
    }
}

TEST_F(SavedDevicesFile, ADamagedFileIsKeptAside) {
    for (const char* text : {"[1, 2]", "{\"A\": ", ""}) {
        write(text);
        EXPECT_TRUE(load_apple_devices().empty()) << text;
        EXPECT_FALSE(fs::exists(file())) << "moved aside before anything writes a new one";
        bool kept = false;
        // The name is matched by its prefix and the content compared too, because files kept in
        // earlier rounds lie in the same folder.
        for (const auto& e : fs::directory_iterator(file().parent_path()))
            kept |= e.path().filename().string().starts_with("apple-devices.json.damaged-") &&
                    pavoret::testing::read_file(e.path()) == text;
        EXPECT_TRUE(kept) << text;
    }
    save_apple_devices({{"A", {"n", "p", "v", "c"}}});
    EXPECT_EQ(load_apple_devices(), (SavedDevices{{"A", {"n", "p", "v", "c"}}}));
}

TEST_F(SavedDevicesFile, NoDataFolder) {
    pavoret::testing::ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
    // HOME must go as well, since the XDG rules fall back to a folder under it when XDG_DATA_HOME
    // is unset.
    pavoret::testing::ScopedEnv no_home("HOME", nullptr);
    EXPECT_FALSE(apple_devices_path());
    EXPECT_TRUE(load_apple_devices().empty());
    save_apple_devices({{"A", {}}});  // nothing to write to, no failure
}

TEST(SavedDevicesLookup, CustomNames) {
    pavoret::testing::TempDir tmp;
    AppleHost host;
    EXPECT_FALSE(lookup_saved_device("A-B")) << "no back-end folder";
    host.backend_data_dir = [&] { return std::optional<fs::path>(tmp.path()); };
    set_apple_host(host);
    EXPECT_FALSE(lookup_saved_device("A-B")) << "no file";
    pavoret::testing::write_file(tmp.path() / "devices.json",
                                 R"({"AB": "Desk iPad", "C-D": "hyphen kept", "E": 5, "F": ""})");
    // Hyphens are taken out of the identifier before the lookup, so A-B finds the key AB, while
    // C-D is sought as CD and misses.
    EXPECT_EQ(lookup_saved_device("A-B"), "Desk iPad");
    EXPECT_EQ(lookup_saved_device("AB"), "Desk iPad");
    EXPECT_FALSE(lookup_saved_device("C-D")) << "the key with its hyphen is not looked up";
    EXPECT_FALSE(lookup_saved_device("E"));
    EXPECT_FALSE(lookup_saved_device("F"));
    // The hook refers to the local tmp, so it must be cleared before this test returns.
    set_apple_host({});
}
