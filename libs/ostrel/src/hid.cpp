/*
 * Builds, sends and checks the HID messages that drive a device over an XPC connection: a virtual
 * keyboard, touch reports and hardware button events. The build functions are pure and assemble
 * either a request object or a fixed-size report, which the coroutines at the end send over the
 * connection the caller passes in. Creating the keyboard is the longest path: send a description,
 * read the id from the reply, list the connected services, and compare the listed entry with what
 * was sent. The keyboard descriptor is shared by both ends of that path, being sent in the
 * description and then expected back byte for byte. No mutable state is kept between calls, so the
 * caller holds the connection, the service id and the bitmap of keys.
 */
#include "ostrel/hid.h"

#include <algorithm>
#include <ctime>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <pavoret-core/byte_order.h>

#include "log.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::hid"); }

constexpr std::string_view keyboard_product = "ostrel mainKeyboard";
// Bounds the work done on a reply. The duplicate scan in parse_connected_services is quadratic, so
// 256 entries cost at most 32640 id comparisons.
constexpr std::uint64_t max_services = 256;

// Wraps a value in a one-entry dictionary whose key names its kind, so 592 under "int" becomes
// {"int": 592}. stored() undoes this wrapping when the device's list is read back.
XPCObject kind_value(std::string kind, XPCObject value) { return XpcDictionary{{std::move(kind), std::move(value)}}; }

// States the same identity twice: once as kind-wrapped values in the property storage and once as
// plain values at the top level. find_created_keyboard_service compares the usages and the service
// id in both places, so a change to one copy has to be made in the other and in that check.
XPCObject keyboard_description() {
    const auto usage_pair = [] {
        return XpcDictionary{{"DeviceUsage", XPCObject::int64(6)}, {"DeviceUsagePage", XPCObject::int64(1)}};
    };
    XpcDictionary storage;
    storage.set("Manufacturer", kind_value("string", XPCObject::string("ostrel")));
    storage.set("Product", kind_value("string", XPCObject::string(std::string(keyboard_product))));
    storage.set("ProductID", kind_value("int", XPCObject::int64(592)));
    storage.set("VendorID", kind_value("int", XPCObject::int64(1452)));
    storage.set("PrimaryUsage", kind_value("int", XPCObject::int64(6)));
    storage.set("PrimaryUsagePage", kind_value("int", XPCObject::int64(1)));
    storage.set("DeviceUsagePairs",
                kind_value("array", XpcArray{kind_value(
                                        "dictionary",
                                        XpcDictionary{{"DeviceUsage", kind_value("int", XPCObject::int64(6))},
                                                      {"DeviceUsagePage", kind_value("int", XPCObject::int64(1))}})}));
    storage.set("Transport", kind_value("string", XPCObject::string("USB")));
    storage.set("ReportDescriptor", kind_value("data", XPCObject::data(XpcBytes(keyboard_report_descriptor.begin(),
                                                                                keyboard_report_descriptor.end()))));
    storage.set("UniversalControlVirtualService", kind_value("bool", XPCObject::boolean(true)));
    // This is the id asked for. Later steps use the id that the reply to the create request
    // carries, not this constant.
    storage.set("_ServiceID", kind_value("uint", XPCObject::uint64(main_keyboard_service_id)));

    XpcDictionary d;
    d.set("DeviceUsagePairs", XpcArray{usage_pair()});
    d.set("PrimaryUsage", XPCObject::uint64(6));
    d.set("PrimaryUsagePage", XPCObject::uint64(1));
    d.set("Product", XPCObject::string(std::string(keyboard_product)));
    d.set("ProductID", XPCObject::int64(592));
    d.set("VendorID", XPCObject::int64(1452));
    d.set("_CoreDevice_codablePropertyStorage", std::move(storage));
    d.set("_ServiceID", XPCObject::uint64(main_keyboard_service_id));
    return d;
}

// C0 and C1 control characters (the latter as UTF-8, C2 80 to C2 9F).
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The cast matters where char is signed: without it, bytes from 0x80 up would be negative
        // and would pass as less than 32.
        const auto b = std::uint8_t(s[i]);
        if (b < 32 || b == 127) return true;
        // C2 also leads printable characters, so the second byte decides: C2 85 is refused, C2 A9
        // is accepted. A lone C2 at the end of the text is not counted as a control character.
        if (b == 0xC2 && i + 1 < s.size() && std::uint8_t(s[i + 1]) >= 0x80 && std::uint8_t(s[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// The limit of 256 counts bytes, not characters, so text outside ASCII reaches it sooner.
bool sound_text(std::string_view s) { return !s.empty() && s.size() <= 256 && !has_control(s); }

// Reads one service entry by walking its keys instead of looking them up. Only "_ServiceID" is
// required. The other three may be absent and then stay unset, but a wrong type in one of them
// rejects the whole entry. Ranges and uniqueness across entries are left to
// parse_connected_services.
std::optional<HidServiceDescription> read_description(const plist::Value& v) {
    const auto* d = v.as_dictionary();
    if (!d) return std::nullopt;
    HidServiceDescription out;
    bool have_id = false;
    for (const auto& [key, value] : d->entries()) {
        if (key != "_ServiceID" && key != "Product" && key != "PrimaryUsage" && key != "PrimaryUsagePage") continue;
        // Repeats are refused only for the four keys read here, since two values would leave it
        // unclear which one counts. Repeats of other keys are skipped by the line above.
        if (d->repeated(key)) return std::nullopt;
        if (key == "Product") {
            if (!value.as_string()) return std::nullopt;
            out.product = *value.as_string();
            continue;
        }
        const auto* i = value.as_integer();
        const auto u = i ? i->as_unsigned() : std::nullopt;
        if (!u) return std::nullopt;
        if (key == "_ServiceID") {
            out.service_id = *u;
            have_id = true;
        } else if (key == "PrimaryUsage") {
            out.primary_usage = *u;
        } else {
            out.primary_usage_page = *u;
        }
    }
    if (!have_id) return std::nullopt;
    return out;
}

// Gives an empty result alike for a null pointer, a value that is not an integer, and an integer
// with no unsigned form, so callers can pass the result of find() straight in.
std::optional<std::uint64_t> non_negative(const plist::Value* v) {
    const auto* i = v ? v->as_integer() : nullptr;
    return i ? i->as_unsigned() : std::nullopt;
}

// An empty optional never equals a number, so a missing or mistyped value counts as a mismatch,
// even when the expected value is 0.
bool integer_is(const plist::Value* v, std::uint64_t expected) { return non_negative(v) == expected; }

// storage[key][kind], or nothing.
const plist::Value* stored(const plist::Dictionary& storage, std::string_view key, std::string_view kind) {
    const auto* entry = storage.find(key);
    const auto* d = entry ? entry->as_dictionary() : nullptr;
    return d ? d->find(kind) : nullptr;
}

// Six little-endian bytes.
void put_timestamp(std::uint8_t* at, std::uint64_t ts) { pavoret::store_le_n(at, ts, 6); }

}  // namespace

// Sent in the create request and compared with the device's copy afterwards. An edit here
// therefore changes what is declared and what is accepted together, but build_keyboard_report has
// its own fixed layout and does not follow.
const std::array<std::uint8_t, 56> keyboard_report_descriptor = {
    0x85, 0x01, 0x05, 0x07, 0x19, 0x01, 0x29, 0xE7, 0x96, 0xE8, 0x00, 0x75, 0x01, 0x15, 0x01, 0x26, 0xE7, 0x00, 0x81,
    0x02, 0xA1, 0x02, 0x06, 0x1A, 0xFF, 0x0A, 0xF1, 0xE0, 0x19, 0x00, 0x29, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x01,
    0xC0, 0x06, 0x00, 0xFF, 0x0A, 0x02, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02};

std::string_view MainKeyboardError::message() const {
    // Indexed by the numeric value of the kind, so the order must match the enumerators exactly. A
    // new kind needs its text at the same position, and the array size raised with it.
    static constexpr std::array<std::string_view, 16> texts = {
        "mainKeyboard transport is unavailable",
        "mainKeyboard response is malformed",
        "mainKeyboard service was not visible after creation",
        "mainKeyboard service identity was ambiguous",
        "mainKeyboard metadata evidence was missing",
        "mainKeyboard metadata evidence was invalid",
        "mainKeyboard usage identity did not match",
        "mainKeyboard codable identity evidence was missing",
        "mainKeyboard virtual-service identity did not match",
        "mainKeyboard report descriptor identity did not match",
        "mainKeyboard constructor rollback failed",
        "mainKeyboard service is no longer active",
        "mainKeyboard usage is outside the supported report range",
        "mainKeyboard key is already pressed",
        "mainKeyboard key is not pressed",
        "mainKeyboard service remained registered after removal",
    };
    return texts[std::size_t(kind)];
}

// Turns a wall-clock time into nanoseconds, cut down to whole steps of 100 and then to 48 bits,
// the width of the six-byte field in the reports. For example, 1 second and 250 nanoseconds give
// 1000000200. The value starts again from zero about every 78 hours, so a later time can have a
// smaller timestamp. Times before the epoch give 0.
std::uint64_t hid_timestamp_from_realtime(std::int64_t seconds, std::int64_t nanos) {
    if (seconds < 0) return 0;
    // Unsigned arithmetic wraps modulo 2^64, a multiple of 2^48.
    const std::uint64_t ns = std::uint64_t(seconds) * 1000000000u + std::uint64_t(nanos / 100 * 100);
    return ns & ((std::uint64_t(1) << 48) - 1);
}

// Follows the realtime clock, so a clock adjustment can move the result backwards between two
// calls.
std::uint64_t hid_timestamp_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return hid_timestamp_from_realtime(ts.tv_sec, ts.tv_nsec);
}

// The common envelope for keyboard, service list and report requests. The payload's single key
// selects the operation, and its arguments sit below it as "_0", "_1" and so on.
XPCObject build_uhid_request(XpcDictionary payload) {
    return XpcDictionary{{"featureIdentifier", XPCObject::string(std::string(uhid_feature))},
                         {"messageType", XPCObject::string("Request")},
                         {"payload", std::move(payload)}};
}

XPCObject build_connected_services_request() {
    return build_uhid_request(XpcDictionary{{"connectedServices", XpcDictionary()}});
}

XPCObject build_create_keyboard_request() {
    return build_uhid_request(XpcDictionary{{"createService", XpcDictionary{{"_0", keyboard_description()}}}});
}

XPCObject build_uhid_send_request(std::span<const std::uint8_t> report, std::uint64_t service_id) {
    return build_uhid_request(
        XpcDictionary{{"send", XpcDictionary{{"_0", XPCObject::data(XpcBytes(report.begin(), report.end()))},
                                             {"_1", XPCObject::uint64(service_id)}}}});
}

XPCObject build_service_command(std::string_view command, std::uint64_t service_id) {
    return build_uhid_request(
        XpcDictionary{{std::string(command), XpcDictionary{{"_0", XPCObject::uint64(service_id)}}}});
}

// An id of 0 is refused along with a missing or mistyped one. parse_connected_services refuses 0
// as well, so such a service could not pass the later check.
std::expected<std::uint64_t, MainKeyboardError> read_service_id(const plist::Value& reply) {
    const auto* d = reply.as_dictionary();
    const auto id = d ? non_negative(d->find("serviceID")) : std::nullopt;
    if (!id || *id == 0) return std::unexpected(MainKeyboardError{MainKeyboardError::Kind::MalformedResponse});
    return *id;
}

// Accepts the list as a whole or not at all: one bad entry fails the entire reply. An absent
// "connectedServices" is reported as a missing field, while a wrong type or bad content is
// reported as malformed. An empty array is valid and gives an empty vector.
Result<std::vector<HidServiceDescription>> parse_connected_services(const plist::Value& reply) {
    const auto* d = reply.as_dictionary();
    const auto* list = d ? d->find("connectedServices") : nullptr;
    if (!list) return fail(OstrelError::core_device({CoreDeviceError::Kind::MissingField, "connectedServices", 0}));
    const auto malformed = [] {
        return fail(OstrelError::core_device({CoreDeviceError::Kind::MalformedField, "connectedServices", 0}));
    };
    const auto* entries = list->as_array();
    if (!entries || entries->size() > max_services) return malformed();
    std::vector<HidServiceDescription> out;
    for (const auto& entry : *entries) {
        auto s = read_description(entry);
        if (!s || s->service_id == 0) return malformed();
        if (std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.service_id == s->service_id; }))
            return malformed();
        if (s->product && !sound_text(*s->product)) return malformed();
        // An absent usage is treated as 0 here and passes; it still stays unset in the result.
        if (s->primary_usage.value_or(0) > 65535 || s->primary_usage_page.value_or(0) > 65535) return malformed();
        out.push_back(std::move(*s));
    }
    return out;
}

// Looks for the entry with the given id and checks its identity step by step, so the error kind
// tells which step failed first. It reads the raw reply because the property storage is not kept
// in HidServiceDescription.
std::expected<void, MainKeyboardError> find_created_keyboard_service(const plist::Value& reply,
                                                                     std::uint64_t service_id) {
    using K = MainKeyboardError::Kind;
    const auto fails = [](K k) { return std::unexpected(MainKeyboardError{k}); };
    const auto* d = reply.as_dictionary();
    const auto* list = d ? d->find("connectedServices") : nullptr;
    const auto* entries = list ? list->as_array() : nullptr;
    if (!entries || entries->size() > max_services) return fails(K::MalformedResponse);

    const plist::Dictionary* found = nullptr;
    for (const auto& entry : *entries) {
        const auto* e = entry.as_dictionary();
        // Entries of another shape or id are skipped, not refused. The loop still runs on after a
        // match so that a second entry with the same id is noticed. In create_main_keyboard such a
        // reply has already been refused as malformed.
        if (!e || !integer_is(e->find("_ServiceID"), service_id)) continue;
        if (found) return fails(K::Ambiguous);
        found = e;
    }
    if (!found) return fails(K::NotVisible);
    if (!integer_is(found->find("PrimaryUsagePage"), 1) || !integer_is(found->find("PrimaryUsage"), 6))
        return fails(K::UsageMismatch);
    // The plain fields matched; now the wrapped copies must agree. The id is checked first, so a
    // storage that is absent or belongs to another id gives CodableIdentityMissing before its
    // usages are looked at.
    const auto* storage_value = found->find("_CoreDevice_codablePropertyStorage");
    const auto* storage = storage_value ? storage_value->as_dictionary() : nullptr;
    if (!storage || !integer_is(stored(*storage, "_ServiceID", "uint"), service_id))
        return fails(K::CodableIdentityMissing);
    if (!integer_is(stored(*storage, "PrimaryUsagePage", "int"), 1) ||
        !integer_is(stored(*storage, "PrimaryUsage", "int"), 6))
        return fails(K::UsageMismatch);
    const auto* virtual_service = stored(*storage, "UniversalControlVirtualService", "bool");
    // Absent, not a boolean, and false all give the same mismatch. The last test dereferences the
    // boolean itself, not merely its presence.
    if (!virtual_service || !virtual_service->as_boolean() || !*virtual_service->as_boolean())
        return fails(K::VirtualServiceMismatch);
    const auto* descriptor = stored(*storage, "ReportDescriptor", "data");
    if (!descriptor || !descriptor->as_data() ||
        !std::ranges::equal(*descriptor->as_data(), keyboard_report_descriptor))
        return fails(K::ReportDescriptorMismatch);
    // These texts only have to be present and sound; they are not compared with the ones sent.
    for (const char* key : {"Product", "Manufacturer"}) {
        const auto* text = stored(*storage, key, "string");
        if (!text || !text->as_string()) return fails(K::MetadataMissing);
        if (!sound_text(*text->as_string())) return fails(K::MetadataInvalid);
    }
    return {};
}

// Lays out the id byte 1, the bitmap from byte 1 on, and the timestamp in bytes 31 to 36. Bytes
// not written stay zero. The clock is a parameter, so the caller can supply a fixed time and get a
// repeatable report.
std::array<std::uint8_t, keyboard_report_size> build_keyboard_report(
    std::span<const std::uint8_t, keyboard_bitmap_size> bitmap, const HidClock& clock) {
    std::array<std::uint8_t, keyboard_report_size> r{};
    r[0] = 1;
    std::copy(bitmap.begin(), bitmap.end(), r.begin() + 1);
    put_timestamp(r.data() + 31, clock());
    return r;
}

// Fills in the parts of a touch report that do not depend on the contacts, with the timestamp in
// bytes 44 to 49. The count is stored as given, so the caller must follow with that many
// put_touch_contact calls. Slots left alone remain zero.
std::array<std::uint8_t, touch_report_size> new_touch_report(std::uint8_t count,
                                                             std::optional<std::uint64_t> timestamp) {
    std::array<std::uint8_t, touch_report_size> r{};
    r[0] = 9;
    r[1] = count;
    r[2] = 5;
    r[40] = 2;
    // An explicit timestamp is used even when it is 0. Only its low six bytes fit the field.
    put_timestamp(r.data() + 44, timestamp ? *timestamp : hid_timestamp_now());
    return r;
}

void put_touch_contact(std::array<std::uint8_t, touch_report_size>& report, std::size_t index, std::uint8_t state,
                       std::uint16_t x, std::uint16_t y) {
    // There are five slots of five bytes after the three header bytes. Index 4 takes bytes 23 to
    // 27; a higher index leaves the report unchanged.
    if (index > 4) return;
    auto* at = report.data() + 3 + 5 * index;
    at[0] = state;
    // Coordinates are stored low byte first: an x of 0x1234 becomes 0x34, 0x12.
    at[1] = std::uint8_t(x);
    at[2] = std::uint8_t(x >> 8);
    at[3] = std::uint8_t(y);
    at[4] = std::uint8_t(y >> 8);
}

// Validates all contacts before building anything, so an error never comes with a partial report.
// Up to five contacts are allowed, each with its own identity from 0 to 4. No contacts at all is
// valid and gives a report with count 0.
Result<std::array<std::uint8_t, touch_report_size>> build_touch_report(std::span<const TouchContact> contacts,
                                                                       std::optional<std::uint64_t> timestamp) {
    using K = CoreDeviceError::Kind;
    if (contacts.size() >= 6)
        return fail(OstrelError::core_device({K::TooManyTouchscreenContacts, {}, contacts.size()}));
    for (std::size_t i = 0; i < contacts.size(); ++i) {
        const auto id = contacts[i].identity;
        if (id > 4) return fail(OstrelError::core_device({K::InvalidTouchscreenContactIdentity, {}, id}));
        for (std::size_t j = 0; j < i; ++j)
            if (contacts[j].identity == id)
                return fail(OstrelError::core_device({K::DuplicateTouchscreenContactIdentity, {}, id}));
    }
    auto r = new_touch_report(std::uint8_t(contacts.size()), timestamp);
    for (std::size_t i = 0; i < contacts.size(); ++i) {
        const auto& c = contacts[i];
        // The slot follows the order of the span, not the identity. Identities need only the low
        // three bits, so they cannot collide with the touching bits: identity 3 is 0xC3 while
        // touching and 0x03 once lifted.
        put_touch_contact(r, i, std::uint8_t(c.identity | (c.touching ? 0xC0 : 0)), c.x, c.y);
    }
    return r;
}

// Takes the next object received as the reply, without matching it to the request. Two of these
// must therefore not overlap on one connection. This is the only sender here that passes true and
// then receives; the others pass false and finish once the send completes.
Task<Result<plist::Value>> uhid_request(XpcConnection& connection, const XPCObject& request) {
    if (auto sent = co_await xpc_send_object(connection, request, true); !sent) co_return fail(sent.error());
    co_return co_await xpc_recv(connection);
}

// The report bytes are copied into the request when the coroutine body runs, so the span must stay
// valid until then. Success means that the send succeeded, not that the device acted on the
// report.
Task<Result<void>> send_uhid_report(XpcConnection& connection, std::span<const std::uint8_t> report,
                                    std::uint64_t service_id) {
    co_return co_await xpc_send_object(connection, build_uhid_send_request(report, service_id), false);
}

Task<Result<void>> send_uhid_service_command(XpcConnection& connection, std::string_view command,
                                             std::uint64_t service_id) {
    co_return co_await xpc_send_object(connection, build_service_command(command, service_id), false);
}

std::string display(const MainKeyboardFailure& failure) {
    if (const auto* e = std::get_if<OstrelError>(&failure)) return e->display();
    return std::string(std::get<MainKeyboardError>(failure).message());
}

// Creates the keyboard and returns its id only after the device's own list has confirmed it. The
// order is fixed: the id comes from the first reply, and the second request can show the service
// only once it has been created. Failures are either a transport error or a keyboard error, and
// both travel in the same variant.
Task<std::expected<std::uint64_t, MainKeyboardFailure>> create_main_keyboard(XpcConnection& connection) {
    using Out = std::expected<std::uint64_t, MainKeyboardFailure>;
    auto created = co_await uhid_request(connection, build_create_keyboard_request());
    if (!created) co_return Out(std::unexpect, created.error());
    const auto id = read_service_id(*created);
    if (!id) co_return Out(std::unexpect, id.error());
    auto listed = co_await uhid_request(connection, build_connected_services_request());
    if (!listed) co_return Out(std::unexpect, listed.error());
    // Starts out as success and is replaced by the outcome of one of the two branches. The strict
    // parse runs first, so a bad entry for an unrelated service also fails the creation.
    std::expected<void, MainKeyboardError> checked;
    if (!parse_connected_services(*listed))
        checked = std::unexpected(MainKeyboardError{MainKeyboardError::Kind::MalformedResponse});
    else checked = find_created_keyboard_service(*listed, *id);
    if (checked) co_return Out(*id);
    log()->debug("mainKeyboard {} failed its check: {}", *id, checked.error().message());
    // A service that failed its check is withdrawn by the id from the reply. If that send fails,
    // it is only logged, so the caller still gets the reason the check failed.
    if (auto removed = co_await send_uhid_service_command(connection, "removeService", *id); !removed)
        log()->debug("removeService for {} not sent: {}", *id, removed.error().display());
    co_return Out(std::unexpect, checked.error());
}

// Each row gives the name to look up, the usage page, the usage code and the time between press
// and release. The hold is part of the press: "lock" stays down for 500 ms, ten times as long as
// "home".
const std::array<HardwareButton, 7> hardware_buttons = {{
    {"home", 12, 0x40, std::chrono::milliseconds(50)},
    {"lock", 12, 0x30, std::chrono::milliseconds(500)},
    {"eject", 12, 0xB8, std::chrono::milliseconds(50)},
    {"volume-up", 12, 0xE9, std::chrono::milliseconds(50)},
    {"volume-down", 12, 0xEA, std::chrono::milliseconds(50)},
    {"brightness-up", 12, 0x6F, std::chrono::milliseconds(25)},
    {"brightness-down", 12, 0x70, std::chrono::milliseconds(25)},
}};

// Matches the exact name, including case. The pointer refers to the static table, so it stays
// valid and must not be freed; an unknown name gives null.
const HardwareButton* find_hardware_button(std::string_view name) {
    for (const auto& b : hardware_buttons)
        if (b.name == name) return &b;
    return nullptr;
}

XPCObject build_indigo_button_event(std::uint64_t usage_page, std::uint64_t usage_code, ButtonEdge edge) {
    // The numeric value of the enumerator goes into the message, so renumbering ButtonEdge would
    // change what is sent.
    XpcDictionary event{{"state", XPCObject::uint64(std::uint64_t(edge))},
                        {"usagePage", XPCObject::uint64(usage_page)},
                        {"usageCode", XPCObject::uint64(usage_code)}};
    return XpcDictionary{{"messageType", XPCObject::string("IndigoButtonEvent")},
                         {"payload", std::move(event)},
                         {"featureIdentifier", XPCObject::string(std::string(button_feature))}};
}

Task<Result<void>> send_indigo_button_event(XpcConnection& connection, std::uint64_t usage_page,
                                            std::uint64_t usage_code, ButtonEdge edge) {
    co_return co_await xpc_send_object(connection, build_indigo_button_event(usage_page, usage_code, edge), false);
}

// Waits on the executor of the calling coroutine without blocking its thread. The error code takes
// the place of the exception a cancelled wait would otherwise raise.
Task<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    std::error_code ignored;  // a cancelled wait ends the hold early
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Sends the press, waits for the button's hold time, then sends the release. If the press cannot
// be sent, the function returns that error at once, with no wait and no release. The wait is
// passed in, so a caller can replace the real delay; sleep_for fits the role.
Task<Result<void>> press_hardware_button(XpcConnection& connection, const HardwareButton& button,
                                         const ButtonSleep& sleep) {
    if (auto r = co_await send_indigo_button_event(connection, button.usage_page, button.usage_code, ButtonEdge::Down);
        !r)
        co_return r;
    co_await sleep(button.hold);
    co_return co_await send_indigo_button_event(connection, button.usage_page, button.usage_code, ButtonEdge::Up);
}

}  // namespace ostrel
