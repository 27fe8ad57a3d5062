/*
 * Turns the library's error values into text in two forms: display gives a readable sentence,
 * debug gives the case name with its payload. An OstrelError holds a kind, a payload and an
 * optional step label; its constructor stores a payload that fits the kind, and the text functions
 * rely on that match when they read it back. Nested errors are passed on to the free display and
 * debug overloads, several of which take their words from tables indexed by enum value.
 * map_device_error goes the other way, from a device's error string to an OstrelError.
 */
#include "ostrel/error.h"

#include <pavoret-core/utf8.h>

#include <array>

#include <fmt/format.h>

#include "ostrel/plist.h"

namespace ostrel {

// The debug functions below quote their text through this one wrapper, so escaping stays the same
// across them.
std::string debug_quote(std::string_view text) { return pavoret::core::debug_quote(text); }

// An explicit message wins; only when it is empty does the error code's own category supply the
// words.
std::string IoError::text() const { return message.empty() ? code.message() : message; }

// Prints text() rather than the raw message, so an error built from a code alone still shows the
// code's description. The doubled braces are fmt's escape for literal ones.
std::string IoError::debug() const {
    return fmt::format("IoError {{ code: {}, message: {} }}", code.value(), debug_quote(text()));
}

namespace {

// Looks up an enumerator's words by its numeric value, so each table has to list its entries in
// enum order. A value past the end yields "?" instead of reading outside the table; a negative one
// becomes a huge size_t and ends up there too.
template <class E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& table, E e) {
    const auto i = static_cast<std::size_t>(e);
    return i < N ? table[i] : std::string_view("?");
}

// Names serve debug and texts serve display. Both tables are indexed by the same enum, so a new
// enumerator needs an entry at the same position in each.
constexpr std::array<std::string_view, 2> heartbeat_names = {"SleepyTime", "Timeout"};
constexpr std::array<std::string_view, 2> heartbeat_texts = {"device went to sleep", "heartbeat timeout"};
constexpr std::array<std::string_view, 3> tunnel_names = {"PacketTooShort", "InvalidMagic", "SizeMismatch"};
constexpr std::array<std::string_view, 3> tunnel_texts = {"CDTunnel packet too short", "CDTunnel packet invalid magic",
                                                          "proclaimed packet size does not match actual size"};
// Only debug reads this table; display words its sentences in a switch. The order matters twice,
// because debug also treats MissingField and everything after it as cases that carry text.
constexpr std::array<std::string_view, 7> usbmuxd_names = {"ConnectionRefused", "BadCommand",   "BadDevice",
                                                           "BadVersion",        "MissingField", "UnexpectedFieldType",
                                                           "UnknownMessageType"};
constexpr std::array<std::string_view, 8> rp_names = {"UnknownTlv",        "MalformedTlv",     "PairingRejected",
                                                      "Base64DecodeError", "PairVerifyFailed", "SrpAuthFailed",
                                                      "ChachaEncryption",  "DeviceProofFailed"};
constexpr std::array<std::string_view, 10> xpc_names = {
    "UnknownFrame",    "UnknownHttpSetting",   "UninitializedStreamId", "UnknownXpcType",  "MalformedXpc",
    "InvalidXpcMagic", "UnexpectedXpcVersion", "InvalidCString",        "HttpStreamReset", "HttpGoAway"};
// Indexed by the numeric AFC status, so the six "?" entries hold places 24 to 29, which have no
// name here. Removing them would slide MuxError from 30 to 24 and mislabel the statuses after the
// gap.
constexpr std::array<std::string_view, 37> afc_names = {"Success",
                                                        "UnknownError",
                                                        "OpHeaderInvalid",
                                                        "NoResources",
                                                        "ReadError",
                                                        "WriteError",
                                                        "UnknownPacketType",
                                                        "InvalidArg",
                                                        "ObjectNotFound",
                                                        "ObjectIsDir",
                                                        "PermDenied",
                                                        "ServiceNotConnected",
                                                        "OpTimeout",
                                                        "TooMuchData",
                                                        "EndOfData",
                                                        "OpNotSupported",
                                                        "ObjectExists",
                                                        "ObjectBusy",
                                                        "NoSpaceLeft",
                                                        "OpWouldBlock",
                                                        "IoError",
                                                        "OpInterrupted",
                                                        "OpInProgress",
                                                        "InternalError",
                                                        "?",
                                                        "?",
                                                        "?",
                                                        "?",
                                                        "?",
                                                        "?",
                                                        "MuxError",
                                                        "NoMem",
                                                        "NotEnoughData",
                                                        "DirNotEmpty",
                                                        "UnknownOpcode",
                                                        "InvalidMagic",
                                                        "MissingAttribute"};
// Runs parallel to afc_names, with the same gap at 24 to 29. Value 8 gives "ObjectNotFound" there
// and "Object not found" here, so edit the two together.
constexpr std::array<std::string_view, 37> afc_texts = {"Success",
                                                        "Unknown error",
                                                        "Operation header invalid",
                                                        "No resources available",
                                                        "Read error",
                                                        "Write error",
                                                        "Unknown packet type",
                                                        "Invalid argument",
                                                        "Object not found",
                                                        "Object is a directory",
                                                        "Permission denied",
                                                        "Service not connected",
                                                        "Operation timed out",
                                                        "Too much data",
                                                        "End of data",
                                                        "Operation not supported",
                                                        "Object already exists",
                                                        "Object is busy",
                                                        "No space left",
                                                        "Operation would block",
                                                        "I/O error",
                                                        "Operation interrupted",
                                                        "Operation in progress",
                                                        "Internal error",
                                                        "?",
                                                        "?",
                                                        "?",
                                                        "?",
                                                        "?",
                                                        "?",
                                                        "Mux error",
                                                        "Out of memory",
                                                        "Not enough data",
                                                        "Directory not empty",
                                                        "Unknown opcode",
                                                        "Invalid magic",
                                                        "Missing attribute"};
constexpr std::array<std::string_view, 2> ip_names = {"OperationFailed", "MalformedPackageArchive"};
// Has to follow the order of CoreDeviceError::Kind. A missing entry in the middle would still
// compile: the later names would move up by one and the last slot would be an empty string.
constexpr std::array<std::string_view, 9> cd_names = {"DeviceError",
                                                      "MissingField",
                                                      "MalformedField",
                                                      "Negotiation",
                                                      "TooManyTouchscreenContacts",
                                                      "InvalidTouchscreenContactIdentity",
                                                      "DuplicateTouchscreenContactIdentity",
                                                      "NoTouchscreenContacts",
                                                      "InvalidArgument"};
constexpr std::array<std::string_view, 4> cx_names = {"RoutineFailed", "MissingField", "MalformedNonce",
                                                      "BadDdiBundle"};

// Sized by OstrelError::case_count, so an entry too many fails to compile, while one too few
// leaves an empty name at the end. The order has to match OstrelError::Kind, since name() indexes
// it directly.
constexpr std::array<std::string_view, OstrelError::case_count> case_names = {"Socket",
                                                                              "PemParseFailed",
                                                                              "Tls",
                                                                              "TlsBuilderFailed",
                                                                              "Timeout",
                                                                              "Plist",
                                                                              "Utf8",
                                                                              "Utf8Error",
                                                                              "Json",
                                                                              "AddrParseError",
                                                                              "NotEnoughBytes",
                                                                              "IntegerOverflow",
                                                                              "Http",
                                                                              "UnexpectedResponse",
                                                                              "GetProhibited",
                                                                              "UnknownErrorType",
                                                                              "InternalError",
                                                                              "SessionInactive",
                                                                              "InvalidHostID",
                                                                              "NoEstablishedConnection",
                                                                              "NotFound",
                                                                              "ServiceNotFound",
                                                                              "DeviceNotFound",
                                                                              "DeviceLocked",
                                                                              "DeveloperModeNotEnabled",
                                                                              "UnsupportedWatchKey",
                                                                              "MalformedCommand",
                                                                              "CanceledByUser",
                                                                              "BadBuildManifest",
                                                                              "ImageNotMounted",
                                                                              "FfiInvalidArg",
                                                                              "FfiInvalidString",
                                                                              "FfiBufferTooSmall",
                                                                              "InvalidArgument",
                                                                              "Heartbeat",
                                                                              "CdTunnel",
                                                                              "Usbmuxd",
                                                                              "RemotePairing",
                                                                              "Xpc",
                                                                              "Afc",
                                                                              "InstallationProxy",
                                                                              "CoreDevice",
                                                                              "Cryptexd",
                                                                              "NotificationProxyDeath",
                                                                              "ApplicationVerificationFailed"};

}  // namespace

std::string display(HeartbeatError e) { return std::string(pick(heartbeat_texts, e)); }
std::string display(CdTunnelError e) { return std::string(pick(tunnel_texts, e)); }
// The switch has no default, which lets compilers warn when an enumerator is added without a
// sentence. Only the last three kinds use e.text; the return after the switch covers a value
// outside the enum and gives an empty string.
std::string display(const UsbmuxdError& e) {
    using K = UsbmuxdError::Kind;
    switch (e.kind) {
    case K::ConnectionRefused: return "device refused connection";
    case K::BadCommand: return "bad command";
    case K::BadDevice: return "bad device";
    case K::BadVersion: return "usb bad version";
    case K::MissingField: return "request missing required field: " + e.text;
    case K::UnexpectedFieldType: return "request field had an unexpected type: " + e.text;
    case K::UnknownMessageType: return "unknown or unsupported MessageType: " + e.text;
    }
    return {};
}
// Which field is read depends on the kind: tlv_type for UnknownTlv, text for PairingRejected and
// DeviceProofFailed. The base64 and ChaCha cases leave their text out here; debug is where it can
// be seen.
std::string display(const RemotePairingError& e) {
    using K = RemotePairingError::Kind;
    switch (e.kind) {
    case K::UnknownTlv: return "Unknown TLV: " + std::to_string(e.tlv_type);
    case K::MalformedTlv: return "Malformed TLV";
    case K::PairingRejected: return "Pairing rejected: " + e.text;
    case K::Base64DecodeError: return "Base64 decode error";
    case K::PairVerifyFailed: return "Pair verify failed";
    case K::SrpAuthFailed: return "SRP auth failed";
    case K::ChachaEncryption: return "Chacha encryption error";
    case K::DeviceProofFailed: return "Device proof failed: " + e.text;
    }
    return {};
}
// number is meaningful for the three unknown-type kinds and text for HttpGoAway. The remaining
// kinds are fixed sentences and ignore both fields.
std::string display(const XpcError& e) {
    using K = XpcError::Kind;
    switch (e.kind) {
    case K::UnknownFrame: return fmt::format("unknown http frame type: {}", e.number);
    case K::UnknownHttpSetting: return fmt::format("unknown http setting type: {}", e.number);
    case K::UninitializedStreamId: return "uninitialized stream ID";
    case K::UnknownXpcType: return fmt::format("unknown XPC type: {}", e.number);
    case K::MalformedXpc: return "malformed XPC message";
    case K::InvalidXpcMagic: return "invalid XPC magic";
    case K::UnexpectedXpcVersion: return "unexpected XPC version";
    case K::InvalidCString: return "invalid C string";
    case K::HttpStreamReset: return "stream reset";
    case K::HttpGoAway: return "go away packet received: " + e.text;
    }
    return {};
}
std::string display(AfcError e) { return std::string(pick(afc_texts, e)); }
// There is no switch here: a kind other than OperationFailed is worded as a malformed archive. A
// third kind would need its own branch, both here and in debug.
std::string display(const InstallationProxyError& e) {
    if (e.kind == InstallationProxyError::Kind::OperationFailed)
        return "installation proxy operation failed: " + e.text;
    return "malformed package archive: " + e.text;
}
// The field kinds put e.text between backticks as the name of the offending field, while the kinds
// about contact counts and identities read e.number instead.
std::string display(const CoreDeviceError& e) {
    using K = CoreDeviceError::Kind;
    switch (e.kind) {
    case K::DeviceError: return "device returned an error: " + e.text;
    case K::MissingField: return "device response missing required field `" + e.text + "`";
    case K::MalformedField: return "device response field `" + e.text + "` had an unexpected type or shape";
    case K::Negotiation: return "media negotiation blob error: " + e.text;
    // number means the count of contacts for this kind, but the identity of one contact in the
    // next two, so whoever builds the error has to fill it to suit the kind.
    case K::TooManyTouchscreenContacts:
        return fmt::format("touchscreen report has {} contacts; at most 5 are supported", e.number);
    case K::InvalidTouchscreenContactIdentity:
        return fmt::format("touchscreen contact identity {} is outside 0..5", e.number);
    case K::DuplicateTouchscreenContactIdentity:
        return fmt::format("touchscreen contact identity {} is duplicated", e.number);
    case K::NoTouchscreenContacts: return "multi-touch tap requires at least one contact";
    case K::InvalidArgument: return "invalid argument: " + e.text;
    }
    return {};
}
// RoutineFailed is the one kind that needs two strings: text names the routine and detail says
// what went wrong. MalformedNonce uses number as the size in bytes.
std::string display(const CryptexdError& e) {
    using K = CryptexdError::Kind;
    switch (e.kind) {
    case K::RoutineFailed: return "cryptexd routine `" + e.text + "` failed: " + e.detail;
    case K::MissingField: return "cryptexd reply missing required field `" + e.text + "`";
    case K::MalformedNonce: return fmt::format("cryptexd returned a malformed {}-byte nonce structure", e.number);
    case K::BadDdiBundle: return "developer disk image bundle is unusable: " + e.text;
    }
    return {};
}

std::string debug(HeartbeatError e) { return std::string(pick(heartbeat_names, e)); }
std::string debug(CdTunnelError e) { return std::string(pick(tunnel_names, e)); }
std::string debug(const UsbmuxdError& e) {
    std::string name(pick(usbmuxd_names, e.kind));
    // Relies on the enum order: MissingField, UnexpectedFieldType and UnknownMessageType come last
    // and carry text. A new kind without text has to be placed before MissingField, or it would
    // print an empty pair of quotes.
    if (e.kind >= UsbmuxdError::Kind::MissingField) return name + "(" + debug_quote(e.text) + ")";
    return name;
}
// Starts from the table name and adds the payload the kind carries. Kinds without one fall to the
// default and print the bare name, so a new kind with a payload needs its own case or its data is
// silently left out.
std::string debug(const RemotePairingError& e) {
    using K = RemotePairingError::Kind;
    std::string name(pick(rp_names, e.kind));
    switch (e.kind) {
    case K::UnknownTlv: return name + "(" + std::to_string(e.tlv_type) + ")";
    case K::PairingRejected: return name + "(" + debug_quote(e.text) + ")";
    // These two print their text as it is, without quotes or escaping, while the neighbouring
    // cases quote theirs. UnknownTlv gives, for type 7, "UnknownTlv(7)".
    case K::Base64DecodeError:
    case K::ChachaEncryption: return name + "(" + e.text + ")";
    case K::DeviceProofFailed: return name + "(" + debug_quote(e.text) + ")";
    default: return name;
    }
}
// Mirrors the fields display uses: number for the unknown-type kinds, quoted text for HttpGoAway.
// UnknownFrame with number 12 prints as "UnknownFrame(12)".
std::string debug(const XpcError& e) {
    using K = XpcError::Kind;
    std::string name(pick(xpc_names, e.kind));
    switch (e.kind) {
    case K::UnknownFrame:
    case K::UnknownHttpSetting:
    case K::UnknownXpcType: return name + "(" + std::to_string(e.number) + ")";
    case K::HttpGoAway: return name + "(" + debug_quote(e.text) + ")";
    default: return name;
    }
}
std::string debug(AfcError e) { return std::string(pick(afc_names, e)); }
std::string debug(const InstallationProxyError& e) {
    if (e.kind == InstallationProxyError::Kind::OperationFailed)
        return std::string(pick(ip_names, e.kind)) + "(" + debug_quote(e.text) + ")";
    // The text goes in unquoted here, unlike the OperationFailed branch above, so the two outputs
    // differ in form as well as in name.
    return std::string(pick(ip_names, e.kind)) + "(" + e.text + ")";
}
// Here the default is the case with text, the reverse of the XPC and pairing versions. A new kind
// that carries a number or nothing has to be listed explicitly, or it would print its text in
// quotes.
std::string debug(const CoreDeviceError& e) {
    using K = CoreDeviceError::Kind;
    std::string name(pick(cd_names, e.kind));
    switch (e.kind) {
    case K::TooManyTouchscreenContacts:
    case K::InvalidTouchscreenContactIdentity:
    case K::DuplicateTouchscreenContactIdentity: return name + "(" + std::to_string(e.number) + ")";
    case K::NoTouchscreenContacts: return name;
    default: return name + "(" + debug_quote(e.text) + ")";
    }
}
std::string debug(const CryptexdError& e) {
    using K = CryptexdError::Kind;
    std::string name(pick(cx_names, e.kind));
    switch (e.kind) {
    case K::RoutineFailed:
        // Two payload strings would be ambiguous in plain parentheses, so this kind prints them as
        // named fields in braces.
        return name + " { routine: " + debug_quote(e.text) + ", detail: " + debug_quote(e.detail) + " }";
    case K::MalformedNonce: return name + "(" + std::to_string(e.number) + ")";
    default: return name + "(" + debug_quote(e.text) + ")";
    }
}

// Gives each kind a default payload of the type its text functions expect. display_of_kind
// dereferences io(), text(), sizes() and nested() without a null check, so a kind whose sentence
// reads a payload has to be listed here with the matching type.
OstrelError::OstrelError(Kind kind) : kind_(kind) {
    switch (kind) {
    // An empty message, yet still an IoError, because display() reads io() for a socket error that
    // has a step.
    case Kind::Socket: payload_ = IoError::other(""); break;
    case Kind::PemParseFailed:
    case Kind::Tls:
    case Kind::TlsBuilderFailed:
    case Kind::Plist:
    case Kind::Json:
    case Kind::AddrParseError: payload_ = LowerError{}; break;
    // Utf8 carries the offending bytes, whereas the similarly named Utf8Error has no entry in this
    // switch and prints as a bare name.
    case Kind::Utf8: payload_ = Utf8Failure{}; break;
    case Kind::NotEnoughBytes:
    // Both kinds share a pair of sizes but give its halves opposite meanings; display_of_kind
    // shows which is which.
    case Kind::FfiBufferTooSmall: payload_ = std::pair<std::uint64_t, std::uint64_t>(0, 0); break;
    case Kind::Http:
    case Kind::UnexpectedResponse:
    case Kind::UnknownErrorType:
    case Kind::InternalError:
    case Kind::ApplicationVerificationFailed: payload_ = std::string(); break;
    case Kind::Heartbeat: payload_ = HeartbeatError::SleepyTime; break;
    case Kind::CdTunnel: payload_ = CdTunnelError::PacketTooShort; break;
    case Kind::Usbmuxd: payload_ = UsbmuxdError{}; break;
    case Kind::RemotePairing: payload_ = RemotePairingError{}; break;
    case Kind::Xpc: payload_ = XpcError{}; break;
    // Chosen explicitly because the first AFC table entry is "Success", which would read oddly as
    // the default of an error.
    case Kind::Afc: payload_ = AfcError::UnknownError; break;
    case Kind::InstallationProxy: payload_ = InstallationProxyError{}; break;
    case Kind::CoreDevice: payload_ = CoreDeviceError{}; break;
    case Kind::Cryptexd: payload_ = CryptexdError{}; break;
    // The kinds not listed carry no data, so payload_ keeps its initial state and both text forms
    // need only the kind.
    default: break;
    }
}

// The view points into a constant table and stays valid for the whole run of the program. Unlike
// pick, this lookup has no range check, so kind_ has to be a real enumerator.
std::string_view OstrelError::name() const { return case_names[static_cast<std::size_t>(kind_)]; }

// Without a step, a socket error gives only its general sentence. With one, the underlying I/O
// text replaces that sentence: step "connect" and message "refused" give "connect: refused", not
// "connect: device socket io failed".
std::string OstrelError::display() const {
    if (step_.empty()) return display_of_kind();
    return step_ + ": " + (kind_ == Kind::Socket ? io()->text() : display_of_kind());
}

// No special case for sockets is needed here, since the debug form already includes the I/O code
// and message.
std::string OstrelError::debug() const {
    if (step_.empty()) return debug_of_kind();
    return step_ + ": " + debug_of_kind();
}

// One sentence per kind, again without a default so that compilers can point out a kind left
// unhandled. The cases that dereference a payload depend on the constructor, or whatever set the
// payload later, having stored the matching type.
std::string OstrelError::display_of_kind() const {
    switch (kind_) {
    case Kind::Socket: return "device socket io failed";
    case Kind::PemParseFailed: return "PEM parse failed";
    case Kind::Tls: return "TLS error";
    case Kind::TlsBuilderFailed: return "TLS verification build failed";
    case Kind::Timeout: return "Operation Timeout";
    case Kind::Plist: return "io on plist";
    case Kind::Utf8: return "can't convert bytes to utf8";
    case Kind::Utf8Error: return "failed to parse bytes as valid utf8";
    case Kind::Json: return "JSON serialization failed";
    case Kind::AddrParseError: return "cannot parse string as IpAddr";
    case Kind::NotEnoughBytes:
        // The pair is stored as got, then expected, so the halves are swapped for the sentence:
        // (4, 16) reads "expected 16, got 4".
        return fmt::format("not enough bytes, expected {}, got {}", sizes()->second, sizes()->first);
    case Kind::IntegerOverflow: return "integer overflow";
    case Kind::Http: return "HTTP request failed: " + *text();
    case Kind::UnexpectedResponse: return "unexpected response from device: " + *text();
    case Kind::GetProhibited: return "this request was prohibited";
    case Kind::UnknownErrorType: return "unknown error `" + *text() + "` returned from device";
    // The stored detail is left out on purpose of brevity nowhere else: for this kind only debug()
    // shows the string payload.
    case Kind::InternalError: return "internal error";
    case Kind::SessionInactive: return "no SSL session is active";
    case Kind::InvalidHostID: return "device does not have pairing file";
    case Kind::NoEstablishedConnection: return "no established connection";
    case Kind::NotFound: return "not found";
    case Kind::ServiceNotFound: return "service not found";
    case Kind::DeviceNotFound: return "device not found";
    case Kind::DeviceLocked: return "device locked";
    case Kind::DeveloperModeNotEnabled: return "Developer mode is not enabled";
    case Kind::UnsupportedWatchKey: return "unsupported watch key";
    case Kind::MalformedCommand: return "malformed command";
    case Kind::CanceledByUser: return "canceled by user";
    case Kind::BadBuildManifest: return "bad build manifest";
    case Kind::ImageNotMounted: return "image not mounted";
    case Kind::FfiInvalidArg: return "invalid arguments were passed";
    case Kind::FfiInvalidString: return "invalid string was passed";
    case Kind::FfiBufferTooSmall:
        // Stored the other way round from NotEnoughBytes, needed size first: (16, 4) reads "needs
        // 16, got 4".
        return fmt::format("buffer passed is too small - needs {}, got {}", sizes()->first, sizes()->second);
    case Kind::InvalidArgument: return "invalid argument passed";
    // The ostrel:: prefix is required. Inside a member function the plain name finds
    // OstrelError::display first, and that hides the free overloads.
    case Kind::Heartbeat: return ostrel::display(*nested<HeartbeatError>());
    case Kind::CdTunnel: return ostrel::display(*nested<CdTunnelError>());
    case Kind::Usbmuxd: return ostrel::display(*nested<UsbmuxdError>());
    case Kind::RemotePairing: return ostrel::display(*nested<RemotePairingError>());
    case Kind::Xpc: return ostrel::display(*nested<XpcError>());
    // The AFC table holds short phrases only, so the prefix is added here: value 8 becomes "afc
    // error: Object not found".
    case Kind::Afc: return "afc error: " + ostrel::display(*nested<AfcError>());
    case Kind::InstallationProxy: return ostrel::display(*nested<InstallationProxyError>());
    case Kind::CoreDevice: return ostrel::display(*nested<CoreDeviceError>());
    case Kind::Cryptexd: return ostrel::display(*nested<CryptexdError>());
    case Kind::NotificationProxyDeath: return "notification proxy died";
    case Kind::ApplicationVerificationFailed: return "Application verification failed: " + *text();
    }
    return {};
}

// The format follows from the payload's type, not from the kind, so kinds that share a payload
// type share a layout. Only the leading case name differs.
std::string OstrelError::debug_of_kind() const {
    const std::string n(name());
    // std::visit needs a call operator for each alternative in payload_, so adding a payload type
    // without an overload here stops the build. The reference to n is valid because the visitor is
    // used up before n goes out of scope.
    struct Visitor {
        const std::string& n;
        std::string operator()(std::monostate) const { return n; }
        std::string operator()(const IoError& e) const { return n + "(" + e.debug() + ")"; }
        // Text from a lower layer is inserted as it stands, without the quotes that the
        // std::string payloads get.
        std::string operator()(const LowerError& e) const { return n + "(" + e.text + ")"; }
        std::string operator()(const Utf8Failure& e) const {
            std::string bytes;
            // Bytes print as decimal numbers. The cast to uint8_t keeps them in 0 to 255, so 0xFF
            // shows as 255 and not as -1 where char is signed. The bytes C3 28 give "[195, 40]",
            // and an empty input gives "[]".
            for (std::size_t i = 0; i < e.bytes.size(); ++i)
                bytes += (i ? ", " : "") + std::to_string(std::uint8_t(e.bytes[i]));
            return fmt::format("{}(FromUtf8Error {{ bytes: [{}], valid_up_to: {} }})", n, bytes, e.valid_up_to);
        }
        std::string operator()(const std::string& t) const { return n + "(" + debug_quote(t) + ")"; }
        // Keeps the stored order without labels, so NotEnoughBytes holding 4 received and 16
        // expected prints as "NotEnoughBytes(4, 16)", the reverse of its sentence in display.
        std::string operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
            return fmt::format("{}({}, {})", n, p.first, p.second);
        }
        // The nested errors wrap their own debug text in the outer case name, as in
        // "Heartbeat(SleepyTime)". As with display, the ostrel:: prefix gets past the member
        // function of the same name.
        std::string operator()(HeartbeatError e) const { return n + "(" + ostrel::debug(e) + ")"; }
        std::string operator()(CdTunnelError e) const { return n + "(" + ostrel::debug(e) + ")"; }
        std::string operator()(AfcError e) const { return n + "(" + ostrel::debug(e) + ")"; }
        std::string operator()(const UsbmuxdError& e) const { return n + "(" + ostrel::debug(e) + ")"; }
        std::string operator()(const RemotePairingError& e) const { return n + "(" + ostrel::debug(e) + ")"; }
        std::string operator()(const XpcError& e) const { return n + "(" + ostrel::debug(e) + ")"; }
        std::string operator()(const InstallationProxyError& e) const { return n + "(" + ostrel::debug(e) + ")"; }
        std::string operator()(const CoreDeviceError& e) const { return n + "(" + ostrel::debug(e) + ")"; }
        std::string operator()(const CryptexdError& e) const { return n + "(" + ostrel::debug(e) + ")"; }
    };
    return std::visit(Visitor{n}, payload_);
}

// Translates the error string of a device reply into a specific kind. The result is nullopt when
// the string is not recognised, which leaves the choice of a fallback to the caller. reply is
// consulted only for the two strings that have extra detail beside them.
std::optional<OstrelError> map_device_error(std::string_view text, const plist::Dictionary& reply) {
    using K = OstrelError::Kind;
    // This phrase and the next are searched for anywhere in the text, so they still match inside a
    // longer description. They are tested first, and the exact comparisons follow.
    if (text.find("NSDebugDescription=Canceled by user.") != std::string_view::npos)
        return OstrelError(K::CanceledByUser);
    if (text.find("Developer mode is not enabled.") != std::string_view::npos)
        return OstrelError(K::DeveloperModeNotEnabled);
    // From here on the whole string has to match, including case: "DeviceLocked" is mapped, but
    // the same word with anything added falls through to nullopt.
    if (text == "DeviceLocked") return OstrelError(K::DeviceLocked);
    if (text == "GetProhibited") return OstrelError(K::GetProhibited);
    if (text == "InvalidHostID") return OstrelError(K::InvalidHostID);
    if (text == "SessionInactive") return OstrelError(K::SessionInactive);
    if (text == "MalformedCommand") return OstrelError(K::MalformedCommand);
    if (text == "UnsupportedWatchKey") return OstrelError(K::UnsupportedWatchKey);
    // Reads a string from the reply, with "No context" standing in when the key is absent or its
    // value is not a string. The callers therefore always have some text to store.
    auto string_entry = [&](std::string_view key) -> std::string {
        const plist::Value* v = reply.find(key);
        const std::string* s = v ? v->as_string() : nullptr;
        return s ? *s : std::string("No context");
    };
    if (text == "InternalError") {
        std::string detail = string_entry("DetailedError");
        // A generic InternalError is narrowed to ImageNotMounted when its detail has this phrase.
        // Otherwise the detail is kept with the error; with no DetailedError entry the search runs
        // over "No context", finds nothing and that text is kept.
        if (detail.find("There is no matching entry in the device map for") != std::string::npos)
            return OstrelError(K::ImageNotMounted);
        return OstrelError::internal_error(std::move(detail));
    }
    // Unlike InternalError, this kind includes its string in the display sentence, so the
    // ErrorDescription from the reply becomes part of the readable message.
    if (text == "ApplicationVerificationFailed")
        return OstrelError::application_verification_failed(string_entry("ErrorDescription"));
    return std::nullopt;
}

}  // namespace ostrel
