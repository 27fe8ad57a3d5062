/*
 * Builds the audio and video stream offers as binary property lists. Each offer starts as a media
 * blob in protobuf wire format, written field by field with the write_proto functions, and ends
 * with fields common to both kinds. wrap_negotiation_blob compresses that blob with zlib and
 * stores it beside the call id, the mode and the uncompressed endpoint info. The clock is passed
 * in and the video random value comes from the caller, while the audio one is drawn here.
 */
#include "ostrel/media_offer.h"

#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ostrel/plist.h"

namespace ostrel {

namespace {

constexpr std::uint32_t wire_varint = 0;
constexpr std::uint32_t wire_bytes = 2;

// The key packs the field number above three bits of wire type: field 9 with type 2 is 9 * 8 + 2 =
// 74, one byte. From field 16 on, the key takes two bytes.
void write_key(OfferBytes& out, std::uint32_t field, std::uint32_t wire_type) {
    write_proto_varint(out, std::uint64_t(field) * 8 + wire_type);
}

// A field-9 entry of the common tail: field 1, field 2, and field 3 when set.
struct TailEntry {
    std::uint64_t f1, f2;
    // An empty optional leaves field 3 out, whereas zeros in f1 and f2 are still written.
    std::optional<std::uint64_t> f3;
};
// Entries are written in table order, so reordering them changes the blob.
constexpr TailEntry tail_entries[] = {
    {0, 20000000, 0x18000}, {4074, 0, 0x4000}, {0, 60000000, 0x40000},   {0, 40000000, 0x3000}, {16, 4100, {}},
    {0, 6000000, 0x20000},  {4, 6500, {}},     {0, 100000000, 0x100000}, {1, 299, {}},          {0, 75000000, 0x80000},
};

OfferBytes mode_entry(std::uint64_t n) {
    OfferBytes m;
    write_proto_uint(m, 1, 1);
    write_proto_uint(m, 2, n);
    write_proto_uint(m, 3, 50115);
    write_proto_uint(m, 4, 0);
    return m;
}

OfferBytes video_entry(std::uint64_t id, std::initializer_list<std::uint64_t> modes, std::string_view features,
                       std::uint64_t last) {
    OfferBytes e;
    write_proto_uint(e, 1, id);
    // Each mode becomes its own field 2 entry, in the order given and with repeats kept: {1, 2, 1,
    // 2} writes four.
    for (std::uint64_t n : modes) write_proto_bytes(e, 2, mode_entry(n));
    write_proto_bytes(e, 3, features);
    write_proto_uint(e, 4, last);
    return e;
}

OstrelError negotiation(std::string detail) {
    return OstrelError::core_device({CoreDeviceError::Kind::Negotiation, std::move(detail), 0});
}

// zlib may leave msg null, so the general text for the code is the fallback.
std::string zlib_text(const z_stream& zs, int code) { return zs.msg ? zs.msg : zError(code); }

Result<OfferBytes> zlib_compress(std::span<const std::uint8_t> in) {
    // Zeroing leaves the allocator hooks null, which makes zlib use its default ones.
    z_stream zs{};
    // Window bits of 15 select the zlib header and checksum, as opposed to a raw deflate or gzip
    // stream.
    if (int rc = deflateInit2(&zs, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
        return fail(negotiation("zlib compress: " + zlib_text(zs, rc)));
    OfferBytes out(deflateBound(&zs, uLong(in.size())));
    // The cast is only for zlib's non-const pointer type; deflate does not write to its input.
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    // The bound fits the whole stream, so one finishing call writes it all.
    const int rc = deflate(&zs, Z_FINISH);
    if (rc != Z_STREAM_END) {
        // Z_OK from a finishing call means the output space ran out. It is reported as
        // Z_BUF_ERROR, since the text for Z_OK would say nothing.
        std::string text = zlib_text(zs, rc == Z_OK ? Z_BUF_ERROR : rc);
        deflateEnd(&zs);
        return fail(negotiation("zlib finish: " + text));
    }
    // The buffer was sized to the upper bound, so it is cut to the bytes really written.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

plist::Data as_data(std::span<const std::uint8_t> b) { return plist::Data(b.begin(), b.end()); }

}  // namespace

// Writes seven bits per byte, lowest first, with the high bit set on all but the last. For 300 the
// cast keeps 0xAC, then 300 >> 7 leaves 0x02. Zero still takes one byte.
void write_proto_varint(OfferBytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(std::uint8_t(value | 0x80));
        value >>= 7;
    }
    out.push_back(std::uint8_t(value));
}

// The length goes before the data, so a nested message must be complete before it is added. bytes
// must not point into out, which may reallocate while it grows.
void write_proto_bytes(OfferBytes& out, std::uint32_t field, std::span<const std::uint8_t> bytes) {
    write_key(out, field, wire_bytes);
    write_proto_varint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_proto_bytes(OfferBytes& out, std::uint32_t field, std::string_view text) {
    write_proto_bytes(out, field, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Zero is written explicitly and not skipped as a default value.
void write_proto_uint(OfferBytes& out, std::uint32_t field, std::uint64_t value) {
    write_key(out, field, wire_varint);
    write_proto_varint(out, value);
}

OfferBytes encode_endpoint_info(const EndpointInfo& info) {
    OfferBytes out;
    write_proto_uint(out, 1, info.number1);
    write_proto_uint(out, 2, info.number2);
    write_proto_bytes(out, 3, info.text1);
    write_proto_bytes(out, 4, info.text2);
    write_proto_bytes(out, 5, info.text3);
    // An unset optional is omitted, while a set but empty string is written with length zero.
    if (info.text4) write_proto_bytes(out, 6, *info.text4);
    if (info.text5) write_proto_bytes(out, 7, *info.text5);
    return out;
}

// Appends to a blob that already holds its stream-specific fields. Calling it last keeps the field
// numbers in rising order.
void encode_media_blob_common(OfferBytes& out, std::uint64_t ntp_time) {
    write_proto_bytes(out, 6, std::string_view("Viceroy 1.7.0"));
    write_proto_uint(out, 8, 0);
    for (const TailEntry& t : tail_entries) {
        OfferBytes e;
        write_proto_uint(e, 1, t.f1);
        write_proto_uint(e, 2, t.f2);
        if (t.f3) write_proto_uint(e, 3, *t.f3);
        write_proto_bytes(out, 9, e);
    }
    write_proto_uint(out, 13, ntp_time);
    write_proto_uint(out, 14, 2);
    write_proto_uint(out, 16, 0);
    write_proto_uint(out, 18, 1);
}

OfferBytes encode_audio_media_blob(std::uint32_t random_value, std::uint64_t ntp_time) {
    OfferBytes out;
    write_proto_uint(out, 1, 1);
    write_proto_uint(out, 2, 1);
    OfferBytes audio;
    const std::uint64_t values[] = {random_value, 0, 0, 24191, 0, 0};
    // Field numbers start at 1 and the array at 0, so field f takes values[f - 1]; field 4 gets
    // 24191.
    for (std::uint32_t f = 1; f <= 6; ++f) write_proto_uint(audio, f, values[f - 1]);
    write_proto_bytes(out, 3, audio);
    encode_media_blob_common(out, ntp_time);
    return out;
}

// The video part goes into field 5, where the audio blob uses field 3. Only the second of its two
// entries carries the caller's feature text.
OfferBytes encode_video_media_blob(std::uint32_t random_value, std::string_view feature_text, std::uint64_t ntp_time) {
    OfferBytes out;
    write_proto_uint(out, 1, 1);
    write_proto_uint(out, 2, 1);
    OfferBytes video;
    write_proto_uint(video, 1, random_value);
    write_proto_uint(video, 2, 0);
    write_proto_bytes(video, 3, video_entry(123, {1, 2, 1, 2}, "FLS;SW:1;", 1));
    write_proto_bytes(video, 3, video_entry(100, {1, 2}, feature_text, 14));
    write_proto_uint(video, 7, 1);
    write_proto_uint(video, 8, 63);
    write_proto_uint(video, 12, 1);
    write_proto_bytes(out, 5, video);
    encode_media_blob_common(out, ntp_time);
    return out;
}

std::timespec system_wall_clock() {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Gives a 64-bit NTP time: seconds since 1900 in the high half, a binary fraction in the low half.
// Unix second 0 with 500000000 ns gives 2208988800 above and 0x80000000 below. Times before 1970
// become exactly 1970.
std::uint64_t ntp_time_from(std::int64_t unix_seconds, std::int64_t nanoseconds) {
    constexpr std::uint64_t seconds_1900_to_1970 = 2208988800;
    if (unix_seconds < 0) return seconds_1900_to_1970 << 32;
    // Staying below one second keeps the fraction within 32 bits, so it cannot spill into the
    // seconds.
    nanoseconds = std::clamp<std::int64_t>(nanoseconds, 0, 999999999);
    // The seconds wrap at 32 bits: Unix second 2085978496 gives 0, the start of the next NTP era.
    const std::uint64_t seconds = (std::uint64_t(unix_seconds) + seconds_1900_to_1970) & 0xFFFFFFFF;
    const std::uint64_t fraction = (std::uint64_t(nanoseconds) << 32) / 1000000000;
    return seconds << 32 | fraction;
}

std::uint64_t ntp_time_now(const WallClock& clock) {
    const std::timespec now = clock();
    return ntp_time_from(now.tv_sec, now.tv_nsec);
}

Result<std::uint32_t> random_u32() {
    std::uint32_t value = 0;
    for (;;) {
        // An interrupted or short read goes round again and refills the whole value; other errors
        // are returned.
        const ssize_t n = ::getrandom(&value, sizeof value, 0);
        if (n == sizeof value) return value;
        if (n < 0 && errno != EINTR) return fail(negotiation(std::string("random source: ") + std::strerror(errno)));
    }
}

Result<OfferBytes> wrap_negotiation_blob(std::string_view call_id, const EndpointInfo& endpoint,
                                         std::span<const std::uint8_t> media_blob, NegotiatorMode mode) {
    // Only the media blob is compressed; the endpoint info below goes in as encoded.
    auto compressed = zlib_compress(media_blob);
    if (!compressed) return fail(std::move(compressed.error()));
    const OfferBytes info = encode_endpoint_info(endpoint);
    plist::Dictionary offer;
    offer.append("avcMediaStreamOptionCallID", std::string(call_id));
    offer.append("avcMediaStreamNegotiatorMediaBlob", std::move(*compressed));
    offer.append("avcMediaStreamNegotiatorMode", std::int64_t(mode));
    offer.append("avcMediaStreamOptionRemoteEndpointInfo", as_data(info));
    auto bytes = plist::to_binary(plist::Value(std::move(offer)));
    if (!bytes) return fail(negotiation("offer plist encode: " + bytes.error().message));
    return OfferBytes(bytes->begin(), bytes->end());
}

// Draws the random value first, so a failing random source ends the call before anything is
// encoded.
Result<OfferBytes> build_audio_stream_offer(std::string_view call_id, const EndpointInfo& endpoint,
                                            const WallClock& clock) {
    auto random_value = random_u32();
    if (!random_value) return fail(std::move(random_value.error()));
    const OfferBytes media = encode_audio_media_blob(*random_value, ntp_time_now(clock));
    return wrap_negotiation_blob(call_id, endpoint, media, NegotiatorMode::Audio);
}

// Takes the random value from the caller, so the same value and a fixed clock encode the same
// media blob.
Result<OfferBytes> build_video_stream_offer(std::string_view call_id, const EndpointInfo& endpoint,
                                            std::uint32_t random_value, const WallClock& clock) {
    const OfferBytes media = encode_video_media_blob(random_value, video_feature_text, ntp_time_now(clock));
    return wrap_negotiation_blob(call_id, endpoint, media, NegotiatorMode::Video);
}

}  // namespace ostrel
