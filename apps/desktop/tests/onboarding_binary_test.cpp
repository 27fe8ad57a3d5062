// The first screens of the real program under a private Xvfb, from fresh
// folders, clicked through the X Test extension and read back with
// Tesseract: the device types with Continue dimmed, iPhone / iPad and the
// connection-mode chooser (no Cancel, Back returns), the choice remembered
// in the preference file, Apple Driver over Wi-Fi in the back end's
// settings, and a restart that opens the Apple page at once.
#include <adb-testbed/scripted_host.h>

#include "x_session.h"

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
        return fs::exists(settings_dir() / "settings.json", ec) ? read_file(settings_dir() / "settings.json") : std::string();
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
        if (!wait_on_screen([&](const Image& img) { return find_text(img, page_area(img), word, scratch_.path() / "ocr.ppm"); },
                            limit))
            return std::nullopt;
        if (!wait_still()) return std::nullopt;
        return find_text(*last_, page_area(*last_), word, scratch_.path() / "ocr.ppm");
    }
    // Grabs until two grabs in a row are alike.
    bool wait_still() {
        std::optional<Image> before;
        return eventually(
            [&] {
                auto now = x_->grab(*window_);
                if (!now) return false;
                // The page only: the header's status dot may breathe.
                const std::size_t from = static_cast<std::size_t>(std::min(60, now->height)) * now->width;
                const bool same = before && before->width == now->width && before->height == now->height &&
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
    std::optional<Box> word(const std::string& w) { return find_text(*last_, page_area(*last_), w, scratch_.path() / "ocr.ppm"); }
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
    ASSERT_TRUE(wait_on_screen([&](const Image& img) { return find_colour(img, switch_row, rgb_of(theme.accent_alt), 8, 40); }, 5s))
        << "the remember switch did not turn on";
    last_->save_screenshot("walk-real-device-type-remember-dark");
    click_box(*go2);
    ASSERT_TRUE(text_on_page("Driver", 20s)) << "no chooser after Continue";
    ASSERT_TRUE(eventually([&] { return app_->prefs_text().find("\"rememberPlatform\": true") != std::string::npos; }, 5s))
        << app_->prefs_text();
    EXPECT_NE(app_->prefs_text().find("\"platform\": \"apple\""), std::string::npos) << app_->prefs_text();

    // Apple Driver, Wi-Fi (in the Connection row), Continue: the back end keeps the three.
    const auto apple_driver = word("Driver");
    ASSERT_TRUE(apple_driver);
    click_box(*apple_driver);
    const auto connection = word("Connection");
    ASSERT_TRUE(connection) << "no Connection row";
    const auto wifi = find_text(*last_, {connection->x, connection->y - 12, last_->width - connection->x, connection->h + 24}, "Wi-Fi",
                                scratch_.path() / "ocr.ppm");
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
