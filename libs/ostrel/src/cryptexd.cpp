/*
 * Asks the device's cryptex service for installed cryptexes, its personalization id and nonces,
 * gets a ticket from the signing server, and installs a cryptex. Each operation on the device
 * opens its own connection through connect_cryptexd, sends a routine name with its argv and reads
 * one reply. parse_cryptexd_error turns that reply into a failure, an argv or nothing, and the
 * callers pick their fields from the argv. Installing differs in that five payloads follow the
 * request before the reply is read, matched to it by transfer ids.
 */
#include "ostrel/cryptexd.h"

#include <array>

#include <fmt/format.h>

#include "log.h"
#include "ostrel/tss.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::cryptexd"); }

using plist::Dictionary;
using plist::Value;

// What the parts hold depends on the kind: RoutineFailed has the routine in text and the device's
// message in detail, MissingField has the field in text, and MalformedNonce has just the blob's
// size in number.
std::unexpected<OstrelError> cryptexd_fail(CryptexdError::Kind kind, std::string text, std::string detail = {},
                                           std::uint64_t number = 0) {
    return fail(OstrelError::cryptexd(CryptexdError{kind, std::move(text), std::move(detail), number}));
}
std::unexpected<OstrelError> missing(std::string field) {
    return cryptexd_fail(CryptexdError::Kind::MissingField, std::move(field));
}

// Darwin's errno.h, 1 to 107 (not Linux's numbering).
constexpr std::array<std::string_view, 107> darwin_errno_names = {
    "EPERM",           "ENOENT",          "ESRCH",         "EINTR",        "EIO",          "ENXIO",
    "E2BIG",           "ENOEXEC",         "EBADF",         "ECHILD",       "EDEADLK",      "ENOMEM",
    "EACCES",          "EFAULT",          "ENOTBLK",       "EBUSY",        "EEXIST",       "EXDEV",
    "ENODEV",          "ENOTDIR",         "EISDIR",        "EINVAL",       "ENFILE",       "EMFILE",
    "ENOTTY",          "ETXTBSY",         "EFBIG",         "ENOSPC",       "ESPIPE",       "EROFS",
    "EMLINK",          "EPIPE",           "EDOM",          "ERANGE",       "EAGAIN",       "EINPROGRESS",
    "EALREADY",        "ENOTSOCK",        "EDESTADDRREQ",  "EMSGSIZE",     "EPROTOTYPE",   "ENOPROTOOPT",
    "EPROTONOSUPPORT", "ESOCKTNOSUPPORT", "ENOTSUP",       "EPFNOSUPPORT", "EAFNOSUPPORT", "EADDRINUSE",
    "EADDRNOTAVAIL",   "ENETDOWN",        "ENETUNREACH",   "ENETRESET",    "ECONNABORTED", "ECONNRESET",
    "ENOBUFS",         "EISCONN",         "ENOTCONN",      "ESHUTDOWN",    "ETOOMANYREFS", "ETIMEDOUT",
    "ECONNREFUSED",    "ELOOP",           "ENAMETOOLONG",  "EHOSTDOWN",    "EHOSTUNREACH", "ENOTEMPTY",
    "EPROCLIM",        "EUSERS",          "EDQUOT",        "ESTALE",       "EREMOTE",      "EBADRPC",
    "ERPCMISMATCH",    "EPROGUNAVAIL",    "EPROGMISMATCH", "EPROCUNAVAIL", "ENOLCK",       "ENOSYS",
    "EFTYPE",          "EAUTH",           "ENEEDAUTH",     "EPWROFF",      "EDEVERR",      "EOVERFLOW",
    "EBADEXEC",        "EBADARCH",        "ESHLIBVERS",    "EBADMACHO",    "ECANCELED",    "EIDRM",
    "ENOMSG",          "EILSEQ",          "ENOATTR",       "EBADMSG",      "EMULTIHOP",    "ENODATA",
    "ENOLINK",         "ENOSR",           "ENOSTR",        "EPROTO",       "ETIME",        "EOPNOTSUPP",
    "ENOPOLICY",       "ENOTRECOVERABLE", "EOWNERDEAD",    "EQFULL",       "ENOTCAPABLE",
};

// Null stands both for an absent key and for a value of another type, so callers treat the two
// alike.
const Dictionary* dictionary_at(const Dictionary& d, std::string_view key) {
    const Value* v = d.find(key);
    return v ? v->as_dictionary() : nullptr;
}

}  // namespace

// The code comes from the device, so the host's own errno names would not fit: 35 gives "EAGAIN
// (35)" here, while Linux uses 35 for EDEADLK. The table starts at 1, hence code - 1. Zero,
// negative and larger codes fall through to plain text, such as "errno 200".
std::string darwin_errno_detail(std::int64_t code) {
    if (code >= 1 && code <= std::int64_t(darwin_errno_names.size()))
        return fmt::format("{} ({})", darwin_errno_names[std::size_t(code - 1)], code);
    return fmt::format("errno {}", code);
}

Task<Result<XpcConnection>> connect_cryptexd(const RsdDirectory& directory, TunnelNet& tunnel) {
    auto stream = co_await connect_rsd_service(directory, tunnel, cryptexd_service);
    if (!stream) co_return fail(std::move(stream.error()));
    OSTREL_DEBUG(log(), "connected to {} on port {}", cryptexd_service,
                 directory.services.at(std::string(cryptexd_service)).port);
    // The layers go up in a fixed order: the HTTP/2 connection takes the stream over, and the XPC
    // handshake runs on top of it. The caller gets the connection only after the handshake has
    // passed, so it can send a routine at once.
    auto connection = co_await h2_connect(std::move(*stream));
    if (!connection) co_return fail(std::move(connection.error()));
    if (auto r = co_await xpc_handshake(*connection); !r) co_return fail(std::move(r.error()));
    co_return std::move(*connection);
}

XPCObject cryptexd_request(std::string_view routine, XPCObject argv) {
    XpcDictionary d;
    d.set("routine", XPCObject::string(std::string(routine)));
    d.set("argv", std::move(argv));
    return XPCObject(std::move(d));
}

// Sorts a reply into three outcomes: a failure, a success with an argv, and a success without one,
// which is an empty optional. The caller decides whether a missing argv matters to it. The
// routine's name serves only to label the failure.
Result<std::optional<Value>> parse_cryptexd_error(std::string_view routine, Value reply) {
    Dictionary* d = reply.as_dictionary();
    if (!d) return missing("(root)");
    // Looked at before the plain error number because it carries a description and a domain as
    // well as a code.
    if (const Dictionary* cferr = dictionary_at(*d, "cferr")) {
        std::string description;
        const Dictionary* info = dictionary_at(*cferr, "cferr_userinfo");
        const Value* text = info ? info->find("NSLocalizedDescription") : nullptr;
        // Without a localized description, the whole cferr is printed so that no detail is lost.
        // With the description "busy", the domain "D" and the code 16, the final text is "busy (D:
        // 16)"; an absent domain shows as "?" and an absent code as 0.
        description = text && text->as_string() ? *text->as_string() : plist::debug_text(Value(*cferr));
        const Value* domain = cferr->find("cferr_domain");
        const Value* code = cferr->find("cferr_code");
        std::int64_t number = 0;
        if (code && code->as_integer()) number = code->as_integer()->as_signed().value_or(0);
        return cryptexd_fail(CryptexdError::Kind::RoutineFailed, std::string(routine),
                             fmt::format("{} ({}: {})", description,
                                         domain && domain->as_string() ? *domain->as_string() : "?", number));
    }
    // An error of 0 means success, so its presence alone is not a failure.
    if (const Value* error = d->find("error"); error && error->as_integer()) {
        if (auto code = error->as_integer()->as_signed(); code && *code != 0)
            return cryptexd_fail(CryptexdError::Kind::RoutineFailed, std::string(routine), darwin_errno_detail(*code));
    }
    Value* argv = d->find("argv");
    if (!argv) return std::optional<Value>();
    return std::optional<Value>(std::move(*argv));
}

// One request and one reply: the next message on the connection is taken as the answer to this
// routine, so a second call must wait until this one is done.
Task<Result<std::optional<Value>>> cryptexd_call(XpcConnection& connection, std::string_view routine, XPCObject argv) {
    if (auto r = co_await xpc_send_object(connection, cryptexd_request(routine, std::move(argv)), true); !r)
        co_return fail(std::move(r.error()));
    auto reply = co_await xpc_recv(connection);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return parse_cryptexd_error(routine, std::move(*reply));
}

// Both fields must be there as strings. An entry that lacks one gives nothing, and the caller
// skips it without failing the whole list.
std::optional<RemoteCryptex> read_remote_cryptex(const Value& element) {
    const Dictionary* d = element.as_dictionary();
    if (!d) return std::nullopt;
    const Value* identifier = d->find("remote-cryptex-identifier");
    const Value* version = d->find("remote-cryptex-version");
    if (!identifier || !identifier->as_string() || !version || !version->as_string()) return std::nullopt;
    return RemoteCryptex{*identifier->as_string(), *version->as_string()};
}

std::optional<RemoteCryptex> find_ddi_cryptex_entry(const std::vector<RemoteCryptex>& list) {
    for (const auto& c : list)
        if (c.identifier == ddi_cryptex_identifier) return c;
    return std::nullopt;
}

// An empty optional means that the device answered but the cryptex was not in its list; an error
// means that the question itself failed. Callers must keep the two apart.
Task<Result<std::optional<RemoteCryptex>>> find_installed_ddi_cryptex(const RsdDirectory& directory,
                                                                      TunnelNet& tunnel) {
    auto connection = co_await connect_cryptexd(directory, tunnel);
    if (!connection) co_return fail(std::move(connection.error()));
    auto argv = co_await cryptexd_call(*connection, "copy-installed", XPCObject(XpcDictionary()));
    if (!argv) co_return fail(std::move(argv.error()));
    std::vector<RemoteCryptex> list;
    // A reply without an argv or without the array leaves the list empty and so reads as "not
    // installed", not as an error.
    const Dictionary* d = *argv ? (*argv)->as_dictionary() : nullptr;
    const Value* array = d ? d->find("remote-cryptex-array") : nullptr;
    if (array && array->as_array())
        for (const auto& element : *array->as_array())
            if (auto c = read_remote_cryptex(element)) list.push_back(std::move(*c));
    co_return find_ddi_cryptex_entry(list);
}

Task<Result<Dictionary>> read_personalization_id(const RsdDirectory& directory, TunnelNet& tunnel) {
    auto connection = co_await connect_cryptexd(directory, tunnel);
    if (!connection) co_return fail(std::move(connection.error()));
    auto argv = co_await cryptexd_call(*connection, "read-personalization-id", XPCObject(XpcDictionary()));
    if (!argv) co_return fail(std::move(argv.error()));
    // Here the argv is itself the result, so unlike in the installed list its absence is an error.
    if (!*argv || !(*argv)->as_dictionary()) co_return missing("argv");
    co_return std::move(*(*argv)->as_dictionary());
}

// The same number goes under one of two keys, depending on whether it is a handle or the domain
// itself. query_cryptex_nonce uses the handle form.
XpcDictionary build_nonce_domain_args(bool handle_form, std::uint64_t value) {
    XpcDictionary d;
    d.set(handle_form ? "nonce-domain-handle" : "nonce-domain", XPCObject::uint64(value));
    return d;
}

// Cuts the payload out of a blob made of 2 leading bytes, the payload and, in the last 4 bytes,
// the payload's length in little-endian order. A 38-byte blob ending in 20 00 00 00 gives n = 32
// and returns the bytes at 2 to 33.
Result<plist::Data> read_length_suffixed_blob(std::span<const std::uint8_t> blob) {
    const std::uint64_t length = blob.size();
    // Guards the reads of the tail below: a shorter blob has no room for the 2 leading and 4
    // trailing bytes.
    if (length <= 5) return cryptexd_fail(CryptexdError::Kind::MalformedNonce, {}, {}, length);
    const auto* tail = blob.data() + length - 4;
    const std::uint64_t n = std::uint64_t(tail[0]) | std::uint64_t(tail[1]) << 8 | std::uint64_t(tail[2]) << 16 |
                            std::uint64_t(tail[3]) << 24;
    // The 6 is the 2 leading bytes plus the 4 of the length. n is held in 64 bits, so even the
    // largest 32-bit length cannot wrap in the sum. A blob longer than n + 6 is accepted, and the
    // bytes between the payload and the tail are ignored.
    if (n + 6 > length) return cryptexd_fail(CryptexdError::Kind::MalformedNonce, {}, {}, length);
    return plist::Data(blob.begin() + 2, blob.begin() + 2 + std::ptrdiff_t(n));
}

Task<Result<plist::Data>> query_cryptex_nonce(const RsdDirectory& directory, TunnelNet& tunnel,
                                              std::uint64_t nonce_domain) {
    auto connection = co_await connect_cryptexd(directory, tunnel);
    if (!connection) co_return fail(std::move(connection.error()));
    auto argv =
        co_await cryptexd_call(*connection, "get-nonce", XPCObject(build_nonce_domain_args(true, nonce_domain)));
    if (!argv) co_return fail(std::move(argv.error()));
    // A missing argv, an argv of another type and an absent nonce all end in the same MissingField
    // error for "nonce".
    const Dictionary* d = *argv ? (*argv)->as_dictionary() : nullptr;
    const Value* nonce = d ? d->find("nonce") : nullptr;
    if (!nonce || !nonce->as_data()) co_return missing("nonce");
    co_return read_length_suffixed_blob(*nonce->as_data());
}

Result<plist::Data> cryptex_ticket_of(const Value& answer) {
    const Dictionary* d = answer.as_dictionary();
    if (!d) return missing("(TSS response)");
    const Value* ticket = d->find("Cryptex1,Ticket");
    // The second key is tried only if the first is absent. A first key that is present but holds
    // no data is reported as missing and does not fall back.
    if (!ticket) ticket = d->find("ApImg4Ticket");
    if (!ticket || !ticket->as_data()) return missing("Cryptex1,Ticket");
    return *ticket->as_data();
}

// The device is not contacted here: the identifiers and the nonce have to be read from it
// beforehand. The identity and those values are filled into a new request, and the server's answer
// is reduced to the ticket, which install_cryptex later sends as "im4m".
Task<Result<plist::Data>> personalize_cryptex(const Dictionary& identity, const Dictionary& identifiers,
                                              std::span<const std::uint8_t> nonce) {
    PersonalizationRequest request = new_tss_request();
    if (auto r = build_cryptex_tss_request(request, identity, identifiers, nonce); !r)
        co_return fail(std::move(r.error()));
    auto answer = co_await send_tss_request(request);
    if (!answer) co_return fail(std::move(answer.error()));
    co_return cryptex_ticket_of(*answer);
}

XpcDictionary cryptex_install_argv(const CryptexInstall& install) {
    // Announces a payload by its id and its size under "s"; the bytes themselves are not part of
    // the argv.
    auto transfer = [](std::uint64_t id, std::size_t size) {
        XpcDictionary data;
        data.set("s", XPCObject::uint64(size));
        return XPCObject::file_transfer(id, XPCObject(std::move(data)));
    };
    XpcDictionary d;
    d.set("auth", XPCObject::uint64(0));
    d.set("client-version", XPCObject::uint64(3));
    d.set("cryptex1-properties", XPCObject(install.properties));
    d.set("image-type-index", XPCObject::int64(10));
    d.set("nonce-persistence", XPCObject::uint64(1));
    d.set("persistence", XPCObject::uint64(1));
    // The ids 1 to 5 must match the order of the files array in install_cryptex, which sends its
    // entries under index + 1. Changing the order in one place alone would deliver bytes under the
    // wrong name.
    d.set("image", transfer(1, install.image.size()));
    d.set("trustcache", transfer(2, install.trust_cache.size()));
    d.set("im4m", transfer(3, install.ticket.size()));
    d.set("info", transfer(4, install.info.size()));
    d.set("volumehash", transfer(5, install.volume_hash.size()));
    return d;
}

// Sends the request, then the payloads, then waits for the one reply. The request has to come
// first because it gives the ids and sizes that the payloads refer to. install is held by
// reference, so its buffers must stay alive until the task is done.
Task<Result<void>> install_cryptex(const RsdDirectory& directory, TunnelNet& tunnel, const CryptexInstall& install) {
    auto connection = co_await connect_cryptexd(directory, tunnel);
    if (!connection) co_return fail(std::move(connection.error()));
    if (auto r = co_await xpc_send_object(*connection,
                                          cryptexd_request("install", XPCObject(cryptex_install_argv(install))), true);
        !r)
        co_return fail(std::move(r.error()));
    const std::pair<std::string_view, std::span<const std::uint8_t>> files[] = {
        {"image", install.image}, {"trustcache", install.trust_cache}, {"im4m", install.ticket},
        {"info", install.info},   {"volumehash", install.volume_hash},
    };
    for (std::uint64_t i = 0; i < std::size(files); ++i) {
        const auto& [key, bytes] = files[i];
        OSTREL_DEBUG(log(), "pushing cryptex {} payload ({} bytes)", key, bytes.size());
        // Index 0 is the image and goes out as transfer 1, index 4 is the volume hash and goes out
        // as transfer 5. The first push that fails ends the install without reading a reply.
        if (auto r = co_await xpc_send_file(*connection, i + 1, bytes); !r) co_return fail(std::move(r.error()));
    }
    auto reply = co_await xpc_recv(*connection);
    if (!reply) co_return fail(std::move(reply.error()));
    // Only success or failure matters here, so an argv in the reply is dropped.
    auto decoded = parse_cryptexd_error("install", std::move(*reply));
    if (!decoded) co_return fail(std::move(decoded.error()));
    co_return Result<void>();
}

}  // namespace ostrel
