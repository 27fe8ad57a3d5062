#pragma once
// The wireless-debugging QR code of the pairing dialog.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <pavoret-android/wireless.h>

#include "shell/window.h"

namespace quillet {

// A square module matrix, row by row (true: dark).
struct QrModules {
    int size = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return x >= 0 && y >= 0 && x < size && y < size && dark[y * size + x]; }
};
// Text mode, error correction level M; nothing when encoding fails.
std::optional<QrModules> encode_qr(const std::string& text);
// 6 pixels per module with a 4-module quiet zone, black on white.
QImage draw_qr(const QrModules& modules);

// A pairing worker's report in the window: the dialog's status line, or
// for the final one the dialog closes and the text becomes a toast.
void show_pairing_status(MainWindow& w, const pavoret::android::PairingStatus& status);

// Pairing callback: new credentials, the code in the dialog, the worker.
void start_qr_pairing(MainWindow& w);

}  // namespace quillet
