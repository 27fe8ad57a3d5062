#pragma once
// The one error of the device-protocol layer, its nested kinds, and the rule
// that turns a device's error reply into a case. Display texts are the
// user-facing sentences; debug texts name the case and its payload the way
// log lines and later error searches expect (text payloads quoted and escaped).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace ostrel {

namespace plist {
class Value;
class Dictionary;
}  // namespace plist

// A text in double quotes with the usual escapes: \" \\ \n \r \t, \0 and
// \u{..} for other control characters.
std::string debug_quote(std::string_view text);

// What a byte stream reports: the system's error code, and for errors of a
// layer above the socket (TLS) its own words.
struct IoError {
    std::error_code code;
    std::string message;  // empty: the code's own message
    static IoError from(std::error_code ec) { return {ec, {}}; }
    static IoError other(std::string message) {
        return {std::make_error_code(std::errc::io_error), std::move(message)};
    }
    static IoError unexpected_eof() { return other("unexpected end of file"); }
    std::string text() const;
    std::string debug() const;
};

// The error of a lower library (PEM reader, TLS client, property-list codec,
// JSON, address parser), kept as its own debug text.
struct LowerError {
    std::string text;
};

struct Utf8Failure {
    std::string bytes;  // the rejected bytes
    std::size_t valid_up_to = 0;
};

enum class HeartbeatError : std::uint8_t { SleepyTime, Timeout };
enum class CdTunnelError : std::uint8_t { PacketTooShort, InvalidMagic, SizeMismatch };

struct UsbmuxdError {
    enum class Kind : std::uint8_t {
        ConnectionRefused,
        BadCommand,
        BadDevice,
        BadVersion,
        MissingField,
        UnexpectedFieldType,
        UnknownMessageType
    };
    Kind kind = Kind::ConnectionRefused;
    std::string text;  // the field name or message type of the last three
    bool operator==(const UsbmuxdError&) const = default;
};

struct RemotePairingError {
    enum class Kind : std::uint8_t {
        UnknownTlv,
        MalformedTlv,
        PairingRejected,
        Base64DecodeError,
        PairVerifyFailed,
        SrpAuthFailed,
        ChachaEncryption,
        // The device did not prove its long-term key.
        DeviceProofFailed
    };
    Kind kind = Kind::MalformedTlv;
    std::uint8_t tlv_type = 0;  // UnknownTlv
    std::string text;           // PairingRejected: the description; Base64/Chacha/DeviceProof: the fault
    bool operator==(const RemotePairingError&) const = default;
};

struct XpcError {
    enum class Kind : std::uint8_t {
        UnknownFrame,
        UnknownHttpSetting,
        UninitializedStreamId,
        UnknownXpcType,
        MalformedXpc,
        InvalidXpcMagic,
        UnexpectedXpcVersion,
        InvalidCString,
        HttpStreamReset,
        HttpGoAway
    };
    Kind kind = Kind::MalformedXpc;
    std::uint32_t number = 0;  // frame type, setting id or type tag
    std::string text;          // HttpGoAway
    bool operator==(const XpcError&) const = default;
};

// The AFC service's status code, in status order.
enum class AfcError : std::uint8_t {
    Success,
    UnknownError,
    OpHeaderInvalid,
    NoResources,
    ReadError,
    WriteError,
    UnknownPacketType,
    InvalidArg,
    ObjectNotFound,
    ObjectIsDir,
    PermDenied,
    ServiceNotConnected,
    OpTimeout,
    TooMuchData,
    EndOfData,
    OpNotSupported,
    ObjectExists,
    ObjectBusy,
    NoSpaceLeft,
    OpWouldBlock,
    IoError,
    OpInterrupted,
    OpInProgress,
    InternalError,
    // 24 to 29 have no name.
    MuxError = 30,
    NoMem,
    NotEnoughData,
    DirNotEmpty,
    // The client's own.
    UnknownOpcode,
    InvalidMagic,
    MissingAttribute
};

struct InstallationProxyError {
    enum class Kind : std::uint8_t { OperationFailed, MalformedPackageArchive };
    Kind kind = Kind::OperationFailed;
    std::string text;
    bool operator==(const InstallationProxyError&) const = default;
};

struct CoreDeviceError {
    enum class Kind : std::uint8_t {
        DeviceError,
        MissingField,
        MalformedField,
        Negotiation,
        TooManyTouchscreenContacts,
        InvalidTouchscreenContactIdentity,
        DuplicateTouchscreenContactIdentity,
        NoTouchscreenContacts,
        InvalidArgument
    };
    Kind kind = Kind::DeviceError;
    std::string text;
    std::uint64_t number = 0;
    bool operator==(const CoreDeviceError&) const = default;
};

struct CryptexdError {
    enum class Kind : std::uint8_t { RoutineFailed, MissingField, MalformedNonce, BadDdiBundle };
    Kind kind = Kind::MissingField;
    std::string text;          // routine, field name or bundle fault
    std::string detail;        // RoutineFailed
    std::uint64_t number = 0;  // MalformedNonce: byte count
    bool operator==(const CryptexdError&) const = default;
};

std::string display(HeartbeatError e);
std::string display(CdTunnelError e);
std::string display(const UsbmuxdError& e);
std::string display(const RemotePairingError& e);
std::string display(const XpcError& e);
std::string display(AfcError e);
std::string display(const InstallationProxyError& e);
std::string display(const CoreDeviceError& e);
std::string display(const CryptexdError& e);
std::string debug(HeartbeatError e);
std::string debug(CdTunnelError e);
std::string debug(const UsbmuxdError& e);
std::string debug(const RemotePairingError& e);
std::string debug(const XpcError& e);
std::string debug(AfcError e);
std::string debug(const InstallationProxyError& e);
std::string debug(const CoreDeviceError& e);
std::string debug(const CryptexdError& e);

class OstrelError {
public:
    enum class Kind : std::uint8_t {
        Socket,
        PemParseFailed,
        Tls,
        TlsBuilderFailed,
        Timeout,
        Plist,
        Utf8,
        Utf8Error,
        Json,
        AddrParseError,
        NotEnoughBytes,
        IntegerOverflow,
        Http,
        UnexpectedResponse,
        GetProhibited,
        UnknownErrorType,
        InternalError,
        SessionInactive,
        InvalidHostID,
        NoEstablishedConnection,
        NotFound,
        ServiceNotFound,
        DeviceNotFound,
        DeviceLocked,
        DeveloperModeNotEnabled,
        UnsupportedWatchKey,
        MalformedCommand,
        CanceledByUser,
        BadBuildManifest,
        ImageNotMounted,
        FfiInvalidArg,
        FfiInvalidString,
        FfiBufferTooSmall,
        InvalidArgument,
        Heartbeat,
        CdTunnel,
        Usbmuxd,
        RemotePairing,
        Xpc,
        Afc,
        InstallationProxy,
        CoreDevice,
        Cryptexd,
        NotificationProxyDeath,
        ApplicationVerificationFailed,
    };
    static constexpr int case_count = 45;

    // A case without payload (checked: a payload case made this way holds an
    // empty payload of its kind).
    explicit OstrelError(Kind kind);

    static OstrelError socket(IoError e) { return {Kind::Socket, std::move(e)}; }
    static OstrelError pem_parse_failed(std::string e) { return {Kind::PemParseFailed, LowerError{std::move(e)}}; }
    static OstrelError tls(std::string e) { return {Kind::Tls, LowerError{std::move(e)}}; }
    static OstrelError tls_builder_failed(std::string e) { return {Kind::TlsBuilderFailed, LowerError{std::move(e)}}; }
    static OstrelError plist(std::string e) { return {Kind::Plist, LowerError{std::move(e)}}; }
    static OstrelError utf8(Utf8Failure e) { return {Kind::Utf8, std::move(e)}; }
    static OstrelError json(std::string e) { return {Kind::Json, LowerError{std::move(e)}}; }
    static OstrelError addr_parse(std::string e) { return {Kind::AddrParseError, LowerError{std::move(e)}}; }
    static OstrelError not_enough_bytes(std::size_t present, std::size_t needed) {
        return {Kind::NotEnoughBytes, std::pair<std::uint64_t, std::uint64_t>(present, needed)};
    }
    static OstrelError ffi_buffer_too_small(std::size_t needed, std::size_t given) {
        return {Kind::FfiBufferTooSmall, std::pair<std::uint64_t, std::uint64_t>(needed, given)};
    }
    static OstrelError http(std::string t) { return {Kind::Http, std::move(t)}; }
    static OstrelError unexpected_response(std::string t) { return {Kind::UnexpectedResponse, std::move(t)}; }
    static OstrelError unknown_error_type(std::string t) { return {Kind::UnknownErrorType, std::move(t)}; }
    static OstrelError internal_error(std::string t) { return {Kind::InternalError, std::move(t)}; }
    static OstrelError application_verification_failed(std::string t) {
        return {Kind::ApplicationVerificationFailed, std::move(t)};
    }
    static OstrelError heartbeat(HeartbeatError e) { return {Kind::Heartbeat, e}; }
    static OstrelError cd_tunnel(CdTunnelError e) { return {Kind::CdTunnel, e}; }
    static OstrelError usbmuxd(UsbmuxdError e) { return {Kind::Usbmuxd, std::move(e)}; }
    static OstrelError remote_pairing(RemotePairingError e) { return {Kind::RemotePairing, std::move(e)}; }
    static OstrelError xpc(XpcError e) { return {Kind::Xpc, std::move(e)}; }
    static OstrelError afc(AfcError e) { return {Kind::Afc, e}; }
    static OstrelError installation_proxy(InstallationProxyError e) { return {Kind::InstallationProxy, std::move(e)}; }
    static OstrelError core_device(CoreDeviceError e) { return {Kind::CoreDevice, std::move(e)}; }
    static OstrelError cryptexd(CryptexdError e) { return {Kind::Cryptexd, std::move(e)}; }

    Kind kind() const { return kind_; }
    // The step that failed ("RSD connect"), put before the texts; a socket
    // error after a step shows the socket's own words.
    OstrelError within(std::string step) && {
        step_ = std::move(step);
        return std::move(*this);
    }
    const std::string& step() const { return step_; }
    std::string display() const;
    std::string debug() const;
    // The case's name ("Socket", "UnexpectedResponse", ...).
    std::string_view name() const;

    // Payload access; each returns nothing when the case carries another kind.
    const std::string* text() const { return std::get_if<std::string>(&payload_); }
    const IoError* io() const { return std::get_if<IoError>(&payload_); }
    const LowerError* lower() const { return std::get_if<LowerError>(&payload_); }
    const Utf8Failure* utf8_failure() const { return std::get_if<Utf8Failure>(&payload_); }
    const std::pair<std::uint64_t, std::uint64_t>* sizes() const {
        return std::get_if<std::pair<std::uint64_t, std::uint64_t>>(&payload_);
    }
    template <class T>
    const T* nested() const {
        return std::get_if<T>(&payload_);
    }

private:
    using Payload =
        std::variant<std::monostate, IoError, LowerError, Utf8Failure, std::string,
                     std::pair<std::uint64_t, std::uint64_t>, HeartbeatError, CdTunnelError, UsbmuxdError,
                     RemotePairingError, XpcError, AfcError, InstallationProxyError, CoreDeviceError, CryptexdError>;
    OstrelError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    std::string display_of_kind() const;
    std::string debug_of_kind() const;

    Kind kind_;
    Payload payload_;
    std::string step_;
};

template <class T>
using Result = std::expected<T, OstrelError>;

inline std::unexpected<OstrelError> fail(OstrelError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<OstrelError> fail(OstrelError::Kind k) { return std::unexpected(OstrelError(k)); }

// The case a device's error reply stands for, or nothing when the text names
// none (the caller then builds UnknownErrorType).
std::optional<OstrelError> map_device_error(std::string_view error_text, const plist::Dictionary& reply);

}  // namespace ostrel
