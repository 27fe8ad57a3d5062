// The settings page's statistics and edge crop in the real program under a
// private Xvfb with openbox, worked through the X Test extension: the
// header's statistics line and the frame-rate graph while a recording plays,
// and the crop sliders trimming the fake phone's picture, with touches
// landing on the part left. Each is still in force after a restart.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <adb-testbed/real_server.h>
#include <adb-testbed/scripted_host.h>
#include <pavoret-android/control.h>

#include "../android/phone_session.h"
#include "../settings_screen.h"

using namespace quillet::xtest;

namespace {

class SettingsStats : public SettingsScreenManaged {
protected:
    // The cards' rows: 308 px wide, ending 34 px before the window's right
    // edge (the panel 8 px in, 12 px page margin, 14 px card padding).
    static int row_x(const Image& img) { return img.width - 342; }
    static constexpr int row_w = 308;
    static Box rows(const Image& img) {
        const Box band = settings_band(img);
        return {row_x(img) - 4, band.y, row_w + 8, band.h};
    }
    // The strip left of the rows: the cards' edges and nothing else, so it
    // changes when the list moves and not when a statistics line does.
    static Box edge_strip(const Image& img) {
        const Box band = settings_band(img);
        return {band.x, band.y, row_x(img) - 2 - band.x, band.h};
    }
    static bool same_strip(const Image& a, const Image& b) {
        if (a.width != b.width || a.height != b.height) return false;
        const Box s = edge_strip(a);
        for (int y = s.y; y < s.y + s.h; ++y)
            for (int x = s.x; x < s.x + s.w; ++x)
                if (!near(a.at(x, y), b.at(x, y), 0)) return false;
        return true;
    }
    fs::path scratch() const { return dir.path() / "word.ppm"; }

    // The window at a size that shows the page's last cards whole; asked
    // again until it holds (the program may size it after our request),
    // then until the program has drawn itself at that size (the panel's
    // title at its new place).
    bool tall_window() {
        // Held for a while too: the program may give the window its own
        // first size after the X server reported ours.
        const auto sized = eventually(
            [&] {
                if (!place_window(1000, 980)) return false;
                const Box held = settled();
                return held.w == 1000 && held.h == 980;
            },
            30s);
        // The pointer off the window: where it stood at the start, a control
        // it hovered may keep its tooltip over the picture.
        Display* d = x_->display();
        x_->move(DisplayWidth(d, DefaultScreen(d)) - 1, DisplayHeight(d, DefaultScreen(d)) - 1);
        const auto title = [&](const Image& img) {
            return find_text(img, {img.width - 376, 60, 368, 70}, "controls", scratch());
        };
        return sized && wait_on_screen(title, 30s);
    }
    // A grab once the card list has stood still for 800 ms: the wheel's
    // scrolling glides on, and a press during the glide only stops it.
    std::optional<Image> at_rest() { return steady_grab(800ms, 20s, same_strip); }
    // The list at its end, at rest: turned down until two turns in a row
    // leave it where it was.
    std::optional<Image> at_bottom() {
        auto before = at_rest();
        int unmoved = 0;
        for (int turn = 0; before && turn < 30; ++turn) {
            const auto g = x_->geometry(*window_);
            if (!g) return std::nullopt;
            x_->wheel(g->x + g->w - 190, g->y + g->h / 2, 6);
            auto after = at_rest();
            if (!after) return std::nullopt;
            unmoved = same_strip(*before, *after) ? unmoved + 1 : 0;
            if (unmoved == 2) return after;
            before = std::move(after);
        }
        return std::nullopt;
    }
    // Turns the wheel one notch up over the card list (from rest one notch
    // moves it less than a hundred pixels).
    void wheel_up() {
        const auto g = x_->geometry(*window_);
        if (!g) return;
        Display* d = x_->display();
        XTestFakeMotionEvent(d, DefaultScreen(d), g->x + g->w - 190, g->y + g->h / 2, CurrentTime);
        XTestFakeButtonEvent(d, 4, True, CurrentTime);
        XTestFakeButtonEvent(d, 4, False, CurrentTime);
        XSync(d, False);
    }
    // The list at rest where `where` finds something on it: from its end up a
    // notch at a time. The grab is in last_.
    std::optional<Box> reveal(const std::function<std::optional<Box>(const Image&)>& where) {
        auto img = at_bottom();
        for (int turn = 0; img && turn < 12; ++turn) {
            if (auto at = where(*img)) return at;
            wheel_up();
            img = at_rest();
        }
        return std::nullopt;
    }
    QJsonObject stored() const {
        return QJsonDocument::fromJson(QByteArray::fromStdString(app_->prefs_text())).object();
    }
    // Clicks what `where` finds on the list at rest (see reveal) until
    // `done` holds: each try is confirmed by its effect.
    bool click_revealed(const std::function<std::optional<Box>(const Image&)>& where, const std::function<bool()>& done,
                        std::chrono::milliseconds limit = 90s) {
        return eventually(
            [&] {
                const auto at = reveal(where);
                return at && click_in_window(at->cx(), at->cy()) && eventually(done, 3s);
            },
            limit);
    }
    // A word in the rows with at least `below` px of the list under it.
    std::function<std::optional<Box>(const Image&)> word_in_rows(const std::string& word, int below) {
        return [this, word, below](const Image& img) -> std::optional<Box> {
            const Box area = rows(img);
            const auto at = find_text(img, area, word, scratch());
            return at && at->y + at->h + below <= area.y + area.h ? at : std::nullopt;
        };
    }

    // The sliders' white knobs in the rows, top down: discs 16 px across,
    // found as rows of at least 10 knob-white pixels on 6 rows in a row
    // (no text has runs that long that high).
    static std::vector<Box> knobs(const Image& img) {
        const Box area = rows(img);
        const Rgb white_knob = rgb_of(theme.knob);
        std::vector<Box> found;
        std::vector<Box> open;  // discs still growing downwards
        for (int y = area.y; y < area.y + area.h; ++y) {
            std::vector<Box> runs;
            int run = -1;
            for (int x = area.x; x <= area.x + area.w; ++x) {
                const bool on = x < area.x + area.w && near(img.at(x, y), white_knob, 8);
                if (on && run < 0) run = x;
                if (!on && run >= 0) {
                    if (x - run >= 10 && x - run <= 18) runs.push_back({run, y, x - run, 1});
                    run = -1;
                }
            }
            std::vector<Box> next;
            for (const Box& r : runs) {
                Box grown = r;
                for (auto it = open.begin(); it != open.end(); ++it)
                    if (std::abs(it->cx() - r.cx()) <= 3 && it->y + it->h == y) {
                        grown = {std::min(it->x, r.x), it->y, std::max(it->x + it->w, r.x + r.w) - std::min(it->x, r.x),
                                 it->h + 1};
                        open.erase(it);
                        break;
                    }
                next.push_back(grown);
            }
            for (const Box& done : open)
                if (done.h >= 6) found.push_back(done);
            open = std::move(next);
        }
        for (const Box& done : open)
            if (done.h >= 6) found.push_back(done);
        std::sort(found.begin(), found.end(), [](const Box& a, const Box& b) { return a.y < b.y; });
        return found;
    }
    // Where a slider's knob stands for `value` of `maximum` (its travel is
    // the row less the knob's width).
    static int knob_x(const Image& img, double value, double maximum) {
        return row_x(img) + 8 + static_cast<int>(std::lround(value / maximum * (row_w - 16)));
    }
};

// The phone's preferences without the background dots (they would keep the
// page's edges changing).
std::string still_prefs(const std::string& codec) { return R"({"dots":false,)" + prefs_json(codec).substr(1); }

// ---- statistics ----

// A short recording of the four quarters, replayed under TQ_ANDROID_FIXTURE.
fs::path quarters_recording(const fs::path& dir) {
    const fs::path recording = dir / "phone.rec";
    EncodeSpec spec;
    spec.width = 480, spec.height = 270, spec.rate = 30, spec.frames = 30, spec.gop = 30;
    spec.lavfi = lavfi_quadrants(spec.width, spec.height, spec.rate);
    pavoret::testbed::write_recording(
        recording, pavoret::testbed::make_recording(pavoret::testbed::make_fake_video(spec), "Replay Phone", 90));
    return recording;
}

// The header's statistics line is in the faint text colour (the device's
// name and detail are muted): the header's pixels of that colour.
int faint_pixels(const Image& img) {
    const Box head = header_band(img);
    const Rgb faint = rgb_of(theme.text_faint);
    int n = 0;
    for (int y = head.y; y < head.y + head.h; ++y)
        for (int x = head.x; x < head.x + head.w; ++x) n += near(img.at(x, y), faint, 10);
    return n;
}

// The frame-rate graph's bars: runs of columns of `area` with the bar
// colour in them (a bar a second, standing on the graph's floor), each
// measured on the row at its own middle, as a bar's top is rounded and a
// low bar is crossed by few rows; and the leftmost of them.
struct Bars {
    int count = 0;
    Box first;
};
Bars graph_bars(const Image& img, const Box& area) {
    const Rgb bar = rgb_of(theme.accent);
    const auto is_bar = [&](int x, int y) { return near(img.at(x, y), bar, 24); };
    const int x0 = std::max(0, area.x), y0 = std::max(0, area.y);
    const int x_end = std::min(img.width, area.x + area.w), y_end = std::min(img.height, area.y + area.h);
    const auto column_has_bar = [&](int x) {
        for (int y = y0; y < y_end; ++y)
            if (is_bar(x, y)) return true;
        return false;
    };
    Bars out;
    for (int x = x0; x < x_end; ++x) {
        if (!column_has_bar(x)) continue;
        int last = x;
        while (last + 1 < x_end && column_has_bar(last + 1)) ++last;
        // The bar's height in its middle column, then its width at its middle row.
        const int cx = (x + last) / 2;
        int top = -1, bottom = -1;
        for (int y = y0; y < y_end; ++y)
            if (is_bar(cx, y)) bottom = y, top = top < 0 ? y : top;
        const int mid = (top + bottom) / 2;
        int width = 0;
        for (int i = x; i <= last; ++i) width += is_bar(i, mid);
        if (top >= 0 && width >= 3 && out.count++ == 0) out.first = {x, mid, width, bottom - top + 1};
        x = last;
    }
    return out;
}

}  // namespace

// The oldest bar low (6 px, its top row rounded to 7 of its 11 px), the
// newer ones tall: each is measured at its own middle, not on the top row
// that crosses all of them.
TEST(GraphBars, EachBarIsMeasuredAtItsOwnMiddle) {
    Image img;
    img.width = 80, img.height = 48;
    img.pixels.assign(static_cast<std::size_t>(img.width) * img.height, Rgb{30, 30, 36});
    const Rgb bar = rgb_of(theme.accent);
    const auto draw = [&](int x, int h) {
        for (int y = img.height - h; y < img.height; ++y) {
            const int inset = y == img.height - h ? 2 : 0;  // the rounded top
            for (int i = x + inset; i < x + 11 - inset; ++i)
                img.pixels[static_cast<std::size_t>(y) * img.width + i] = bar;
        }
    };
    draw(1, 6), draw(14, 30), draw(27, 40);
    const Bars found = graph_bars(img, {0, 0, img.width, img.height});
    EXPECT_EQ(found.count, 3);
    EXPECT_EQ(found.first.x, 1);
    EXPECT_EQ(found.first.w, 11);
}

// "Stats in the header": off, the header has no statistics line while the
// recording plays; switched on it shows, and after a restart too; switched
// off it goes. The graph draws a bar a second meanwhile.
TEST_F(SettingsStats, HeaderLineAndGraphWhileARecordingPlays) {
    const fs::path recording = quarters_recording(dir.path());
    auto run_env = env();
    run_env.push_back("TQ_ANDROID_FIXTURE=" + recording.string());
    run_env.push_back("ANDROID_ADB_SERVER_PORT=" + std::to_string(pavoret::testbed::free_loopback_port()));
    launch(still_prefs("auto"), run_env);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(tall_window());
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "the recording's picture did not appear";

    // The graph under its caption, there from the first measurement: bars
    // while it plays, one more each second up to 24.
    std::optional<Box> caption;
    ASSERT_TRUE(eventually([&] { return (caption = reveal(word_in_rows("second", 50))).has_value(); }, 60s))
        << "no graph caption";
    const Box graph{row_x(*last_), caption->y + caption->h, row_w, 48};
    Bars first, later;
    ASSERT_TRUE(
        eventually([&] { return (last_ = x_->grab(*window_)) && (first = graph_bars(*last_, graph)).count >= 1; }, 15s))
        << "no bars in the graph";
    // A slow machine may reach the graph only once its 24 slots are full:
    // then the full graph must stay full.
    const int grown = std::min(first.count + 2, 24);
    EXPECT_TRUE(eventually(
        [&] { return (last_ = x_->grab(*window_)) && (later = graph_bars(*last_, graph)).count >= grown; }, 15s))
        << first.count << " bars, then " << later.count;
    // The oldest second in the leftmost of 24 slots, 1 px in from each side.
    const double slot = row_w / 24.0;
    EXPECT_NEAR(later.first.x, row_x(*last_) + 1, 2);
    EXPECT_NEAR(later.first.w, slot - 2, 2);
    last_->save_screenshot("binary-settings-stats-graph");

    // Off: the header's faint text is only what is always there. Shown:
    // its words read left of the header's buttons.
    int off = 0;
    for (int i = 0; i < 5; ++i)
        if ((last_ = x_->grab(*window_))) off = std::max(off, faint_pixels(*last_));
    const auto reads_line = [&](const Image& img) {
        const auto buttons = header_buttons(img);
        const Box area{0, 8, buttons.empty() ? img.width : buttons.front().x, 50};
        return find_text(img, area, "fps", scratch()) || find_text(img, area, "Mbps", scratch());
    };
    const auto header_line = [&](bool shown) {
        int now = 0;
        const bool ok = eventually(
            [&] {
                if (!(last_ = x_->grab(*window_))) return false;
                now = faint_pixels(*last_);
                return shown ? reads_line(*last_) : now <= off + 8 && !reads_line(*last_);
            },
            15s);
        if (!ok) ADD_FAILURE() << "faint pixels in the header: " << now << ", with the line off " << off;
        return ok;
    };
    EXPECT_TRUE(header_line(false));

    // The row's switch stands at its right end, level with its title.
    const auto title = word_in_rows("header", 10);
    const auto stats_switch = [&](const Image& img) -> std::optional<Box> {
        const auto at = title(img);
        return at ? std::optional<Box>(Box{switch_x(img) - 2, at->cy() - 2, 4, 4}) : std::nullopt;
    };
    ASSERT_TRUE(click_revealed(stats_switch, [&] { return stored().value("stats") == true; })) << app_->prefs_text();
    ASSERT_TRUE(header_line(true));
    last_->save_screenshot("binary-settings-stats-header");
    const std::string prefs = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    launch(prefs, run_env);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(tall_window());
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s));
    EXPECT_TRUE(header_line(true)) << "no statistics line after the restart";
    last_->save_screenshot("binary-settings-stats-header-restarted");

    ASSERT_TRUE(click_revealed(stats_switch, [&] { return stored().value("stats") == false; })) << app_->prefs_text();
    EXPECT_TRUE(header_line(false)) << "the statistics line stayed";
    EXPECT_EQ(app_->quit(), 0);
}

namespace {

// ---- edge crop ----

// The picture's quarters left of the settings panel: red, green and blue
// (white is left out: the sidebar's white glyphs would join it).
struct Quarters {
    Box red, green, blue;
    Box whole() const { return {red.x, red.y, green.x + green.w - red.x, blue.y + blue.h - red.y}; }
};
std::optional<Quarters> find_quarters(const Image& img) {
    const Box area{0, 60, settings_band(img).x, img.height - 60};
    Quarters q;
    for (auto [out, colour] : {std::pair{&q.red, red}, {&q.green, green}, {&q.blue, blue}}) {
        const auto b = find_colour(img, area, colour, 40, 400);
        if (!b) return std::nullopt;
        *out = *b;
    }
    // Side by side as in the stream.
    if (std::abs(q.red.y - q.green.y) > 3 || std::abs(q.red.x - q.blue.x) > 3 ||
        std::abs(q.green.x - q.red.x - q.red.w) > 3)
        return std::nullopt;
    return q;
}

// The stream is 240 × 480 of 120 × 240 quarters; a crop of `left` and
// `top` device pixels leaves red that much narrower and shorter than green
// and blue.
bool trimmed(const Quarters& q, int left, int top) {
    const double wide = static_cast<double>(q.red.w) / q.green.w, high = static_cast<double>(q.red.h) / q.blue.h;
    return std::abs(wide - (120.0 - left) / 120) < 0.05 && std::abs(high - (240.0 - top) / 240) < 0.05;
}

// The first touch-down of the mouse pointer in the control bytes.
std::optional<pa::Position> first_touch_down(const pavoret::Bytes& bytes) {
    std::vector<std::uint8_t> head{pa::control_msg_type(pa::InjectTouch{}), pa::key_action::down};
    for (int i = 7; i >= 0; --i) head.push_back(static_cast<std::uint8_t>(pa::mouse_pointer_id >> (8 * i)));
    const auto at = std::search(bytes.begin(), bytes.end(), head.begin(), head.end());
    if (bytes.end() - at < 22) return std::nullopt;
    const auto be = [&](std::size_t off, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | at[static_cast<std::ptrdiff_t>(off) + i];
        return v;
    };
    pa::Position p{};
    p.x = static_cast<std::int32_t>(be(10, 4)), p.y = static_cast<std::int32_t>(be(14, 4));
    p.screen_width = static_cast<std::uint16_t>(be(18, 2)), p.screen_height = static_cast<std::uint16_t>(be(20, 2));
    return p;
}

}  // namespace

// Edge crop: the Top and Left sliders trim the fake phone's picture on
// screen, clicks on what is shown reach the phone on the part left (the
// centre at its centre), the crop and the knobs are back after a restart,
// and Reset puts all four sides back to 0 at once.
TEST_F(SettingsStats, EdgeCropTrimsThePictureAndTouchesFollow) {
    const fs::path server_file = placeholder_server(dir.path());
    pavoret::testbed::FakeAdbdOptions options;
    options.properties = pixel8_properties();
    options.scrcpy.videos = {quarters(pavoret::core::VideoCodec::H264)};
    options.scrcpy.audio_codec = 0;
    options.scrcpy.encoder_list = "    --video-codec=h264 --video-encoder=c2.android.avc.encoder   (sw)\n";
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd fake(options);
    server.attach(fake);
    const std::vector<std::string> run_env{
        "TQ_OPEN_SETTINGS=1", "TQ_ADB=" + std::string(pavoret::testbed::RealAdbServer::adb_program),
        "ANDROID_ADB_SERVER_PORT=" + std::to_string(server.port()), "TQ_SCRCPY_SERVER=" + server_file.string()};
    // Presses the header's Start once the phone is listed until its server
    // has started `starts` times in all; a press that began a session (the
    // log names its encoder plan) is not repeated.
    const auto mirror = [&](std::size_t starts) {
        return eventually([&] { return properties_read(fake); }, 20s) &&
               start_once([&] { return fake.scrcpy().wait_starts(starts, 30s); });
    };
    // The trimmed picture as drawn, filling the mirror view (whose size the
    // program maps clicks with): a picture drawn for another size of the
    // view does not count.
    std::optional<Box> view;
    const auto fills_view = [&](const Box& b) {
        view = mirror_view_box();
        return view && std::abs(b.x - view->x) <= 3 && std::abs(b.y - view->y) <= 3 && std::abs(b.w - view->w) <= 4 &&
               std::abs(b.h - view->h) <= 4;
    };
    const auto shown_as = [&](int left, int top, std::chrono::milliseconds limit) {
        std::optional<Quarters> shown, trimmed_only;
        eventually(
            [&] {
                if ((last_ = x_->grab(*window_)))
                    if (auto q = find_quarters(*last_); q && trimmed(*q, left, top)) {
                        trimmed_only = q;
                        if (fills_view(q->whole())) shown = q;
                    }
                return shown.has_value();
            },
            limit);
        if (!shown && trimmed_only && view) {
            const Box b = trimmed_only->whole();
            ADD_FAILURE() << "the picture is drawn at " << b.w << "x" << b.h << "+" << b.x << "+" << b.y
                          << " in a view of " << view->w << "x" << view->h << "+" << view->x << "+" << view->y;
        }
        return shown;
    };
    // The crop's four knobs are the last on the page; each stands where its
    // side's value puts it.
    const auto knobs_at = [&](const std::array<int, 4>& values) {
        std::vector<Box> seen;
        const bool ok = eventually(
            [&] {
                const auto img = at_bottom();
                if (!img) return false;
                seen = knobs(*img);
                if (seen.size() < 4) return false;
                for (std::size_t i = 0; i < 4; ++i)
                    if (std::abs(seen[seen.size() - 4 + i].cx() - knob_x(*img, values[i], 200)) > 3) return false;
                return true;
            },
            30s);
        if (!ok) {
            std::string at;
            for (const Box& k : seen) at += " " + std::to_string(k.cx()) + "," + std::to_string(k.cy());
            ADD_FAILURE() << "knobs at" << at << "; row from " << (last_ ? row_x(*last_) : 0);
        }
        return ok;
    };
    // Presses the crop slider `index` (0 top, 1 bottom, 2 left, 3 right)
    // where it reads `value`, until the stored side says so.
    const char* keys[] = {"cropT", "cropB", "cropL", "cropR"};
    const auto crop = [&](int index, int value) {
        return click_revealed(
            [&](const Image& img) -> std::optional<Box> {
                const auto found = knobs(img);
                if (found.size() < 4) return std::nullopt;
                return Box{knob_x(img, value, 200), found[found.size() - 4 + index].cy(), 1, 1};
            },
            [&] { return std::abs(stored().value(keys[index]).toInt(-1000) - value) <= 2; });
    };

    launch(still_prefs("h264"), run_env);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(tall_window());
    ASSERT_TRUE(mirror(1)) << "the phone's server did not start";
    ASSERT_TRUE(shown_as(0, 0, 30s)) << "no whole picture";

    ASSERT_TRUE(crop(0, 100)) << app_->prefs_text();
    ASSERT_TRUE(crop(2, 60)) << app_->prefs_text();
    const int crop_top = stored().value("cropT").toInt(), crop_left = stored().value("cropL").toInt();
    EXPECT_EQ(crop_top % 2 + crop_left % 2, 0) << "the sliders step by 2";
    EXPECT_EQ(stored().value("cropB").toInt() + stored().value("cropR").toInt(), 0);
    const auto shown = shown_as(crop_left, crop_top, 15s);
    ASSERT_TRUE(shown) << "the picture is not trimmed by " << crop_left << " × " << crop_top;
    EXPECT_TRUE(knobs_at({crop_top, 0, crop_left, 0}));
    last_->save_screenshot("binary-settings-stats-crop");

    // Clicks on what is shown land on the part left: its centre at the
    // centre, and points near two corners as far in as on screen, within two
    // of the phone's pixels per screen pixel.
    const Box whole = shown->whole();
    const double per_pixel = std::max((240.0 - crop_left) / whole.w, (480.0 - crop_top) / whole.h);
    const std::pair<double, double> points[] = {{0.5, 0.5}, {0.1, 0.15}, {0.9, 0.85}};
    for (const auto& [fx, fy] : points) {
        SCOPED_TRACE(testing::Message() << "at " << fx << ", " << fy << " of the picture");
        std::optional<pa::Position> touch;
        ASSERT_TRUE(eventually(
            [&] {
                // The view still where the picture was measured.
                if (!fills_view(whole)) return false;
                fake.scrcpy().clear_control_bytes();
                return click_in_window(whole.x + static_cast<int>(std::lround(fx * whole.w)),
                                       whole.y + static_cast<int>(std::lround(fy * whole.h))) &&
                       eventually([&] { return (touch = first_touch_down(fake.scrcpy().control_bytes())).has_value(); },
                                  5s);
            },
            30s))
            << "no touch reached the phone";
        EXPECT_EQ(touch->screen_width, 240);
        EXPECT_EQ(touch->screen_height, 480);
        // Two screen pixels of the measured edges, and the phone's whole pixels (up to one each way).
        EXPECT_NEAR(touch->x, crop_left + fx * (240 - crop_left), 2 * per_pixel + 2);
        EXPECT_NEAR(touch->y, crop_top + fy * (480 - crop_top), 2 * per_pixel + 2);
    }
    const std::string prefs = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    launch(prefs, run_env);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(tall_window());
    ASSERT_TRUE(mirror(2)) << "the phone's server did not start again";
    EXPECT_TRUE(shown_as(crop_left, crop_top, 30s)) << "the crop is not back after the restart";
    EXPECT_TRUE(knobs_at({crop_top, 0, crop_left, 0}));
    last_->save_screenshot("binary-settings-stats-crop-restarted");

    // Reset: every side 0 in the stored record, the whole picture again.
    ASSERT_TRUE(click_revealed([&](const Image& img) { return find_text(img, rows(img), "Reset", scratch()); },
                               [&] {
                                   const auto s = stored();
                                   return s.value("cropT").toInt(-1) == 0 && s.value("cropL").toInt(-1) == 0;
                               }))
        << app_->prefs_text();
    const auto s = stored();
    for (const char* key : keys) EXPECT_EQ(s.value(key).toInt(-1), 0) << key;
    EXPECT_TRUE(shown_as(0, 0, 15s)) << "the picture is still trimmed";
    EXPECT_TRUE(knobs_at({0, 0, 0, 0}));
    last_->save_screenshot("binary-settings-stats-crop-reset");
    EXPECT_EQ(app_->quit(), 0);
}
