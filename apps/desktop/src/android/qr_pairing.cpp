/*
 * Shows a pairing QR code in a dialog while a worker thread carries out the exchange with the
 * phone. The credentials' text becomes a module matrix, then an image, and the dialog opens before
 * the worker starts. The worker's reports come back through post_to_ui, so the window is changed
 * on the UI thread. A generation number taken at the start ties each report to its own pairing,
 * and reports arriving after it has moved on are dropped.
 */
#include "android/qr_pairing.h"

#include <qrencode.h>
#include <pavoret-platform/threads.h>
#include <quillet-ui/main_window.h>

#include "shell/logging.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/notices.h"

namespace quillet {

namespace pa = pavoret::android;

std::optional<QrModules> encode_qr(const std::string& text) {
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return std::nullopt;
    QrModules m;
    m.size = code->width;
    m.dark.resize(static_cast<std::size_t>(m.size) * m.size);
    // libqrencode keeps several flags in each module's byte; only the lowest bit tells dark from
    // light.
    for (int i = 0; i < m.size * m.size; ++i) m.dark[i] = code->data[i] & 1;
    QRcode_free(code);
    return m;
}

QImage draw_qr(const QrModules& modules) {
    // The quiet zone adds 4 modules at each side: a 21-module code gives (21 + 8) * 6 = 174
    // pixels.
    const int side = (modules.size + 8) * 6;
    QImage image(side, side, QImage::Format_RGBA8888);
    for (int y = 0; y < side; ++y) {
        uchar* px = image.scanLine(y);
        for (int x = 0; x < side; ++x, px += 4) {
            // Pixels 0 to 23 map to modules -4 to -1, which at() answers as not dark, so the quiet
            // zone turns white without a case of its own.
            const uchar v = modules.at(x / 6 - 4, y / 6 - 4) ? 0 : 255;
            px[0] = px[1] = px[2] = v;
            px[3] = 255;
        }
    }
    return image;
}

void show_pairing_status(MainWindow& w, const pa::PairingStatus& status) {
    std::string message = tr(status.title);
    if (!status.detail.empty()) message += " (" + status.detail + ")";
    if (status.final) {
        w.set_qr_pairing_open(false);
        show_toast(w, message);
    } else {
        w.set_qr_pairing_status(QString::fromStdString(message));
    }
}

void start_qr_pairing(MainWindow& w) {
    // Bumped before anything can fail, so even a failed attempt makes an earlier pairing's reports
    // stale.
    const std::uint64_t generation = bump_ui_generation();
    auto pairing = pa::new_qr_pairing();
    if (!pairing) {
        const std::string why = pairing.error().display();
        log("Quillet::android")->warn("qr pairing: {}", why);
        show_toast(w, fill(tr("The pairing code could not be made ({e}). Try again, or pair with a code instead."),
                           "{e}", why));
        return;
    }
    const auto modules = encode_qr(pairing->qr_text());
    if (!modules) {
        log("Quillet::android")->warn("qr pairing: the code could not be made");
        show_toast(w, fill(tr("The pairing code could not be made ({e}). Try again, or pair with a code instead."),
                           "{e}", std::string("QR")));
        return;
    }
    w.set_pairing_qr_image(draw_qr(*modules));
    w.set_qr_pairing_status(QString::fromStdString(tr("Waiting for the phone to scan…")));
    w.set_qr_pairing_open(true);
    const bool started = start_ui_worker("qr-pairing", [weak = main_window_weak(), p = *pairing, generation] {
        pa::pair_by_qr(pa::adb_server_addr(), p, ui_generation_cell(), generation, [&](pa::PairingStatus status) {
            post_to_ui([weak, generation, status = std::move(status)] {
                auto win = weak.lock();
                if (win && ui_generation() == generation) show_pairing_status(*win, status);
            });
        });
    });
    // Nobody would ever answer "Waiting for the phone to scan…".
    if (!started) {
        w.set_qr_pairing_open(false);
        show_toast(w, worker_refused_text());
    }
}

}  // namespace quillet
