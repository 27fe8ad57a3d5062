#pragma once
// The wireless-debugging QR code of the pairing dialog.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "window_ops.h"

namespace quillet {

struct PairingCredentials {
    std::string service_name;  // "pavoret-" + 8 characters
    std::string password;      // 10 characters
};
// From the system's secure random source.
PairingCredentials make_pairing_credentials();
std::string pairing_qr_text(const PairingCredentials& c);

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

// Advertises the service and pairs the phone that scans the code; its
// results are dropped once `generation` is no longer current.
void start_qr_pairing_worker(WeakWindow w, const PairingCredentials& creds, std::uint64_t generation);
// Pairing callback: new credentials, the code in the dialog, the worker.
void start_qr_pairing(MainWindow& w);

}  // namespace quillet
