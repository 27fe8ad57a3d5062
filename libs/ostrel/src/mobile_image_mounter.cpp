/*
 * Talks to a device's image mounting service by sending one plist command at a time and reading
 * its reply over the connection that all methods share. The query methods each pull one value out
 * of a reply, while uploading and mounting check the Status the device returns.
 * mount_personalized_image ties them together: it hashes the image, asks the device for a matching
 * manifest, and if that fails collects identifiers and a nonce, has a ticket issued by the TSS
 * server and uses that as the manifest. Upload comes before mount, and both take the same
 * manifest.
 */
#include "ostrel/mobile_image_mounter.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "log.h"
#include "ostrel/tss.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::services::mobile_image_mounter"); }

using plist::Dictionary;
using plist::Value;

std::unexpected<OstrelError> unexpected(std::string text) {
    return fail(OstrelError::unexpected_response(std::move(text)));
}

// Sends one command and reads its reply.
Task<Result<Dictionary>> command(DeviceConnection& c, Dictionary request) {
    // A failed send returns before the read, so nothing waits for the answer to a request that did
    // not go out. The reply is passed on as it came; each caller looks for the key it needs.
    if (auto r = co_await send_plist(c, Value(std::move(request))); !r) co_return fail(std::move(r.error()));
    co_return co_await read_plist(c);
}

// The integer identifier `key` as an unsigned value.
Result<std::uint64_t> identifier(const Dictionary& identifiers, const std::string& key) {
    const Value* v = identifiers.find(key);
    // An absent key and a value of another type give the same "missing" error. A negative integer
    // gets past this test and fails below with its own text.
    if (!v || !v->as_integer()) return unexpected("missing " + key + " in personalization identifiers");
    if (auto u = v->as_integer()->as_unsigned()) return *u;
    return unexpected(key + " is not an unsigned integer");
}

// A reply's "Status" must be `want`; the texts name the step.
Result<void> check_status(const Dictionary& reply, std::string_view want, std::string_view bad_log, std::string wrong,
                          std::string missing) {
    const Value* status = reply.find("Status");
    // A Status that is not a string counts as missing. When the text is merely a different one,
    // the device's wording goes to the log only, and the caller receives the fixed text in
    // `wrong`.
    if (!status || !status->as_string()) return unexpected(std::move(missing));
    if (*status->as_string() != want) {
        log()->error("{}{}", bad_log, debug_quote(*status->as_string()));
        return unexpected(std::move(wrong));
    }
    return {};
}

}  // namespace

std::array<std::uint8_t, 48> sha384_digest(std::span<const std::uint8_t> bytes) {
    // SHA-384 yields exactly 48 bytes, the size of this array. EVP_Digest also reports the length
    // in n, which is not needed here.
    std::array<std::uint8_t, 48> out{};
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha384(), nullptr);
    return out;
}

Task<Result<ImageMounter>> connect_image_mounter(const DeviceProvider& provider) {
    co_return co_await connect_service<ImageMounter>(provider);
}

Task<Result<plist::Array>> ImageMounter::copy_devices() {
    Dictionary request;
    request.set("Command", Value("CopyDevices"));
    auto reply = co_await command(connection, std::move(request));
    if (!reply) co_return fail(std::move(reply.error()));
    // The pointer is not const so that the array can be moved out of the local reply instead of
    // being copied.
    Value* list = reply->find("EntryList");
    if (!list || !list->as_array()) co_return unexpected("missing EntryList array in CopyDevices response");
    co_return std::move(*list->as_array());
}

Task<Result<plist::Data>> ImageMounter::query_personalization_manifest(std::string image_type,
                                                                       std::span<const std::uint8_t> digest) {
    Dictionary request;
    request.set("Command", Value("QueryPersonalizationManifest"));
    // The type goes out under two keys, so the string is copied here and must not be moved away
    // before the second use.
    request.set("PersonalizedImageType", Value(image_type));
    request.set("ImageType", Value(image_type));
    request.set("ImageSignature", Value(plist::Data(digest.begin(), digest.end())));
    auto reply = co_await command(connection, std::move(request));
    if (!reply) co_return fail(std::move(reply.error()));
    const Value* signature = reply->find("ImageSignature");
    // An answer without signature data is reported as NotFound, not as a malformed response,
    // because it is an ordinary outcome: mount_personalized_image reacts to it by fetching a new
    // ticket.
    if (!signature || !signature->as_data()) co_return fail(OstrelError::Kind::NotFound);
    co_return *signature->as_data();
}

Task<Result<Dictionary>> ImageMounter::query_personalization_identifiers(std::optional<std::string> image_type) {
    Dictionary request;
    request.set("Command", Value("QueryPersonalizationIdentifiers"));
    // Without an image type the key is left out altogether; no empty string is sent in its place.
    if (image_type) request.set("PersonalizedImageType", Value(std::move(*image_type)));
    auto reply = co_await command(connection, std::move(request));
    if (!reply) co_return fail(std::move(reply.error()));
    Value* identifiers = reply->find("PersonalizationIdentifiers");
    if (!identifiers || !identifiers->as_dictionary())
        co_return unexpected("missing PersonalizationIdentifiers dictionary in response");
    co_return std::move(*identifiers->as_dictionary());
}

Task<Result<plist::Data>> ImageMounter::query_nonce(std::optional<std::string> image_type) {
    Dictionary request;
    request.set("Command", Value("QueryNonce"));
    if (image_type) request.set("PersonalizedImageType", Value(std::move(*image_type)));
    auto reply = co_await command(connection, std::move(request));
    if (!reply) co_return fail(std::move(reply.error()));
    const Value* nonce = reply->find("PersonalizationNonce");
    if (!nonce || !nonce->as_data()) co_return unexpected("missing PersonalizationNonce data in response");
    co_return *nonce->as_data();
}

// The upload has two stages on one connection: a ReceiveBytes command that announces type, size
// and manifest, then the raw image bytes. Each stage has its own reply, ReceiveBytesAck for the
// first and Complete for the second, and both must be read or the next command would pick up a
// stale one.
Task<Result<void>> ImageMounter::upload_image(std::string image_type, std::span<const std::uint8_t> image,
                                              const plist::Data& manifest) {
    OSTREL_DEBUG(log(), "Uploading image");
    Dictionary request;
    request.set("Command", Value("ReceiveBytes"));
    request.set("ImageType", Value(std::move(image_type)));
    request.set("ImageSize", Value(std::int64_t(image.size())));
    request.set("ImageSignature", Value(manifest));
    auto reply = co_await command(connection, std::move(request));
    if (!reply) co_return fail(std::move(reply.error()));
    // The raw bytes may follow only after this acknowledgement. Had the device refused, bytes sent
    // anyway would reach a peer that is not expecting them.
    if (auto r = check_status(*reply, "ReceiveBytesAck", "Received bad response to SendBytes: ",
                              "expected ReceiveBytesAck Status in upload response",
                              "missing Status in ReceiveBytes response");
        !r)
        co_return r;
    OSTREL_DEBUG(log(), "Sending image bytes");
    // The image bypasses the plist helpers and is written straight to the stream, so the pointer
    // has to be checked here before it is dereferenced.
    if (!connection.stream) co_return fail(OstrelError::Kind::NoEstablishedConnection);
    // Rounds up, so a partial last chunk is counted: an image one byte longer than two chunks
    // gives 3. An empty image gives 0, the loop is skipped and chunks - 1 is not computed.
    const std::size_t chunks = (image.size() + image_upload_chunk - 1) / image_upload_chunk;
    auto raw = detail::log("ostrel");
    for (std::size_t i = 0; i < chunks; ++i) {
        raw->trace("Writing {}/{}", i, chunks - 1);
        // Chunks before the last are full size; the last takes what remains. The chunks cover the
        // announced ImageSize exactly, without gap or overlap.
        const auto chunk =
            image.subspan(i * image_upload_chunk, std::min(image_upload_chunk, image.size() - i * image_upload_chunk));
        if (auto w = co_await write_all(*connection.stream, chunk); !w) co_return fail(OstrelError::socket(w.error()));
    }
    // Bytes still held in a buffer must go out before the reply is awaited, otherwise both sides
    // could wait for each other.
    if (auto f = co_await connection.stream->flush(); !f) co_return fail(OstrelError::socket(f.error()));
    auto done = co_await read_plist(connection);
    if (!done) co_return fail(std::move(done.error()));
    co_return check_status(*done, "Complete", "Image send failure: ", "expected Complete Status after image upload",
                           "missing Status after image upload");
}

Task<Result<void>> ImageMounter::mount_image(std::string image_type, const plist::Data& manifest,
                                             std::optional<std::span<const std::uint8_t>> trust_cache,
                                             std::optional<plist::Value> info) {
    OSTREL_DEBUG(log(), "Mounting image");
    Dictionary request;
    request.set("Command", Value("MountImage"));
    request.set("ImageType", Value(std::move(image_type)));
    request.set("ImageSignature", Value(manifest));
    // The trust cache and the info plist are optional, and an absent one leaves its key out of the
    // request. The span is copied into the request, whereas info is moved.
    if (trust_cache) request.set("ImageTrustCache", Value(plist::Data(trust_cache->begin(), trust_cache->end())));
    if (info) request.set("ImageInfoPlist", std::move(*info));
    auto reply = co_await command(connection, std::move(request));
    if (!reply) co_return fail(std::move(reply.error()));
    // The log prefix is the same as the one for a failed upload; the returned error text is what
    // tells the two steps apart.
    co_return check_status(*reply, "Complete",
                           "Image send failure: ", "expected Complete Status in MountImage response",
                           "missing Status in MountImage response");
}

Task<Result<void>> ImageMounter::mount_personalized_image(const DeviceProvider& provider,
                                                          std::span<const std::uint8_t> image,
                                                          std::optional<std::span<const std::uint8_t>> trust_cache,
                                                          std::span<const std::uint8_t> build_manifest,
                                                          std::optional<plist::Value> info,
                                                          std::uint64_t unique_chip_id) {
    // The digest covers the whole image and is the key under which the device is asked for a
    // manifest it already holds.
    const auto digest = sha384_digest(image);
    auto manifest = co_await query_personalization_manifest("DeveloperDiskImage", digest);
    // Every error leads here, not just NotFound, so a broken connection or a malformed reply also
    // falls back to a new ticket.
    if (!manifest) {
        OSTREL_DEBUG(log(), "Device didn't contain a manifest: {}, fetching from TSS", manifest.error().debug());
        auto fresh = co_await connect_image_mounter(provider);
        if (!fresh) co_return fail(std::move(fresh.error()));
        // Only the connection is taken from the temporary mounter. From here on this object's
        // queries, upload and mount use the new one, and the old connection is given up.
        connection = std::move(fresh->connection);

        auto parsed = plist::from_bytes(
            std::string_view(reinterpret_cast<const char*>(build_manifest.data()), build_manifest.size()));
        if (!parsed) co_return fail(OstrelError::plist(parsed.error().debug()));
        if (!parsed->as_dictionary()) co_return fail(OstrelError::plist("build manifest is not a dictionary"));
        // `build` refers into `parsed`, and the identity found below is used through a pointer, so
        // `parsed` must stay alive until the request has been filled.
        const Dictionary& build = *parsed->as_dictionary();

        PersonalizationRequest request = new_tss_request();
        auto identifiers = co_await query_personalization_identifiers(std::nullopt);
        if (!identifiers) co_return fail(std::move(identifiers.error()));
        copy_ap_comma_keys(request, *identifiers);
        auto board = identifier(*identifiers, "BoardId");
        if (!board) co_return fail(std::move(board.error()));
        auto chip = identifier(*identifiers, "ChipID");
        if (!chip) co_return fail(std::move(chip.error()));
        request.insert("@ApImg4Ticket", true);
        request.insert("@BBTicket", true);
        auto nonce = co_await query_nonce(std::string("DeveloperDiskImage"));
        if (!nonce) co_return fail(std::move(nonce.error()));
        const std::array<std::uint8_t, 20> sep_nonce{};
        add_ap_identity(request, *board, *chip, unique_chip_id, *nonce, sep_nonce);
        auto identity = find_build_identity(build, *board, *chip);
        if (!identity) co_return fail(std::move(identity.error()));
        Dictionary parameters;
        parameters.set("ApProductionMode", Value(true));
        parameters.set("ApSecurityMode", Value(true));
        parameters.set("ApSupportsImg4", Value(true));
        // The trust cache's rules, given for every entry.
        plist::Array rules;
        // Walks down Manifest, LoadableTrustCache, Info and RestoreRequestRules. A step that is
        // absent or of the wrong type turns v into null and the later steps keep it null, so
        // `rules` stays empty and this is not an error.
        const Value* v = (*identity)->find("Manifest");
        v = v && v->as_dictionary() ? v->as_dictionary()->find("LoadableTrustCache") : nullptr;
        v = v && v->as_dictionary() ? v->as_dictionary()->find("Info") : nullptr;
        v = v && v->as_dictionary() ? v->as_dictionary()->find("RestoreRequestRules") : nullptr;
        if (v && v->as_array()) rules = *v->as_array();
        if (auto r = add_manifest_entries(request, **identity, parameters, rules); !r) co_return r;
        auto answer = co_await send_tss_request(request);
        if (!answer) co_return fail(std::move(answer.error()));
        if (!answer->as_dictionary()) {
            log()->warn("Apple returned a non-dictionary plist");
            co_return unexpected("TSS response is not a dictionary");
        }
        auto ticket = read_ap_img4_ticket(*answer->as_dictionary());
        if (!ticket) co_return fail(std::move(ticket.error()));
        // The ticket replaces the failed query result. After this, both paths leave a value in
        // `manifest`, which the dereferences below rely on.
        manifest = std::move(*ticket);
    }
    // Upload and mount name the type "Personalized", while the manifest and nonce queries use
    // "DeveloperDiskImage"; the two are not interchangeable here. A failed upload returns before
    // any mount is tried.
    if (auto r = co_await upload_image("Personalized", image, *manifest); !r) co_return r;
    co_return co_await mount_image("Personalized", *manifest, trust_cache, std::move(info));
}

}  // namespace ostrel
