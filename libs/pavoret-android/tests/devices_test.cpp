/*
 * Feeds fixed text to the parsers for Android devices and compares the structures that come out,
 * with no phone or adb involved. The cases follow the path of the data: list text becomes rows, a
 * serial becomes a transport kind, getprop output becomes a property map, and a row plus an
 * optional map becomes the device info shown to a user. Bad input is expected to give an absent
 * value or a fallback, not an exception. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <pavoret-android/devices.h>

namespace pavoret::android {
namespace {

// The heading, the daemon notice and lines of nothing but blanks must be skipped; otherwise "List"
// or "*" would show up as the serial of a phone.
TEST(DeviceList, NoticesAndEmptyBodiesGiveNoRows) {
    EXPECT_TRUE(parse_devices_long_rows("").empty());
    EXPECT_TRUE(parse_devices_long_rows("List of devices attached\n* daemon started successfully\n\n  \n").empty());
    // A serial needs a state word after it to be a row, and trailing blanks do not count as one.
    EXPECT_EQ(parse_devices_long("lonely"), std::nullopt);
    EXPECT_EQ(parse_devices_long("serial   "), std::nullopt);
}

TEST(DeviceList, UsbRowWithEveryField) {
    // Both lines end in \r\n, and the last field is a number: a carriage return left on it would
    // stand between "3" and a clean parse. Tab and space both separate words here.
    const auto rows = parse_devices_long_rows(
        "List of devices attached\r\n"
        "R58N12345AB\tdevice usb:1-2 product:panther model:Pixel_7 device:panther transport_id:3\r\n");
    ASSERT_EQ(rows.size(), 1u);
    const AndroidDevice& r = rows[0];
    EXPECT_EQ(r.serial, "R58N12345AB");
    EXPECT_EQ(r.state.kind, DeviceStateKind::Device);
    EXPECT_EQ(r.model, "Pixel_7");
    EXPECT_EQ(r.product, "panther");
    EXPECT_EQ(r.device, "panther");
    EXPECT_EQ(r.usb, "1-2");
    EXPECT_EQ(r.transport_id, 3u);
    EXPECT_EQ(r.kind.type, TransportType::Usb);
}

TEST(DeviceList, StatesAndOddFields) {
    // The word is kept for modes and states that the enum does not tell apart, such as "recovery"
    // or "weird"; for the states with a kind of their own it stays empty. The last row uses
    // U+3000, a wide space, which must split words like an ASCII one, or "device" and "model:x"
    // would merge into one unrecognised word.
    struct Case {
        const char* line;
        DeviceStateKind state;
        std::string word;
    } cases[] = {
        {"a unauthorized usb:1-1", DeviceStateKind::Unauthorized, ""},
        {"a authorizing", DeviceStateKind::Authorizing, ""},
        {"a offline", DeviceStateKind::Offline, ""},
        {"a connecting", DeviceStateKind::Connecting, ""},
        {"a recovery", DeviceStateKind::OtherMode, "recovery"},
        {"a sideload", DeviceStateKind::OtherMode, "sideload"},
        {"a bootloader", DeviceStateKind::OtherMode, "bootloader"},
        {"a weird", DeviceStateKind::Unrecognised, "weird"},
        {"a device\u3000model:x", DeviceStateKind::Device, ""},
    };
    for (const auto& c : cases) {
        auto row = parse_devices_long(c.line);
        ASSERT_TRUE(row) << c.line;
        EXPECT_EQ(row->state, (DeviceState{c.state, c.word})) << c.line;
    }
    // One bad field must not spoil its neighbours. An empty value and a transport id that is no
    // number read as absent, and "junk" without a colon is skipped. A field is split at its first
    // colon, so "product:p:q" gives "p:q".
    auto row = parse_devices_long("s device model: transport_id:x usb:2-1 junk product:p:q");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->model, std::nullopt);
    EXPECT_EQ(row->transport_id, std::nullopt);
    EXPECT_EQ(row->usb, "2-1");
    EXPECT_EQ(row->product, "p:q");
    // A leading plus sign is accepted in the number.
    EXPECT_EQ(parse_devices_long("s device transport_id:+12")->transport_id, 12u);
}

// Raw bytes that are not UTF-8: each invalid byte reads as U+FFFD, which
// takes three bytes; the fields after the state word are still found.
TEST(DeviceList, RawBytesNeverThrow) {
    const auto odd = parse_devices_long("s \xff\xfe\xfd");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->state, (DeviceState{DeviceStateKind::Unrecognised, "\uFFFD\uFFFD\uFFFD"}));
    // The bytes e4 b8 are the start of a three-byte character that breaks off. They are replaced
    // together, so two bytes give one U+FFFD, unlike the three separate marks above.
    const auto fields = parse_devices_long("s \xe4\xb8 model:x\xff usb:1-1");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->state.word, "\uFFFD");
    EXPECT_EQ(fields->model, "x\uFFFD");
    EXPECT_EQ(fields->usb, "1-1");
    // The length is passed because the text holds a NUL, at which a plain C string would end. The
    // three lines take 8, 9 and 10 bytes with their newlines, 27 in all, and the one with NUL as
    // its serial still counts as a row.
    const auto rows =
        parse_devices_long_rows(std::string_view("\x80\x80\t\xc0\xc0\xc0\xc0\n\0 device\nok device\n", 27));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].state.kind, DeviceStateKind::Device);
}

TEST(DeviceList, NoPermissionsSkipsItsExplanation) {
    // The state is two words long and is followed by free text. The fields start after the
    // bracketed link, so usb is "1-1" and nothing from inside the link.
    auto row = parse_devices_long(
        "0123456789ABCDEF no permissions (user in plugdev group); see [http://x/usb:y] usb:1-1 transport_id:2");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state.kind, DeviceStateKind::NoPermissions);
    EXPECT_EQ(row->usb, "1-1");
    EXPECT_EQ(row->transport_id, 2u);
    // The same without a parenthesised reason: the closing bracket still marks where the fields
    // begin.
    row = parse_devices_long("X no permissions; see [url] transport_id:9");
    EXPECT_EQ(row->transport_id, 9u);
    EXPECT_EQ(row->usb, std::nullopt);
    // With no bracketed link there is no mark for the end of the explanation, so the rest of the
    // line belongs to it and model:zz is not read.
    row = parse_devices_long("X no permissions (missing udev rules?) model:zz");
    EXPECT_EQ(row->model, std::nullopt);
}

TEST(DeviceList, TransportKinds) {
    auto kind = classify_device_serial("192.168.1.20:5555");
    EXPECT_EQ(kind.type, TransportType::Tcp);
    EXPECT_EQ(kind.host, "192.168.1.20");
    EXPECT_EQ(kind.port, 5555);
    // The brackets keep the colons of an IPv6 address apart from the one before the port, and they
    // are stripped from the host.
    kind = classify_device_serial("[fe80::1]:5555");
    EXPECT_EQ(kind.type, TransportType::Tcp);
    EXPECT_EQ(kind.host, "fe80::1");
    EXPECT_EQ(classify_device_serial("phone.lan:+5555").port, 5555);
    EXPECT_EQ(classify_device_serial("localhost:5555").type, TransportType::Usb);
    EXPECT_EQ(classify_device_serial("1.2.3.4:70000").type, TransportType::Usb);
    EXPECT_EQ(classify_device_serial("emulator-5554").type, TransportType::Emulator);
    // The id is the part between "adb-" and the next dash, while the service keeps the whole
    // serial.
    kind = classify_device_serial("adb-R58N12345AB-AbCdEf._adb-tls-connect._tcp");
    EXPECT_EQ(kind.type, TransportType::Mdns);
    EXPECT_EQ(kind.device_id, "R58N12345AB");
    EXPECT_EQ(kind.service, "adb-R58N12345AB-AbCdEf._adb-tls-connect._tcp");
    // Without a second dash, with nothing between the dashes, or without the "adb-" prefix there
    // is no id to report.
    EXPECT_EQ(classify_device_serial("adb-NODASH._adb-tls-connect._tcp").device_id, std::nullopt);
    EXPECT_EQ(classify_device_serial("adb--x._adb-tls-connect._tcp").device_id, std::nullopt);
    EXPECT_EQ(classify_device_serial("phone._adb-tls-connect._tcp").device_id, std::nullopt);
    // The service suffix alone, with an empty name in front, does not make an mDNS serial.
    EXPECT_EQ(classify_device_serial("._adb-tls-connect._tcp").type, TransportType::Usb);
}

TEST(DeviceList, GetpropValuesIncludingMultiLine) {
    // A value runs on over line ends until a closing bracket, and the \r\n inside it becomes a
    // plain \n. Blanks inside the brackets are kept, a repeated key takes its later value, and an
    // entry still open at the end of the text is dropped.
    const PropertyMap props = parse_getprop(
        "[ro.product.model]: [Pixel 8]\r\n"
        "garbage line\n"
        "[a.b]: [line1\r\n"
        "line2]\n"
        "[ spaced ]: [ kept ]\n"
        "[dup]: [1]\n[dup]: [2]\n"
        "[unfinished]: [never");
    EXPECT_EQ(props.at("ro.product.model"), "Pixel 8");
    EXPECT_EQ(props.at("a.b"), "line1\nline2");
    EXPECT_EQ(props.at(" spaced "), " kept ");
    EXPECT_EQ(props.at("dup"), "2");
    EXPECT_FALSE(props.contains("unfinished"));
    // The four are ro.product.model, a.b, " spaced " and dup; the garbage line and the unfinished
    // entry add nothing.
    EXPECT_EQ(props.size(), 4u);
}

TEST(DeviceInfo, StatusAudioAndFields) {
    const AndroidDevice row = *parse_devices_long("R58N12345AB device model:Pixel_8 transport_id:1");
    // Level 20 is refused and 29 is accepted. Audio starts one level later, at 30, so a phone can
    // be ready and still have no audio.
    struct Case {
        const char* sdk;
        std::uint32_t status;
        bool audio;
    } cases[] = {{"20", device_status::too_old, false},
                 {"34", device_status::ready, true},
                 {"29", device_status::ready, false},
                 {"30", device_status::ready, true}};
    for (const auto& c : cases) {
        const PropertyMap props = {{"ro.build.version.sdk", c.sdk}};
        const auto info = android_device_info(row, &props);
        EXPECT_EQ(info.status, c.status) << c.sdk;
        EXPECT_EQ(info.audio_capable, c.audio) << c.sdk;
        EXPECT_EQ(info.api_level, std::stoul(c.sdk));
    }
    // An SDK value that is no number leaves the level unknown, and an unknown level does not count
    // as too old. The model is trimmed, and it is joined with the manufacturer for the name in
    // preference to the "Pixel_8" of the row.
    const PropertyMap full = {{"ro.product.manufacturer", "Google"}, {"ro.product.brand", "google"},
                              {"ro.product.model", " Pixel 8 "},     {"ro.build.version.release", "14"},
                              {"ro.build.version.sdk", "garbage"},   {"ro.build.characteristics", "nosdcard"}};
    const auto info = android_device_info(row, &full);
    EXPECT_EQ(info.status, device_status::ready);
    EXPECT_EQ(info.api_level, std::nullopt);
    EXPECT_EQ(info.manufacturer, "Google");
    EXPECT_EQ(info.brand, "google");
    EXPECT_EQ(info.model, "Pixel 8");
    EXPECT_EQ(info.android_release, "14");
    EXPECT_EQ(info.name.text, "Google Pixel 8");
    EXPECT_EQ(info.device_class, DeviceClass::Phone);
    ASSERT_EQ(info.transports.size(), 1u);
    EXPECT_EQ(info.transports[0], row);
}

TEST(DeviceInfo, RowsWithoutProperties) {
    // The null pointer means that no properties were read, which is normal for a phone that has
    // not yet allowed access. The name then falls back to the serial.
    auto info = android_device_info(*parse_devices_long("X unauthorized usb:1-1 transport_id:4"), nullptr);
    EXPECT_EQ(info.status, device_status::unauthorized);
    EXPECT_EQ(info.name.text, "Android device (X)");
    EXPECT_EQ(info.device_class, DeviceClass::Undetermined);
    // A usable state without properties has a status of its own. The model from the list serves as
    // the name, underscore included, and its source is recorded with it.
    info = android_device_info(*parse_devices_long("R58N12345AB device model:Pixel_7"), nullptr);
    EXPECT_EQ(info.status, device_status::no_properties);
    EXPECT_EQ(info.name, (DisplayName{NameSource::ListModel, {}, "Pixel_7"}));
    info = android_device_info(*parse_devices_long("R58N12345AB device"), nullptr);
    EXPECT_EQ(info.name.text, "Android device (R58N12345AB)");
    // The statuses are plain numbers here, so changing the value of a constant fails the test.
    // Offline, connecting and unrecognised states share 2; other modes such as recovery share 4.
    struct Case {
        const char* line;
        std::uint32_t status;
    } cases[] = {{"a authorizing", 1},      {"a offline", 2},  {"a connecting", 2}, {"a weird", 2},
                 {"a no permissions x", 3}, {"a recovery", 4}, {"a host", 4}};
    for (const auto& c : cases)
        EXPECT_EQ(android_device_info(*parse_devices_long(c.line), nullptr).status, c.status) << c.line;
}

TEST(DeviceInfo, Characteristics) {
    // The value is a comma list, compared without regard to case or outer blanks. Tablet wins over
    // tv, words that name no class mean Phone, and a value of nothing but blanks and zero-width
    // spaces counts as missing.
    struct Case {
        const char* value;
        DeviceClass cls;
    } cases[] = {{"nosdcard,tablet", DeviceClass::Tablet},
                 {"tv,tablet", DeviceClass::Tablet},
                 {"default", DeviceClass::Phone},
                 {" TV ", DeviceClass::Tv},
                 {"watch", DeviceClass::Watch},
                 {"automotive,nosdcard", DeviceClass::Automotive},
                 {"unknown", DeviceClass::Phone},
                 {"emulator", DeviceClass::Phone},
                 {" \u200B ", DeviceClass::Undetermined}};
    for (const auto& c : cases)
        EXPECT_EQ(device_characteristics({{"ro.build.characteristics", c.value}}), c.cls) << c.value;
    EXPECT_EQ(device_characteristics({}), DeviceClass::Undetermined);
}

}  // namespace
}  // namespace pavoret::android
