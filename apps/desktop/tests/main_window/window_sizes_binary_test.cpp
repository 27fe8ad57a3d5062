// The real program at the sizes it gives its own window, under a private
// Xvfb, in English and Indonesian, dark and light: the settings opened from
// the header grow the first window so the Android page's card keeps its
// title beside the panel, and in the smallest window the open panel covers
// the device list (none of the list's words read through it). Each state is
// written as a screenshot into the build folder.
#include <gtest/gtest.h>

#include <span>

// Before the X headers, whose macros clash with its names.
#include "../cable_iphone.h"
#include "../android/phone_session.h"
#include "../settings_screen.h"

using namespace quillet::xtest;

namespace {

std::string android_prefs(const std::string& lang, const std::string& theme) {
    return R"({"theme": ")" + theme + R"(", "glassOn": true, "dots": false, "fitWindow": true, "lang": ")" + lang +
           R"(", "closeAction": "tray", "platform": "android", "rememberPlatform": true})";
}

class WindowSizes : public SettingsScreen {};

TEST_F(WindowSizes, SettingsFitBesideThePageAndCoverTheListInTheSmallestWindow) {
    struct Lang {
        const char* code;
        const char* title_word;  // a word of the Android card's title
    };
    for (const Lang lang : {Lang{"en", "Smartphone"}, Lang{"id", "Ponsel"}}) {
        for (const char* theme : {"dark", "light"}) {
            const std::string name = std::string(lang.code) + "-" + theme;
            SCOPED_TRACE(name);
            launch(android_prefs(lang.code, theme), {"TQ_ADB=" + (dir.path() / "no-adb").string()});
            ASSERT_FALSE(HasFailure());
            const Box first = settled();
            EXPECT_EQ(first.w, 740);
            EXPECT_EQ(first.h, 720);
            // The card's title beside the device list, before the settings open.
            const auto page = [&](const Image& img) {
                return Box{224, 66, img.width - 224 - (img.width > 740 ? 376 : 0), 120};
            };
            ASSERT_TRUE(wait_on_screen(
                [&](const Image& img) { return find_text(img, page(img), lang.title_word, dir.path() / "t.ppm"); },
                30s))
                << "no card title at the first size";
            last_->save_screenshot("sizes-" + name + "-first");
            // The header's gear, 147 px from the right edge: the window grows by the panel.
            const long mark = settled_mark();
            ASSERT_TRUE(eventually([&] { return click_in_window(first.w - 147, 33); }, 10s));
            ASSERT_TRUE(eventually([&] { return settled(mark).w >= 740 + 368; }, 20s))
                << "the window did not grow for the panel";
            EXPECT_TRUE(wait_on_screen(
                [&](const Image& img) { return find_text(img, page(img), lang.title_word, dir.path() / "t.ppm"); },
                20s))
                << "the card's title is cut beside the settings";
            last_->save_screenshot("sizes-" + name + "-settings");

            // The smallest window with the settings open: the panel lies over
            // the list and covers it.
            ASSERT_TRUE(wait_on_screen(
                [&](const Image& img) {
                    if (img.width == 510 && img.height == 420) return std::optional<Box>(Box{});
                    x_->resize(*window_, 510, 420);
                    return std::optional<Box>();
                },
                20s));
            // Between the panel's left edge (x 142) and its cards (x 154), over
            // the rows of the list's texts, only the panel's own fill shows:
            // none of the list's words read through it.
            settled();
            last_ = x_->grab(*window_);
            ASSERT_TRUE(last_);
            const Rgb fill = last_->at(148, 300);
            int through = 0;
            for (int y = 140; y < 230; ++y)
                for (int x = 146; x < 151; ++x) {
                    const Rgb p = last_->at(x, y);
                    through += std::abs(p.r - fill.r) + std::abs(p.g - fill.g) + std::abs(p.b - fill.b) > 24;
                }
            EXPECT_EQ(through, 0) << "the device list shows through the settings panel";
            last_->save_screenshot("sizes-" + name + "-smallest-settings");
            EXPECT_EQ(app_->quit(), 0);
        }
    }
}

// Settings open from the start (not from the gear) on the Android page at
// the first size: the window grows for the panel as it does when the gear
// opens them, so the card keeps its title and the panel its right edge.
TEST_F(WindowSizes, SettingsOpenAtStartGrowTheWindowForThePanel) {
    launch(android_prefs("en", "dark"), {"TQ_OPEN_SETTINGS=1", "TQ_ADB=" + (dir.path() / "no-adb").string()});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return settled().w >= 740 + 368; }, 20s))
        << "the window did not grow for the panel open at start: " << geometry().w << "x" << geometry().h;
    const auto page = [&](const Image& img) { return Box{224, 66, img.width - 224 - 376, 120}; };
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) { return find_text(img, page(img), "Smartphone", dir.path() / "t.ppm"); }, 30s))
        << "the card's title is cut beside the settings";
    // The panel's own right edge: its title bar's caption reads whole and
    // its border stands inside the window.
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) {
            return find_text(img, {img.width - 376, 66, 368, 60}, "Settings", dir.path() / "t.ppm");
        },
        20s))
        << "the settings panel's title is cut";
    // The rightmost caption of the panel's first segmented row, whole in the
    // window's last 140 px.
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) {
            return find_text(img, {img.width - 140, 130, 132, 260}, "System", dir.path() / "t.ppm");
        },
        20s))
        << "the settings panel is cut at its right edge";
    last_->save_screenshot("sizes-en-dark-settings-at-start");
    EXPECT_EQ(app_->quit(), 0);
}

// A toast in a window that the settings and the device list narrow: the
// whole notice stands in the column between them, none of it under a panel.
TEST_F(WindowSizes, AToastStandsBesideTheOpenPanels) {
    // Without the glass the pill is opaque: the page's words behind it do not mix into the reading.
    std::string prefs = android_prefs("en", "dark");
    prefs.replace(prefs.find(R"("glassOn": true)"), 15, R"("glassOn": false)");
    launch(prefs, {"TQ_OPEN_SETTINGS=1", "TQ_ADB=" + (dir.path() / "no-adb").string()});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return settled().w >= 740 + 368; }, 20s));
    // Narrowed by hand: the page column keeps 300 px between the panels.
    ASSERT_TRUE(eventually(
        [&] {
            x_->resize(*window_, 900, 720);
            return settled().w == 900;
        },
        20s));
    const int left = 8 + 216, right = 900 - 8 - 368;
    // Alt+M (the PC's sound) answers with a toast on any page.
    const auto band = [](const Image& img) { return Box{0, img.height - 112, img.width, 52}; };
    std::optional<Box> first, last;
    ASSERT_TRUE(eventually(
        [&] {
            XSetInputFocus(x_->display(), *window_, RevertToParent, CurrentTime);
            XSync(x_->display(), False);
            x_->key("m", {"Alt_L"});
            // Both ends from one picture: while the toast fades in, the page's words show through it.
            first = wait_on_screen(
                [&](const Image& img) -> std::optional<Box> {
                    const auto start = find_text(img, band(img), "Sound", dir.path() / "t.ppm");
                    if (!start) return std::nullopt;
                    last = find_text(img, band(img), "Alt+M", dir.path() / "t.ppm");
                    return last ? start : std::nullopt;
                },
                4s);
            return first.has_value();
        },
        30s))
        << "no toast read whole, from \"Sound\" to \"Alt+M\"";
    last_->save_screenshot("sizes-en-dark-toast-beside-panels");
    EXPECT_GE(first->x, left + 12) << "the toast starts under the device list";
    EXPECT_LE(last->x + last->w, right - 12) << "the toast ends under the settings panel";
    EXPECT_EQ(app_->quit(), 0);
}

// The program's own account of its captions once it stands still at the
// window's size: the report's first line names that size and the report has
// not changed for 600 ms (a panel's slide or a fade has ended).
struct Captions {
    std::string head;
    std::vector<std::string> faults;
};

class CaptionWalk : public WindowSizes {
protected:
    fs::path report() const { return dir.path() / "captions.txt"; }
    std::optional<Captions> captions_at(const Box& size) {
        std::string last;
        auto since = std::chrono::steady_clock::now();
        const std::string want = "window " + std::to_string(size.w) + "x" + std::to_string(size.h) + " ";
        const bool still = eventually(
            [&] {
                std::error_code ec;
                const std::string now = fs::exists(report(), ec) ? read_file(report()) : std::string();
                if (now != last) last = now, since = std::chrono::steady_clock::now();
                return last.starts_with(want) && std::chrono::steady_clock::now() - since >= 600ms;
            },
            20s);
        if (!still) return std::nullopt;
        Captions out;
        std::size_t at = 0;
        for (std::size_t end; (end = last.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = last.substr(at, end - at);
            if (out.head.empty()) out.head = line;
            else out.faults.push_back(line);
        }
        return out;
    }
    // The account's first line as it stands.
    std::string report_head() const {
        std::error_code ec;
        const std::string text = fs::exists(report(), ec) ? read_file(report()) : std::string();
        return text.substr(0, text.find('\n'));
    }
    // Presses the header button `from_right` px from the right edge until the
    // program answers: the window's width changes or the caption report shows
    // `panel` as `shown`. A busy machine answers seconds late and a second
    // press undoes the first: a press is repeated only if nothing answered
    // it in 15 s.
    bool press_for_panel(int from_right, const std::string& panel, bool shown) {
        const auto reached = [&] { return report_head().contains(panel) == shown; };
        for (int press = 0; press < 3; ++press) {
            const Box before = settled();
            if (reached()) return true;
            if (!click_that_resizes(before.w - from_right, 33)) continue;
            if (eventually([&] { return geometry().w != before.w || reached(); }, 15s)) return true;
        }
        return false;
    }
    // Fails on each fault but those the layout accepts: in the smallest
    // window the settings panel lies over the device list (it covers it,
    // opaque) and the control strip's row, wider than the column there,
    // scrolls (its cut edges faded), and a device row's cut name shows whole
    // in its tooltip.
    void expect_whole(const std::string& where, const Box& size, bool smallest = false) {
        const auto c = captions_at(size);
        ASSERT_TRUE(c) << where << ": no caption report at " << size.w << "x" << size.h;
        int faults = 0;
        for (const std::string& f : c->faults) {
            if (smallest && (f.starts_with("under-settingsPage\tdeviceSidebar") || f.starts_with("strip-button-cut\t")))
                continue;
            ADD_FAILURE() << where << " (" << c->head << "): " << f;
            ++faults;
        }
        last_ = x_->grab(*window_);
        if (last_) last_->save_screenshot("walk-" + where);
        std::printf("%s: %s, %d faults\n", where.c_str(), c->head.c_str(), faults);
    }
    // Where the account says the strip's button `name` can be pressed
    // (" button <name> x y w h" on its first line).
    static std::optional<Box> strip_button(const std::string& head, const std::string& name) {
        const std::string key = " button " + name + " ";
        const auto at = head.find(key);
        Box b;
        if (at == std::string::npos ||
            std::sscanf(head.c_str() + at + key.size(), "%d %d %d %d", &b.x, &b.y, &b.w, &b.h) != 4)
            return std::nullopt;
        return b;
    }
    // Opens the phone's app list as a user does, with a click on the strip's
    // Apps button where the account places it, until the account lists the
    // list's card; never again once it showed (a second press closes it).
    bool open_app_list(const Box& size) {
        for (int press = 0; press < 4; ++press) {
            const auto c = captions_at(size);
            if (!c) return false;
            if (c->head.contains("androidAppList")) return true;
            const auto apps = strip_button(c->head, "strip-apps");
            if (!apps) return false;
            if (!click_in_window(apps->cx(), apps->cy())) continue;
            if (eventually([&] { return report_head().contains("androidAppList"); }, 8s)) return true;
        }
        return false;
    }
    // Presses the header's Start (the filled button in the theme's accent)
    // until a session begins, then waits for `started`; never twice once a
    // session began. A press counts even when the window changed under the
    // click (the first picture can fit the window before the click is over),
    // and it began a session once the log names its encoder plan or Start
    // gave way to Stop: the plan waits for the phone's encoder listing, which
    // takes seconds on a busy machine, and meanwhile there is no Start.
    bool start_fitting_in(const std::string& theme_name, const std::function<bool()>& started) {
        const auto colours = quillet::ui::theme_colors(theme_name == "dark", 0.0);
        const auto find = start_button_in(colours);
        const auto planned = [&] { return app_->log_count("android: encoder plan") > 0; };
        bool began = false;
        for (int press = 0; press < 6 && !began; ++press) {
            const auto start = wait_on_screen(find, 20s);
            if (!start) break;
            click_that_resizes(start->cx(), start->cy());
            const auto pressed = std::chrono::steady_clock::now();
            int without_start = 0;  // grabs in a row (one may catch a frame half drawn)
            eventually(
                [&] {
                    if (planned()) return began = true;
                    if (auto img = x_->grab(*window_)) without_start = find(*img) ? 0 : without_start + 1;
                    if (without_start >= 2) return began = true;
                    return std::chrono::steady_clock::now() - pressed > 8s;
                },
                20s);
        }
        return (began || planned()) && eventually(planned, 60s) && started();
    }
    // Starts the program on the stand-in phone with the caption report,
    // presses Start and waits for the picture: the size the window was
    // fitted to, or nothing (with the failure added).
    std::optional<Box> mirror_fitted(pavoret::testbed::FakeAdbd& fake, std::vector<std::string> env,
                                     const std::string& lang, const std::string& theme) {
        std::error_code ec;
        fs::remove(report(), ec);
        env.push_back("QUILLET_QA_CAPTIONS=" + report().string());
        launch(android_prefs(lang, theme), env);
        if (HasFatalFailure()) return std::nullopt;
        if (!eventually([&] { return properties_read(fake); }, 20s)) {
            ADD_FAILURE() << "the phone's properties were not read";
            return std::nullopt;
        }
        settled();
        std::optional<Box> fitted;
        if (!start_fitting_in(theme, [&] {
                return (fitted = window_sized("window: fitted to the picture at", 1, 30s)).has_value();
            })) {
            ADD_FAILURE() << "the window was not fitted to the picture";
            return std::nullopt;
        }
        if (!wait_on_screen(find_stream_picture, 30s)) {
            ADD_FAILURE() << "no picture";
            return std::nullopt;
        }
        return fitted;
    }
    struct Look {
        const char* lang;
        const char* theme;
    };
    static constexpr Look english_and_indonesian[] = {{"en", "dark"}, {"en", "light"}, {"id", "dark"}, {"id", "light"}};
    // Each language and theme of `looks` against a stand-in phone with
    // `options`: the program started, mirroring, its window fitted to the
    // picture; `round` takes it from there. Ends at the first fatal failure.
    void each_fitted_round(const pavoret::testbed::FakeAdbdOptions& options, const std::string& picture,
                           const std::function<void(const std::string&, const std::optional<Box>&)>& round,
                           std::span<const Look> looks = english_and_indonesian) {
        const TempDir files;
        const fs::path server_file = placeholder_server(files.path());
        for (const Look look : looks) {
            const std::string name = std::string(look.lang) + "-" + look.theme + "-" + picture;
            SCOPED_TRACE(name);
            pavoret::testbed::RealAdbServer server;
            pavoret::testbed::FakeAdbd fake(options);
            server.attach(fake);
            const std::optional<Box> fitted = mirror_fitted(fake, adb_env(server, server_file), look.lang, look.theme);
            ASSERT_TRUE(fitted);
            round(name, fitted);
            if (HasFatalFailure()) return;
        }
    }
    // The window resized to `size` (the program keeps it: a size the user gave).
    bool resized_to(const Box& size) {
        return eventually(
            [&] {
                x_->resize(*window_, size.w, size.h);
                const Box now = settled();
                return now.w == size.w && now.h == size.h;
            },
            20s);
    }
};

// The walk on the 1600 x 1000 screen the sizes below were taken on: on the
// 1280 px one, three panels beside the mirror leave its column too narrow
// for the whole strip (it scrolls, faded) and the page's guide.
class WideCaptionWalk : public CaptionWalk {
protected:
    std::string screen() const override { return "1600x1000x24"; }
};

// The window at the sizes the program gives it and the smallest one, with
// and without the settings and the device list, in English and Indonesian,
// dark and light: no caption is elided, past the window or a box's edge, or
// partly under a panel drawn over it.
TEST_F(CaptionWalk, NoCaptionIsCutOrCoveredAtTheProgramsOwnSizes) {
    for (const char* lang : {"en", "id"}) {
        for (const char* theme : {"dark", "light"}) {
            const std::string name = std::string(lang) + "-" + theme;
            SCOPED_TRACE(name);
            std::error_code ec;
            fs::remove(report(), ec);
            launch(android_prefs(lang, theme),
                   {"TQ_ADB=" + (dir.path() / "no-adb").string(), "QUILLET_QA_CAPTIONS=" + report().string()});
            ASSERT_FALSE(HasFatalFailure());
            const Box first = settled();
            expect_whole(name + "-first", first);
            // The gear: the window grows by the settings panel.
            const long mark = settled_mark();
            ASSERT_TRUE(press_for_panel(147, "settingsPage", true)) << "the settings did not open: " << report_head();
            ASSERT_TRUE(eventually([&] { return settled(mark).w >= 740 + 368; }, 20s));
            const Box grown = settled();
            expect_whole(name + "-settings", grown);
            // The device list closed from the header's menu button, and opened again.
            ASSERT_TRUE(press_for_panel(188, "deviceSidebar", false))
                << "the device list did not close: " << report_head();
            expect_whole(name + "-settings-no-list", settled());
            ASSERT_TRUE(press_for_panel(188, "deviceSidebar", true))
                << "the device list did not come back: " << report_head();
            expect_whole(name + "-settings-list-again", settled());
            // The smallest window, the settings open and closed.
            ASSERT_TRUE(eventually(
                [&] {
                    x_->resize(*window_, 510, 420);
                    return settled().w == 510;
                },
                20s));
            expect_whole(name + "-smallest-settings", settled(), true);
            ASSERT_TRUE(press_for_panel(147, "settingsPage", false)) << "the settings did not close: " << report_head();
            expect_whole(name + "-smallest", settled());
            EXPECT_EQ(app_->quit(), 0);
        }
    }
}

// The stand-in phones' pictures: small, of a tall and a wide screen's shape.
struct FittedPicture {
    const char* name;
    int w, h;
    pavoret::testbed::FakeVideoStream video() const {
        EncodeSpec spec;
        spec.codec = pavoret::core::VideoCodec::H264;
        spec.width = w, spec.height = h, spec.frames = 30, spec.gop = 30, spec.rate = 30;
        spec.lavfi = lavfi_quadrants(w, h, 30);
        return pavoret::testbed::make_fake_video(spec);
    }
};
constexpr FittedPicture fitted_pictures[] = {{"tall", 216, 480}, {"wide", 384, 216}};

// The windows the program fits to a phone's picture (a tall 1080 × 2400 and a
// wide 1920 × 1080 one, from stand-in phones behind Debian's adb server), with
// the control strip and then with the settings beside the picture: no caption
// cut or covered, and a strip row wider than its panel shows its edge fade.
TEST_F(CaptionWalk, NoCaptionIsCutInTheWindowsFittedToAPicture) {
    for (const FittedPicture& picture : fitted_pictures) {
        pavoret::testbed::FakeAdbdOptions options = silent_pixel8();
        options.scrcpy.videos = {picture.video()};
        each_fitted_round(options, picture.name, [&](const std::string& name, const std::optional<Box>& fitted) {
            expect_whole(name + "-fitted", *fitted);
            // The settings beside the picture: the window grows for them.
            long mark = settled_mark();
            ASSERT_TRUE(press_for_panel(147, "settingsPage", true)) << "the settings did not open: " << report_head();
            ASSERT_TRUE(eventually([&] { return settled(mark).w >= fitted->w + 300; }, 20s))
                << "the window did not grow for the settings";
            const Box with_settings = settled();
            expect_whole(name + "-fitted-settings", with_settings);
            // The settings closed, the phone's files opened from its row in
            // the device list: the side panel beside the picture.
            ASSERT_TRUE(press_for_panel(147, "settingsPage", false)) << "the settings did not close: " << report_head();
            const Box closed = settled();
            // The row's answer grows the window: one click, then the wait.
            mark = settled_mark();
            ASSERT_TRUE(click_that_resizes(89, 247));
            ASSERT_TRUE(eventually([&] { return settled(mark).w >= closed.w + 300; }, 20s))
                << "the files panel did not open";
            expect_whole(name + "-fitted-files", settled());
            EXPECT_EQ(app_->quit(), 0);
        });
        if (HasFatalFailure()) return;
    }
}

// The control strip at the sizes the program gives its window while
// mirroring, in Japanese and Indonesian, whose captions are the widest: fitted
// to a tall picture beside the device list (565 x 850 for a 1080 x 2400
// phone), with the settings beside it (933 x 850) and the phone's Screen
// column opened there too, and fitted to a wide picture (960 x 458 for a
// 1920 x 1080 one). Every button stands whole in the strip (none to scroll
// to) and no caption of it or of the panels is cut.
TEST_F(WideCaptionWalk, EveryStripButtonIsWholeAtTheProgramsOwnSizes) {
    with_openbox();
    ASSERT_FALSE(HasFatalFailure());
    constexpr Look looks[] = {{"ja", "dark"}, {"id", "light"}};
    for (const FittedPicture& picture : fitted_pictures) {
        pavoret::testbed::FakeAdbdOptions options = silent_pixel8();
        options.scrcpy.videos = {picture.video()};
        const bool tall = picture.h > picture.w;
        each_fitted_round(
            options, picture.name,
            [&](const std::string& name, const std::optional<Box>& fitted) {
                expect_whole(name + "-fitted", *fitted);
                if (!tall) {
                    ASSERT_TRUE(resized_to({0, 0, 960, 458}));
                    expect_whole(name + "-960x458", {0, 0, 960, 458});
                    EXPECT_EQ(app_->quit(), 0);
                    return;
                }
                ASSERT_TRUE(resized_to({0, 0, 565, 850}));
                expect_whole(name + "-565x850", {0, 0, 565, 850});
                // The settings open while mirroring: the window grows for them.
                ASSERT_TRUE(press_for_panel(147, "settingsPage", true))
                    << "the settings did not open: " << report_head();
                ASSERT_TRUE(eventually([&] { return settled().w >= 565 + 300; }, 20s))
                    << "the window did not grow for the settings";
                expect_whole(name + "-settings", settled());
                ASSERT_TRUE(resized_to({0, 0, 933, 850}));
                expect_whole(name + "-933x850", {0, 0, 933, 850});
                // The phone's Screen column from its tab in the device list,
                // beside the settings: its answer grows the window.
                ASSERT_TRUE(click_that_resizes(89, 213));
                ASSERT_TRUE(eventually([&] { return report_head().contains("sidePanel"); }, 20s))
                    << "the Screen column did not open";
                expect_whole(name + "-settings-screen", settled());
                EXPECT_EQ(app_->quit(), 0);
            },
            looks);
        if (HasFatalFailure()) return;
    }
}

// The phone's app list, opened from the strip's Apps button (the fitted
// strips show glyphs only; the click goes where the program's account puts
// the button) over the pictures of the fitted windows, beside the settings,
// and in the smallest and the first window while mirroring: none of its
// captions cut, past its card (the mirror view hides what runs past it) or
// covered.
TEST_F(CaptionWalk, NoCaptionIsCutInThePhonesAppList) {
    for (const FittedPicture& picture : fitted_pictures) {
        pavoret::testbed::FakeAdbdOptions options = silent_pixel8();
        options.scrcpy.videos = {picture.video()};
        // A phone's own mix: short names, two-word ones and a long one.
        options.scrcpy.app_list =
            "[server] INFO: List of apps:\n"
            "    * Settings                         com.android.settings\n"
            "    - Google Maps                      com.google.android.apps.maps\n"
            "    - Chat                             org.example.chat\n"
            "    * Google Play services for AR      com.google.ar.core\n"
            "    - Camera                           com.example.camera\n";
        each_fitted_round(options, picture.name, [&](const std::string& name, const std::optional<Box>& fitted) {
            ASSERT_TRUE(open_app_list(*fitted)) << "the Apps button did not open the app list: " << report_head();
            // The phone's answer fills the list once.
            ASSERT_TRUE(eventually([&] { return app_->log_count("android: 5 apps on") >= 1; }, 30s))
                << "the phone's apps were not read";
            expect_whole(name + "-fitted-apps", *fitted);
            // The settings beside the picture and the list.
            const long mark = settled_mark();
            ASSERT_TRUE(press_for_panel(147, "settingsPage", true)) << "the settings did not open: " << report_head();
            ASSERT_TRUE(eventually([&] { return settled(mark).w >= fitted->w + 300; }, 20s))
                << "the window did not grow for the settings";
            expect_whole(name + "-fitted-apps-settings", settled());
            ASSERT_TRUE(press_for_panel(147, "settingsPage", false)) << "the settings did not close: " << report_head();
            // The smallest window, then the first one, sized by hand while mirroring.
            for (const Box size : {Box{0, 0, 510, 420}, Box{0, 0, 740, 720}}) {
                ASSERT_TRUE(resized_to(size)) << "the window did not take " << size.w << "x" << size.h;
                const auto c = captions_at(size);
                EXPECT_TRUE(c && c->head.contains("androidAppList"))
                    << "the app list closed at " << size.w << "x" << size.h;
                expect_whole(name + (size.w == 510 ? "-smallest-apps" : "-first-apps"), size, size.w == 510);
            }
            // The phone's files opened from its row in the device list: the
            // side panel beside the list of apps. The row's answer resizes
            // the window: one click, then the wait.
            ASSERT_TRUE(click_that_resizes(89, 247));
            ASSERT_TRUE(eventually([&] { return report_head().contains("sidePanel"); }, 20s))
                << "the files panel did not open";
            const Box with_files = settled();
            const auto c = captions_at(with_files);
            EXPECT_TRUE(c && c->head.contains("androidAppList")) << "the app list closed beside the files";
            expect_whole(name + "-first-apps-files", with_files);
            EXPECT_EQ(app_->quit(), 0);
        });
        if (HasFatalFailure()) return;
    }
}

}  // namespace

namespace {

// The Android page with a stand-in phone, not mirroring, in English and
// Indonesian: the phone's Screen column opened from its tab in the device
// list shows the video card, and the page beside it and the settings then
// show it no more (the page's own card stood there a second time, squeezed).
TEST_F(WideCaptionWalk, TheScreenColumnShowsTheOnlyVideoCard) {
    const TempDir files;
    const fs::path server_file = placeholder_server(files.path());
    for (const char* lang : {"en", "id"}) {
        SCOPED_TRACE(lang);
        pavoret::testbed::RealAdbServer server;
        pavoret::testbed::FakeAdbd fake(silent_pixel8());
        server.attach(fake);
        std::error_code ec;
        fs::remove(report(), ec);
        std::vector<std::string> env = adb_env(server, server_file);
        env.push_back("QUILLET_QA_CAPTIONS=" + report().string());
        launch(android_prefs(lang, "dark"), env);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s)) << "the phone's properties were not read";
        const std::string name = std::string(lang) + "-dark-phone";
        expect_whole(name + "-page", settled());
        // The Screen tab under the phone's row: its answer grows the window.
        ASSERT_TRUE(click_that_resizes(89, 213));
        ASSERT_TRUE(eventually([&] { return report_head().contains("sidePanel"); }, 20s))
            << "the Screen column did not open";
        expect_whole(name + "-screen", settled());
        ASSERT_TRUE(press_for_panel(147, "settingsPage", true)) << "the settings did not open: " << report_head();
        expect_whole(name + "-screen-settings", settled());
        EXPECT_EQ(app_->quit(), 0);
    }
}

// The iPhone/iPad page in a wide window, in Japanese, with a trusted iPhone
// on iOS 17.4 (its row says it needs the AirPlay receiver this build lacks)
// from a stand-in usbmux service: the row takes the width its words need
// (a fixed 360 cut the reason with "…" beside a thousand free pixels).
TEST_F(CaptionWalk, TheApplePanelsRowsUseItsWidth) {
    const pavoret::testbed::DevicePki pki = pavoret::testbed::make_device_pki({2048, false});
    pavoret::testbed::FakeLockdown lockdown(pavoret::testbed::trusted_iphone_lockdown(pki, pki.root.cert_pem));
    CableIphone iphone(pki, lockdown, R"({"connectionMode": "apple", "rememberConnectionMode": true})");
    std::error_code ec;
    fs::remove(report(), ec);
    std::vector<std::string> env = iphone.env();
    env.push_back("QUILLET_QA_CAPTIONS=" + report().string());
    launch(R"({"platform":"apple","rememberPlatform":true,"lang":"ja","theme":"dark","glassOn":false,"dots":false})",
           env);
    ASSERT_FALSE(HasFatalFailure());
    const Box wide{0, 0, 1240, 900};
    ASSERT_TRUE(resized_to(wide));
    // The row's reason names the receiver.
    ASSERT_TRUE(wait_on_screen(
        [&](const Image& img) {
            return find_text(img, {224, 60, img.width - 224, img.height - 60}, "AirPlay", dir.path() / "t.ppm");
        },
        40s))
        << "the iPhone's row does not say what it needs";
    expect_whole("ja-dark-apple-wide", wide);
    EXPECT_EQ(app_->quit(), 0);
}

}  // namespace
