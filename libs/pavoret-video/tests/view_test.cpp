// The mirror view under Xvfb and Mesa: pictures as drawn (frame reads and
// grabs of the root window), the shape with its cut-outs, the resize
// handshake, pointer events, statistics and the pacing log.
//
// Built a second time with PAVORET_VIEW_HIDPI: the same placements in
// physical pixels on a display scaled by 2 (QT_SCALE_FACTOR), for a subset.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QRasterWindow>
#include <QScreen>
#include <QTest>
#include <QWheelEvent>

#include <pavoret-core/log.h>
#include <pavoret-testing/encoded_stream.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/log_capture.h>
#include <pavoret-testing/video_source.h>
#include <pavoret-testing/x_display.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <future>
#include <thread>

#include "pavoret-video/gl_turns.h"
#include "pavoret-video/view.h"

using namespace pavoret;
using namespace pavoret::video;
using namespace pavoret::testing;
using namespace std::chrono_literals;

// Xlib's error handler is one for the whole process. Every call that sets it
// goes through here; those made by this program's own code (linked into this
// executable, not Qt's or Mesa's libraries) are counted.
namespace {
std::atomic<int> g_own_error_handler_swaps{0};
}

extern "C" void* XSetErrorHandler(void* handler) {
    using Set = void* (*)(void*);
    static const Set real = reinterpret_cast<Set>(::dlsym(RTLD_NEXT, "XSetErrorHandler"));
    static const void* own_base = [] {
        Dl_info self{};
        ::dladdr(reinterpret_cast<void*>(&XSetErrorHandler), &self);
        return self.dli_fbase;
    }();
    Dl_info caller{};
    if (::dladdr(__builtin_return_address(0), &caller) && caller.dli_fbase == own_base) ++g_own_error_handler_swaps;
    return real ? real(handler) : nullptr;
}

namespace {

constexpr QRgb kParentColour = 0xFF00FF;  // magenta: whatever shows the parent
constexpr std::uint32_t kBackground = 0x204060;

class ParentWindow final : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(QRect(QPoint(0, 0), size()), QColor(kParentColour));
    }
};

struct Rgb {
    int r, g, b;
};

const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

::testing::AssertionResult near(Rgb got, Rgb want, int tolerance = 24) {
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.r << ", " << got.g << ", " << got.b << ") want (" << want.r
                                         << ", " << want.g << ", " << want.b << ")";
}

Rgb pixel(const ViewFrame& f, double fx, double fy) {
    const auto x = static_cast<std::uint32_t>(fx * f.width), y = static_cast<std::uint32_t>(fy * f.height);
    const std::uint8_t* p = f.pixels.data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
    return {p[2], p[1], p[0]};
}

Rgb rgb_of(QRgb c) { return {qRed(c), qGreen(c), qBlue(c)}; }

EncodeSpec quadrant_spec(int w = 320, int h = 240) {
    EncodeSpec s;
    s.lavfi = lavfi_quadrants(w, h, 60);
    s.width = w;
    s.height = h;
    s.frames = 10;
    s.gop = 10;
    return s;
}

class ViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        parent_ = std::make_unique<ParentWindow>();
        // The test that grabs the screen keeps its window apart from those
        // of the tests running beside it on the same display.
        const bool grabs =
            std::string_view(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("Shape") !=
            std::string_view::npos;
        // Its place is the bottom-right corner of whatever screen this is.
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const QPoint corner(std::max(screen.right() + 1 - 480, 0), std::max(screen.bottom() + 1 - 360, 0));
        parent_->setGeometry(grabs ? corner.x() : 0, grabs ? corner.y() : 0, 480, 360);
        parent_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(parent_.get()));
        auto made = create_video_view(parent_.get());
        ASSERT_TRUE(made) << made.error();
        view_.emplace(std::move(*made));
        set_view_background(*view_, kBackground);
#ifdef PAVORET_VIEW_HIDPI
        ASSERT_EQ(view_window(*view_)->devicePixelRatio(), 2.0);
#endif
    }
    void TearDown() override {
        view_.reset();
        parent_.reset();
    }

    void place(int x, int y, int w, int h, int radius = 0) {
        place_video_view(*view_, x, y, w, h, true, radius);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view_window(*view_)->isExposed(); }, 5000));
    }

    void play(const EncodeSpec& spec, bool end = true) {
        const EncodedStream s = make_stream(spec);
        std::deque<ScriptedStreamSpec> streams;
        streams.push_back({stream_config(s), frame_units(s)});
        set_video_source(*view_, std::make_unique<ScriptedSource>(std::move(streams), source_log_, end));
    }

    // A second view, made and placed here, showing the quadrants until one
    // picture was presented and read back red at its top left.
    void show_quadrants_in_own_view(std::optional<VideoView>& view) {
        auto made = create_video_view(parent_.get());
        ASSERT_TRUE(made) << made.error();
        view.emplace(std::move(*made));
        std::atomic<int> presented{0};
        set_view_present_observer(*view, [&](const PresentRecord&) { ++presented; });
        place_video_view(*view, 0, 0, 400, 200, true, 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view_window(*view)->isExposed(); }, 5000));
        const EncodedStream st = make_stream(quadrant_spec());
        std::deque<ScriptedStreamSpec> streams;
        streams.push_back({stream_config(st), frame_units(st)});
        set_video_source(*view, std::make_unique<ScriptedSource>(std::move(streams), source_log_, true));
        const bool shown = QTest::qWaitFor([&] { return presented > 0; }, 10000);
        set_view_present_observer(*view, nullptr);
        ASSERT_TRUE(shown) << "no picture was presented";
        const auto f = read_view_frame(*view, 5000ms);
        ASSERT_TRUE(f);
        EXPECT_TRUE(near(pixel(*f, 0.25, 0.25), kRed));
    }

    ViewFrame drawn_frame() {
        auto f = read_view_frame(*view_, 5000ms);
        EXPECT_TRUE(f);
        if (!f) return {};
        EXPECT_EQ(f->pixels.size(), static_cast<std::size_t>(f->width) * f->height * 4);
        return *f;
    }

    // The screen as the X server shows it, native children included.
    QImage grab(QRect r) { return parent_->screen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage(); }
    bool screen_shows(int x, int y, Rgb want) {
        const QPoint at = parent_->mapToGlobal(QPoint(x, y));
        return QTest::qWaitFor([&] { return near(rgb_of(grab(QRect(at, QSize(1, 1))).pixel(0, 0)), want, 12); }, 3000);
    }

    std::unique_ptr<ParentWindow> parent_;
    std::optional<VideoView> view_;
    std::shared_ptr<ScriptedSourceLog> source_log_ = std::make_shared<ScriptedSourceLog>();
};

struct DrawCase {
    const char* name;
    ViewFit fit;
    std::int32_t rotation;
    ViewInsets insets;
    int view_w, view_h;
    std::uint32_t frame_w, frame_h;  // the drawn rectangle inside the view
    Rgb top_left, top_right, bottom_left, bottom_right;
};

void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }

class Drawing : public ViewTest, public ::testing::WithParamInterface<DrawCase> {};

}  // namespace

// The quarters of a 320x240 picture (red, green / blue, white) land where
// the fit, rotation and insets put them.
TEST_P(Drawing, PictureAsDrawn) {
    const DrawCase& c = GetParam();
    set_view_fit(*view_, c.fit);
    set_view_rotation(*view_, c.rotation);
    set_view_insets(*view_, c.insets);
    place(0, 0, c.view_w, c.view_h);
    play(quadrant_spec());
    const ViewFrame f = drawn_frame();
    EXPECT_EQ(f.width, c.frame_w);
    EXPECT_EQ(f.height, c.frame_h);
    if (f.pixels.empty()) return;
    EXPECT_TRUE(near(pixel(f, 0.25, 0.25), c.top_left));
    EXPECT_TRUE(near(pixel(f, 0.75, 0.25), c.top_right));
    EXPECT_TRUE(near(pixel(f, 0.25, 0.75), c.bottom_left));
    EXPECT_TRUE(near(pixel(f, 0.75, 0.75), c.bottom_right));
    EXPECT_EQ(pixel(f, 0.5, 0.5).r >= 0, true);
    EXPECT_EQ(f.pixels[3], 255);

    // Once the stream has ended and its last picture is on the screen (its
    // slot has given the picture back), a new size is drawn again from the
    // copy in the textures, at the new size.
    ASSERT_TRUE(QTest::qWaitFor([&] { return source_log_->source_destroyed.load(); }, 5000));
    drawn_frame();
    place(0, 0, c.view_w / 2, c.view_h / 2);
    const ViewFrame g = drawn_frame();
    EXPECT_NEAR(g.width, c.frame_w / 2, 1);
    EXPECT_NEAR(g.height, c.frame_h / 2, 1);
    if (g.pixels.empty()) return;
    EXPECT_TRUE(near(pixel(g, 0.25, 0.25), c.top_left));
    EXPECT_TRUE(near(pixel(g, 0.75, 0.75), c.bottom_right));
}

#ifndef PAVORET_VIEW_HIDPI
INSTANTIATE_TEST_SUITE_P(
    View, Drawing,
    ::testing::Values(
        DrawCase{"contain", ViewFit::Contain, 0, {}, 400, 200, 267, 200, kRed, kGreen, kBlue, kWhite},
        DrawCase{"cover", ViewFit::Cover, 0, {}, 400, 200, 400, 200, kRed, kGreen, kBlue, kWhite},
        DrawCase{"fill", ViewFit::Fill, 0, {}, 400, 200, 400, 200, kRed, kGreen, kBlue, kWhite},
        DrawCase{"rotate_90", ViewFit::Contain, 90, {}, 400, 200, 150, 200, kBlue, kRed, kWhite, kGreen},
        DrawCase{"rotate_180", ViewFit::Contain, 180, {}, 400, 200, 267, 200, kWhite, kBlue, kGreen, kRed},
        DrawCase{"rotate_270", ViewFit::Contain, 270, {}, 400, 200, 150, 200, kGreen, kWhite, kRed, kBlue},
        // Cover of a turned picture: the middle band of the stored picture's
        // columns fills the view.
        DrawCase{"cover_rotate_90", ViewFit::Cover, 90, {}, 400, 200, 400, 200, kBlue, kRed, kWhite, kGreen},
        // Only the right half is left: green over white.
        DrawCase{
            "insets_left", ViewFit::Contain, 0, {160, 0, 0, 0}, 400, 200, 133, 200, kGreen, kGreen, kWhite, kWhite},
        // Only the bottom half, turned: blue above white.
        DrawCase{"insets_top_rotate_90",
                 ViewFit::Contain,
                 90,
                 {0, 120, 0, 0},
                 400,
                 200,
                 75,
                 200,
                 kBlue,
                 kBlue,
                 kWhite,
                 kWhite},
        // A cut on an odd column and row: green over white.
        DrawCase{"insets_odd", ViewFit::Contain, 0, {161, 1, 0, 0}, 400, 200, 134, 200, kGreen, kGreen, kWhite, kWhite},
        // A turned picture shrunk to cover a square: the middle band shows.
        DrawCase{"cover_rotate_90_shrunk", ViewFit::Cover, 90, {}, 200, 200, 200, 200, kBlue, kRed, kWhite, kGreen}),
    [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(
    HiDpi, Drawing,
    ::testing::Values(DrawCase{"contain", ViewFit::Contain, 0, {}, 400, 200, 267, 200, kRed, kGreen, kBlue, kWhite},
                      DrawCase{
                          "cover_rotate_90", ViewFit::Cover, 90, {}, 400, 200, 400, 200, kBlue, kRed, kWhite, kGreen}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

#ifndef PAVORET_VIEW_HIDPI
// The 1088-coded 1080p picture is drawn without its padding rows.
TEST_F(ViewTest, CodedPaddingIsNotDrawn) {
    place(0, 0, 480, 270);
    play(quadrant_spec(1920, 1080));
    const ViewFrame f = drawn_frame();
    EXPECT_EQ(f.width, 480u);
    EXPECT_EQ(f.height, 270u);
    // The whole last row shows the picture's bottom quarters, blue | white,
    // but for the few columns where a filter blends the two.
    for (std::uint32_t x = 0; x < f.width && !f.pixels.empty(); ++x) {
        if (x + 3 > f.width / 2 && x < f.width / 2 + 3) continue;
        const double at = (x + 0.5) / f.width;
        EXPECT_TRUE(near(pixel(f, at, 0.999), x < f.width / 2 ? kBlue : kWhite)) << "column " << x;
    }
    const ViewStats st = view_stats(*view_);
    EXPECT_EQ(st.width, 1920);
    EXPECT_EQ(st.height, 1080);
}

// Rounded corners, letterbox bars in the background colour and a cut-out
// that lets the window below show through; the background after Stop.
TEST_F(ViewTest, ShapeBarsCutoutsAndStop) {
    const std::vector<ViewRect> cutouts = {{380, 150, 40, 40}};
    set_view_cutouts(*view_, cutouts);
    place(40, 30, 400, 200, 30);
    play(quadrant_spec());
    drawn_frame();
    EXPECT_TRUE(screen_shows(40 + 66 + 67, 30 + 50, kRed));
    EXPECT_TRUE(screen_shows(40 + 333 - 67, 30 + 150, kWhite));
    EXPECT_TRUE(screen_shows(40 + 20, 30 + 100, {0x20, 0x40, 0x60}));  // bar
    EXPECT_TRUE(screen_shows(40 + 1, 30 + 1, {255, 0, 255}));          // rounded corner
    EXPECT_TRUE(screen_shows(40 + 398, 30 + 198, {255, 0, 255}));
    EXPECT_TRUE(screen_shows(400, 170, {255, 0, 255}));  // cut-out
    if (const char* shot = std::getenv("PAVORET_TEST_SCREENSHOT"))
        grab(QRect(parent_->mapToGlobal(QPoint(0, 0)), parent_->size())).save(shot);

    stop_video_source(*view_);
    EXPECT_EQ(view_stats(*view_).width, 0);
    EXPECT_TRUE(screen_shows(40 + 200, 30 + 100, {0x20, 0x40, 0x60}));
    // Nothing is drawn any more, so a read gets nothing.
    EXPECT_FALSE(read_view_frame(*view_, 200ms));

    // Cut-outs follow the view when it moves.
    place(20, 30, 400, 200, 30);
    EXPECT_TRUE(screen_shows(400, 170, {255, 0, 255}));
    EXPECT_TRUE(screen_shows(20 + 200, 30 + 100, {0x20, 0x40, 0x60}));
}

// A picture that stays on the screen (the source sends nothing new) is not
// drawn again each pass, yet every setting change still reaches the screen.
TEST_F(ViewTest, ShapeSettingsRedrawAPausedPicture) {
    place(40, 30, 400, 200);
    play(quadrant_spec());
    drawn_frame();
    ASSERT_TRUE(QTest::qWaitFor([&] { return source_log_->source_destroyed.load(); }, 5000));
    EXPECT_TRUE(screen_shows(40 + 133, 30 + 50, kRed));
    EXPECT_TRUE(screen_shows(40 + 20, 30 + 100, {0x20, 0x40, 0x60}));

    set_view_background(*view_, 0x00A000);
    EXPECT_TRUE(screen_shows(40 + 20, 30 + 100, {0x00, 0xA0, 0x00}));
    set_view_rotation(*view_, 180);
    EXPECT_TRUE(screen_shows(40 + 133, 30 + 50, kWhite));
    set_view_fit(*view_, ViewFit::Fill);
    EXPECT_TRUE(screen_shows(40 + 20, 30 + 20, kWhite));
    set_view_insets(*view_, {0, 0, 160, 0});  // the right half cut away: blue and red remain, turned
    EXPECT_TRUE(screen_shows(40 + 380, 30 + 20, kBlue));
    place(40, 30, 300, 200);
    EXPECT_TRUE(screen_shows(40 + 280, 30 + 180, kRed));
}

// A paused picture's view covered by another window and uncovered: the
// bars beside the picture are drawn again as well as the picture (the
// shared-memory output fills them only when they change otherwise).
TEST_F(ViewTest, ShapeBarsComeBackAfterTheViewWasCovered) {
    place(40, 30, 400, 200);
    play(quadrant_spec());
    drawn_frame();
    ASSERT_TRUE(QTest::qWaitFor([&] { return source_log_->source_destroyed.load(); }, 5000));
    ASSERT_TRUE(screen_shows(40 + 20, 30 + 100, {0x20, 0x40, 0x60}));
    for (int round = 0; round < 3; ++round) {
        ParentWindow cover;
        cover.setFlags(Qt::FramelessWindowHint | Qt::BypassWindowManagerHint | Qt::WindowStaysOnTopHint);
        cover.setGeometry(QRect(parent_->mapToGlobal(QPoint(40, 30)), QSize(400, 200)));
        cover.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&cover));
        ASSERT_TRUE(screen_shows(40 + 20, 30 + 100, {255, 0, 255})) << "round " << round;
        cover.hide();
        EXPECT_TRUE(screen_shows(40 + 20, 30 + 100, {0x20, 0x40, 0x60})) << "round " << round;
        EXPECT_TRUE(screen_shows(40 + 133, 30 + 50, kRed)) << "round " << round;
    }
}

// Hidden and shown again, over and over: each time the window is exposed
// again the presenter draws, whenever the exposure comes.
TEST_F(ViewTest, ShownAgainIsDrawnAgain) {
    place(40, 30, 400, 300);
    play(quadrant_spec());
    drawn_frame();
    for (int round = 0; round < 30; ++round) {
        place_video_view(*view_, 40, 30, 400, 300, false, 0);
        place_video_view(*view_, 40, 30, 400, 300, true, 0);
        const auto f = read_view_frame(*view_, 5000ms);
        ASSERT_TRUE(f) << "nothing drawn after showing it again, round " << round;
        EXPECT_TRUE(near(pixel(*f, 0.25, 0.25), kRed)) << "round " << round;
    }
}

// A setting and a new size from one UI tick, over and over, on a paused
// picture: whatever the presenter was drawing when the size changed, the
// screen ends up with the picture at the size last placed (a click is
// mapped with that size).
TEST_F(ViewTest, ShapeChangedTogetherWithTheSizeReachesTheScreen) {
    place(40, 30, 400, 300);
    play(quadrant_spec());
    drawn_frame();
    ASSERT_TRUE(QTest::qWaitFor([&] { return source_log_->source_destroyed.load(); }, 5000));
    for (int round = 0; round < 40; ++round) {
        const bool big = round % 2 == 0;
        const int w = big ? 400 : 200, h = big ? 300 : 150;
        set_view_background(*view_, round % 3 == 0 ? 0x204060 : 0x204062);
        place_video_view(*view_, 40, 30, w, h, true, 0);
        if (round % 5 != 4) continue;  // most rounds follow each other at once
        // Green only where the top-right quarter is drawn at this size.
        ASSERT_TRUE(screen_shows(40 + w - 5, 30 + 5, kGreen)) << "round " << round << ", " << w << "x" << h;
        ASSERT_TRUE(screen_shows(40 + 5, 30 + h - 5, kBlue)) << "round " << round << ", " << w << "x" << h;
    }
}

#endif

TEST_F(ViewTest, ResizeIsOnScreenWhenPlacementReturns) {
    ScopedEnv stats_log("TQ_STATS_LOG", "1");  // one line per handshake
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    sink->set_pattern("%v");
    core::log_sinks()->add_sink(sink);
    place(0, 0, 400, 200);  // not on screen yet: nothing to wait for
    play(quadrant_spec());
    EXPECT_EQ(drawn_frame().width, 267u);
    for (auto [w, h] : {std::pair{300, 300}, std::pair{200, 120}, std::pair{460, 340}}) {
        place_video_view(*view_, 0, 0, w, h, true, 12);
        // The presenter answered after drawing at the new size, so the very
        // next picture read has it.
        const ViewFrame f = drawn_frame();
        const DestRect want = fit_content_rect(w, h, 320, 240, 0, ViewFit::Contain);
        EXPECT_EQ(f.width, static_cast<std::uint32_t>(want.width()));
        EXPECT_EQ(f.height, static_cast<std::uint32_t>(want.height()));
        if (f.pixels.empty()) continue;
        EXPECT_TRUE(near(pixel(f, 0.25, 0.25), kRed)) << w << "x" << h;
        EXPECT_TRUE(near(pixel(f, 0.75, 0.75), kWhite)) << w << "x" << h;
    }
    // The same placement again, moving and hiding: no handshake.
    place_video_view(*view_, 0, 0, 460, 340, true, 12);
    place_video_view(*view_, 5, 5, 460, 340, true, 12);
    place_video_view(*view_, 5, 5, 10, 10, false, 12);
    EXPECT_FALSE(read_view_frame(*view_, 150ms));  // hidden: nothing drawn
    core::log_sinks()->remove_sink(sink);
    int handshakes = 0;
    for (const auto& line : sink->last_formatted()) {
        EXPECT_EQ(line.find("resize not presented"), std::string::npos) << line;
        if (line.rfind("view: resize handshake ", 0) == 0) ++handshakes;
    }
    EXPECT_EQ(handshakes, 3);
}

namespace {

struct Recorder {
    std::vector<ViewPointerEvent> events;
    ViewEventHandler handler() {
        return [this](const ViewPointerEvent& e) { events.push_back(e); };
    }
};

// Positions are physical pixels of the view; Qt events carry logical ones.
void mouse(QWindow* w, QEvent::Type type, QPointF physical, Qt::MouseButton button, Qt::MouseButtons buttons) {
    const QPointF p = physical / w->devicePixelRatio();
    QMouseEvent e(type, p, w->mapToGlobal(p), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

void wheel(QWindow* w, QPointF physical, int delta, Qt::KeyboardModifiers mods) {
    const QPointF p = physical / w->devicePixelRatio();
    QWheelEvent e(p, w->mapToGlobal(p), QPoint(), QPoint(0, delta), Qt::NoButton, mods, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(w, &e);
}

}  // namespace

TEST_F(ViewTest, PointerEventsAreNormalisedToThePicture) {
    Recorder rec;
    set_view_event_handler(*view_, rec.handler());
    place(0, 0, 400, 200);
    play(quadrant_spec());
    drawn_frame();
    QWindow* w = view_window(*view_);
    // Drawn at (66, 0)-(333, 200): a press in the bar is ignored, and so are
    // the moves and the release that follow it.
    mouse(w, QEvent::MouseButtonPress, {10, 100}, Qt::LeftButton, Qt::LeftButton);
    mouse(w, QEvent::MouseMove, {100, 100}, Qt::NoButton, Qt::LeftButton);
    mouse(w, QEvent::MouseButtonRelease, {100, 100}, Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(rec.events.empty());

    mouse(w, QEvent::MouseButtonPress, {66 + 133.5, 50}, Qt::LeftButton, Qt::LeftButton);
    mouse(w, QEvent::MouseMove, {500, -40}, Qt::NoButton, Qt::LeftButton);
    mouse(w, QEvent::MouseButtonRelease, {-30, 250}, Qt::LeftButton, Qt::NoButton);
    mouse(w, QEvent::MouseMove, {120, 120}, Qt::NoButton, Qt::NoButton);  // not captured any more
    wheel(w, {10, 100}, 240, Qt::NoModifier);
    wheel(w, {200, 100}, -120, Qt::ControlModifier);
    mouse(w, QEvent::MouseButtonRelease, {200, 100}, Qt::RightButton, Qt::NoButton);
    mouse(w, QEvent::MouseButtonRelease, {200, 100}, Qt::MiddleButton, Qt::NoButton);
    mouse(w, QEvent::MouseButtonRelease, {200, 100}, Qt::BackButton, Qt::NoButton);
    ASSERT_EQ(rec.events.size(), 8u);
    const PointerKind kinds[] = {PointerKind::Down,         PointerKind::Move,      PointerKind::Up,
                                 PointerKind::Wheel,        PointerKind::CtrlWheel, PointerKind::RightButton,
                                 PointerKind::MiddleButton, PointerKind::SideButton};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(rec.events[i].kind, kinds[i]) << i;
    EXPECT_NEAR(rec.events[0].x, 0.5f, 0.01f);
    EXPECT_NEAR(rec.events[0].y, 0.25f, 0.01f);
    EXPECT_EQ(rec.events[1].x, 1.0f);
    EXPECT_EQ(rec.events[1].y, 0.0f);
    EXPECT_EQ(rec.events[2].x, 0.0f);
    EXPECT_EQ(rec.events[2].y, 1.0f);
    EXPECT_LT(rec.events[3].x, 0.0f);  // wheel over the bar: not clamped
    EXPECT_EQ(rec.events[3].wheel, 2.0f);
    EXPECT_EQ(rec.events[4].wheel, -1.0f);
}

TEST_F(ViewTest, PointerEventsFollowRotationAndInsets) {
    Recorder rec;
    set_view_event_handler(*view_, rec.handler());
    set_view_rotation(*view_, 90);
    set_view_insets(*view_, {0, 120, 0, 0});
    place(0, 0, 400, 200);
    play(quadrant_spec());
    drawn_frame();
    EXPECT_EQ(rotated_source_size(*view_), (std::pair<std::uint32_t, std::uint32_t>{120, 320}));
    EXPECT_EQ(view_content_insets(*view_), (ContentInsets{320, 120, 0, 120}));
    // Drawn at (162, 0)-(237, 200). Its left edge is the picture's bottom
    // row, its right edge the first row below the top inset.
    QWindow* w = view_window(*view_);
    for (auto [px, want_x] : {std::pair{162.0, 0.0f}, std::pair{237.0, 0.5f}, std::pair{199.5, 0.25f}}) {
        rec.events.clear();
        mouse(w, QEvent::MouseButtonPress, {px, 100}, Qt::LeftButton, Qt::LeftButton);
        mouse(w, QEvent::MouseButtonRelease, {px, 100}, Qt::LeftButton, Qt::NoButton);
        ASSERT_EQ(rec.events.size(), 2u) << px;
        EXPECT_NEAR(rec.events[0].x, want_x, 0.01f) << px;
        EXPECT_NEAR(rec.events[0].y, 0.5f, 0.01f) << px;
        const auto [mx, my] = client_to_content_point(*view_, static_cast<float>(px), 100.0f);
        EXPECT_EQ(rec.events[0].x, mx);
        EXPECT_EQ(rec.events[0].y, my);
    }
}

#ifndef PAVORET_VIEW_HIDPI
TEST_F(ViewTest, StatisticsAndFrameReads) {
    place(0, 0, 400, 200);
    // No source: a read gets nothing after its whole time-out.
    auto t0 = Clock::now();
    EXPECT_FALSE(read_view_frame(*view_, 150ms));
    EXPECT_GE(Clock::now() - t0, 150ms);

    std::atomic<int> presented{0};
    set_view_present_observer(*view_, [&](const PresentRecord& r) {
        if (r.input_at && r.published_at && *r.input_at <= *r.published_at && *r.published_at <= r.presented_at)
            ++presented;
    });
    play(quadrant_spec());
    drawn_frame();
    ASSERT_TRUE(QTest::qWaitFor([&] { return presented > 0; }, 3000));
    const ViewStats st = view_stats(*view_);
    EXPECT_EQ(st.width, 320);
    EXPECT_EQ(st.height, 240);
    EXPECT_GT(st.decoded_fps, 0.0f);
    EXPECT_GT(st.presented_fps, 0.0f);
    EXPECT_GT(st.bitrate_mbps, 0.0f);
    EXPECT_FALSE(st.gpu_decode);
    // The next snapshot measures from the previous one: once the source has
    // ended and its last pictures are decoded, a snapshot reads no decoding.
    // (The decoder may still be on the last pictures when the source ends.)
    ASSERT_TRUE(QTest::qWaitFor([&] { return source_log_->source_destroyed.load(); }, 3000));
    float later_decoded_fps = -1;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (later_decoded_fps = view_stats(*view_).decoded_fps) == 0.0f; }, 3000))
        << "a snapshot after the source's end still reads " << later_decoded_fps << " decoded pictures a second";

    // A second read while one runs gets nothing at once.
    stop_video_source(*view_);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !read_view_frame(*view_, 100ms); }, 3000));
    std::thread first([&] { read_view_frame(*view_, 400ms); });
    std::this_thread::sleep_for(50ms);
    t0 = Clock::now();
    EXPECT_FALSE(read_view_frame(*view_, 1000ms));
    EXPECT_LT(Clock::now() - t0, 100ms);
    first.join();
}

TEST_F(ViewTest, ReplacingTheSourceShowsOnlyTheNewPictures) {
    place(0, 0, 400, 200);
    play(quadrant_spec(), false);
    EXPECT_TRUE(near(pixel(drawn_frame(), 0.25, 0.25), kRed));
    set_view_rotation(*view_, 180);
    play(quadrant_spec(240, 320), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view_stats(*view_).width == 240; }, 5000));
    // A pass that took the old picture before the switch may still answer
    // one read; after the first new picture no old one comes back.
    ViewFrame f;
    for (int i = 0; i < 10 && f.width != 150; ++i) f = drawn_frame();
    EXPECT_EQ(f.width, 150u);  // the portrait picture
    for (int i = 0; i < 3; ++i) {
        f = drawn_frame();
        EXPECT_EQ(f.width, 150u);
        EXPECT_TRUE(near(pixel(f, 0.25, 0.25), kWhite));
    }
}

// The presenter sleeps while nothing changes: no pass with a paused picture
// on the screen, none while hidden (a frame read then times out), and a
// setting given again unchanged wakes nothing; a change wakes it at once.
TEST_F(ViewTest, AnIdleViewMakesNoPasses) {
    place(0, 0, 400, 200);
    play(quadrant_spec());
    drawn_frame();
    ASSERT_TRUE(QTest::qWaitFor([&] { return source_log_->source_destroyed.load(); }, 5000));
    const auto settled = [&] {
        return QTest::qWaitFor(
            [&] {
                const std::uint64_t seen = view_presenter_passes(*view_);
                QTest::qWait(100);
                return view_presenter_passes(*view_) == seen;
            },
            5000);
    };
    // What "nothing" means: a window where a poll would have made several passes.
    const auto passes_over_300ms = [&] {
        const std::uint64_t seen = view_presenter_passes(*view_);
        QTest::qWait(300);
        return view_presenter_passes(*view_) - seen;
    };
    ASSERT_TRUE(settled());
    set_view_rotation(*view_, 0);
    set_view_fit(*view_, ViewFit::Contain);
    set_view_insets(*view_, {});
    set_view_background(*view_, kBackground);
    place_video_view(*view_, 0, 0, 400, 200, true, 0);
    EXPECT_EQ(passes_over_300ms(), 0u);

    const std::uint64_t before_change = view_presenter_passes(*view_);
    set_view_background(*view_, 0x00A000);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view_presenter_passes(*view_) > before_change; }, 3000));

    place_video_view(*view_, 0, 0, 400, 200, false, 0);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(read_view_frame(*view_, 150ms));
    EXPECT_EQ(passes_over_300ms(), 0u);

    // Shown again, the paused picture is drawn without anything new.
    place(0, 0, 400, 200);
    const ViewFrame f = drawn_frame();
    ASSERT_FALSE(f.pixels.empty());
    EXPECT_TRUE(near(pixel(f, 0.25, 0.25), kRed));
}

// Both ways of drawing (the CPU-scaled copy of software renderers and the
// shader of hardware ones) put the same picture on the screen: moving test
// content, fitted, turned and cut, read back as presented.
TEST_F(ViewTest, BothPicturePathsDrawTheSamePicture) {
    struct Case {
        const char* name;
        ViewFit fit;
        std::int32_t rotation;
        ViewInsets insets;
        int w, h;
    };
    const Case cases[] = {
        {"contain", ViewFit::Contain, 0, {}, 400, 200},
        {"cover turned", ViewFit::Cover, 90, {}, 300, 200},
        {"edge crop upside down", ViewFit::Contain, 180, {17, 9, 3, 30}, 250, 260},
        {"fill turned back", ViewFit::Fill, 270, {0, 0, 41, 0}, 333, 177},
    };
    EncodeSpec spec;  // testsrc2: gradients, text and edges
    spec.width = 480;
    spec.height = 360;
    spec.frames = 1;
    spec.gop = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* const paths[] = {"scaled", "shader", "xshm"};
        std::optional<ViewFrame> drawn[3];
        for (int i = 0; i < 3; ++i) {
            ScopedEnv path("TQ_PICTURE", paths[i]);
            auto made = create_video_view(parent_.get());
            ASSERT_TRUE(made) << made.error();
            VideoView& v = *made;
            set_view_fit(v, c.fit);
            set_view_rotation(v, c.rotation);
            set_view_insets(v, c.insets);
            place_video_view(v, 0, 0, c.w, c.h, true, 0);
            ASSERT_TRUE(QTest::qWaitFor([&] { return view_window(v)->isExposed(); }, 5000));
            const EncodedStream s = make_stream(spec);
            std::deque<ScriptedStreamSpec> streams;
            streams.push_back({stream_config(s), frame_units(s)});
            auto log = std::make_shared<ScriptedSourceLog>();
            set_video_source(v, std::make_unique<ScriptedSource>(std::move(streams), log, false));
            drawn[i] = read_view_frame(v, 5000ms);
            ASSERT_TRUE(drawn[i]);
        }
        // The scaled picture against the shader's, and the one put through X
        // shared memory (the same scale, turned on the CPU) against both.
        for (int other = 1; other < 3; ++other) {
            SCOPED_TRACE(paths[other]);
            const ViewFrame &a = *drawn[0], &b = *drawn[other];
            ASSERT_EQ(a.width, b.width);
            ASSERT_EQ(a.height, b.height);
            // Filters differ at sharp edges by a pixel; on average they agree.
            double diff = 0;
            std::size_t far_off = 0, differ = 0;
            for (std::size_t i = 0; i < a.pixels.size(); ++i) {
                if (i % 4 == 3) {
                    EXPECT_EQ(b.pixels[i], 255);
                    continue;
                }
                const int d = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
                diff += d;
                far_off += d > 96;
                differ += d != 0;
            }
            const double samples = a.pixels.size() * 3.0 / 4.0;
            EXPECT_LT(diff / samples, 6.0);
            EXPECT_LT(far_off / samples, 0.03);
            // The same scale: only the few pixels GL's copy rounds to a
            // neighbour differ.
            if (other == 2) {
                EXPECT_LT(differ / samples, 0.001);
            }
        }
    }
}

// PSNR in dB of the B G R A pictures `a` and `b` (`w` wide) over columns
// x0..x1 of every row, colour channels only.
double psnr(const std::string& a, const std::uint8_t* b, int w, int h, int x0, int x1) {
    double sum = 0;
    std::size_t n = 0;
    for (int y = 0; y < h; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c, ++n) {
                const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4 + c;
                const double d = static_cast<std::uint8_t>(a[i]) - double(b[i]);
                sum += d * d;
            }
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

// A picture drawn 1.86 times smaller (bars, text and a grid of 1-px lines
// every 4 px) is as close to FFmpeg's lanczos reduction of it on the shader
// as on the CPU-scaled paths: a shader sampling only the two nearest texels
// turns the grid into a moiré.
TEST_F(ViewTest, ReducedPictureIsAsSharpOnEveryPath) {
    EncodeSpec spec;
    spec.width = 864;
    spec.height = 486;
    spec.lavfi =
        "color=c=black:s=432x486,drawgrid=w=4:h=4:t=1:c=white[grid];smptebars=s=432x244[bars];"
        "color=c=white:s=432x242,drawtext=text='Quillet 0123 abc':fontsize=36:x=10:y=100:fontcolor=black[text];"
        "[bars][text]vstack[left];[left][grid]hstack";
    spec.frames = 1;
    spec.gop = 1;
    const char* const paths[] = {"scaled", "xshm", "shader"};
    double grid[3] = {0, 0, 0}, whole[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(paths[i]);
        ScopedEnv path("TQ_PICTURE", paths[i]);
        auto made = create_video_view(parent_.get());
        ASSERT_TRUE(made) << made.error();
        VideoView& v = *made;
        place_video_view(v, 0, 0, 464, 261, true, 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view_window(v)->isExposed(); }, 5000));
        const EncodedStream s = make_stream(spec);
        std::deque<ScriptedStreamSpec> streams;
        streams.push_back({stream_config(s), frame_units(s)});
        set_video_source(
            v, std::make_unique<ScriptedSource>(std::move(streams), std::make_shared<ScriptedSourceLog>(), false));
        const auto drawn = read_view_frame(v, 5000ms);
        ASSERT_TRUE(drawn);
        const int w = static_cast<int>(drawn->width), h = static_cast<int>(drawn->height);
        ASSERT_NEAR(864.0 / w, 1.86, 0.01);
        const std::string size = std::to_string(w) + ":" + std::to_string(h);
        const std::string reference = run_capture(
            {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "h264", "-i", encode_stream(spec).string(),
             "-frames:v", "1", "-vf",
             "scale=" + size +
                 ":flags=lanczos+accurate_rnd+full_chroma_int+full_chroma_inp:in_color_matrix=bt709:in_range=tv:out_range=pc,"
                 "format=bgra",
             "-f", "rawvideo", "-"},
            {"PATH=/usr/bin:/bin"});
        ASSERT_EQ(reference.size(), drawn->pixels.size());
        grid[i] = psnr(reference, drawn->pixels.data(), w, h, w / 2 + 2, w);
        whole[i] = psnr(reference, drawn->pixels.data(), w, h, 0, w);
    }
    std::printf(
        "PSNR against lanczos, grid / whole picture (dB): scaled %.1f / %.1f, xshm %.1f / %.1f, shader %.1f / %.1f\n",
        grid[0], whole[0], grid[1], whole[1], grid[2], whole[2]);
    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_GE(grid[i], grid[0] - 1.0);
        EXPECT_GE(whole[i], whole[0] - 1.0);
    }
}

// Whether the X server offers MIT-SHM to this program.
bool server_shares_memory() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return false;
    const char name[] = "MIT-SHM";
    xcb_query_extension_reply_t* r =
        xcb_query_extension_reply(c, xcb_query_extension(c, sizeof name - 1, name), nullptr);
    const bool present = r && r->present;
    std::free(r);
    return present;
}

// Pictures go through X shared memory only where the server has the
// extension; elsewhere (a remote display, or a server without it) they are
// copied by GL, and the log says why. Either way the picture is drawn. On a
// software renderer (Mesa's, here) it is the way taken unless told.
TEST_F(ViewTest, SharedMemoryPicturesOnlyWhereTheServerHasTheExtension) {
    const bool shared = server_shares_memory();
    for (const char* chosen : {"xshm", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(chosen ? chosen : "the software renderer's own choice");
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        sink->set_pattern("%v");
        core::log_sinks()->add_sink(sink);
        const auto logged = [&](std::string_view what) {
            for (const auto& line : sink->last_formatted())
                if (line.find(what) != std::string::npos) return true;
            return false;
        };
        {
            ScopedEnv path("TQ_PICTURE", chosen);
            auto made = create_video_view(parent_.get());
            ASSERT_TRUE(made) << made.error();
            place_video_view(*made, 0, 0, 400, 200, true, 0);
            ASSERT_TRUE(QTest::qWaitFor([&] { return view_window(*made)->isExposed(); }, 5000));
            const EncodedStream st = make_stream(quadrant_spec());
            std::deque<ScriptedStreamSpec> streams;
            streams.push_back({stream_config(st), frame_units(st)});
            set_video_source(*made, std::make_unique<ScriptedSource>(std::move(streams), source_log_, true));
            const auto f = read_view_frame(*made, 5000ms);
            ASSERT_TRUE(f);
            EXPECT_TRUE(near(pixel(*f, 0.25, 0.25), kRed));
        }
        core::log_sinks()->remove_sink(sink);
        EXPECT_EQ(logged("into X shared memory"), shared);
        EXPECT_EQ(
            logged("pictures go through OpenGL instead of X shared memory: the X server has no MIT-SHM extension"),
            !shared);
    }
}

// X shared memory has no scan-out to wait for: each picture is put as soon
// as it is scaled, with no pass held back to a refresh tick of the
// presenter's own. GL copies on this server (its swaps wait for no display)
// keep the ticks, so that no mode spins; so does a server without the
// extension, where the same choice falls back to them.
TEST_F(ViewTest, SharedMemoryPicturesWaitForNoTick) {
    struct Case {
        const char* path;
        bool ticks;
    };
    for (const Case c : {Case{"xshm", !server_shares_memory()}, Case{"scaled", true}}) {
        SCOPED_TRACE(c.path);
        ScopedEnv path("TQ_PICTURE", c.path);
        auto made = create_video_view(parent_.get());
        ASSERT_TRUE(made) << made.error();
        place_video_view(*made, 0, 0, 400, 200, true, 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view_window(*made)->isExposed(); }, 5000));
        auto log = std::make_shared<ScriptedSourceLog>();
        const EncodedStream st = make_stream(quadrant_spec());
        std::deque<ScriptedStreamSpec> streams;
        streams.push_back({stream_config(st), frame_units(st)});
        set_video_source(*made, std::make_unique<ScriptedSource>(std::move(streams), log, true));
        ASSERT_TRUE(QTest::qWaitFor([&] { return log->source_destroyed.load(); }, 5000));
        // A pass follows each present at once, and would wait for the tick
        // there; the third read is answered after the pass that followed
        // the second one's present. A pass that starts past its tick (a busy
        // machine) rightly waits for none, so a ticking path gets up to 30
        // reads to show one wait.
        const int reads = c.ticks ? 30 : 3;
        for (int i = 0; i < reads; ++i) {
            ASSERT_TRUE(read_view_frame(*made, 5000ms));
            if (i >= 2 && view_presenter_tick_waits(*made) > 0) break;
        }
        if (c.ticks) EXPECT_GT(view_presenter_tick_waits(*made), 0u) << "after " << reads << " reads";
        else EXPECT_EQ(view_presenter_tick_waits(*made), 0u);
    }
}

// On a software renderer nothing is drawn by GL while a window's frame keeps
// the drawing turn, however long: the presenter says so once and draws as
// soon as the turn comes. Pictures put through X shared memory make no GL
// call and go on meanwhile, once the presenter has started (its one GL step,
// reading the renderer's name, waits for the turn like any other).
TEST_F(ViewTest, NothingIsDrawnWithoutTheDrawingTurn) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink->set_pattern("%v");
    core::log_sinks()->add_sink(sink);
    const auto told = [&] {
        int n = 0;
        for (const auto& line : sink->last_formatted()) n += line.find("kept the drawing turn") != std::string::npos;
        return n;
    };
    const char* path = std::getenv("TQ_PICTURE");
    const bool shared_memory = path && std::string_view(path) == "xshm" && server_shares_memory();
    place(0, 0, 400, 200);
    if (shared_memory) {
        play(quadrant_spec());
        drawn_frame();
    }
    std::atomic<int> presented{0};
    set_view_present_observer(*view_, [&](const PresentRecord&) { ++presented; });
    std::promise<void> taken, release;
    std::thread frame([&] {
        begin_quick_frame_turn();
        taken.set_value();
        release.get_future().wait();
        end_quick_frame_turn();
    });
    taken.get_future().wait();
    play(quadrant_spec(), false);
    if (shared_memory) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return presented > 0; }, 5000));
        EXPECT_TRUE(near(pixel(drawn_frame(), 0.25, 0.25), kRed));
        EXPECT_EQ(told(), 0);
    } else {
        // Two waits of 2 s each at least: past the presenter's patience.
        EXPECT_TRUE(QTest::qWaitFor([&] { return told() == 1; }, 10000));
        EXPECT_FALSE(QTest::qWaitFor([&] { return presented > 0; }, 2500));
        EXPECT_EQ(told(), 1);
    }
    release.set_value();
    frame.join();
    EXPECT_TRUE(near(pixel(drawn_frame(), 0.25, 0.25), kRed));
    EXPECT_TRUE(QTest::qWaitFor([&] { return presented > 0; }, 3000));
    set_view_present_observer(*view_, nullptr);
    core::log_sinks()->remove_sink(sink);
}

// The presenter ends in the drawing turn as it draws: its GL objects and its
// context go only once a window's frame that keeps the turn gives it back
// (it says it waits), for a view that drew and for one never shown.
TEST_F(ViewTest, EndsOnlyInTheDrawingTurn) {
    if (!gl_turns_needed()) GTEST_SKIP() << "a hardware renderer draws without turns";
    for (const bool drew : {true, false}) {
        SCOPED_TRACE(drew ? "a view that drew" : "a view never shown");
        std::optional<pavoret::testing::LogCapture> log;
        const auto waits_told = [&] { return log->count("waiting for the drawing turn to end") > 0; };
        std::optional<VideoView> view;
        if (drew) {
            place(0, 0, 400, 200);
            play(quadrant_spec());
            EXPECT_TRUE(near(pixel(drawn_frame(), 0.25, 0.25), kRed));
            view = std::move(view_);
            view_.reset();
        } else {
            auto made = create_video_view(parent_.get());
            ASSERT_TRUE(made) << made.error();
            view.emplace(std::move(*made));
        }
        log.emplace();  // what the teardown says, not what the start said
        std::atomic<bool> destroyed{false};
        std::promise<void> taken;
        bool told_while_held = false, destroyed_while_held = false;
        std::thread frame([&] {
            begin_quick_frame_turn();
            taken.set_value();
            // Held until the presenter says it waits, or the view is gone
            // without the turn; 20 s at most.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!destroyed && !waits_told() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            told_while_held = waits_told();
            destroyed_while_held = destroyed;
            end_quick_frame_turn();
        });
        taken.get_future().wait();
        view.reset();  // joins the presenter
        destroyed = true;
        frame.join();
        EXPECT_FALSE(destroyed_while_held) << "the presenter ended while a window's frame kept the drawing turn";
        EXPECT_TRUE(told_while_held);
    }
}

// The shared-memory path's X errors come back to its own requests on its
// own connection: the view never swaps Xlib's handler (one for the whole
// process), neither while pictures go through X shared memory nor when the
// server refuses to share our memory. A server running as another user
// refuses it (PAVORET_VIEW_SERVER_USER, see main): the view says so and draws
// through GL.
TEST_F(ViewTest, SharedMemoryErrorsStayWithTheView) {
    const char* path = std::getenv("TQ_PICTURE");
    if (!path || std::string_view(path) != "xshm" || !server_shares_memory())
        GTEST_SKIP() << "pictures do not go through X shared memory here";
    const bool refused = std::getenv("PAVORET_VIEW_SERVER_USER") != nullptr;
    const pavoret::testing::LogCapture log;
    const auto logged = [&](const std::string& what) { return log.count(what) > 0; };
    g_own_error_handler_swaps = 0;
    std::optional<VideoView> view;
    show_quadrants_in_own_view(view);
    if (HasFatalFailure()) return;
    view.reset();
    EXPECT_EQ(logged("scaled on"), true);
    EXPECT_EQ(logged("into X shared memory"), !refused);
    EXPECT_EQ(
        logged(
            "pictures go through OpenGL instead of X shared memory: the X server cannot share this program's memory"),
        refused);
    EXPECT_EQ(g_own_error_handler_swaps.load(), 0) << "the process's X error handler was swapped";
}

// System V shared memory of at least 64 KiB (a picture's, not a toolkit's
// small ones) mapped into this process, by address range.
std::map<std::string, std::string> shared_memory_mappings() {
    std::map<std::string, std::string> out;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0, end = 0;
        if (line.find("/SYSV") == std::string::npos || std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2)
            continue;
        if (end - start >= 64 * 1024) out[line.substr(0, line.find(' '))] = line;
    }
    return out;
}

// The picture put through X shared memory is the only window-sized memory
// the view shares with the X server: its GL context never binds the window,
// so the software renderer keeps no back buffer for it there as well.
TEST_F(ViewTest, SharedMemoryPicturesKeepNoGlBackBuffer) {
    const char* path = std::getenv("TQ_PICTURE");
    if (!path || std::string_view(path) != "xshm" || !server_shares_memory())
        GTEST_SKIP() << "pictures do not go through X shared memory here";
    const auto before = shared_memory_mappings();
    std::optional<VideoView> view;
    show_quadrants_in_own_view(view);
    if (HasFatalFailure()) return;
    std::string added;
    int count = 0;
    for (const auto& [at, line] : shared_memory_mappings())
        if (!before.contains(at)) ++count, added += line + "\n";
    EXPECT_EQ(count, 1) << "shared memory the view added:\n" << added;
}

// The application makes the view before it shows its window. The very first
// picture drawn, once the window is on the screen, is whole.
TEST(ViewStart, MadeBeforeTheParentIsShown) {
    ParentWindow parent;
    parent.setGeometry(0, 0, 320, 240);
    auto view = create_video_view(&parent);
    ASSERT_TRUE(view) << view.error();
    // The presenter has bound its context to the window at its first size
    // before the window is placed (no signal for it: give it the time).
    QTest::qWait(100);
    place_video_view(*view, 10, 10, 300, 220, true, 8);
    const EncodedStream s = make_stream(quadrant_spec());
    std::deque<ScriptedStreamSpec> streams;
    streams.push_back({stream_config(s), frame_units(s)});
    set_video_source(
        *view, std::make_unique<ScriptedSource>(std::move(streams), std::make_shared<ScriptedSourceLog>(), false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view_stats(*view).width == 320; }, 5000));
    // The read waits on another thread while this one shows the window, so
    // that the first pass able to draw answers it.
    std::optional<ViewFrame> f;
    std::thread reader([&] { f = read_view_frame(*view, 5000ms); });
    QTest::qWait(20);
    parent.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view_window(*view)->isExposed(); }, 5000));
    reader.join();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 293u);
    EXPECT_EQ(f->pixels[3], 255);
    EXPECT_TRUE(near(pixel(*f, 0.25, 0.25), kRed));
    EXPECT_TRUE(near(pixel(*f, 0.75, 0.75), kWhite));
}

namespace {

struct LogCase {
    const char* name;
    const char* stats_log;  // TQ_STATS_LOG, nullptr: unset
    const char* present;    // TQ_PRESENT
    int max_presents;       // per one-second window of the pacing line
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class PacingLog : public ::testing::TestWithParam<LogCase> {};

}  // namespace

// With the switch the presenter logs its pacing once a second; without a
// picture it draws again every 50 ms in the default mode and once per
// display refresh in "vblank" mode, never more often.
TEST_P(PacingLog, LinesOnlyWithTheSwitch) {
    const LogCase& c = GetParam();
    ScopedEnv stats_log("TQ_STATS_LOG", c.stats_log);
    ScopedEnv present("TQ_PRESENT", c.present);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    sink->set_pattern("%v");
    core::log_sinks()->add_sink(sink);
    {
        ParentWindow parent;
        parent.setGeometry(0, 0, 300, 200);
        parent.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
        auto view = create_video_view(&parent);
        ASSERT_TRUE(view);
        place_video_view(*view, 0, 0, 300, 200, true, 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view_window(*view)->isExposed(); }, 5000));
        place_video_view(*view, 0, 0, 280, 180, true, 0);
        QTest::qWait(2300);
    }
    core::log_sinks()->remove_sink(sink);
    const auto lines = sink->last_formatted();
    const bool logging = c.stats_log != nullptr;
    auto has = [&](const char* prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(has("pacing presents="), logging);
    EXPECT_EQ(has("obs-model 60fps"), logging);
    EXPECT_EQ(has("view: resize handshake "), logging);
    for (const auto& l : lines) {
        if (l.rfind("pacing presents=", 0) != 0) continue;
        const int presents = std::stoi(l.substr(16));
        EXPECT_LE(presents, c.max_presents) << l;
        EXPECT_GT(presents, 0) << l;
        EXPECT_NE(l.find("| new frames=0 "), std::string::npos) << l;
    }
}

INSTANTIATE_TEST_SUITE_P(View, PacingLog,
                         ::testing::Values(LogCase{"off", nullptr, nullptr, 0}, LogCase{"default", "", nullptr, 25},
                                           LogCase{"vblank", "1", "vblank", 75},
                                           LogCase{"vblank_other_case", "1", "VBlank", 25}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    qputenv("QT_QPA_PLATFORM", "xcb");
#ifdef PAVORET_VIEW_HIDPI
    qputenv("QT_SCALE_FACTOR", "2");
#endif
    // Screen reads must see only this program's windows. The server may run
    // as another user (a number): it then cannot attach our shared memory;
    // and take more options (words apart), such as "-extension MIT-SHM".
    const char* server_user = std::getenv("PAVORET_VIEW_SERVER_USER");
    std::vector<std::string> server_options;
    if (const char* more = std::getenv("PAVORET_VIEW_SERVER_OPTIONS"))
        for (std::string_view rest(more); !rest.empty();) {
            const auto space = rest.find(' ');
            if (space != 0) server_options.emplace_back(rest.substr(0, space));
            rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
        }
    pavoret::testing::ScopedPrivateDisplay display(server_user ? std::atoi(server_user) : -1, server_options);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
