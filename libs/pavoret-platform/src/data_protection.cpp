/*
 * Seals small secrets with AES-256-GCM under a random key kept in a private file of the user.
 * Sealed data is one version byte, a 12-byte nonce, the ciphertext and a 16-byte tag, so 10 plain
 * bytes become 39. Sealing makes the key on first use, while opening only reads it. Each failure,
 * from an unreadable key to a changed byte, comes back as an empty optional.
 */
#include "pavoret-platform/data_protection.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "pavoret-platform/folders.h"

namespace pavoret::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t format_version = 1;
constexpr std::size_t key_size = 32, nonce_size = 12, tag_size = 16;
using Key = std::array<std::uint8_t, key_size>;

// read() may deliver less than asked, so this loops until n bytes are in; an early end of file is
// a failure.
bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, out, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        out += r;
        n -= std::size_t(r);
    }
    return true;
}

std::optional<Key> read_key(const fs::path& path) {
    // O_NOFOLLOW refuses a symbolic link as the key file. The checks below use the open
    // descriptor, so they concern the very file that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    Key key;
    // A key that others can read protects nothing.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0 &&
              st.st_size == off_t(key_size) && read_exact(fd, key.data(), key.size());
    ::close(fd);
    if (!ok) return std::nullopt;
    return key;
}

// Reads the key, or makes it: written whole to a temporary file, then linked
// into place so that a concurrent maker's key wins and is read back.
std::optional<Key> user_key() {
    auto path = data_protection_key_path();
    if (!path) return std::nullopt;
    if (auto key = read_key(*path)) return key;
    const fs::path dir = path->parent_path();
    // Creates at most the config folder and the program's folder in it; anything above them must
    // exist already.
    if (::mkdir(dir.parent_path().c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    Key key;
    if (RAND_bytes(key.data(), int(key.size())) != 1) return std::nullopt;
    std::string tmp_name = (dir / ".key.XXXXXX").string();
    int fd = ::mkostemp(tmp_name.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return std::nullopt;
    const fs::path tmp = tmp_name;
    // The bytes are synced before the link below gives them the final name, so the key's name does
    // not appear before its content is stored.
    bool written = ::write(fd, key.data(), key.size()) == ssize_t(key.size()) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    // link() never replaces an existing file, unlike rename(). EEXIST therefore counts as success,
    // and the key that is already there is used.
    if (written && ::link(tmp.c_str(), path->c_str()) != 0 && errno != EEXIST) written = false;
    ::unlink(tmp.c_str());
    if (!written) return std::nullopt;
    // Reading back gives all concurrent makers the same key. It also applies the checks of
    // read_key(), so an existing file that fails them is neither replaced nor used.
    return read_key(*path);
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

std::optional<fs::path> data_protection_key_path() {
    auto config = roaming_app_data();
    if (!config) return std::nullopt;
    return *config / "Quillet" / "data-protection.key";
}

std::optional<std::vector<std::uint8_t>> protect_data(std::span<const std::uint8_t> plain) {
    auto key = user_key();
    if (!key) return std::nullopt;
    std::vector<std::uint8_t> out(1 + nonce_size + plain.size() + tag_size);
    out[0] = format_version;
    std::uint8_t* nonce = out.data() + 1;
    std::uint8_t* body = nonce + nonce_size;
    // GCM must not use a nonce twice with one key, so every call draws a new one; equal input
    // therefore gives different output.
    if (RAND_bytes(nonce, int(nonce_size)) != 1) return std::nullopt;
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0, tail = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), int(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(tag_size), body + plain.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> unprotect_data(std::span<const std::uint8_t> sealed) {
    // 29 bytes is the smallest valid input, the sealed form of empty data. The check also keeps
    // the body_size subtraction below from wrapping around.
    if (sealed.size() < 1 + nonce_size + tag_size || sealed[0] != format_version) return std::nullopt;
    auto path = data_protection_key_path();
    if (!path) return std::nullopt;
    // Uses read_key() rather than user_key(): a newly made key could not open data sealed earlier.
    auto key = read_key(*path);
    if (!key) return std::nullopt;
    const std::uint8_t* nonce = sealed.data() + 1;
    const std::uint8_t* body = nonce + nonce_size;
    const std::size_t body_size = sealed.size() - 1 - nonce_size - tag_size;
    std::vector<std::uint8_t> out(body_size + 1);  // never empty: the cipher wants a buffer
    std::array<std::uint8_t, tag_size> tag;
    std::copy(body + body_size, body + body_size + tag_size, tag.begin());
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0, tail = 0;
    // The tag has to be set before the final call, which compares it and fails on a mismatch. The
    // bytes already decrypted into the buffer are unverified until then and are not returned on
    // failure.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, int(body_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tag_size), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
        return std::nullopt;
    out.resize(body_size);
    return out;
}

}  // namespace pavoret::platform
