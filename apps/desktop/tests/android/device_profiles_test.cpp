// The file of per-phone stream settings and its tie to the preferences.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pavoret-testing/env.h>

#include "android/device_profiles.h"
#include "shell/app_state.h"
#include "../scoped_switch.h"

using namespace quillet;
namespace pa = pavoret::android;
using json = nlohmann::json;

namespace {

// Reads a text that should hold one phone. EXPECT is used because ASSERT cannot return from a
// function with a result; the empty check then keeps front() off an empty list and lets the test
// go on with a default profile.
pa::MirrorProfile only(std::string_view text) {
    auto store = parse_device_profiles(text);
    EXPECT_EQ(store.size(), 1u);
    return store.empty() ? pa::MirrorProfile{} : store.front();
}

}  // namespace

TEST(DeviceProfiles, ReadingFallsBackPerValue) {
    auto p = only(R"({"devices":[{"key":"k","picture":{"maxSize":1920,"fps":"75","bitrate":"40","codec":"h265",
                     "encoder":"bad name;rm"},"connection":"cable","name":7,"lastGood":{"width":-3,"height":1080}}]})");
    // Each bad value is replaced alone and its neighbours stay. The size may be a number or a
    // text, the frame rate 75 is not an accepted choice and becomes 60, and the encoder name with
    // a blank and a semicolon is dropped.
    EXPECT_EQ(p.picture, (pa::PictureSettings{"1920", "60", "40", "h265", ""}));
    EXPECT_EQ(p.connection, "");
    EXPECT_EQ(p.name, "");
    // Checked before it is dereferenced below. A negative width becomes 0 without discarding the
    // height, and the missing codec reads as h264.
    ASSERT_TRUE(p.last_good);
    EXPECT_EQ(*p.last_good, (pa::LastGood{"h264", "", 0, 1080}));

    // The preset follows the picture.
    EXPECT_EQ(only(R"({"devices":[{"key":"k","profile":"balanced","picture":{"maxSize":"2560"}}]})").preset,
              pa::preset::custom);
    EXPECT_EQ(only(R"({"devices":[{"key":"k","profile":"custom","picture":{"maxSize":"1920","fps":"60","bitrate":"16",
                       "codec":"h264"}}]})")
                  .preset,
              pa::preset::streaming);
    EXPECT_EQ(
        only(R"({"devices":[{"key":"k","profile":"high-quality","picture":{"maxSize":"0","fps":"60","bitrate":"24",
                       "codec":"h265"}}]})")
            .preset,
        pa::preset::high_quality);

    // Duplicates and entries without a key are skipped; bad files give nothing.
    auto store =
        parse_device_profiles(R"({"devices":[{"key":"a","name":"first"},{"key":"a","name":"second"},{"name":"x"},
                                          {"key":""},5,{"key":"b"}]})");
    // Of the six entries, "a" and "b" remain. For a repeated key the first entry wins, so a later
    // one cannot replace its name.
    ASSERT_EQ(store.size(), 2u);
    EXPECT_EQ(store[0].name, "first");
    EXPECT_EQ(store[1].key, "b");
    EXPECT_TRUE(parse_device_profiles("not json").empty());
    EXPECT_TRUE(parse_device_profiles(R"({"devices":{}})").empty());
}

// The first phone has every field filled and the second just a key, so the round trip covers both
// the stored values and the defaults.
TEST(DeviceProfiles, WrittenTextReadsBackTheSame) {
    auto store =
        parse_device_profiles(R"({"devices":[{"key":"k1","nickname":"mine","name":"Pixel 8","manufacturer":"Google",
        "model":"GKWS6","android":"14","connection":"wifi","profile":"fast-120","picture":{"maxSize":"1920","fps":"120",
        "bitrate":"24","codec":"h264","encoder":"c2.qti.avc.encoder"}, "lastGood":{"codec":"h264","encoder":"c2.qti.avc.encoder",
        "width":1080,"height":2400}},{"key":"k2"}]})");
    ASSERT_EQ(store.size(), 2u);
    const std::string text = device_profiles_text(store);
    const json doc = json::parse(text);
    EXPECT_EQ(doc["version"], 1);
    // A phone without a recorded good stream is written with an explicit null, and its missing
    // picture settings come out as the balanced preset.
    EXPECT_TRUE(doc["devices"][1]["lastGood"].is_null());
    EXPECT_EQ(doc["devices"][1]["profile"], "balanced");
    // The layout is checked in the text itself, because a parsed json object sorts its keys and
    // would hide both order and indentation.
    EXPECT_NE(text.find("\n  \"devices\""), std::string::npos);  // two-space indentation, keys in order
    EXPECT_LT(text.find("\"android\""), text.find("\"connection\""));
    EXPECT_EQ(parse_device_profiles(text), store);
}

// reconcile_android_profile compares the preferences before and after a change and edits the new
// ones in place, so preset name and stream values agree again.
TEST(DeviceProfiles, PreferencesFollowThePresetAndTheValues) {
    Prefs old = default_prefs();
    Prefs next = old;
    // Choosing a preset overwrites the values: size, bit rate and codec go from the balanced 1920,
    // 8 and auto to 0, 24 and h265.
    next.androidProfile = "high-quality";
    reconcile_android_profile(old, next);
    EXPECT_EQ(pa::PictureSettings(
                  {next.androidMaxSize, next.androidFps, next.androidBitrate, next.androidCodec, next.androidEncoder}),
              (pa::PictureSettings{"0", "60", "24", "h265", ""}));

    old = default_prefs();  // balanced: 1920, 60, 8, auto
    old.androidEncoder = "c2.qti.avc.encoder";
    next = old;
    // An encoder belongs to a codec, so changing the codec clears the encoder picked earlier. The
    // values are then 1920, 60, 8 and h264, which is the low-latency preset, and the name follows.
    next.androidCodec = "h264";
    reconcile_android_profile(old, next);
    EXPECT_EQ(next.androidEncoder, "");
    EXPECT_EQ(next.androidProfile, "low-latency");

    old = default_prefs();
    next = old;
    // No preset matches 90 fps with the other balanced values, so the name turns to custom
    // although the user changed just the rate.
    next.androidFps = "90";
    reconcile_android_profile(old, next);
    EXPECT_EQ(next.androidProfile, "custom");

    next = old;
    // Custom brings no values of its own: choosing it together with a new rate must not reset that
    // rate to 60.
    next.androidProfile = "custom";
    next.androidFps = "90";
    reconcile_android_profile(old, next);
    EXPECT_EQ(next.androidFps, "90");
    EXPECT_EQ(next.androidProfile, "custom");
}

TEST(DeviceProfiles, RememberedPhonesGetTheirSettingsBack) {
    pavoret::testing::TempDir dir;
    const auto prefs_file = dir.path() / "p.json";
    // Set before the path is asked for, since the devices file is placed beside the preferences
    // file this names. Declared after dir, so it is destroyed before the folder is.
    quillet::testing::ScopedSwitch env("TQ_PREFS", prefs_file.c_str());
    EXPECT_EQ(android_devices_path(), dir.path() / "p.json.devices.json");
    update_app_state([](AppState& s) { s = AppState(); });

    pa::AndroidDeviceInfo phone;
    phone.name.text = "Pixel";
    phone.model = "GKWS6";
    phone.device.kind.type = pa::TransportType::Tcp;
    Prefs prefs = default_prefs();
    prefs.androidBitrate = "16";
    prefs.androidCodec = "h264";
    // False means that no earlier settings were found for this key; the phone is stored with the
    // current preferences instead.
    EXPECT_FALSE(remember_android_device("k", phone, prefs));
    record_last_good("k", "h264", "", 1080, 2400);

    // A new run reads the file; the phone's settings come back into other preferences.
    update_app_state([](AppState& s) { s = AppState(); });
    // Starts from the defaults, 8 and auto, so the 16 and h264 expected below can come from
    // nowhere but the stored phone. The profile name follows the restored values.
    Prefs later = default_prefs();
    EXPECT_TRUE(remember_android_device("k", phone, later));
    EXPECT_EQ(later.androidBitrate, "16");
    EXPECT_EQ(later.androidCodec, "h264");
    EXPECT_EQ(later.androidProfile, "streaming");
    const auto store = load_device_profiles();
    ASSERT_EQ(store.size(), 1u);
    // Derived from the Tcp transport set on the phone above.
    EXPECT_EQ(store[0].connection, "wifi");
    EXPECT_EQ(store[0].model, "GKWS6");
    EXPECT_EQ(store[0].last_good, (pa::LastGood{"h264", "", 1080, 2400}));

    Prefs changed = later;
    changed.androidMaxSize = "2560";
    store_device_profile("k", changed);
    // The preferences still say "streaming" here, since nothing reconciled them after the size
    // changed. The stored preset is worked out from the values, and 2560 makes it custom.
    EXPECT_EQ(load_device_profiles()[0].preset, pa::preset::custom);
}

// A file the program cannot use is never written over: a damaged one is kept
// aside first, one that cannot be read is left alone.
TEST(DeviceProfiles, AnUnusableFileKeepsTheUsersBytes) {
    struct Case {
        const char* name;
        bool folder_in_place;
        std::string bytes;
    };
    // The last two texts are valid JSON but have the wrong shape. One bad entry makes the whole
    // file count as damaged, even though the entry before it is usable: parsing alone would skip
    // the bad one, and the next save would lose it.
    for (const Case& c :
         {Case{"damaged", false, R"({"devices": [{"key": "k", "nickname": "mine")"}, Case{"unreadable", true, ""},
          Case{"devices not a list", false, R"({"devices": {"key": "k"}, "version": 1})"},
          Case{"an entry not an object", false, R"({"devices": [{"key": "k"}, "mine"], "version": 1})"}}) {
        SCOPED_TRACE(c.name);
        pavoret::testing::TempDir dir;
        const auto prefs_file = dir.path() / "p.json";
        quillet::testing::ScopedSwitch env("TQ_PREFS", prefs_file.c_str());
        const auto file = *android_devices_path();
        const std::string& bytes = c.bytes;
        // A folder under the file's name makes reading fail without relying on permissions, which
        // root would bypass.
        if (c.folder_in_place) std::filesystem::create_directory(file);
        else pavoret::testing::write_file(file, bytes);
        // Drops what the previous round loaded, so this round has to read its own file.
        update_app_state([](AppState& s) { s = AppState(); });

        pa::AndroidDeviceInfo phone;
        phone.name.text = "Pixel";
        Prefs prefs = default_prefs();
        // False in every case, also where the damaged text holds an entry with this same key.
        EXPECT_FALSE(remember_android_device("k", phone, prefs));

        // Copies are found by the start of their name, as the rest of it is not fixed.
        std::vector<std::string> kept;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("p.json.devices.json.damaged-"))
                kept.push_back(pavoret::testing::read_file(e.path()));
        if (c.folder_in_place) {
            EXPECT_TRUE(kept.empty());
            EXPECT_TRUE(std::filesystem::is_directory(file));
        } else {
            // Comparing the whole list checks two things: exactly one copy was made, and it holds
            // the original bytes unchanged.
            EXPECT_EQ(kept, std::vector<std::string>{bytes});
            // The phone is remembered in a new file.
            EXPECT_EQ(load_device_profiles().size(), 1u);
        }
    }
    // The state still holds the phone from the last round, whose folder is gone; clearing it keeps
    // that out of later tests in the same process.
    update_app_state([](AppState& s) { s = AppState(); });
}
