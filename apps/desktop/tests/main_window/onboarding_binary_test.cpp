// The first screens of the real program under a private Xvfb, from fresh
// folders, clicked through the X Test extension and read back with
// Tesseract: the device types with Continue dimmed, iPhone / iPad and the
// connection-mode chooser (no Cancel, Back returns), the choice remembered
// in the preference file, Apple Driver over Wi-Fi in the back end's
// settings, and a restart that opens the Apple page at once. Then the
// device sidebar's "Connect a device" with Debian's adb server and a fake
// phone: the Wi-Fi form, the phone's row and its picture.
#include <adb-testbed/real_server.h>
#include <adb-testbed/scripted_host.h>

#include "../android/phone_session.h"

using namespace quillet::xtest;

namespace {

const std::string first_prefs = R"({"lang": "en", "theme": "dark", "glassOn": false, "dots": false})";

class OnboardingWalk : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped()) return;
        // The back end's files in a fresh tree of the test's own.
        fs::create_directories(tree_.path() / "apps" / "desktop");
        write_file(tree_.path() / "apps" / "desktop" / "CMakeLists.txt", "");
        fs::create_directories(settings_dir());
    }
    fs::path settings_dir() const { return tree_.path() / "data"; }
    std::string settings_text() const {
        std::error_code ec;
        return fs::exists(settings_dir() / "settings.json", ec) ? read_file(settings_dir() / "settings.json")
                                                                : std::string();
    }
    std::vector<std::string> env() const {
        return {"PAVORET_SOURCE=" + tree_.path().string(), "PAVORET_DATA_DIR=" + settings_dir().string(),
                "USBMUXD_SOCKET_ADDRESS=UNIX:" + (tree_.path() / "no-usbmuxd").string(),
                "TQ_ADB=" + (tree_.path() / "no-adb").string(),
                "ANDROID_ADB_SERVER_PORT=" + std::to_string(pavoret::testbed::free_loopback_port())};
    }
    // A word on the page (below the window's header), read off the screen
    // once the screen has come to rest (a screen slides in as it appears).
    std::optional<Box> text_on_page(const std::string& word, std::chrono::milliseconds limit) {
        if (!wait_on_screen(
                [&](const Image& img) { return find_text(img, page_area(img), word, scratch_.path() / "ocr.ppm"); },
                limit))
            return std::nullopt;
        if (!wait_still()) return std::nullopt;
        return find_text(*last_, page_area(*last_), word, scratch_.path() / "ocr.ppm");
    }
    // Grabs until two grabs in a row are alike, the second taken once
    // something was drawn or a quarter second passed.
    bool wait_still() {
        std::optional<Image> before;
        return until_screen(
            [&] {
                auto now = x_->grab(*window_);
                if (!now) return false;
                // The page only: the header's status dot may breathe.
                const std::size_t from = static_cast<std::size_t>(std::min(60, now->height)) * now->width;
                const bool same =
                    before && before->width == now->width && before->height == now->height &&
                    std::equal(before->pixels.begin() + from, before->pixels.end(), now->pixels.begin() + from,
                               [](Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; });
                before = now;
                last_ = std::move(now);
                return same;
            },
            10s);
    }
    static Box page_area(const Image& img) { return {0, 60, img.width, img.height - 60}; }

    // The footer row whose left button carries `word`: a band around it.
    static Box footer_band(const Image& img, const Box& word) { return {0, word.y - 24, img.width, word.h + 48}; }
    // The footer's primary button: a solid area of the accent fill in the
    // band (a dimmed button is blended with the page and has none).
    std::optional<Box> primary_button(const Image& img, const Box& band) const {
        return find_colour(img, band, rgb_of(colours_.accent_alt), 6, 300);
    }
    // The dimmed primary button: its fill at 0.42 over the page under it.
    bool dimmed_button(const Image& img, const Box& band, Rgb under) const {
        const auto mix = [](int a, int b) { return static_cast<int>(a * 0.42 + b * 0.58 + 0.5); };
        const Rgb accent = rgb_of(colours_.accent_alt);
        const Rgb want{mix(accent.r, under.r), mix(accent.g, under.g), mix(accent.b, under.b)};
        return find_colour(img, band, want, 8, 300).has_value();
    }
    // Waits for the footer's primary button to be filled (enabled).
    std::optional<Box> enabled_button(const Box& band, std::chrono::milliseconds limit) {
        return wait_on_screen([&](const Image& img) { return primary_button(img, band); }, limit);
    }
    std::optional<Box> word(const std::string& w) {
        return find_text(*last_, page_area(*last_), w, scratch_.path() / "ocr.ppm");
    }
    void click_box(const Box& b) { ASSERT_TRUE(click_in_window(b.cx(), b.cy())); }

    void screens_at_both_widths(const char* theme_name);

    TempDir tree_, scratch_;
    // The theme the program shows (dark without glass unless a test says otherwise).
    quillet::ui::ThemeColors colours_ = theme;
};

TEST_F(OnboardingWalk, DeviceTypeChooserRememberedAndRestart) {
    launch(first_prefs, env());
    ASSERT_FALSE(HasFailure());

    // The device-type screen: both cards read, Continue dimmed.
    const auto iphone = text_on_page("iPhone", 40s);
    ASSERT_TRUE(iphone) << "no device-type screen";
    EXPECT_TRUE(word("Android")) << "no Android card";
    const auto remember = word("Remember");
    ASSERT_TRUE(remember) << "no remember row";
    const auto guide = word("guide");
    ASSERT_TRUE(guide) << "no Connection guide button";
    const Box footer = footer_band(*last_, *guide);
    last_->save_screenshot("walk-real-device-type-dark");
    EXPECT_FALSE(primary_button(*last_, footer)) << "Continue is enabled before a card is chosen";
    const Rgb page = last_->at(std::max(0, remember->x - 8), remember->cy());
    EXPECT_TRUE(dimmed_button(*last_, footer, page)) << "no dimmed Continue";

    // iPhone / iPad: Continue fills.
    click_box(*iphone);
    const auto go = enabled_button(footer, 10s);
    ASSERT_TRUE(go) << "Continue did not become enabled";
    last_->save_screenshot("walk-real-device-type-chosen-dark");
    click_box(*go);

    // The chooser, with no Cancel while nothing was chosen before; Back returns.
    ASSERT_TRUE(text_on_page("Driver", 20s)) << "no connection-mode chooser";
    EXPECT_FALSE(word("Cancel")) << "Cancel shown";
    last_->save_screenshot("walk-real-connection-mode-dark");
    const auto back = word("Back");
    ASSERT_TRUE(back) << "no Back button";
    click_box(*back);
    const auto again = text_on_page("iPhone", 20s);
    ASSERT_TRUE(again) << "Back did not return to the device types";
    EXPECT_NE(app_->prefs_text().find("\"platform\": \"apple\""), std::string::npos) << app_->prefs_text();
    EXPECT_NE(app_->prefs_text().find("\"rememberPlatform\": false"), std::string::npos) << app_->prefs_text();
    // The stored type comes back chosen: Continue is enabled at once.
    EXPECT_TRUE(primary_button(*last_, footer)) << "the stored type is not chosen";

    // Again, with the remember switch (at the right end of its row, where
    // the footer's Continue ends) turned on.
    click_box(*again);
    const auto go2 = enabled_button(footer, 10s);
    ASSERT_TRUE(go2);
    const Box switch_row{go2->x + go2->w - 60, remember->y - 10, 60, remember->h + 20};
    EXPECT_FALSE(find_colour(*last_, switch_row, rgb_of(theme.accent_alt), 8, 40)) << "the switch is on already";
    ASSERT_TRUE(click_in_window(go2->x + go2->w - 20, remember->cy()));
    ASSERT_TRUE(wait_on_screen(
        [&](const Image& img) { return find_colour(img, switch_row, rgb_of(theme.accent_alt), 8, 40); }, 5s))
        << "the remember switch did not turn on";
    last_->save_screenshot("walk-real-device-type-remember-dark");
    click_box(*go2);
    ASSERT_TRUE(text_on_page("Driver", 20s)) << "no chooser after Continue";
    ASSERT_TRUE(
        eventually([&] { return app_->prefs_text().find("\"rememberPlatform\": true") != std::string::npos; }, 5s))
        << app_->prefs_text();
    EXPECT_NE(app_->prefs_text().find("\"platform\": \"apple\""), std::string::npos) << app_->prefs_text();

    // Apple Driver, Wi-Fi (in the Connection row), Continue: the back end keeps the three.
    const auto apple_driver = word("Driver");
    ASSERT_TRUE(apple_driver);
    click_box(*apple_driver);
    const auto connection = word("Connection");
    ASSERT_TRUE(connection) << "no Connection row";
    const auto wifi =
        find_text(*last_, {connection->x, connection->y - 12, last_->width - connection->x, connection->h + 24},
                  "Wi-Fi", scratch_.path() / "ocr.ppm");
    ASSERT_TRUE(wifi) << "no Wi-Fi segment";
    click_box(*wifi);
    const auto back2 = word("Back");
    ASSERT_TRUE(back2);
    const auto go3 = enabled_button(footer_band(*last_, *back2), 10s);
    ASSERT_TRUE(go3) << "the chooser's Continue is not enabled";
    last_->save_screenshot("walk-real-connection-mode-chosen-dark");
    click_box(*go3);
    ASSERT_TRUE(eventually(
        [&] {
            const std::string s = settings_text();
            return s.find("\"connectionMode\": \"apple\"") != std::string::npos &&
                   s.find("\"rememberConnectionMode\": true") != std::string::npos &&
                   s.find("\"appleLink\": \"wireless\"") != std::string::npos;
        },
        20s))
        << settings_text();
    const std::string stored = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    // A restart on the stored files opens the Apple page: no device types, no chooser.
    launch(stored, env());
    ASSERT_FALSE(HasFailure());
    const auto apple_page = text_on_page("iPhone", 40s);
    ASSERT_TRUE(apple_page) << "no Apple page after the restart";
    last_->save_screenshot("walk-real-apple-page-dark");
    EXPECT_FALSE(word("Remember")) << "the device types again";
    EXPECT_FALSE(word("Nothing")) << "the chooser again";
    EXPECT_EQ(app_->quit(), 0);
}

// One theme, with the page area below and above the cards' 546 px: the
// device-type cards stacked in the narrow window and side by side in the
// wide one, and the chooser at both widths.
void OnboardingWalk::screens_at_both_widths(const char* theme_name) {
    colours_ = quillet::ui::theme_colors(std::string_view(theme_name) == "dark", 0.0);
    launch(std::string(R"({"lang": "en", "glassOn": false, "dots": false, "theme": ")") + theme_name + "\"}", env());
    ASSERT_FALSE(HasFailure());
    const auto geometry = x_->geometry(*window_);
    ASSERT_TRUE(geometry);
    for (const int width : {geometry->w, 1180}) {
        const std::string size = width > 1000 ? "wide" : "narrow";
        if (width != geometry->w) {
            x_->resize(*window_, width, geometry->h);
            ASSERT_TRUE(eventually([&] { return x_->geometry(*window_) && x_->geometry(*window_)->w == width; }, 10s));
        }
        const auto iphone = text_on_page("iPhone", 40s);
        ASSERT_TRUE(iphone) << "no device-type screen";
        const auto android = word("Android");
        ASSERT_TRUE(android) << "no Android card";
        // Narrow: the Android card below; wide: beside.
        if (size == "wide") {
            EXPECT_LT(std::abs(android->cy() - iphone->cy()), 12) << "the cards are not side by side";
        } else {
            EXPECT_GT(android->cy(), iphone->cy() + 60) << "the cards are not stacked";
        }
        last_->save_screenshot("walk-real-device-type-" + size + "-" + theme_name);
        // Into the chooser and back, for its picture at this width.
        click_box(*iphone);
        const auto guide = word("guide");
        ASSERT_TRUE(guide);
        const auto go = enabled_button(footer_band(*last_, *guide), 10s);
        ASSERT_TRUE(go);
        click_box(*go);
        ASSERT_TRUE(text_on_page("Driver", 20s)) << "no chooser";
        last_->save_screenshot("walk-real-connection-mode-" + size + "-" + theme_name);
        const auto back = word("Back");
        ASSERT_TRUE(back);
        click_box(*back);
    }
    ASSERT_TRUE(text_on_page("iPhone", 20s));
    EXPECT_EQ(app_->quit(), 0);
}

TEST_F(OnboardingWalk, DarkScreensAtBothWidths) { screens_at_both_widths("dark"); }
TEST_F(OnboardingWalk, LightScreensAtBothWidths) { screens_at_both_widths("light"); }

}  // namespace

namespace {

// The connect screen opened from the device sidebar of the real program,
// with Debian's adb server on a private port and a fake phone that only
// joins through the screen's Wi-Fi form; then the phone's row in the
// sidebar, its picture, and the connect screen over the running picture.
class SidebarConnectWalk : public BinaryMirror {
protected:
    // The sidebar (216 px with its gap) and the page right of it, below the header.
    static Box sidebar_area(const Image& img) { return {0, 66, 224, img.height - 66}; }
    static Box page_area(const Image& img) { return {224, 66, img.width - 224, img.height - 66}; }
    // The connect screen's panel: at most 480 wide, centred in the page.
    static Box panel_columns(const Image& img) {
        const int page_w = img.width - 16 - 216, w = std::min(page_w - 32, 480);
        return {224 + (page_w - w) / 2, 66, w, img.height - 66};
    }
    // Its upper part, where the title stands (the toast's line stays out).
    static Box panel_top(const Image& img) {
        Box b = panel_columns(img);
        b.h = std::min(b.h, 500);
        return b;
    }
    // The sidebar's "Connect a device" (above the footer's "Connection guide").
    bool open_connect_screen() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto button = wait_on_screen(
                [&](const Image& img) {
                    return find_text(img, {0, 66, 224, img.height - 66 - 80}, "Connect", scratch_.path() / "side.ppm");
                },
                20s);
            if (!button || !click_in_window(button->cx(), button->cy())) continue;
            if (word_in(panel_top, "new", 10s)) return true;
        }
        return false;
    }
    TempDir scratch_;
};

TEST_F(SidebarConnectWalk, ConnectScreenFromTheSidebarThenTheMirror) {
    const fs::path server_file = placeholder_server(scratch_.path());
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd phone(silent_pixel8());
    // A first start: no device type chosen; the window keeps its size when the picture comes.
    launch(R"({"lang": "en", "theme": "dark", "glassOn": false, "dots": false, "fitWindow": false})",
           adb_env(server, server_file));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(word_in(page_area, "iPhone", 40s)) << "no device-type screen";
    const long mark = settled_mark();
    ASSERT_TRUE(place_window(1180, 1000));
    settled(mark);
    EXPECT_TRUE(word_in(sidebar_area, "No", 5s)) << "the sidebar lists a device already";

    // The sidebar's "Connect a device": the connect screen over the page, Android chosen.
    ASSERT_TRUE(open_connect_screen()) << "the connect screen did not open";
    EXPECT_FALSE(find_text(*last_, page_area(*last_), "Remember", scratch_.path() / "w.ppm"))
        << "the device types show through";
    last_->save_screenshot("walk-real-connect-android-dark");

    // Wi-Fi, right of the "USB cable" card.
    const auto usb = word_in(panel_columns, "USB");
    ASSERT_TRUE(usb) << "no USB cable card";
    const Box cards_row{usb->x + usb->w, usb->y - 10,
                        panel_columns(*last_).x + panel_columns(*last_).w - usb->x - usb->w, usb->h + 20};
    const auto wifi = word_in(cards_row, "Wi-Fi");
    ASSERT_TRUE(wifi) << "no Wi-Fi card";
    ASSERT_TRUE(click_in_window(wifi->cx(), wifi->cy()));
    const auto qr_heading = word_in(panel_columns, "QR");
    ASSERT_TRUE(qr_heading) << "no pairing section";
    last_->save_screenshot("walk-real-connect-android-wifi-dark");

    // Show QR code against Debian's adb: it cannot pair.
    const Box under_qr{panel_columns(*last_).x, qr_heading->y, panel_columns(*last_).w, 170};
    const auto show_qr = wait_on_screen([&](const Image& img) { return filled_button(img, under_qr); }, 10s);
    ASSERT_TRUE(show_qr) << "no Show QR code button";
    ASSERT_TRUE(click_in_window(show_qr->cx(), show_qr->cy()));
    EXPECT_TRUE(toast_shows("platform-tools)."));
    last_->save_screenshot("walk-real-connect-show-qr-dark");

    // Option 2's Show (at the right end of its heading line), then the
    // phone's address in the form and Connect.
    const auto heading = word_in(panel_columns, "Pairing");
    ASSERT_TRUE(heading) << "no option 2";
    const Box heading_line{heading->x + heading->w, heading->y - 10,
                           panel_columns(*last_).x + panel_columns(*last_).w - heading->x - heading->w,
                           heading->h + 20};
    const auto show = word_in(heading_line, "Show", 10s);
    ASSERT_TRUE(show) << "no Show button";
    ASSERT_TRUE(click_in_window(show->cx(), show->cy()));
    // The form: three steps, the address and code fields 6 px under the
    // third (which ends "Go straight to step 3."), the buttons 6 px lower.
    const Box form{panel_columns(*last_).x, heading->y + 20, panel_columns(*last_).w, 400};
    const auto step3 = word_in(form, "straight", 10s);
    ASSERT_TRUE(step3) << "no pairing form";
    const int fields_y = step3->y + step3->h + 22, inner_right = form.x + form.w - 18 - 14;
    // The address field fills the row left of the 96-px code field.
    fill({inner_right - 96 - 8 - 80, fields_y - 8, 40, 16}, phone.serial());
    if (HasFatalFailure()) return;
    const auto connect = wait_on_screen(
        [&](const Image& img) {
            return filled_button(img, {form.x, fields_y + 16 + 6, form.w, 32});
        },
        10s);
    ASSERT_TRUE(connect) << "no enabled Connect button";
    ASSERT_TRUE(click_in_window(connect->cx(), connect->cy()));
    EXPECT_TRUE(toast_shows("Connected over Wi-Fi", 30s, "walk-real-connected-toast-dark"))
        << "no toast for the connection";
    EXPECT_TRUE(phone.wait_connected(20s)) << "adb did not connect to the phone";
    // The phone joins the sidebar's list, on its Wi-Fi link.
    const auto phone_row = word_in(sidebar_area, "Pixel", 30s);
    ASSERT_TRUE(phone_row) << "the phone's row did not appear";
    EXPECT_TRUE(word_in({40, phone_row->y + phone_row->h, 180, 24}, "Wi-Fi", 10s)) << "the row does not name Wi-Fi";
    last_->save_screenshot("walk-real-connect-connected-dark");

    // Close (the cross at the header row's right end): the device types again.
    const auto title = word_in(panel_top, "new");
    ASSERT_TRUE(title);
    const Box panel = panel_columns(*last_);
    ASSERT_TRUE(click_in_window(panel.x + panel.w - 18 - 17, title->y + 10));
    ASSERT_TRUE(word_in(page_area, "Remember", 20s)) << "Close did not return to the device types";

    // The phone's row: its page, Start, the picture.
    const auto row = word_in(sidebar_area, "Pixel");
    ASSERT_TRUE(row);
    ASSERT_TRUE(click_in_window(row->cx(), row->cy()));
    ASSERT_TRUE(
        eventually([&] { return app_->prefs_text().find(R"("platform": "android")") != std::string::npos; }, 10s))
        << app_->prefs_text();
    const auto start = press_start();
    ASSERT_TRUE(start) << "Start did not start mirroring";
    ASSERT_TRUE(phone.scrcpy().wait_starts(1, 30s));
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "the picture did not appear";
    last_->save_screenshot("walk-real-mirroring-dark");

    // The connect screen while the phone mirrors: its panel, not the picture.
    ASSERT_TRUE(open_connect_screen()) << "the connect screen did not open over the picture";
    EXPECT_TRUE(wait_on_screen(
        [](const Image& img) { return find_stream_picture(img) ? std::nullopt : std::optional<Box>(Box{}); }, 10s))
        << "the picture covers the connect screen";
    last_->save_screenshot("walk-real-connect-over-mirror-dark");
    EXPECT_EQ(phone.scrcpy().server_commands().size(), 1u) << "the session was restarted";
    // Close: the picture again, from the same session.
    const auto title2 = word_in(panel_top, "new");
    ASSERT_TRUE(title2);
    ASSERT_TRUE(click_in_window(panel.x + panel.w - 18 - 17, title2->y + 10));
    EXPECT_TRUE(wait_on_screen(find_stream_picture, 20s)) << "the picture did not come back";
    EXPECT_EQ(phone.scrcpy().server_commands().size(), 1u);
    EXPECT_EQ(app_->quit(), 0);
}

// The connect screen in the light theme, with the page area above and below
// the cards' 546 px: the screen keeps its panel inside the page at both.
TEST_F(SidebarConnectWalk, ConnectScreenLightAtBothWidths) {
    pavoret::testbed::RealAdbServer server;
    launch(R"({"lang": "en", "theme": "light", "glassOn": false, "dots": false, "fitWindow": false})",
           {"TQ_ADB=" + std::string(pavoret::testbed::RealAdbServer::adb_program),
            "ANDROID_ADB_SERVER_PORT=" + std::to_string(server.port())});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(word_in(page_area, "iPhone", 40s)) << "no device-type screen";
    for (const int width : {1180, 720}) {
        const std::string size = width > 1000 ? "wide" : "narrow";
        const long mark = settled_mark();
        ASSERT_TRUE(place_window(width, 1000));
        settled(mark);
        if (size == "wide") {
            ASSERT_TRUE(open_connect_screen()) << "the connect screen did not open";
        }
        const auto title = word_in(panel_top, "new", 20s);
        ASSERT_TRUE(title) << "no connect screen at " << width;
        // Light: the panel's surface around its title is bright.
        const Box panel = panel_columns(*last_);
        const Rgb surface = last_->at(panel.x + 8, title->cy());
        EXPECT_GT(surface.r + surface.g + surface.b, 3 * 180) << "not the light theme at " << width;
        EXPECT_GE(title->x, panel.x) << "the title runs out of the panel at " << width;
        last_->save_screenshot("walk-real-connect-" + size + "-light");
    }
    EXPECT_EQ(app_->quit(), 0);
}

// No adb on the PC: the connect screen offers to install it. This build has
// no digest for the archive, so the download is refused before anything is
// fetched: the offer stays, and the Android page then says why.
TEST_F(SidebarConnectWalk, NoAdbInstallIsRefusedAndTheAndroidPageSaysWhy) {
    launch(R"({"lang": "en", "theme": "dark", "glassOn": false, "dots": false, "fitWindow": false})",
           {"TQ_ADB=" + (scratch_.path() / "no-adb").string(),
            "ANDROID_ADB_SERVER_PORT=" + std::to_string(pavoret::testbed::free_loopback_port())});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(word_in(page_area, "iPhone", 40s)) << "no device-type screen";
    const long mark = settled_mark();
    ASSERT_TRUE(place_window(1180, 1000));
    settled(mark);
    ASSERT_TRUE(open_connect_screen()) << "the connect screen did not open";
    // "Install adb" is the panel's one filled button, beside the adb note.
    const auto note = word_in(panel_columns, "adb", 20s);
    ASSERT_TRUE(note) << "no note that adb is missing";
    const auto offer = [&](const Image& img) {
        return filled_button(img, {panel_columns(img).x, note->y - 20, panel_columns(img).w, note->h + 40});
    };
    const auto install = wait_on_screen(offer, 10s);
    ASSERT_TRUE(install) << "no Install adb button";
    last_->save_screenshot("walk-real-connect-no-adb-dark");
    ASSERT_TRUE(click_in_window(install->cx(), install->cy()));
    // The refusal comes at once; the offer is still there after it.
    settled();
    EXPECT_TRUE(wait_on_screen(offer, 10s)) << "the Install adb offer left";

    const auto title = word_in(panel_top, "new");
    ASSERT_TRUE(title);
    const Box panel = panel_columns(*last_);
    ASSERT_TRUE(click_in_window(panel.x + panel.w - 18 - 17, title->y + 10));
    // Android, then Continue (the footer's filled button, in the guide's
    // row). The screen slides in: a click that lands while it moves is asked again.
    std::optional<Box> go;
    for (int attempt = 0; attempt < 3 && !go; ++attempt) {
        const auto android = word_in(page_area, "Android", 20s);
        ASSERT_TRUE(android) << "Close did not return to the device types";
        const auto guide = word_in(page_area, "guide", 10s);
        ASSERT_TRUE(guide) << "no footer";
        ASSERT_TRUE(click_in_window(android->cx(), android->cy()));
        go = wait_on_screen(
            [&](const Image& img) {
                return filled_button(
                    img, {guide->x + guide->w, guide->y - 24, img.width - guide->x - guide->w, guide->h + 48});
            },
            5s);
    }
    ASSERT_TRUE(go) << "Continue did not become enabled";
    ASSERT_TRUE(click_in_window(go->cx(), go->cy()));
    // The Android page's adb card names the refusal.
    const auto why = word_in(page_area, "digest", 30s);
    EXPECT_TRUE(why) << "the Android page does not say why adb was not installed";
    EXPECT_TRUE(word_in(page_area, "Could", 5s)) << "the Android page does not say adb could not be installed";
    last_->save_screenshot("walk-real-android-no-adb-dark");
    EXPECT_EQ(app_->quit(), 0);
}

}  // namespace
