#pragma once
// The universal HID service (a virtual keyboard of our own, touch reports to
// the device's touchscreen) and the hardware-button events of the indigo
// service. Nothing here keeps state between calls: the HID input side owns
// the connections and decides what to send.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/xpc.h"
#include "ostrel/xpc_connection.h"

namespace ostrel {

inline constexpr std::string_view uhid_service_name = "com.apple.coredevice.hid.universalhidservice";
inline constexpr std::string_view uhid_feature = "com.apple.coredevice.feature.remote.universalhidservice";
inline constexpr std::uint64_t main_keyboard_service_id = 0x100002001;
inline constexpr std::uint64_t touchscreen_service_id = 257;
inline constexpr std::size_t keyboard_bitmap_size = 29;
inline constexpr std::size_t keyboard_report_size = 39;
inline constexpr std::size_t touch_report_size = 58;

extern const std::array<std::uint8_t, 56> keyboard_report_descriptor;

struct MainKeyboardError {
    enum class Kind : std::uint8_t {
        TransportUnavailable,
        MalformedResponse,
        NotVisible,
        Ambiguous,
        MetadataMissing,
        MetadataInvalid,
        UsageMismatch,
        CodableIdentityMissing,
        VirtualServiceMismatch,
        ReportDescriptorMismatch,
        RollbackFailed,
        NoLongerActive,
        UsageOutOfRange,
        KeyAlreadyPressed,
        KeyNotPressed,
        RemainedRegistered,
    };
    Kind kind = Kind::MalformedResponse;
    std::string_view message() const;
    bool operator==(const MainKeyboardError&) const = default;
};

struct HidServiceDescription {
    std::uint64_t service_id = 0;
    std::optional<std::string> product;
    std::optional<std::uint64_t> primary_usage;
    std::optional<std::uint64_t> primary_usage_page;
    bool operator==(const HidServiceDescription&) const = default;
};

struct TouchContact {
    std::uint16_t x = 0, y = 0;
    std::uint8_t identity = 0;
    bool touching = false;
};

// Nanoseconds since 1970 at 100 ns resolution, modulo 2^48; 0 before 1970.
std::uint64_t hid_timestamp_from_realtime(std::int64_t seconds, std::int64_t nanos);
std::uint64_t hid_timestamp_now();
// Where a report takes its current timestamp from (tests pass a fixed one).
using HidClock = std::function<std::uint64_t()>;

XPCObject build_uhid_request(XpcDictionary payload);
XPCObject build_connected_services_request();
XPCObject build_create_keyboard_request();
XPCObject build_uhid_send_request(std::span<const std::uint8_t> report, std::uint64_t service_id);
XPCObject build_service_command(std::string_view command, std::uint64_t service_id);

std::expected<std::uint64_t, MainKeyboardError> read_service_id(const plist::Value& reply);
Result<std::vector<HidServiceDescription>> parse_connected_services(const plist::Value& reply);
std::expected<void, MainKeyboardError> find_created_keyboard_service(const plist::Value& reply,
                                                                     std::uint64_t service_id);

std::array<std::uint8_t, keyboard_report_size> build_keyboard_report(
    std::span<const std::uint8_t, keyboard_bitmap_size> bitmap, const HidClock& clock = hid_timestamp_now);
std::array<std::uint8_t, touch_report_size> new_touch_report(std::uint8_t count,
                                                             std::optional<std::uint64_t> timestamp);
void put_touch_contact(std::array<std::uint8_t, touch_report_size>& report, std::size_t index, std::uint8_t state,
                       std::uint16_t x, std::uint16_t y);
Result<std::array<std::uint8_t, touch_report_size>> build_touch_report(std::span<const TouchContact> contacts,
                                                                       std::optional<std::uint64_t> timestamp);

// One request that wants a reply; the reply body is returned unread.
Task<Result<plist::Value>> uhid_request(XpcConnection& connection, const XPCObject& request);
// Reports and service commands want no reply and read nothing.
Task<Result<void>> send_uhid_report(XpcConnection& connection, std::span<const std::uint8_t> report,
                                    std::uint64_t service_id);
Task<Result<void>> send_uhid_service_command(XpcConnection& connection, std::string_view command,
                                             std::uint64_t service_id);

using MainKeyboardFailure = std::variant<OstrelError, MainKeyboardError>;
std::string display(const MainKeyboardFailure& failure);
// createService, its id, connectedServices and the check; a failed check
// removes the created service (without awaiting an answer) and is returned.
Task<std::expected<std::uint64_t, MainKeyboardFailure>> create_main_keyboard(XpcConnection& connection);

// Hardware buttons on the indigo service.
inline constexpr std::string_view indigo_service_name = "com.apple.coredevice.hid.indigo";
inline constexpr std::string_view button_feature = "com.apple.coredevice.feature.remote.hid.button";
enum class ButtonEdge : std::uint8_t { Down = 1, Up = 2 };

struct HardwareButton {
    std::string_view name;
    std::uint64_t usage_page = 12;
    std::uint64_t usage_code = 0;
    std::chrono::milliseconds hold{50};
};
extern const std::array<HardwareButton, 7> hardware_buttons;
const HardwareButton* find_hardware_button(std::string_view name);

XPCObject build_indigo_button_event(std::uint64_t usage_page, std::uint64_t usage_code, ButtonEdge edge);
Task<Result<void>> send_indigo_button_event(XpcConnection& connection, std::uint64_t usage_page,
                                            std::uint64_t usage_code, ButtonEdge edge);
using ButtonSleep = std::function<Task<void>(std::chrono::milliseconds)>;
// A steady-clock timer on the current executor.
Task<void> sleep_for(std::chrono::milliseconds duration);
// Down, the button's hold time, up.
Task<Result<void>> press_hardware_button(XpcConnection& connection, const HardwareButton& button,
                                         const ButtonSleep& sleep = sleep_for);

}  // namespace ostrel
