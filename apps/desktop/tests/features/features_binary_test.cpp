// The real program replaying a recording (TQ_ANDROID_FIXTURE) on an X
// server of its own, pressed as a user presses it: Alt+P and Alt+Shift+P
// leave PNG files with the picture's colours; Alt+C reads the words of the
// picture onto the PC clipboard (read back with xclip), Alt+R starts over.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QImage>
#include <adb-testbed/scrcpy_packets.h>
#include <adb-testbed/scripted_host.h>
#include <pavoret-testing/encoded_stream.h>

#include "../android/phone_session.h"

using namespace quillet::xtest;

namespace {

class RecordingKeys : public BinaryMirror {
protected:
    void replay(const std::string& lavfi, int w, int h) {
        EncodeSpec spec;
        spec.width = w, spec.height = h, spec.rate = 30, spec.frames = 30, spec.gop = 30;
        spec.lavfi = lavfi;
        const fs::path recording = scratch_.path() / "phone.rec";
        pavoret::testbed::write_recording(
            recording, pavoret::testbed::make_recording(pavoret::testbed::make_fake_video(spec), "Replay Phone", 90));
        launch(prefs_json("auto"),
               {"TQ_ANDROID_FIXTURE=" + recording.string(), "TQ_ADB=" + (scratch_.path() / "no-adb").string(),
                "ANDROID_ADB_SERVER_PORT=" + std::to_string(pavoret::testbed::free_loopback_port())});
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(eventually([&] { return app_->log_count("decoder output " + std::to_string(w) + "x") >= 1; }, 30s))
            << "the recording's picture was not decoded";
        // Its first placement (the window centres itself for a moment) is over.
        settled();
    }
    // Keys go to the focused window (no window manager here).
    void press(const char* key, std::initializer_list<const char*> modifiers) {
        XSetInputFocus(x_->display(), *window_, RevertToParent, CurrentTime);
        XSync(x_->display(), False);
        x_->key(key, modifiers);
    }
    fs::path album() const { return app_->log().parent_path().parent_path() / "Snapshots"; }
    std::vector<fs::path> shots(const std::string& kind) const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(album(), ec))
            if (e.path().filename().string().starts_with("Vesk-" + kind + "-") && e.path().extension() == ".png")
                out.push_back(e.path());
        return out;
    }
    // The toast's own band: 36 px high, 104 px above the bottom, without the strip's icons.
    static Box toast_band(const Image& img) { return {0, img.height - 108, img.width, 44}; }
    // A toast after the key just pressed; the window then kept as the screenshot `shot`.
    bool toast_reads(const std::string& want, const std::string& shot = {}, std::chrono::milliseconds limit = 15s) {
        const bool seen = toast_shows(want, limit, {}, toast_band);
        if (!shot.empty() && last_) last_->save_screenshot(shot);
        return seen;
    }
    TempDir scratch_;
};

// How many pixels of the picture lie near a colour.
int pixels_near(const QImage& img, QRgb want, int tolerance) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            n += std::abs(qRed(p) - qRed(want)) <= tolerance && std::abs(qGreen(p) - qGreen(want)) <= tolerance &&
                 std::abs(qBlue(p) - qBlue(want)) <= tolerance;
        }
    return n;
}

// The PC clipboard as another program reads it.
std::string clipboard(const std::string& display) {
    const std::string command = "DISPLAY=" + display + " timeout 10 /usr/bin/xclip -o -selection clipboard 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        ::pclose(pipe);
    }
    return out;
}

}  // namespace

// A reading that breaks (here Tesseract without its model) fails the test
// with the reason, instead of passing for "the text is not there".
TEST(ScreenReading, ABrokenReadingFailsTheTestWithItsReason) {
    // The model loads once a process: only a process that has read nothing yet can lose it.
    if (screen_cost().ocr > 0) GTEST_SKIP() << "Tesseract is loaded already";
    const TempDir no_model;
    ::setenv("TESSDATA_PREFIX", no_model.path().c_str(), 1);
    // A picture no earlier run has read (readings are kept by the picture's bytes).
    static Image picture;
    picture.width = 64, picture.height = 16;
    picture.pixels.assign(64 * 16, Rgb{255, 255, 255});
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid();
    for (int i = 0; i < 64; ++i)
        picture.pixels[static_cast<std::size_t>(i)] = {static_cast<int>((stamp >> (i % 48)) & 1) * 255, 0, 0};
    EXPECT_NONFATAL_FAILURE((void)find_text(picture, {0, 0, 64, 16}, "word", {}), "Tesseract has no English model");
    EXPECT_NONFATAL_FAILURE((void)read_text(picture, {0, 0, 64, 16}, {}), "Tesseract has no English model");
    ::unsetenv("TESSDATA_PREFIX");
}

TEST_F(RecordingKeys, AltPAndAltShiftPSaveThePicture) {
    replay(lavfi_quadrants(480, 270, 30), 480, 270);
    press("p", {"Alt_L"});
    EXPECT_TRUE(toast_reads("Saved to the snapshot", "snapshot-saved-toast"));
    ASSERT_TRUE(eventually([&] { return shots("frame").size() == 1; }, 15s)) << "no frame snapshot in " << album();
    press("p", {"Alt_L", "Shift_L"});
    ASSERT_TRUE(eventually([&] { return shots("pixel").size() == 1; }, 15s)) << "no pixel snapshot";
    EXPECT_EQ(shots("frame").size(), 1u);

    const QImage frame(QString::fromStdString(shots("frame")[0].string()));
    ASSERT_FALSE(frame.isNull());
    const int quarter = frame.width() * frame.height() / 40;  // the picture fills part of the view
    for (QRgb c : {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 255)})
        EXPECT_GT(pixels_near(frame, c, 40), quarter) << std::hex << c;

    const QImage pixel(QString::fromStdString(shots("pixel")[0].string()));
    ASSERT_EQ(pixel.size(), frame.size());
    for (int y = 0; y < pixel.height(); y += 7)
        for (int x = 0; x < pixel.width(); x += 7) {
            const QRgb p = pixel.pixel(x, y);
            ASSERT_EQ(qRed(p) % 36 + qGreen(p) % 36 + qBlue(p) % 36, 0) << x << "," << y;
        }
    for (QRgb c : {qRgb(252, 0, 0), qRgb(0, 252, 0), qRgb(0, 0, 252), qRgb(252, 252, 252)})
        EXPECT_GT(pixels_near(pixel, c, 0), quarter) << std::hex << c;
    EXPECT_EQ(app_->quit(), 0);
}

TEST_F(RecordingKeys, AltCCopiesTheWordsAndAltRStartsOver) {
    const std::string font = "fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:fontsize=30:fontcolor=black";
    replay("color=c=white:s=640x360:r=30,drawtext=" + font + ":text='Quarterly report':x=30:y=60,drawtext=" + font +
               ":text='Revenue grew by twelve':x=30:y=140,drawtext=" + font +
               ":text='Contact the sales team':x=30:y=220",
           640, 360);
    // Pressed twice at once: one reading.
    press("c", {"Alt_L"});
    x_->key("c", {"Alt_L"});
    // The reading's toast, then the result's.
    EXPECT_TRUE(toast_reads("new line", "ocr-copied-toast", 60s));
    ASSERT_TRUE(eventually([&] { return app_->log_count("ocr: ") >= 1 && app_->log_count("lines read") >= 1; }, 60s))
        << app_->log_text();
    std::string text;
    EXPECT_TRUE(eventually(
        [&] {
            text = clipboard(display_->name());
            return text.find("Contact the sales team") != std::string::npos;
        },
        15s))
        << "the clipboard holds: " << text;
    EXPECT_NE(text.find("Quarterly report"), std::string::npos) << text;
    EXPECT_NE(text.find("Revenue grew by twelve"), std::string::npos) << text;
    EXPECT_EQ(app_->log_count("lines read"), 1u) << "a second press while reading runs nothing";

    // The same screen again: nothing new; after Alt+R everything is new again.
    press("c", {"Alt_L"});
    ASSERT_TRUE(eventually([&] { return app_->log_count("lines read") == 2; }, 60s));
    EXPECT_EQ(app_->log_count(", 0 new,"), 1u) << app_->log_text();
    press("r", {"Alt_L"});
    EXPECT_TRUE(toast_reads("Copy history cleared"));
    press("c", {"Alt_L"});
    ASSERT_TRUE(eventually([&] { return app_->log_count("lines read") == 3; }, 60s));
    EXPECT_EQ(app_->log_count(", 0 new,"), 1u) << "after the reset the lines count as new";
    EXPECT_EQ(app_->quit(), 0);
}

// ---- ghost mode under a window manager ----

namespace {

class GhostScreen : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        with_openbox();
        if (HasFatalFailure() || IsSkipped()) return;
        launch(R"({"platform":"android","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false,)"
               R"("closeAction":"quit","ghostKey":"F8","ghostOpacity":60,"onTop":false})",
               {"TQ_ADB=" + (home_.path() / "no-adb").string(),
                "ANDROID_ADB_SERVER_PORT=" + std::to_string(pavoret::testbed::free_loopback_port())});
        ASSERT_FALSE(HasFailure());
        // Its first placement (it centres itself for a moment) is over.
        ASSERT_TRUE(eventually([&] { return app_->log_count("Quillet") > 0 && x_->viewable(*window_); }, 20s));
        settled();
    }
    // Presses `key` on the focused window until the log has `line` once more:
    // a press that came while the window manager still moved the focus, or
    // before the window took keys, is lost on a busy machine. A press is
    // repeated only when the line has not come in 5 s.
    bool press_until_logged(const char* key, const std::string& line) {
        const std::size_t before = app_->log_count(line);
        for (int attempt = 0; attempt < 3; ++attempt) {
            focus(*window_);
            eventually(
                [&] {
                    Window focused = 0;
                    int revert = 0;
                    XGetInputFocus(x_->display(), &focused, &revert);
                    return focused == *window_;
                },
                5s);
            x_->key(key);
            if (eventually([&] { return app_->log_count(line) > before; }, 5s)) return true;
        }
        return false;
    }
    // A plain window of this test behind the program's, taking button presses.
    Window window_behind() {
        const Box g = x_->geometry(*window_).value_or(Box{0, 0, 400, 300});
        Display* d = x_->display();
        const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), g.x, g.y, g.w, g.h, 0, 0, 0x336699);
        XSelectInput(d, w, ButtonPressMask);
        XMapWindow(d, w);
        XLowerWindow(d, w);
        XSync(d, False);
        return w;
    }
    bool pressed_on(Window w) {
        XSync(x_->display(), False);
        XEvent ev;
        return XCheckWindowEvent(x_->display(), w, ButtonPressMask, &ev);
    }
    void focus(Window w) {
        XSetInputFocus(x_->display(), w, RevertToParent, CurrentTime);
        XSync(x_->display(), False);
    }
    TempDir home_;
};

}  // namespace

TEST_F(GhostScreen, F8MakesTheWindowAClickThroughOverlayAndF8ElsewhereEndsIt) {
    const Window behind = window_behind();
    ASSERT_TRUE(press_until_logged("F8", "ghost: on (F8, 153/255)")) << "F8 did not turn ghost mode on";
    ASSERT_TRUE(eventually([&] { return x_->has_state(*window_, "_NET_WM_STATE_ABOVE"); }, 10s))
        << "not above the others";
    const auto opacity = x_->cardinal(*window_, "_NET_WM_WINDOW_OPACITY");
    ASSERT_TRUE(opacity) << "no opacity property";
    EXPECT_NEAR(static_cast<double>(static_cast<unsigned long>(*opacity) & 0xFFFFFFFFul) / 0xFFFFFFFFul, 153 / 255.0,
                0.01);
    // The log line is written beside the window's change, not before it.
    eventually([&] { return app_->log_count("ghost: on (F8, 153/255)") > 0; }, 10s);
    EXPECT_EQ(app_->log_count("ghost: on (F8, 153/255)"), 1u);
    EXPECT_EQ(app_->log_count("is taken"), 0u);
    if (auto img = x_->grab_screen()) img->save_screenshot("ghost-mode-on");

    // A click in the middle of the program's window lands on the window behind.
    const Box g = x_->geometry(*window_).value_or(Box{});
    while (pressed_on(behind)) {
    }
    x_->click(g.x + g.w / 2, g.y + g.h / 2);
    EXPECT_TRUE(eventually([&] { return pressed_on(behind); }, 5s)) << "the click did not pass through";

    // F8 while the other window has the focus: the grab ends ghost mode.
    focus(behind);
    x_->key("F8");
    EXPECT_TRUE(eventually([&] { return !x_->has_state(*window_, "_NET_WM_STATE_ABOVE"); }, 10s)) << "still above";
    EXPECT_TRUE(eventually([&] { return app_->log_count("ghost: off") == 1; }, 10s));
    XDestroyWindow(x_->display(), behind);
    EXPECT_EQ(app_->quit(), 0);
}
