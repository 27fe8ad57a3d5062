// Snapshots: the picture conversions on small frames, the file written
// through its ".pending" sibling, and the whole action on a real main window
// with a mirror view playing a stream (Xvfb, Mesa): the PNG's colours, one
// file for two quick requests, no file when no picture comes.
#include <gtest/gtest.h>

#include <QImage>
#include <QQuickWindow>
#include <QTest>
#include <pavoret-testing/encoded_stream.h>
#include <pavoret-testing/env.h>
#include <pavoret-core/log.h>
#include <pavoret-testing/video_source.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <thread>

#include "shell/app_state.h"
#include "../app_window_fixture.h"
#include "main_window/device_keys.h"
#include "features/snapshots.h"
#include "shell/ui_thread.h"

using namespace quillet;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pavoret::video::ViewFrame;

namespace {

// A frame of w×h in B, G, R, A order from a function of (x, y) → 0xRRGGBB.
template <class F>
ViewFrame make_frame(std::uint32_t w, std::uint32_t h, F colour) {
    ViewFrame f;
    f.width = w, f.height = h;
    f.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t c = colour(x, y);
            std::uint8_t* p = f.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            p[0] = c & 0xFF, p[1] = (c >> 8) & 0xFF, p[2] = (c >> 16) & 0xFF, p[3] = 0xFF;
        }
    return f;
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
}

}  // namespace

TEST(SnapshotPicture, BlockSizes) {
    struct Case {
        std::uint32_t w, h, block;
    } cases[] = {{1080, 2400, 17}, {2400, 1080, 17}, {144, 100, 1}, {145, 10, 2},
                 {1, 1, 1},        {288, 288, 2},    {289, 1, 3}};
    for (const auto& c : cases) EXPECT_EQ(pixel_block(c.w, c.h), c.block) << c.w << "x" << c.h;
}

TEST(SnapshotPicture, FrameIsRgbAndPixelTakesBlockMiddlesInEightLevels) {
    // Red = x, green = 40·y, blue = 255 − x; 251×3 gives blocks of 2.
    const auto colour = [](std::uint32_t x, std::uint32_t y) { return (x << 16) | ((40 * y) << 8) | (255 - x); };
    const ViewFrame f = make_frame(251, 3, colour);
    const auto rgb = snapshot_rgb(f, false);
    ASSERT_EQ(rgb.size(), 251u * 3 * 3);
    const auto frame_at = [&](int x, int y) {
        const std::size_t i = (static_cast<std::size_t>(y) * 251 + x) * 3;
        return std::vector<int>{rgb[i], rgb[i + 1], rgb[i + 2]};
    };
    EXPECT_EQ(frame_at(7, 2), (std::vector<int>{7, 80, 248}));

    const auto px = snapshot_rgb(f, true);
    const auto pixel_at = [&](int x, int y) {
        const std::size_t i = (static_cast<std::size_t>(y) * 251 + x) * 3;
        return std::vector<int>{px[i], px[i + 1], px[i + 2]};
    };
    // Block 64..65 takes x 65 (and row 1): 65 → 72, 40 → 36, 190 → 180.
    EXPECT_EQ(pixel_at(64, 0), (std::vector<int>{72, 36, 180}));
    EXPECT_EQ(pixel_at(65, 1), (std::vector<int>{72, 36, 180}));
    // Block 62..63 takes x 63: 63 → 36, 192 → 216.
    EXPECT_EQ(pixel_at(63, 0), (std::vector<int>{36, 36, 216}));
    // The cut last block: x 251 and y 3 are clamped to 250 and 2.
    EXPECT_EQ(pixel_at(250, 2), (std::vector<int>{252, 72, 0}));
}

TEST(SnapshotPicture, ChannelLevels) {
    // 144×100: blocks of 1, colours still quantised: 255 → 252, 31 → 0, 32 → 36, 200 → 216.
    struct Case {
        std::uint8_t in, out;
    } cases[] = {{255, 252}, {31, 0}, {32, 36}, {0, 0}, {200, 216}, {63, 36}, {64, 72}};
    for (const auto& c : cases) {
        const ViewFrame f = make_frame(144, 100, [&](std::uint32_t, std::uint32_t) { return c.in * 0x010101u; });
        const auto px = snapshot_rgb(f, true);
        EXPECT_EQ(px[0], c.out) << int(c.in);
        EXPECT_EQ(px[(50 * 144 + 77) * 3 + 2], c.out) << int(c.in);
    }
}

TEST(SnapshotPicture, BlocksOfSeventeenOnAPhoneScreen) {
    // Columns change colour every pixel; the pixelated picture repeats the
    // column in the middle of each 17-pixel block (8, 25, 42, ...).
    const ViewFrame f = make_frame(1080, 2400, [](std::uint32_t x, std::uint32_t) { return (x % 256) << 16; });
    const auto px = snapshot_rgb(f, true);
    for (int x : {0, 8, 16}) EXPECT_EQ(px[x * 3], 8 / 32 * 36) << x;
    for (int x : {17, 33}) EXPECT_EQ(px[x * 3], 25 / 32 * 36) << x;
    // The last block 1071..1087 is cut at 1079; its middle 1079 = the last column.
    EXPECT_EQ(px[1075 * 3], (1079 % 256) / 32 * 36);
    const std::size_t row2399 = 2399ull * 1080 * 3;
    EXPECT_EQ(px[row2399 + 40 * 3], 42 / 32 * 36);
}

TEST(SnapshotPicture, BadFramesAreRefused) {
    ViewFrame empty;
    EXPECT_EQ(encode_snapshot(empty, false).error(), "Invalid picture dimensions");
    ViewFrame short_buffer = make_frame(4, 4, [](auto, auto) { return 0u; });
    short_buffer.pixels.pop_back();
    EXPECT_EQ(encode_snapshot(short_buffer, true).error(), "Invalid picture dimensions");
    const auto png = encode_snapshot(
        make_frame(3, 2, [](std::uint32_t x, std::uint32_t) { return x == 0 ? 0xFF0000u : 0x00FF00u; }), false);
    ASSERT_TRUE(png);
    QImage img;
    ASSERT_TRUE(img.loadFromData(png->data(), static_cast<int>(png->size()), "PNG"));
    EXPECT_EQ(img.size(), QSize(3, 2));
    EXPECT_FALSE(img.hasAlphaChannel());
    EXPECT_EQ(img.pixel(0, 1), qRgb(255, 0, 0));
    EXPECT_EQ(img.pixel(2, 0), qRgb(0, 255, 0));
}

TEST(SnapshotFiles, FolderAndFileThroughPending) {
    pavoret::testing::TempDir data;
    pavoret::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
    const auto dir = snapshots_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, data.path() / "Quillet" / "Snapshots");
    EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(snapshots_dir()) << "made again on each use";

    const std::string stem = snapshot_stem(true);
    EXPECT_TRUE(stem.starts_with("Vesk-pixel-")) << stem;
    EXPECT_TRUE(stem.ends_with("-" + std::to_string(::getpid()))) << stem;
    EXPECT_TRUE(snapshot_stem(false).starts_with("Vesk-frame-"));

    const pavoret::Bytes bytes{1, 2, 3};
    const auto written = write_snapshot_file(*dir, "a", bytes);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, *dir / "a.png");
    EXPECT_EQ(files_in(*dir), std::vector<fs::path>{*dir / "a.png"});

    // The rename fails (a folder with a file stands at the name): no pending file stays.
    fs::create_directories(*dir / "b.png" / "inside");
    const auto refused = write_snapshot_file(*dir, "b", bytes);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("rename"), std::string::npos) << refused.error();
    EXPECT_FALSE(fs::exists(*dir / "b.pending"));

    // The pending file cannot be made: the message names that error, not the clean-up's.
    fs::create_directories(*dir / "c.pending" / "inside");
    const auto blocked = write_snapshot_file(*dir, "c", bytes);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), (*dir / "c.pending").string() + ": " + std::strerror(EISDIR));
}

TEST(SnapshotFiles, NoDataFolder) {
    pavoret::testing::TempDir data;
    pavoret::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
    // A file where the folder belongs.
    fs::create_directories(data.path() / "Quillet");
    { std::ofstream(data.path() / "Quillet" / "Snapshots") << "x"; }
    EXPECT_FALSE(snapshots_dir());
    pavoret::testing::ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
    pavoret::testing::ScopedEnv no_home("HOME", nullptr);
    const auto none = snapshots_dir();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Missing application data directory");
}

// ---- the action on a real window with a playing view ----

namespace {

class SnapshotAction : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        make_window("xcb");
        xdg.emplace("XDG_DATA_HOME", data.path().c_str());
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window->handle()));
        auto made = pavoret::video::create_video_view(window->handle());
        ASSERT_TRUE(made) << made.error();
        view = std::make_shared<pavoret::video::VideoView>(std::move(*made));
        pavoret::video::place_video_view(*view, 0, 0, 320, 240, true, 0);
        ASSERT_TRUE(run_until([&] { return pavoret::video::view_window(*view)->isExposed(); }));
        update_app_state([&](AppState& s) {
            s.video_view = view;
            s.android_streaming = true;
        });
        log_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        pavoret::core::log_sinks()->add_sink(log_sink);
    }
    void TearDown() override {
        *released = true;
        pavoret::core::log_sinks()->remove_sink(log_sink);
        update_app_state([](AppState& s) { s.video_view.reset(); });
        view.reset();
        (void)window->hide();
        quillet::testing::AppWindowTest::TearDown();
    }
    // Quarters in motion for about `ms` (a picture every 10 ms). Held: the
    // last picture stays on the view until the test ends, however slowly a
    // loaded machine gets through the test's steps; else the stream ends.
    void play(int ms, bool held = true) {
        pavoret::testing::EncodeSpec spec;
        spec.lavfi = pavoret::testing::lavfi_quadrants(320, 240, 60);
        spec.width = 320, spec.height = 240, spec.frames = ms / 10, spec.gop = 30;
        const auto s = pavoret::testing::make_stream(spec);
        auto log = std::make_shared<pavoret::testing::ScriptedSourceLog>();
        // The decoder thread may outlive the fixture: it shares the flag, not `this`.
        log->before_unit = [released = released, held, last = spec.frames - 1, pulled = &log->units_pulled] {
            std::this_thread::sleep_for(10ms);
            while (held && *pulled >= last && !*released) std::this_thread::sleep_for(10ms);
        };
        std::deque<pavoret::testing::ScriptedStreamSpec> streams;
        streams.push_back({pavoret::testing::stream_config(s), pavoret::testing::frame_units(s)});
        pavoret::video::set_video_source(
            *view, std::make_unique<pavoret::testing::ScriptedSource>(std::move(streams), log, true));
        ASSERT_TRUE(run_until([&] { return pavoret::video::read_view_frame(*view, 100ms).has_value(); }));
    }
    // Presses the snapshot key and returns what the toast said. The view has
    // 400 ms to hand over its picture, which a starved machine can miss: the
    // user presses again then, and so does this (a few times at most).
    std::string snapshot_outcome(bool pixelate) {
        std::string said;
        for (int attempt = 0; attempt < 5; ++attempt) {
            window->set_toast_text({});
            take_snapshot_action(*window, pixelate);
            if (!run_until([&] { return !window->toast_text().isEmpty(); })) return "(no toast)";
            said = window->toast_text().toStdString();
            if (said != "No picture to read yet.") break;
        }
        return said;
    }
    fs::path album() const { return data.path() / "Quillet" / "Snapshots"; }
    bool logged(const std::string& text) const {
        for (const auto& line : log_sink->last_formatted())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    pavoret::testing::TempDir data;
    std::optional<pavoret::testing::ScopedEnv> xdg;
    std::shared_ptr<pavoret::video::VideoView> view;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_sink;
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
};

QRgb at(const QImage& img, double fx, double fy) {
    return img.pixel(static_cast<int>(fx * img.width()), static_cast<int>(fy * img.height()));
}

}  // namespace

TEST_F(SnapshotAction, TwoQuickRequestsWriteOneFrameFileThenAPixelOne) {
    play(4000);
    // The first press's worker is held until both presses are made, so the
    // second surely comes while the first snapshot is still being taken
    // (two presses in a row can be a first snapshot apart on a starved
    // machine). It then runs, and has 400 ms to get the view's picture: a
    // starved machine can miss that, and the pair is pressed again.
    std::string said;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::vector<std::function<void()>> held;
        set_ui_worker_starter([&](const std::string& name, std::function<void()>& body) {
            if (name == "snapshot") held.push_back(std::move(body));
            else std::thread(std::move(body)).detach();
            return true;
        });
        window->set_toast_text({});
        take_snapshot_action(*window, false);
        take_snapshot_action(*window, false);
        set_ui_worker_starter({});
        ASSERT_EQ(held.size(), 1u) << "the second press took a snapshot of its own";
        std::thread worker(std::move(held.front()));
        const bool told = run_until([&] { return !window->toast_text().isEmpty(); });
        worker.join();
        ASSERT_TRUE(told) << "no toast";
        said = window->toast_text().toStdString();
        if (said != "No picture to read yet.") break;
    }
    EXPECT_EQ(said, "Saved to the snapshot album.");
    auto files = files_in(album());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("Vesk-frame-")) << files[0];
    EXPECT_EQ(files[0].extension(), ".png");
    QImage frame(QString::fromStdString(files[0].string()));
    ASSERT_EQ(frame.size(), QSize(320, 240));
    const auto near = [](QRgb got, QRgb want, int tol) {
        return std::abs(qRed(got) - qRed(want)) <= tol && std::abs(qGreen(got) - qGreen(want)) <= tol &&
               std::abs(qBlue(got) - qBlue(want)) <= tol;
    };
    EXPECT_TRUE(near(at(frame, 0.25, 0.25), qRgb(255, 0, 0), 24));
    EXPECT_TRUE(near(at(frame, 0.75, 0.25), qRgb(0, 255, 0), 24));
    EXPECT_TRUE(near(at(frame, 0.25, 0.75), qRgb(0, 0, 255), 24));
    EXPECT_TRUE(near(at(frame, 0.75, 0.75), qRgb(255, 255, 255), 24));

    EXPECT_EQ(snapshot_outcome(true), "Saved to the snapshot album.");
    files = files_in(album());
    ASSERT_EQ(files.size(), 2u);
    const auto pixel_file = files[0].filename().string().starts_with("Vesk-pixel-") ? files[0] : files[1];
    ASSERT_TRUE(pixel_file.filename().string().starts_with("Vesk-pixel-"));
    const QImage pixel(QString::fromStdString(pixel_file.string()));
    ASSERT_EQ(pixel.size(), QSize(320, 240));
    for (double fx : {0.1, 0.3, 0.7, 0.9})
        for (double fy : {0.1, 0.4, 0.6, 0.9}) {
            const QRgb c = at(pixel, fx, fy);
            EXPECT_EQ(qRed(c) % 36, 0) << fx << "," << fy;
            EXPECT_EQ(qGreen(c) % 36, 0);
            EXPECT_EQ(qBlue(c) % 36, 0);
        }
    EXPECT_EQ(at(pixel, 0.25, 0.25), qRgb(252, 0, 0));
    EXPECT_EQ(at(pixel, 0.75, 0.75), qRgb(252, 252, 252));
}

TEST_F(SnapshotAction, NoPictureNoFile) {
    play(100, false);
    // The source stopped: the view shows its background, no picture.
    pavoret::video::stop_video_source(*view);
    ASSERT_TRUE(run_until([&] { return !pavoret::video::read_view_frame(*view, 100ms); }));
    take_snapshot_action(*window, false);
    ASSERT_TRUE(run_until([&] { return window->toast_text() == "No picture to read yet."; }));
    EXPECT_TRUE(files_in(album()).empty());
}

TEST_F(SnapshotAction, UnwritableFolderIsReported) {
    play(4000);
    fs::create_directories(album().parent_path());
    { std::ofstream(album()) << "not a folder"; }
    EXPECT_EQ(snapshot_outcome(false), "Could not save the snapshot.");
    EXPECT_TRUE(logged("snapshot export: ")) << "no warning line";
    EXPECT_TRUE(fs::is_regular_file(album()));
}

TEST_F(SnapshotAction, NeedsAStreamAndAView) {
    update_app_state([](AppState& s) { s.android_streaming = false; });
    take_snapshot_action(*window, false);
    EXPECT_EQ(window->toast_text(), "Start mirroring first.");
    update_app_state([](AppState& s) {
        s.apple_streaming = true;
        s.video_view.reset();
    });
    window->set_toast_text({});
    take_snapshot_action(*window, false);
    EXPECT_EQ(window->toast_text(), "Start mirroring first.");
}

// A snapshot worker the system refuses: told, and the next press works.
TEST_F(SnapshotAction, ARefusedWorkerIsToldAndTheNextPressWorks) {
    play(2000);
    bool asked = false;
    set_ui_worker_starter([&](const std::string& name, std::function<void()>&) {
        asked = name == "snapshot";
        return false;
    });
    const std::string first = snapshot_outcome(false);
    set_ui_worker_starter({});
    EXPECT_TRUE(asked) << "not started through the helper";
    EXPECT_EQ(first, worker_refused_text());
    EXPECT_EQ(snapshot_outcome(false), "Saved to the snapshot album.");
}
