// Universal HID and hardware buttons: the report bytes, the request shapes
// and their XPC types, the reading of the service's replies, the keyboard
// creation against the fake service, and button presses with their holds.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ios-testbed/fake_coredevice.h>

#include "ostrel/hid.h"
#include "run.h"
#include "xpc_client.h"

using namespace ostrel;
using ostrel::testing::connect_to;
using ostrel::testing::run;
using pavoret::testbed::FakeXpcService;
using pavoret::testbed::uhid_payload_name;
using pavoret::testbed::uhid_script;
using pavoret::testbed::xpc_shape;
using pavoret::testbed::XpcReceived;
using plist::Dictionary;
using plist::Value;
using MK = MainKeyboardError::Kind;

namespace {

// The key must exist, since the result of find is dereferenced untested. The reference points into
// d, so a value taken from a temporary request has to be copied in the same statement, as the send
// and remove checks further down do.
const XPCObject& at(const XPCObject& d, const char* key) { return *d.as_dictionary()->find(key); }

// The keyboard as the device lists it after creating it: the description we sent.
Value created_entry() {
    return xpc_object_to_plist(at(at(at(build_create_keyboard_request(), "payload"), "createService"), "_0"));
}
Value listing(std::vector<Value> entries) { return Dictionary{{"connectedServices", Value(std::move(entries))}}; }
// Returns a reference into the entry, so a change made through it edits that entry in place. The
// entry must still have its storage dictionary.
Dictionary& storage_of(Value& entry) {
    return *entry.as_dictionary()->find("_CoreDevice_codablePropertyStorage")->as_dictionary();
}
// Works on its own copy and replaces only the outer _ServiceID; the id inside the property storage
// keeps its old value.
Value with_id(Value entry, std::uint64_t id) {
    entry.as_dictionary()->set("_ServiceID", plist::Integer::from_unsigned(id));
    return entry;
}

// The client's requests after the connection's handshake.
std::vector<XpcReceived> requests(const FakeXpcService& fake) {
    std::vector<XpcReceived> out;
    // The body and its type are tested before find, because a message may come without a body or
    // with one that is not a dictionary. Having a payload key is what tells a request from the
    // handshake.
    for (auto& m : fake.messages())
        if (m.body && m.body->as_dictionary() && m.body->as_dictionary()->find("payload")) out.push_back(m);
    return out;
}

std::string descriptor_hex(const std::array<std::uint8_t, 56>& d) {
    std::string out;
    for (auto b : d) out += fmt::format("{:02X}", b);
    return out;
}

}  // namespace

// Compares whole reports byte for byte, with the expected arrays zeroed first, so a stray value in
// a byte not named here also fails.
TEST(Hid, ReportBytes) {
    EXPECT_EQ(descriptor_hex(keyboard_report_descriptor),
              "85010507190129E796E8007501150126E7008102A102061AFF0AF1E019002900750895018101C0"
              "0600FF0A0201150026FF00750895088102");

    std::array<std::uint8_t, keyboard_bitmap_size> bitmap{};
    // One bit stands for one key usage, lowest bit first: 0xE1 is 225, and 225 / 8 = 28 with
    // remainder 1, so byte 28 becomes 0x02.
    bitmap[0xE1 / 8] |= 1 << (0xE1 % 8);  // Left Shift
    // The keyboard builder takes its time from a callable, while the touch builder below takes a
    // plain number. A fixed value in place of the clock makes the bytes predictable.
    const auto key = build_keyboard_report(bitmap, [] { return std::uint64_t(0x0000665544332211); });
    std::array<std::uint8_t, keyboard_report_size> expected{};
    expected[0] = 1;
    // The bitmap follows the leading byte, so its byte 28 lands at 1 + 28 = 29.
    expected[29] = 0x02;
    // The timestamp takes six bytes, lowest first, which is why 0x665544332211 reads 11 22 33 up
    // to 66. Both report kinds share this form and differ only in its offset, 31 or 44.
    const std::uint8_t ts[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    std::copy(std::begin(ts), std::end(ts), expected.begin() + 31);
    EXPECT_EQ(key, expected);

    const TouchContact one[] = {{0x1234, 0xABCD, 2, true}};
    const auto touch = build_touch_report(one, 0x0000665544332211);
    ASSERT_TRUE(touch);
    std::array<std::uint8_t, touch_report_size> t{};
    t[0] = 9, t[1] = 1, t[2] = 5;
    // A contact takes five bytes: its identity combined with 0xC0 when the flag is true, so
    // identity 2 gives 0xC2, then two 16-bit values, low byte first, so 0x1234 becomes 34 12.
    const std::uint8_t contact[] = {0xC2, 0x34, 0x12, 0xCD, 0xAB};
    std::copy(std::begin(contact), std::end(contact), t.begin() + 3);
    t[40] = 2;
    std::copy(std::begin(ts), std::end(ts), t.begin() + 44);
    EXPECT_EQ(*touch, t);

    const TouchContact lifted_pair[] = {{1, 2, 0, false}, {3, 4, 4, true}};
    const auto pair = build_touch_report(lifted_pair, 7);
    ASSERT_TRUE(pair);
    // Byte 1 holds the number of contacts, and a contact whose flag is false still counts.
    EXPECT_EQ((*pair)[1], 2);
    // Identity 0 with a false flag leaves the byte at zero, exactly like an unused slot; the count
    // in byte 1 is what tells them apart.
    EXPECT_EQ((*pair)[3], 0x00);
    // The second contact starts at 3 + 5 = 8. Its identity is 4 and its flag is true, hence 0xC4,
    // and byte 9 is the low byte of its first value.
    EXPECT_EQ((*pair)[8], 0xC4);
    EXPECT_EQ((*pair)[9], 3);
    // No contacts is a valid report with a count of 0, not an error.
    const auto empty = build_touch_report({}, 7);
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)[1], 0);
    EXPECT_EQ((*empty)[3], 0);
}

// Covers the three refusals of the touch builder. Identities run from 0 to 4, since 5 is refused,
// and two contacts may not share one even if the second has a false flag. The six contacts of the
// last row are all alike, so they also repeat an identity; expecting the count error fixes that
// the count is checked before the identities.
TEST(Hid, TouchReportErrors) {
    const struct {
        std::vector<TouchContact> contacts;
        CoreDeviceError::Kind kind;
        const char* text;
    } cases[] = {
        {{{0, 0, 5, true}},
         CoreDeviceError::Kind::InvalidTouchscreenContactIdentity,
         "touchscreen contact identity 5 is outside 0..5"},
        {{{0, 0, 3, true}, {1, 1, 3, false}},
         CoreDeviceError::Kind::DuplicateTouchscreenContactIdentity,
         "touchscreen contact identity 3 is duplicated"},
        {std::vector<TouchContact>(6), CoreDeviceError::Kind::TooManyTouchscreenContacts,
         "touchscreen report has 6 contacts; at most 5 are supported"},
    };
    for (const auto& c : cases) {
        const auto r = build_touch_report(c.contacts, 0);
        ASSERT_FALSE(r) << c.text;
        // The outer kind is asserted first because the next line dereferences the nested error,
        // which has to be a CoreDeviceError.
        ASSERT_EQ(r.error().kind(), OstrelError::Kind::CoreDevice);
        EXPECT_EQ(r.error().nested<CoreDeviceError>()->kind, c.kind);
        EXPECT_EQ(r.error().display(), c.text);
    }
}

// The timestamp is a count of nanoseconds in steps of 100, kept to 48 bits. A time before zero is
// clamped to 0 instead of wrapping to a huge value.
TEST(Hid, Timestamps) {
    constexpr std::uint64_t wrap = std::uint64_t(1) << 48;
    EXPECT_EQ(hid_timestamp_from_realtime(-1, 999999999), 0u);
    EXPECT_EQ(hid_timestamp_from_realtime(0, 0), 0u);
    // 1 s and 199 ns is rounded down to 1000000100, not to the nearest step.
    EXPECT_EQ(hid_timestamp_from_realtime(1, 199), 1000000100u);  // 100 ns steps
    // 2^48 ns is 281474.976710656 s: the count starts over there.
    EXPECT_EQ(hid_timestamp_from_realtime(281474, 976710600), wrap - 56);
    // 281474976710700 less 2^48, which is 281474976710656, leaves 44. That is no multiple of 100,
    // so the rounding has to come before the wrap.
    EXPECT_EQ(hid_timestamp_from_realtime(281474, 976710700), 44u);
    EXPECT_LT(hid_timestamp_now(), wrap);
}

// A shape lists the keys of a dictionary with their XPC types, in the order the dictionary holds
// them, so moving a key fails as surely as changing a type. The types need this care because the
// same property is encoded differently by place: PrimaryUsage is UInt64 in the description itself
// but Int64 inside the property storage.
TEST(Hid, RequestShapes) {
    const auto create = build_create_keyboard_request();
    EXPECT_EQ(xpc_shape(create), "featureIdentifier:String,messageType:String,payload:Dictionary");
    EXPECT_EQ(*at(create, "featureIdentifier").as_string(), "com.apple.coredevice.feature.remote.universalhidservice");
    EXPECT_EQ(*at(create, "messageType").as_string(), "Request");
    // A command's name is the one key under payload, and its arguments sit below it as _0, _1 and
    // so on.
    const auto& d = at(at(at(create, "payload"), "createService"), "_0");
    EXPECT_EQ(xpc_shape(d),
              "DeviceUsagePairs:Array,PrimaryUsage:UInt64,PrimaryUsagePage:UInt64,Product:String,ProductID:Int64,"
              "VendorID:Int64,_CoreDevice_codablePropertyStorage:Dictionary,_ServiceID:UInt64");
    EXPECT_EQ(xpc_shape(at(d, "DeviceUsagePairs").as_array()->at(0)), "DeviceUsage:Int64,DeviceUsagePage:Int64");
    EXPECT_EQ(*at(d, "_ServiceID").as_uint64(), 0x100002001u);
    EXPECT_EQ(*at(d, "ProductID").as_int64(), 592);
    EXPECT_EQ(*at(d, "VendorID").as_int64(), 1452);
    const auto& s = at(d, "_CoreDevice_codablePropertyStorage");
    EXPECT_EQ(xpc_shape(s),
              "Manufacturer:Dictionary,Product:Dictionary,ProductID:Dictionary,VendorID:Dictionary,PrimaryUsage:"
              "Dictionary,PrimaryUsagePage:Dictionary,DeviceUsagePairs:Dictionary,Transport:Dictionary,"
              "ReportDescriptor:Dictionary,UniversalControlVirtualService:Dictionary,_ServiceID:Dictionary");
    // In the property storage each value is wrapped in a dictionary with a single key that names
    // its kind, such as int or string. The key and the XPC type inside must agree, so both are
    // pinned together.
    const std::pair<const char*, const char*> kinds[] = {
        {"Manufacturer", "string:String"},   {"Product", "string:String"},
        {"ProductID", "int:Int64"},          {"VendorID", "int:Int64"},
        {"PrimaryUsage", "int:Int64"},       {"PrimaryUsagePage", "int:Int64"},
        {"DeviceUsagePairs", "array:Array"}, {"Transport", "string:String"},
        {"ReportDescriptor", "data:Data"},   {"UniversalControlVirtualService", "bool:Bool"},
        {"_ServiceID", "uint:UInt64"},
    };
    for (const auto& [key, shape] : kinds) EXPECT_EQ(xpc_shape(at(s, key)), shape) << key;
    // The id is sent twice, here and in the outer description, and both must be equal: a listed
    // keyboard whose stored id differs is refused with CodableIdentityMissing.
    EXPECT_EQ(*at(at(s, "_ServiceID"), "uint").as_uint64(), 0x100002001u);
    EXPECT_EQ(*at(at(s, "Manufacturer"), "string").as_string(), "ostrel");
    EXPECT_EQ(*at(at(s, "Product"), "string").as_string(), "ostrel mainKeyboard");
    EXPECT_EQ(at(at(s, "ReportDescriptor"), "data").as_data()->size(), 56u);
    // The wrapping goes all the way down: the array holds a dictionary wrapper, and each number
    // within it has a wrapper of its own.
    const auto& pair = at(at(s, "DeviceUsagePairs"), "array").as_array()->at(0);
    EXPECT_EQ(xpc_shape(pair), "dictionary:Dictionary");
    EXPECT_EQ(xpc_shape(at(pair, "dictionary")), "DeviceUsage:Dictionary,DeviceUsagePage:Dictionary");
    EXPECT_EQ(*at(at(at(pair, "dictionary"), "DeviceUsagePage"), "int").as_int64(), 1);

    EXPECT_EQ(xpc_shape(at(build_connected_services_request(), "payload")), "connectedServices:Dictionary");
    const std::uint8_t report[] = {1, 2};
    // The missing reference matters: the request is a temporary, so the payload is copied out
    // before it is destroyed.
    const auto send = at(build_uhid_send_request(report, 257), "payload");
    EXPECT_EQ(xpc_shape(at(send, "send")), "_0:Data,_1:UInt64");
    EXPECT_EQ(*at(at(send, "send"), "_1").as_uint64(), 257u);
    const auto remove = at(build_service_command("removeService", 9), "payload");
    EXPECT_EQ(xpc_shape(at(remove, "removeService")), "_0:UInt64");
}

// A usable id is an unsigned number from 1 up to the full 64-bit maximum. Zero, a negative number,
// a string, a missing key and a reply that is no dictionary all end in the same malformed response
// error.
TEST(Hid, ServiceIdReplies) {
    const struct {
        Value reply;
        std::optional<std::uint64_t> id;
    } cases[] = {
        {Dictionary{{"serviceID", Value(plist::Integer::from_unsigned(0x100002001))}}, 0x100002001},
        {Dictionary{{"serviceID", Value(plist::Integer::from_unsigned(UINT64_MAX))}}, UINT64_MAX},
        {Dictionary{{"serviceID", Value(0)}}, std::nullopt},
        {Dictionary{{"serviceID", Value(-4)}}, std::nullopt},
        {Dictionary{{"serviceID", Value("12")}}, std::nullopt},
        {Dictionary{{"other", Value(12)}}, std::nullopt},
        {Value(12), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto id = read_service_id(c.reply);
        if (c.id) {
            // Falling back to 0 turns an unexpected failure into a plain mismatch, because 0 is
            // never an accepted id.
            EXPECT_EQ(id.value_or(0), *c.id);
        } else {
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error().message(), "mainKeyboard response is malformed");
        }
    }
}

// Checks how strictly the service list is read: one bad entry refuses the whole list. Unknown keys
// such as Extra are ignored, and only _ServiceID is required in an entry; the other fields stay
// empty when absent.
TEST(Hid, ConnectedServicesReplies) {
    const auto entry = [](std::uint64_t id) {
        return Value(Dictionary{{"_ServiceID", Value(plist::Integer::from_unsigned(id))},
                                {"Product", Value("Touch")},
                                {"PrimaryUsage", Value(4)},
                                {"PrimaryUsagePage", Value(13)},
                                {"Extra", Value(true)}});
    };
    const auto good = parse_connected_services(listing({entry(257), Value(Dictionary{{"_ServiceID", Value(3)}})}));
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, (std::vector<HidServiceDescription>{{257, "Touch", 4, 13}, {3, {}, {}, {}}}));

    // Builds a list with one valid entry in which a single key is replaced, so the refusal can be
    // put down to that key.
    const auto changed = [&](const char* key, Value v) {
        auto e = entry(5);
        e.as_dictionary()->set(key, std::move(v));
        return listing({e});
    };
    std::vector<Value> many;
    // The ids 1 to 257 are all different and each entry is valid, so only the number of entries
    // can cause the refusal.
    for (std::uint64_t i = 1; i <= 257; ++i) many.push_back(entry(i));
    auto twice = entry(5);
    // append adds a second Product beside the first, where set would replace it; a repeated key
    // makes the entry malformed.
    twice.as_dictionary()->append("Product", Value("again"));
    auto no_id = entry(5);
    no_id.as_dictionary()->remove("_ServiceID");
    // Besides the count, these break the rules one at a time: repeated or zero ids, names that are
    // empty, over 256 bytes or hold a control character (a tab, or U+0085 written as C2 85), and
    // usages outside 0 to 65535. A list that is present but of the wrong type belongs here too.
    const Value malformed[] = {
        listing(many),
        listing({entry(7), entry(7)}),
        listing({entry(0)}),
        changed("Product", Value(std::string(257, 'a'))),
        changed("Product", Value("a\tb")),
        changed("Product", Value("a\xC2\x85")),
        changed("Product", Value("")),
        changed("PrimaryUsage", Value(65536)),
        changed("PrimaryUsagePage", Value(-1)),
        changed("_ServiceID", Value("5")),
        listing({twice}),
        listing({no_id}),
        listing({Value(5)}),
        Dictionary{{"connectedServices", Value("none")}},
    };
    for (const auto& m : malformed) {
        const auto r = parse_connected_services(m);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "device response field `connectedServices` had an unexpected type or shape");
    }
    // The largest accepted values, each one below a refused one above: 256 bytes of name and a
    // usage of 65535.
    EXPECT_TRUE(parse_connected_services(changed("Product", Value(std::string(256, 'a')))));
    EXPECT_TRUE(parse_connected_services(changed("PrimaryUsage", Value(65535))));
    // A missing list is reported differently from a malformed one, and a reply that is not a
    // dictionary counts as missing.
    for (const Value& missing : {Value(Dictionary{}), Value(3)}) {
        const auto r = parse_connected_services(missing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "device response missing required field `connectedServices`");
    }
}

namespace {

// One way the device may list the keyboard after its creation. The check on its own and the full
// creation against the fake both run over these, so a new row is tested at both levels.
struct KeyboardCase {
    const char* name;
    std::function<Value(Value created)> listed;  // from the entry the device made
    // Empty when the keyboard must be accepted.
    std::optional<MK> error;
};

// Each failing row spoils one property of an otherwise good entry. The first row puts a service
// with id 9 ahead of the keyboard, so the lookup has to go by id and not by position. The longer
// descriptor only has a zero byte added at the end, which a comparison of the common prefix would
// let through.
std::vector<KeyboardCase> keyboard_cases() {
    const auto with_storage = [](std::function<void(Dictionary&)> change) {
        // The change is captured by copy, because the returned function is called after the
        // parameter is gone.
        return [change](Value e) {
            change(storage_of(e));
            return listing({e});
        };
    };
    return {
        {"created",
         [](Value e) {
             return listing({with_id(e, 9), e});
         },
         std::nullopt},
        {"not a list",
         [](Value) {
             return Value(Dictionary{{"connectedServices", Value(1)}});
         },
         MK::MalformedResponse},
        {"unreadable list",
         [](Value e) {
             return listing({e, e});
         },
         MK::MalformedResponse},
        {"absent", [](Value e) { return listing({with_id(e, 9)}); }, MK::NotVisible},
        {"usage",
         [](Value e) {
             e.as_dictionary()->set("PrimaryUsage", Value(2));
             return listing({e});
         },
         MK::UsageMismatch},
        {"no storage",
         [](Value e) {
             e.as_dictionary()->remove("_CoreDevice_codablePropertyStorage");
             return listing({e});
         },
         MK::CodableIdentityMissing},
        {"storage id", with_storage([](Dictionary& s) {
             s.set("_ServiceID", Dictionary{{"uint", Value(8)}});
         }),
         MK::CodableIdentityMissing},
        {"storage usage", with_storage([](Dictionary& s) {
             s.set("PrimaryUsagePage", Dictionary{{"int", Value(12)}});
         }),
         MK::UsageMismatch},
        {"virtual", with_storage([](Dictionary& s) {
             s.set("UniversalControlVirtualService", Dictionary{{"bool", Value(false)}});
         }),
         MK::VirtualServiceMismatch},
        {"descriptor longer", with_storage([](Dictionary& s) {
             plist::Data d(keyboard_report_descriptor.begin(), keyboard_report_descriptor.end());
             d.push_back(0);
             s.set("ReportDescriptor", Dictionary{{"data", Value(d)}});
         }),
         MK::ReportDescriptorMismatch},
        {"descriptor kind", with_storage([](Dictionary& s) {
             s.set("ReportDescriptor", Dictionary{{"string", Value("x")}});
         }),
         MK::ReportDescriptorMismatch},
        {"no manufacturer", with_storage([](Dictionary& s) { s.remove("Manufacturer"); }), MK::MetadataMissing},
        {"product control", with_storage([](Dictionary& s) {
             s.set("Product", Dictionary{{"string", Value("a\nb")}});
         }),
         MK::MetadataInvalid},
    };
}

// The connection lives in this coroutine until the creation has finished. The fake is held by
// reference, so it must outlive the run.
Task<std::expected<std::uint64_t, MainKeyboardFailure>> create_on(const FakeXpcService& fake) {
    auto c = co_await connect_to(fake);
    co_return co_await create_main_keyboard(c);
}

}  // namespace

TEST(Hid, CreatedKeyboardChecks) {
    // The check on its own, on the reply as given.
    for (const auto& c : keyboard_cases()) {
        // The entry is built anew for every row, so a change made by one row cannot reach the
        // next.
        const auto r = find_created_keyboard_service(c.listed(created_entry()), main_keyboard_service_id);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name;
        } else if (std::string(c.name) != "unreadable list") {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind, *c.error) << c.name;
        }
    }
    // The same id listed twice is ambiguous when this check sees it directly. In the full creation
    // it is a malformed response instead, since the list reader refuses repeated ids; that is why
    // the loop leaves out the "unreadable list" row.
    const auto twice =
        find_created_keyboard_service(listing({created_entry(), created_entry()}), main_keyboard_service_id);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "mainKeyboard service identity was ambiguous");
}

// Runs the whole exchange: create the service, ask for the list, check the entry. When the check
// fails, the service just created must be removed again, so that a rejected keyboard does not stay
// on the device.
TEST(Hid, CreateMainKeyboardAgainstFake) {
    const Value created_reply =
        Dictionary{{"serviceID", Value(plist::Integer::from_unsigned(main_keyboard_service_id))}};
    for (const auto& c : keyboard_cases()) {
        FakeXpcService fake;
        fake.set_script(uhid_script(created_reply, c.listed));
        const auto r = run(create_on(fake));
        std::vector<std::string> names;
        // Removal is sent without waiting for an answer, so the client may finish before the fake
        // has received it. If it never comes, the list of names is one short and the assertion
        // below fails.
        if (c.error) fake.wait_for([&] { return requests(fake).size() >= 3; });
        for (const auto& m : requests(fake)) names.push_back(uhid_payload_name(m));
        if (!c.error) {
            EXPECT_EQ(r.value_or(0), main_keyboard_service_id) << c.name;
            // No removeService on success: the caller keeps the keyboard.
            EXPECT_EQ(names, (std::vector<std::string>{"createService", "connectedServices"})) << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(display(r.error()), MainKeyboardError{*c.error}.message()) << c.name;
        ASSERT_EQ(names, (std::vector<std::string>{"createService", "connectedServices", "removeService"})) << c.name;
        // Index 2 exists because the names were just asserted to be three.
        const auto remove = requests(fake)[2];
        EXPECT_EQ(remove.flags, 0x101u);
        // The removal must carry the id from the creation reply, even for rows where the list
        // showed a different one.
        EXPECT_EQ(*at(at(at(*remove.body, "payload"), "removeService"), "_0").as_uint64(), main_keyboard_service_id);
    }
    // A malformed createService answer stops before anything else is asked.
    FakeXpcService fake;
    // An id of 0 is not usable, so there is nothing to look up in the list and nothing that could
    // be removed; the one request is the creation itself.
    fake.set_script(uhid_script(Value(Dictionary{{"serviceID", Value(0)}}), [](Value e) { return listing({e}); }));
    const auto r = run(create_on(fake));
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "mainKeyboard response is malformed");
    EXPECT_EQ(requests(fake).size(), 1u);
}

// With a fake that stays silent, these sends can finish only if they do not wait for a reply.
TEST(Hid, ReportsWantNoReply) {
    FakeXpcService fake;  // answers nothing
    const auto report = build_keyboard_report(std::array<std::uint8_t, keyboard_bitmap_size>{}, [] { return 5ull; });
    // The lambda's captures belong to a temporary that lives until the end of this statement. That
    // is long enough because run drives the coroutine to its end before returning.
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        EXPECT_TRUE(co_await send_uhid_report(c, report, 0x100002001));
        EXPECT_TRUE(co_await send_uhid_service_command(c, "removeService", 0x100002001));
    }());
    // A finished send does not mean the fake has the message yet, so the test waits for both
    // before it reads them.
    ASSERT_TRUE(fake.wait_for([&] { return requests(fake).size() == 2; }));
    const auto m = requests(fake);
    EXPECT_EQ(m[0].flags, 0x101u);
    // The report travels unchanged as raw data in _0.
    EXPECT_EQ(*at(at(at(*m[0].body, "payload"), "send"), "_0").as_data(), XpcBytes(report.begin(), report.end()));
    EXPECT_EQ(uhid_payload_name(m[1]), "removeService");
}

// Pins the event's key order and types, then the button table. Unlike the keyboard request, the
// event has messageType first and featureIdentifier last.
TEST(Buttons, EventShapeAndTable) {
    const auto e = build_indigo_button_event(12, 64, ButtonEdge::Down);
    EXPECT_EQ(xpc_shape(e), "messageType:String,payload:Dictionary,featureIdentifier:String");
    EXPECT_EQ(*at(e, "messageType").as_string(), "IndigoButtonEvent");
    EXPECT_EQ(*at(e, "featureIdentifier").as_string(), "com.apple.coredevice.feature.remote.hid.button");
    EXPECT_EQ(xpc_shape(at(e, "payload")), "state:UInt64,usagePage:UInt64,usageCode:UInt64");
    EXPECT_EQ(*at(at(build_indigo_button_event(12, 64, ButtonEdge::Up), "payload"), "state").as_uint64(), 2u);

    // Name, usage code and hold in milliseconds. The holds differ by button, from 25 for
    // brightness to 500 for lock, and the usage page is 12 for all seven.
    const std::tuple<const char*, std::uint64_t, int> table[] = {
        {"home", 0x40, 50},        {"lock", 0x30, 500},         {"eject", 0xB8, 50},           {"volume-up", 0xE9, 50},
        {"volume-down", 0xEA, 50}, {"brightness-up", 0x6F, 25}, {"brightness-down", 0x70, 25},
    };
    for (const auto& [name, code, hold] : table) {
        const auto* b = find_hardware_button(name);
        ASSERT_TRUE(b) << name;
        EXPECT_EQ(b->usage_page, 12u);
        EXPECT_EQ(b->usage_code, code);
        EXPECT_EQ(b->hold.count(), hold);
    }
    // An unknown name gives a null pointer, so callers have to test the result before using it.
    EXPECT_FALSE(find_hardware_button("power"));
}

// Presses a button with a short hold (50 ms) and one with a long hold (500 ms) and checks that the
// down and up events reach the fake at least that far apart.
TEST(Buttons, PressesReachTheDeviceApart) {
    for (const char* name : {"home", "lock"}) {
        const auto& button = *find_hardware_button(name);
        FakeXpcService fake;  // silent, as the device is
        // The real timer, started once the fake holds the down event: the
        // up event cannot reach it before the hold has passed, however the
        // machine schedules the fake's thread.
        std::chrono::steady_clock::duration slept{};
        const ButtonSleep timed = [&](std::chrono::milliseconds d) -> Task<void> {
            // Blocking here is possible because the fake receives on a thread of its own. The down
            // event has arrived before start is taken and the up event is sent only after the
            // sleep, so the gap measured below needs no tolerance.
            EXPECT_TRUE(fake.wait_for([&] { return requests(fake).size() == 1; }));
            const auto start = std::chrono::steady_clock::now();
            co_await sleep_for(d);
            slept = std::chrono::steady_clock::now() - start;
        };
        run([&]() -> Task<void> {
            auto c = co_await connect_to(fake);
            EXPECT_TRUE(co_await press_hardware_button(c, button, timed));
        }());
        // Checks the sleep itself, so that a failure of the arrival gap further down can be told
        // from a timer that ended early.
        EXPECT_GE(slept, button.hold) << name;
        ASSERT_TRUE(fake.wait_for([&] { return requests(fake).size() == 2; }));
        const auto m = requests(fake);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(m[i].flags, 0x101u);
            const auto& p = at(*m[i].body, "payload");
            // The down event carries state 1 and the up event state 2, so i + 1 checks their order
            // too.
            EXPECT_EQ(*at(p, "state").as_uint64(), i + 1);
            EXPECT_EQ(*at(p, "usagePage").as_uint64(), 12u);
            EXPECT_EQ(*at(p, "usageCode").as_uint64(), button.usage_code);
        }
        EXPECT_GE(m[1].arrived - m[0].arrived, button.hold) << name;
    }
}

TEST(Buttons, SilentDeviceDelaysNothing) {
    // The only wait of a press is the hold: with it taken away, a device
    // that never answers lets the press finish at once.
    FakeXpcService fake;
    std::vector<std::chrono::milliseconds> slept;
    const ButtonSleep record = [&](std::chrono::milliseconds d) -> Task<void> {
        slept.push_back(d);
        // This makes the lambda a coroutine, so it yields a finished Task without any real wait.
        co_return;
    };
    run([&]() -> Task<void> {
        auto c = co_await connect_to(fake);
        EXPECT_TRUE(co_await press_hardware_button(c, *find_hardware_button("brightness-up"), record));
    }());
    // Exactly one sleep was asked for, with the hold of brightness-up from the table.
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(25)});
    // Dropping the hold must not drop an event: both still arrive.
    ASSERT_TRUE(fake.wait_for([&] { return requests(fake).size() == 2; }));
}
