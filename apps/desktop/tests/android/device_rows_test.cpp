// Rows of the Android list, the adb status line and the app-row helpers.
#include <gtest/gtest.h>

#include "android/device_rows.h"
#include "main_window/device_keys.h"
#include "android_records.h"
#include "features/applist.h"

using namespace quillet;
using quillet::testing::phone;
using pa = pavoret::android::TransportType;
namespace ps = pavoret::android::device_status;

// Passes the whole table to build_adb_rows in one call and compares row i with case i, so rows
// must keep the input order and no device may be dropped. The detail text joins the links, the
// Android version if known and the state with " · ".
TEST(AdbRows, DetailAndFlagsPerDevice) {
    struct Case {
        pavoret::android::AndroidDeviceInfo info;
        const char* detail;
        // both_links takes more than two transports: the offline phone with Usb and Tcp still
        // reads "USB + Wi-Fi" but expects false. wifi_setup is true just for the ready phone whose
        // single link is USB.
        bool ready, both_links, wifi_setup;
    };
    // Built before the table because the API level is set after phone() returns. That 19 is the
    // number quoted in "API 19, needs 21+".
    auto old = phone("Old", ps::too_old, {pa::Usb}, "4.4");
    old.api_level = 19;
    // Mdns counts as Wi-Fi just as Tcp does, and the order of the transports does not matter:
    // {Mdns, Usb} still gives "USB + Wi-Fi". A phone without a release (std::nullopt) loses the
    // "Android …" part instead of showing an empty one.
    const Case cases[] = {
        {phone("Both", ps::ready, {pa::Usb, pa::Tcp}), "USB + Wi-Fi · Android 14 · Ready", true, true, false},
        {phone("Mdns", ps::ready, {pa::Mdns, pa::Usb}), "USB + Wi-Fi · Android 14 · Ready", true, true, false},
        {phone("Air", ps::ready, {pa::Tcp}), "Wi-Fi · Android 14 · Ready", true, false, false},
        {phone("Cable", ps::ready, {pa::Usb}, std::nullopt), "USB · Ready", true, false, true},
        {phone("Emu", ps::ready, {pa::Emulator}), "Emulator · Android 14 · Ready", true, false, false},
        {phone("Ask", ps::unauthorized, {pa::Usb}, std::nullopt), "USB · Tap Allow on the phone", false, false, false},
        {phone("Off", ps::offline, {pa::Usb, pa::Tcp}, std::nullopt), "USB + Wi-Fi · Offline, reconnect the cable",
         false, false, false},
        {phone("AirOff", ps::offline, {pa::Tcp}, std::nullopt),
         "Wi-Fi · Offline, put the phone on the same Wi-Fi and turn Wireless debugging on", false, false, false},
        {phone("Perm", ps::no_permissions, {pa::Usb}, std::nullopt), "USB · No USB permission or driver", false, false,
         false},
        {phone("Boot", ps::other_mode, {pa::Usb}, std::nullopt), "USB · Recovery or bootloader mode", false, false,
         false},
        {old, "USB · Android 4.4 · Android too old (API 19, needs 21+)", false, false, false},
        {phone("New", ps::no_properties, {pa::Tcp}, std::nullopt), "Wi-Fi · Reading device info…", false, false, false},
    };
    std::vector<pavoret::android::AndroidDeviceInfo> infos;
    for (const auto& c : cases) infos.push_back(c.info);
    const auto rows = build_adb_rows(infos);
    // Must stop the test on a mismatch: the loop runs to rows.size() and indexes cases with it, so
    // extra rows would read past the array.
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(cases[i].info.name.text);
        EXPECT_EQ(rows[i].detail.toStdString(), cases[i].detail);
        EXPECT_EQ(rows[i].name.toStdString(), cases[i].info.name.text);
        EXPECT_EQ(rows[i].ready, cases[i].ready);
        EXPECT_EQ(rows[i].usb_and_wifi, cases[i].both_links);
        EXPECT_EQ(rows[i].can_switch_to_wifi, cases[i].wifi_setup);
        EXPECT_FALSE(rows[i].selected);
    }
}

TEST(AdbRows, StatusLinePerReport) {
    namespace ms = pavoret::android::monitor_status;
    using Report = pavoret::android::AdbMonitorReport;
    // Makes a report with phones named P0, P1 and so on. The server version is 40 in every report,
    // yet the expected text names it just where version_mismatch is set.
    auto report = [](std::uint8_t status, std::size_t devices, bool usb_phone = false, bool mismatch = false) {
        Report r;
        r.status = status;
        for (std::size_t i = 0; i < devices; ++i) r.devices.push_back(phone("P" + std::to_string(i), 0, {pa::Usb}));
        r.usb_phone_without_adb = usb_phone;
        r.version_mismatch = mismatch;
        r.server_version = 40;
        return r;
    };
    struct Case {
        Report r;
        // Passed as the second argument of adb_panel_status. For the starting state it leaves the
        // text alone and turns missing on, as the two "Starting ADB…" cases show.
        bool download;
        const char* text;
        bool missing;
    };
    // usb_phone_without_adb counts only while the device list is empty: with 0 devices it brings
    // the USB debugging hint, with 2 devices the plain count wins. A version mismatch adds a
    // sentence after the count and does not replace it.
    const Case cases[] = {
        {report(ms::adb_missing, 0), false, "adb is not installed yet.", true},
        {report(ms::starting, 0), true, "Starting ADB…", true},
        {report(ms::starting, 0), false, "Starting ADB…", false},
        {report(ms::start_failed, 0), false, "ADB did not start. Close other apps that use ADB, then try again.",
         false},
        {report(ms::check_failed, 0), false, "ADB port 5037 is used by another program. Quillet does not change it.",
         false},
        {report(ms::running, 0, true), false,
         "Linux sees a phone on USB, but ADB does not yet. Turn on USB debugging (steps below), then unplug and plug "
         "the cable in again.",
         false},
        {report(ms::running, 0), false, "No Android device yet. Follow the steps below.", false},
        {report(ms::running, 2, true), false, "2 device(s) seen through ADB.", false},
        {report(ms::running, 3, false, true), false,
         "3 device(s) seen through ADB. Another app's ADB server (version 40) is running; Quillet does not stop it.",
         false},
        {[&] {
             // ignored_transports is not a parameter of report(), so it is set here. The ignored
             // 5429 are quoted apart and not added to the 32 seen.
             Report r = report(ms::running, 32);
             r.ignored_transports = 5429;
             return r;
         }(),
         false,
         "32 device(s) seen through ADB. ADB lists 5429 more devices than Quillet can show (the first 32 are shown).",
         false},
    };
    for (const auto& c : cases) {
        const auto s = adb_panel_status(c.r, c.download);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.missing, c.missing) << c.text;
    }
}

// The initials are the first letter or digit of the first two words, in upper case. A name with no
// words gives an empty string.
TEST(AppRows, InitialsAndColours) {
    EXPECT_EQ(app_initials("google maps"), "GM");
    EXPECT_EQ(app_initials("   "), "");
    EXPECT_EQ(app_initials("Ärzte app"), "ÄA");
    EXPECT_EQ(app_initials("Camera"), "C");
    // "--" holds no letter or digit and is skipped, so 7 and X are taken and the third word, y, is
    // left out.
    EXPECT_EQ(app_initials("-- 7zip x y"), "7X");
    EXPECT_EQ(app_initials("straße"), "S");
    // The upper case of ß is two letters, SS. They already fill the two places, so "word" adds no
    // W.
    EXPECT_EQ(app_initials("ßig word"), "SS");
    // Code points beyond 16 bits, and words split by Unicode spaces.
    EXPECT_EQ(app_initials("\U00020BB7野家 app"), "\U00020BB7A");
    // U+3000 here and the no-break space U+00A0 below end a word like an ASCII space; splitting at
    // ASCII spaces alone would give one initial for each name.
    EXPECT_EQ(app_initials("ヤフー\u3000ニュース"), "ヤニ");
    EXPECT_EQ(app_initials("Google\u00A0Maps"), "GM");
}

// A row of an app list: the package with " · system" for a system app, the
// tile colour from the package's bytes.
TEST(AppRows, RowOfAnApp) {
    const ui::PhoneAppRow maps = phone_app_row("Google Maps", "com.google.android.apps.maps", false);
    EXPECT_EQ(maps.initials, "GM");
    EXPECT_EQ(maps.name, "Google Maps");
    EXPECT_EQ(maps.detail, "com.google.android.apps.maps");
    const ui::PhoneAppRow settings = phone_app_row("Settings", "com.android.settings", true);
    EXPECT_EQ(settings.detail, "com.android.settings · system");
    // FNV-1a("a") = 0xE40C292C, % 12 = 4; an empty id takes entry 1.
    EXPECT_EQ(phone_app_row("A", "a", false).tile_color, QColor(0x22, 0xC5, 0x5E));
    EXPECT_EQ(phone_app_row("", "", false).tile_color, QColor(0xF9, 0x73, 0x16));
}
