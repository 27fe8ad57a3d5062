/*
 * Turns the phone's current picture into a PNG file on disk. start_snapshot_worker starts a
 * background worker; there save_snapshot reads one frame, encode_snapshot checks and compresses
 * it, and write_snapshot_file puts it in place under a name from snapshot_stem. Failures travel up
 * as error results: the detail goes to the log, and the user gets a short message. The caller's
 * `running` flag is shared between the threads and is cleared on each way out.
 */
#include "features/snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <pavoret-core/files.h>
#include <pavoret-core/folders.h>
#include <pavoret-platform/threads.h>
#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "shell/logging.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/notices.h"

namespace quillet {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

pavoret::Result<fs::path> snapshots_dir() {
    const auto local = pavoret::core::local_data_dir();
    if (!local) return std::unexpected("Missing application data directory");
    const fs::path dir = *local / "Snapshots";
    std::error_code ec;
    // The parents go first, as mkdir makes a single level.
    if (!pavoret::core::create_private_dirs(dir.parent_path()))
        return std::unexpected(fmt::format("{}: {}", dir.parent_path().string(), std::strerror(errno)));
    // The pictures show the phone's screen: the folder is the user's alone.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
    // mkdir also answers EEXIST for a plain file of that name, so the kind is checked here.
    if (!fs::is_directory(dir, ec)) return std::unexpected(fmt::format("{}: not a folder", dir.string()));
    return dir;
}

std::uint32_t pixel_block(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longest = std::max(width, height);
    // Adding 143 before the division rounds up: 1920 x 1080 gives 2063 / 144 = 14. The lower bound
    // covers a 0 x 0 size, which would otherwise give a block of 0 and a modulo by zero.
    return std::max<std::uint32_t>(1, (longest + 143) / 144);
}

std::vector<std::uint8_t> snapshot_rgb(const pavoret::video::ViewFrame& frame, bool pixelate) {
    const std::uint32_t w = frame.width, h = frame.height;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3);
    const std::uint8_t* src = frame.pixels.data();
    if (!pixelate) {
        for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i) {
            // The source has four bytes a pixel with blue first, so bytes 0 and 2 change places
            // and the fourth is dropped.
            out[i * 3] = src[i * 4 + 2];
            out[i * 3 + 1] = src[i * 4 + 1];
            out[i * 3 + 2] = src[i * 4];
        }
        return out;
    }
    const std::uint32_t b = pixel_block(w, h);
    // The integer division leaves 8 steps from 0 to 252: 200 / 32 = 6, and 6 * 36 = 216.
    const auto level = [](std::uint8_t v) { return static_cast<std::uint8_t>(v / 32 * 36); };
    for (std::uint32_t y = 0; y < h; ++y) {
        // y - y % b is the block's first row. The last block may be cut short: with h = 1080 and b
        // = 14 it starts at 1078, its middle 1085 lies outside, and min takes row 1079.
        const std::uint32_t sy = std::min(h - 1, y - y % b + b / 2);
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t sx = std::min(w - 1, x - x % b + b / 2);
            const std::uint8_t* p = src + (static_cast<std::size_t>(sy) * w + sx) * 4;
            std::uint8_t* o = out.data() + (static_cast<std::size_t>(y) * w + x) * 3;
            o[0] = level(p[2]);
            o[1] = level(p[1]);
            o[2] = level(p[0]);
        }
    }
    return out;
}

pavoret::Result<pavoret::Bytes> encode_snapshot(const pavoret::video::ViewFrame& frame, bool pixelate) {
    // snapshot_rgb indexes the pixels without a bounds check, so a frame whose buffer does not
    // match its size must stop here.
    if (frame.width == 0 || frame.height == 0 ||
        frame.pixels.size() != static_cast<std::size_t>(frame.width) * frame.height * 4)
        return std::unexpected("Invalid picture dimensions");
    const auto rgb = snapshot_rgb(frame, pixelate);
    // The image borrows the bytes of `rgb`, which must live until the write is done. The row
    // length is given because QImage otherwise expects rows padded to 4 bytes.
    const QImage image(rgb.data(), static_cast<int>(frame.width), static_cast<int>(frame.height),
                       static_cast<qsizetype>(frame.width) * 3, QImage::Format_RGB888);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image)) return std::unexpected("PNG encoding: " + writer.errorString().toStdString());
    return pavoret::Bytes(encoded.begin(), encoded.end());
}

std::string snapshot_stem(bool pixelate) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count; taking 0 instead keeps a minus sign out of
    // the name.
    const auto us =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
    return fmt::format("Vesk-{}-{}-{}", pixelate ? "pixel" : "frame", us, ::getpid());
}

pavoret::Result<fs::path> write_snapshot_file(const fs::path& dir, const std::string& stem,
                                              const pavoret::Bytes& bytes) {
    const fs::path pending = dir / (stem + ".pending");
    const fs::path target = dir / (stem + ".png");
    const auto fail = [&](std::string what) -> pavoret::Result<fs::path> {
        const int err = errno;  // the remove below sets errno of its own
        std::error_code ec;
        fs::remove(pending, ec);
        return std::unexpected(fmt::format("{}: {}", what, std::strerror(err)));
    };
    // O_TRUNC empties a pending file left under the same name.
    const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(pending.string());
    // write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted call
    // is repeated.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // close may change errno, and fail reports the one from write.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return fail("write " + pending.string());
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts before the
    // rename.
    if (::close(fd) != 0) return fail("close " + pending.string());
    // Both names are in one folder, so the rename puts the finished file in place in one step.
    if (std::rename(pending.c_str(), target.c_str()) != 0) return fail("rename to " + target.string());
    return target;
}

std::string save_snapshot(const pavoret::video::ViewFrameSlot& slot, bool pixelate) {
    const auto frame = pavoret::video::read_view_frame(slot, 400ms);
    if (!frame) return "No picture to read yet.";
    const auto written = [&]() -> pavoret::Result<fs::path> {
        // Encoding comes before the folder, so a bad frame creates nothing on disk.
        const auto png = encode_snapshot(*frame, pixelate);
        if (!png) return std::unexpected(png.error());
        const auto dir = snapshots_dir();
        if (!dir) return std::unexpected(dir.error());
        return write_snapshot_file(*dir, snapshot_stem(pixelate), *png);
    }();
    if (!written) {
        log("Quillet")->warn("snapshot export: {}", written.error());
        return "Could not save the snapshot.";
    }
    log("Quillet")->info("snapshot: {}", written->string());
    return "Saved to the snapshot album.";
}

void start_snapshot_worker(MainWindow& w, bool pixelate, std::atomic<bool>& running) {
    const auto view = read_app_state([](const AppState& s) { return s.video_view; });
    if (!view) {
        // No worker will run to clear the flag, so it is cleared here.
        running.store(false, std::memory_order_release);
        return;
    }
    auto slot = pavoret::video::view_frame_slot(*view);
    // `running` is captured by reference and must outlive the worker.
    const bool started =
        start_ui_worker("snapshot", [slot = std::move(slot), pixelate, &running, weak = main_window_weak()] {
            const std::string message = save_snapshot(slot, pixelate);
            // Cleared before the toast is posted, so the flag does not wait for the UI thread.
            running.store(false, std::memory_order_release);
            post_to_window(weak, [message](MainWindow& win) { show_toast(win, tr(message)); });
        });
    if (!started) {
        running.store(false, std::memory_order_release);
        show_toast(w, worker_refused_text());
    }
}

}  // namespace quillet
