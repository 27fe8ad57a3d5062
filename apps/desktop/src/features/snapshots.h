#pragma once
// Snapshots of the mirrored picture: PNG files in the local data folder's
// "Snapshots", unchanged ("frame") or pixelated ("pixel"). The picture is
// read, converted and written on a worker; the outcome comes back as a toast.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <pavoret-core/bytes.h>
#include <pavoret-video/view.h>

#include "shell/window.h"
#include "shell/app_state.h"

namespace quillet {

// "Snapshots" in the local data folder, made (with its parents, the folder
// itself private to the user) on each use.
pavoret::Result<std::filesystem::path> snapshots_dir();

// The block edge of the pixelated picture: ceil(max(width, height) / 144).
std::uint32_t pixel_block(std::uint32_t width, std::uint32_t height);
// The picture as 8-bit RGB rows. Pixelated: each block takes its middle
// pixel, each channel v becomes floor(v / 32) * 36. The frame must hold
// exactly width * height * 4 bytes.
std::vector<std::uint8_t> snapshot_rgb(const pavoret::video::ViewFrame& frame, bool pixelate);
// Checks, converts and encodes the frame as an 8-bit RGB PNG.
pavoret::Result<pavoret::Bytes> encode_snapshot(const pavoret::video::ViewFrame& frame, bool pixelate);
// "Vesk-{kind}-{microseconds since 1970}-{pid}" (no extension).
std::string snapshot_stem(bool pixelate);
// Writes `bytes` to dir/stem.pending, then renames it to dir/stem.png; on any
// failure the pending file is removed. The final path.
pavoret::Result<std::filesystem::path> write_snapshot_file(const std::filesystem::path& dir, const std::string& stem,
                                                           const pavoret::Bytes& bytes);

// The worker's body: reads the next picture (400 ms at most), writes it;
// the message id of the outcome ("Saved to the snapshot album.", ...).
std::string save_snapshot(const pavoret::video::ViewFrameSlot& slot, bool pixelate);

// Starts the worker on the view's picture; it clears `running` when it ends
// and shows its message as a toast.
void start_snapshot_worker(MainWindow& w, bool pixelate, std::atomic<bool>& running);

}  // namespace quillet
