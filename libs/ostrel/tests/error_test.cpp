// The error's display and debug texts, and the rule for device error replies.
#include <gtest/gtest.h>

#include "ostrel/error.h"
#include "ostrel/plist.h"

using namespace ostrel;
using K = OstrelError::Kind;

// Each row builds an error and pins its exact display text and, for some rows, its debug text.
// Quoting of text payloads differs by kind: PemParseFailed and Tls print theirs bare, as in
// Tls(bad cert), while Http, UnexpectedResponse and InternalError put theirs in quotes, with inner
// quotes escaped. Errors that wrap a second error type name both levels in debug, as in
// Heartbeat(SleepyTime), so changing either enum's names breaks rows here.
TEST(OstrelError, DisplayTextsOfEveryCase) {
    struct Case {
        OstrelError e;
        // The text does not always follow the order or content of the arguments.
        // not_enough_bytes(3, 8) takes the received count first but reads "expected 8, got 3",
        // while ffi_buffer_too_small(16, 4) reads in argument order. internal_error shows only
        // "internal error" and leaves its detail to debug. An empty payload is not trimmed:
        // PairingRejected with "" still ends in a colon and a space.
        const char* display;
        // Null means the row makes no claim about the debug text. Bytes are written there as
        // decimal numbers, so the single byte 0xFF appears as [255].
        const char* debug;
    } cases[] = {
        {OstrelError::socket(IoError::unexpected_eof()), "device socket io failed", nullptr},
        {OstrelError::pem_parse_failed("NoItems"), "PEM parse failed", "PemParseFailed(NoItems)"},
        {OstrelError::tls("bad cert"), "TLS error", "Tls(bad cert)"},
        {OstrelError::tls_builder_failed("x"), "TLS verification build failed", nullptr},
        {OstrelError(K::Timeout), "Operation Timeout", "Timeout"},
        {OstrelError::plist("Malformed"), "io on plist", nullptr},
        {OstrelError::utf8({"\xFF", 0}), "can't convert bytes to utf8",
         "Utf8(FromUtf8Error { bytes: [255], valid_up_to: 0 })"},
        {OstrelError(K::Utf8Error), "failed to parse bytes as valid utf8", nullptr},
        {OstrelError::json("eof"), "JSON serialization failed", nullptr},
        {OstrelError::addr_parse("invalid socket address syntax"), "cannot parse string as IpAddr", nullptr},
        {OstrelError::not_enough_bytes(3, 8), "not enough bytes, expected 8, got 3", "NotEnoughBytes(3, 8)"},
        {OstrelError(K::IntegerOverflow), "integer overflow", nullptr},
        {OstrelError::http("too many redirects (>10)"), "HTTP request failed: too many redirects (>10)",
         "Http(\"too many redirects (>10)\")"},
        {OstrelError::unexpected_response("missing \"x\""), "unexpected response from device: missing \"x\"",
         "UnexpectedResponse(\"missing \\\"x\\\"\")"},
        {OstrelError(K::GetProhibited), "this request was prohibited", nullptr},
        {OstrelError::unknown_error_type("Weird (why)"), "unknown error `Weird (why)` returned from device", nullptr},
        {OstrelError::internal_error("secret detail"), "internal error", "InternalError(\"secret detail\")"},
        {OstrelError(K::SessionInactive), "no SSL session is active", nullptr},
        {OstrelError(K::InvalidHostID), "device does not have pairing file", nullptr},
        {OstrelError(K::NoEstablishedConnection), "no established connection", nullptr},
        {OstrelError(K::NotFound), "not found", nullptr},
        {OstrelError(K::ServiceNotFound), "service not found", nullptr},
        {OstrelError(K::DeviceNotFound), "device not found", nullptr},
        {OstrelError(K::DeviceLocked), "device locked", nullptr},
        {OstrelError(K::DeveloperModeNotEnabled), "Developer mode is not enabled", nullptr},
        {OstrelError(K::UnsupportedWatchKey), "unsupported watch key", nullptr},
        {OstrelError(K::MalformedCommand), "malformed command", nullptr},
        {OstrelError(K::CanceledByUser), "canceled by user", nullptr},
        {OstrelError(K::BadBuildManifest), "bad build manifest", nullptr},
        {OstrelError(K::ImageNotMounted), "image not mounted", nullptr},
        {OstrelError(K::FfiInvalidArg), "invalid arguments were passed", nullptr},
        {OstrelError(K::FfiInvalidString), "invalid string was passed", nullptr},
        {OstrelError::ffi_buffer_too_small(16, 4), "buffer passed is too small - needs 16, got 4", nullptr},
        {OstrelError(K::InvalidArgument), "invalid argument passed", nullptr},
        {OstrelError::heartbeat(HeartbeatError::SleepyTime), "device went to sleep", "Heartbeat(SleepyTime)"},
        {OstrelError::heartbeat(HeartbeatError::Timeout), "heartbeat timeout", nullptr},
        {OstrelError::cd_tunnel(CdTunnelError::SizeMismatch), "proclaimed packet size does not match actual size",
         "CdTunnel(SizeMismatch)"},
        {OstrelError::usbmuxd({UsbmuxdError::Kind::ConnectionRefused, ""}), "device refused connection",
         "Usbmuxd(ConnectionRefused)"},
        {OstrelError::usbmuxd({UsbmuxdError::Kind::BadVersion, ""}), "usb bad version", nullptr},
        {OstrelError::usbmuxd({UsbmuxdError::Kind::MissingField, "DeviceID"}),
         "request missing required field: DeviceID", "Usbmuxd(MissingField(\"DeviceID\"))"},
        {OstrelError::usbmuxd({UsbmuxdError::Kind::UnknownMessageType, "Paired"}),
         "unknown or unsupported MessageType: Paired", nullptr},
        {OstrelError::remote_pairing({RemotePairingError::Kind::UnknownTlv, 30, ""}), "Unknown TLV: 30",
         "RemotePairing(UnknownTlv(30))"},
        {OstrelError::remote_pairing({RemotePairingError::Kind::PairingRejected, 0, ""}),
         "Pairing rejected: ", "RemotePairing(PairingRejected(\"\"))"},
        {OstrelError::remote_pairing({RemotePairingError::Kind::PairVerifyFailed, 0, ""}), "Pair verify failed",
         "RemotePairing(PairVerifyFailed)"},
        {OstrelError::remote_pairing({RemotePairingError::Kind::SrpAuthFailed, 0, ""}), "SRP auth failed", nullptr},
        {OstrelError::xpc({XpcError::Kind::UnknownFrame, 10, ""}), "unknown http frame type: 10",
         "Xpc(UnknownFrame(10))"},
        {OstrelError::xpc({XpcError::Kind::HttpGoAway, 0, "<MISSING>"}), "go away packet received: <MISSING>", nullptr},
        {OstrelError::xpc({XpcError::Kind::InvalidCString, 0, ""}), "invalid C string", nullptr},
        {OstrelError::afc(AfcError::ObjectNotFound), "afc error: Object not found", "Afc(ObjectNotFound)"},
        {OstrelError::afc(AfcError::InternalError), "afc error: Internal error", nullptr},
        {OstrelError::afc(AfcError::MuxError), "afc error: Mux error", "Afc(MuxError)"},
        {OstrelError::afc(AfcError::MissingAttribute), "afc error: Missing attribute", "Afc(MissingAttribute)"},
        {OstrelError::installation_proxy({InstallationProxyError::Kind::OperationFailed, "no"}),
         "installation proxy operation failed: no", nullptr},
        {OstrelError::core_device({CoreDeviceError::Kind::MissingField, "x", 0}),
         "device response missing required field `x`", nullptr},
        {OstrelError::core_device({CoreDeviceError::Kind::TooManyTouchscreenContacts, "", 6}),
         "touchscreen report has 6 contacts; at most 5 are supported", "CoreDevice(TooManyTouchscreenContacts(6))"},
        {OstrelError::cryptexd({CryptexdError::Kind::RoutineFailed, "install", "denied", 0}),
         "cryptexd routine `install` failed: denied",
         "Cryptexd(RoutineFailed { routine: \"install\", detail: \"denied\" })"},
        {OstrelError::cryptexd({CryptexdError::Kind::MalformedNonce, "", "", 7}),
         "cryptexd returned a malformed 7-byte nonce structure", nullptr},
        {OstrelError(K::NotificationProxyDeath), "notification proxy died", nullptr},
        {OstrelError::application_verification_failed("No context"), "Application verification failed: No context",
         nullptr},
    };
    for (const auto& c : cases) {
        // The rows have no index, so name() tells which one failed. EXPECT keeps the loop going,
        // and one wrong text does not hide the others.
        EXPECT_EQ(c.e.display(), c.display) << c.e.name();
        // The null test must come first, because a null char pointer cannot be compared as a
        // string.
        if (c.debug) {
            EXPECT_EQ(c.e.debug(), c.debug);
        }
    }
    // Built from the bare kind, without any payload, to show that name() depends on the kind
    // alone.
    EXPECT_EQ(OstrelError(K::ApplicationVerificationFailed).name(), "ApplicationVerificationFailed");
    // The numeric values are pinned as well as the names. Counting starts at 0, so the last case
    // has the value 44. A case added or moved ahead of it fails here.
    EXPECT_EQ(int(K::ApplicationVerificationFailed), 44) << "45 cases in their order";
    // A second fixed point in the middle of the enum: a case inserted before Usbmuxd shifts both
    // numbers, one inserted after it shifts only the 44, which narrows down where the order
    // changed.
    EXPECT_EQ(int(K::Usbmuxd), 36);
}

// The display text stays the same whatever the system error is; the cause can be read only from
// the debug text, so a log that needs it must use debug().
TEST(OstrelError, SocketDebugNamesTheSystemError) {
    const auto e = OstrelError::socket(IoError::from(std::make_error_code(std::errc::connection_refused)));
    EXPECT_EQ(e.display(), "device socket io failed");
    // Only a part of the text is looked for, since the rest of the debug form around the system's
    // message is not pinned.
    EXPECT_NE(e.debug().find("Connection refused"), std::string::npos) << e.debug();
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test:
    // 0 means the text starts with "Socket(", and anything else gives npos.
    EXPECT_EQ(e.debug().rfind("Socket(", 0), 0u);
}

// Runs the mapping from a device's error text, plus the reply it came in, to an error kind. The
// plain names must match exactly: "devicelocked" and "DeviceLocked " with a trailing space map to
// nothing. Two phrases are searched for inside longer text, and a text holding both gives
// CanceledByUser, so that rule has to stay ahead of the developer mode one.
TEST(MapDeviceError, RulesInOrder) {
    using plist::Dictionary;
    using plist::Value;
    struct Case {
        std::string text;
        // The reply matters for two names. InternalError reads DetailedError and becomes
        // ImageNotMounted when it has the device map phrase; ApplicationVerificationFailed reads
        // ErrorDescription. A value that is not a string, such as 5 or 3, counts as no detail and
        // gives "No context".
        Dictionary reply;
        // Empty means the text is not recognised and the mapping must return no error at all, as
        // for the empty text.
        std::optional<K> kind;
        std::string payload;  // text payload, when the case has one
    } cases[] = {
        {"DeviceLocked", {}, K::DeviceLocked, ""},
        {"devicelocked", {}, std::nullopt, ""},
        {"GetProhibited", {}, K::GetProhibited, ""},
        {"InvalidHostID", {}, K::InvalidHostID, ""},
        {"SessionInactive", {}, K::SessionInactive, ""},
        {"MalformedCommand", {}, K::MalformedCommand, ""},
        {"UnsupportedWatchKey", {}, K::UnsupportedWatchKey, ""},
        {"xx NSDebugDescription=Canceled by user. yy Developer mode is not enabled.", {}, K::CanceledByUser, ""},
        {"Error: Developer mode is not enabled. (1)", {}, K::DeveloperModeNotEnabled, ""},
        {"InternalError",
         {{"DetailedError", Value("There is no matching entry in the device map for image 3")}},
         K::ImageNotMounted,
         ""},
        {"InternalError", {}, K::InternalError, "No context"},
        {"InternalError", {{"DetailedError", Value("disk full")}}, K::InternalError, "disk full"},
        {"InternalError", {{"DetailedError", Value(5)}}, K::InternalError, "No context"},
        {"ApplicationVerificationFailed",
         {{"ErrorDescription", Value(3)}},
         K::ApplicationVerificationFailed,
         "No context"},
        {"ApplicationVerificationFailed",
         {{"ErrorDescription", Value("bad signature")}},
         K::ApplicationVerificationFailed,
         "bad signature"},
        {"DeviceLocked ", {}, std::nullopt, ""},
        {"", {}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto e = map_device_error(c.text, c.reply);
        // Presence is compared before anything is dereferenced. Once it agrees, a set e also means
        // a set c.kind, which the lines below rely on.
        ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.text;
        // Both sides are empty here, so the row is done.
        if (!e) continue;
        EXPECT_EQ(e->kind(), *c.kind) << c.text;
        // Kinds without a text payload skip this comparison, so the empty payload in their rows is
        // just a filler.
        if (e->text()) {
            EXPECT_EQ(*e->text(), c.payload) << c.text;
        }
    }
    // The table has already asserted that this input yields an error, so the result is used
    // without a test. The two fallbacks differ in what a user sees: "No context" stays out of the
    // InternalError display but is part of the ApplicationVerificationFailed one.
    auto ic = map_device_error("InternalError", {});
    EXPECT_EQ(ic->display(), "internal error");
    auto av = map_device_error("ApplicationVerificationFailed", {{"ErrorDescription", plist::Value(1)}});
    EXPECT_EQ(av->display(), "Application verification failed: No context");
}
