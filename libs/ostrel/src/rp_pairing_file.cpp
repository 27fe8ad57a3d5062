/*
 * Loads, creates and renews the host's pairing identity: an identifier, an Ed25519 key pair, an
 * optional alt_irk and an optional device key. Reading goes from property list to checked fields
 * to a key object expanded from its seed, while creation starts from a random seed and derives the
 * identifier from a name. Secret bytes are cleared with OPENSSL_cleanse, which the compiler does
 * not drop as it may a plain memset. Malformed input comes back as an error result, but a failing
 * crypto library throws.
 */
#include "ostrel/rp_pairing_file.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "log.h"
#include "ostrel/plist.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::remote_pairing::rp_pairing_file"); }

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
// May hold null when allocation fails, so users test the pointer before passing it on.
BnPtr bn() { return {BN_new(), BN_free}; }

// The dictionary's debug form with every data value shown only by its length:
// the log never carries key bytes.
std::string redacted_debug(const plist::Dictionary& d) {
    plist::Dictionary shown;
    for (const auto& [key, value] : d) {
        if (auto data = value.as_data()) shown.append(key, plist::Value(fmt::format("<{} bytes>", data->size())));
        else shown.append(key, value);
    }
    return plist::debug_text(plist::Value(std::move(shown)));
}

// Takes a find result directly: null and values that are not data are left alone.
void wipe(const plist::Value* v) {
    if (!v) return;
    if (auto data = v->as_data()) {
        // Our own parsed copy: the seed must not outlive the read.
        auto& bytes = const_cast<plist::Data&>(*data);
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

}  // namespace

// Stores the seed and lets OpenSSL derive the matching public key. If that throws, the destructor
// of the local key clears the seed already copied into it.
Ed25519SigningKey Ed25519SigningKey::from_seed(const Ed25519Bytes& seed) {
    Ed25519SigningKey key;
    key.seed_ = seed;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    // Passed in as the room available and overwritten with the number of bytes written, hence the
    // check against 32 afterwards.
    std::size_t len = key.public_key_.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key_.data(), &len) != 1 || len != 32)
        throw std::runtime_error("Ed25519 key expansion failed");
    return key;
}

Ed25519SigningKey Ed25519SigningKey::generate() {
    Ed25519Bytes seed;
    if (RAND_bytes(seed.data(), int(seed.size())) != 1) throw std::runtime_error("secure random generator failed");
    auto key = from_seed(seed);
    // from_seed has taken its own copy, so this one on the stack is no longer needed.
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

Ed25519SigningKey::~Ed25519SigningKey() { wipe(); }

// Clears the seed only; the public key stays readable. A wiped key can no longer be used for
// signing.
void Ed25519SigningKey::wipe() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

// Tells whether 32 bytes decode to a curve point, by solving the curve equation for x² and testing
// that a root exists. x itself is never computed. A failed allocation also gives false.
bool ed25519_point_valid(const Ed25519Bytes& bytes) {
    // y is little-endian with the sign of x in the top bit; x² = (y² − 1) / (d·y² + 1) mod p.
    Ed25519Bytes be;
    std::reverse_copy(bytes.begin(), bytes.end(), be.begin());
    const bool x_odd = be[0] & 0x80;
    be[0] &= 0x7F;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    auto p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), x2 = bn(), t = bn();
    if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !t) return false;
    // p = 2^255 − 19: a single set bit, less 19.
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // d = −121665 / 121666 mod p
    BN_set_word(t.get(), 121666);
    if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) return false;
    BN_set_word(t.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());

    BN_bin2bn(be.data(), int(be.size()), y.get());
    if (BN_cmp(y.get(), p.get()) >= 0) return false;  // not canonical
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_one(t.get());
    // u is the numerator y² − 1. The next lines make v the denominator d·y² + 1, then multiply u
    // by the inverse of v, which is how division works mod p.
    BN_mod_sub(u.get(), y2.get(), t.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), t.get(), p.get(), ctx.get());
    if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return false;
    BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
    // x = 0 has no negative counterpart, so a set sign bit is invalid. For y = 1, u is 0 and x² is
    // 0: the encoding 01 00 … 00 passes, and the same bytes ending in 80 are refused.
    if (BN_is_zero(x2.get())) return !x_odd;
    // A square exactly when x2^((p−1)/2) = 1.
    BN_copy(t.get(), p.get());
    BN_sub_word(t.get(), 1);
    BN_rshift1(t.get(), t.get());
    auto r = bn();
    if (!r || !BN_mod_exp(r.get(), x2.get(), t.get(), p.get(), ctx.get())) return false;
    return BN_is_one(r.get());
}

// Hashes the namespace and then the name, so equal inputs give the same UUID each time. The text
// is lower-case hex in groups of 8-4-4-4-12 digits.
std::string uuid_v3(const std::array<std::uint8_t, 16>& name_space, std::string_view name) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<std::uint8_t, 16> h{};
    unsigned len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), name_space.data(), name_space.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), h.data(), &len) != 1)
        throw std::runtime_error("MD5 failed");
    // Overwrites the version digit with 3 and, in the next line, the top two bits of byte 8 with
    // the variant 10. A hash byte FF becomes 3F here and BF there.
    h[6] = std::uint8_t((h[6] & 0x0F) | 0x30);
    h[8] = std::uint8_t((h[8] & 0x3F) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < h.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", h[i]);
    }
    return out;
}

Result<RpPairingFile> read_rp_pairing_file(std::string_view bytes) {
    auto value = plist::from_bytes(bytes);
    if (!value) return fail(OstrelError::plist(value.error().debug()));
    plist::Dictionary* d = value->as_dictionary();
    if (!d) return fail(OstrelError::plist("top value is not a dictionary"));
    // Declared after `value`, so it is destroyed first and the dictionary still exists when the
    // key bytes are cleared. It covers every return below.
    struct Wipe {
        plist::Dictionary* d;
        ~Wipe() { wipe(d->find("private_key")); }
    } wipe_on_return{d};
    OSTREL_DEBUG(log(), "Read dictionary for rppairingfile: {}", redacted_debug(*d));

    // Nothing when the field is absent, is not data or is not exactly 32 bytes. All three cases
    // end in the same "missing field" error.
    const auto key32 = [&](const char* name) -> std::optional<Ed25519Bytes> {
        const plist::Value* v = d->find(name);
        const plist::Data* data = v ? v->as_data() : nullptr;
        if (!data || data->size() != 32) return std::nullopt;
        Ed25519Bytes out;
        std::copy(data->begin(), data->end(), out.begin());
        return out;
    };
    const auto missing = [](const char* name) {
        return fail(OstrelError::plist(fmt::format("missing field `{}`", name)));
    };

    auto public_key = key32("public_key");
    if (!public_key || !ed25519_point_valid(*public_key)) {
        log()->warn("plist did not contain valid public key bytes");
        return missing("public_key");
    }
    auto seed = key32("private_key");
    if (!seed) {
        log()->warn("plist did not contain valid private key bytes");
        return missing("private_key");
    }
    auto private_key = Ed25519SigningKey::from_seed(*seed);
    // Clears the copy made by key32; the copy in the parsed dictionary is left to wipe_on_return.
    OPENSSL_cleanse(seed->data(), seed->size());
    const plist::Value* identifier = d->find("identifier");
    if (!identifier || !identifier->as_string()) {
        log()->warn("plist did not contain identifier");
        return missing("identifier");
    }
    std::optional<std::vector<std::uint8_t>> alt_irk;
    const plist::Value* irk = d->find("alt_irk");
    // The one optional field: without it, or with another type in its place, the file still loads
    // with a warning.
    if (irk && irk->as_data()) alt_irk = *irk->as_data();
    else log()->warn("plist did not contain alt_irk");
    return RpPairingFile{*identifier->as_string(), std::move(alt_irk), private_key, *public_key};
}

RpPairingFile& RpPairingFile::operator=(const RpPairingFile& other) {
    // Copies into a temporary first, so an exception while copying leaves this object unchanged.
    // The move assignment then clears the old secrets' storage.
    if (this != &other) *this = RpPairingFile(other);
    return *this;
}

RpPairingFile& RpPairingFile::operator=(RpPairingFile&& other) noexcept {
    // Without this test a self-move would wipe the object's own alt_irk and private key.
    if (this != &other) {
        // Must come before the assignment below, which would otherwise release the old buffer with
        // its bytes still in it.
        wipe_alt_irk();
        identifier = std::move(other.identifier);
        alt_irk = std::exchange(other.alt_irk, std::nullopt);
        private_key = other.private_key;
        // The key was copied, not moved out, so the source's seed has to be cleared explicitly.
        other.private_key.wipe();
        public_key = other.public_key;
        device = std::exchange(other.device, std::nullopt);
    }
    return *this;
}

void RpPairingFile::wipe_alt_irk() {
    // An empty vector may have a null data pointer and has nothing to clear.
    if (alt_irk && !alt_irk->empty()) OPENSSL_cleanse(alt_irk->data(), alt_irk->size());
    alt_irk.reset();
}

// The identifier depends on the name alone, while the keys are new on each call. Two calls with
// one name therefore give the same identifier with different keys.
RpPairingFile generate_rp_pairing_file(std::string_view name) {
    auto key = Ed25519SigningKey::generate();
    const Ed25519Bytes public_key = key.public_key();
    return RpPairingFile{uuid_v3(kHostIdentityNamespace, name), std::nullopt, key, public_key};
}

void regenerate_rp_keys(RpPairingFile& file) {
    // Generated before anything is changed: if this throws, the file keeps its old keys.
    auto key = Ed25519SigningKey::generate();
    file.private_key.wipe();
    file.private_key = key;
    file.public_key = key.public_key();
    file.wipe_alt_irk();
    // The identifier stays, but the known device goes along with the old keys. pair_verify has no
    // device proof to check until a device is set again.
    file.device.reset();
}

Ed25519Bytes rp_public_key_bytes(const RpPairingFile& file) { return file.public_key; }

// Hands out a separate copy of the seed, which the key's destructor does not reach. The caller has
// to clear it.
Ed25519Bytes rp_private_key_bytes(const RpPairingFile& file) { return file.private_key.seed(); }

}  // namespace ostrel
