#include "android/qr_pairing.h"

#include <sys/random.h>

#include <qrencode.h>
#include <quillet-ui/main_window.h>

#include "logging.h"
#include "translations.h"
#include "ui_thread.h"

namespace quillet {

namespace {

constexpr std::string_view alphabet = "abcdefghijkmnpqrstuvwxyz23456789";

// Uniform characters of the alphabet (32 entries: five bits per byte).
std::string random_text(std::size_t n) {
    static_assert(alphabet.size() == 32);
    std::string out;
    while (out.size() < n) {
        unsigned char buf[32];
        const ssize_t got = getrandom(buf, sizeof buf, 0);
        if (got <= 0) continue;
        for (ssize_t i = 0; i < got && out.size() < n; ++i) out += alphabet[buf[i] & 31];
    }
    return out;
}

}  // namespace

void start_qr_pairing_worker(WeakWindow, const PairingCredentials& creds, std::uint64_t generation) {
    // The advertising and pairing worker belongs to the wireless-debugging
    // library, which this build does not have yet: the dialog waits.
    log("Quillet::android")->info("qr pairing {}: waiting for {}", generation, creds.service_name);
}

PairingCredentials make_pairing_credentials() { return {"pavoret-" + random_text(8), random_text(10)}; }

std::string pairing_qr_text(const PairingCredentials& c) {
    return "WIFI:T:ADB;S:" + c.service_name + ";P:" + c.password + ";;";
}

std::optional<QrModules> encode_qr(const std::string& text) {
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return std::nullopt;
    QrModules m;
    m.size = code->width;
    m.dark.resize(static_cast<std::size_t>(m.size) * m.size);
    for (int i = 0; i < m.size * m.size; ++i) m.dark[i] = code->data[i] & 1;
    QRcode_free(code);
    return m;
}

QImage draw_qr(const QrModules& modules) {
    const int side = (modules.size + 8) * 6;
    QImage image(side, side, QImage::Format_RGBA8888);
    for (int y = 0; y < side; ++y) {
        uchar* px = image.scanLine(y);
        for (int x = 0; x < side; ++x, px += 4) {
            const uchar v = modules.at(x / 6 - 4, y / 6 - 4) ? 0 : 255;
            px[0] = px[1] = px[2] = v;
            px[3] = 255;
        }
    }
    return image;
}

void start_qr_pairing(MainWindow& w) {
    const std::uint64_t generation = bump_ui_generation();
    const PairingCredentials creds = make_pairing_credentials();
    const auto modules = encode_qr(pairing_qr_text(creds));
    if (!modules) {
        log("Quillet::android")->warn("qr pairing: the code could not be made");
        return;
    }
    w.set_pairing_qr_image(draw_qr(*modules));
    w.set_qr_pairing_status(QString::fromStdString(tr("Waiting for the phone to scan…")));
    w.set_qr_pairing_open(true);
    start_qr_pairing_worker(main_window_weak(), creds, generation);
}

}  // namespace quillet
