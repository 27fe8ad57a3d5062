// The Connection & driver card's driver buttons in the real program under a
// private Xvfb with openbox, on an iPhone in a fixture USB tree named by
// TQ_USB_ROOT: the button the device's state and the mode call for shows,
// asks first, and Continue brings what Linux does instead, changing nothing.
// While a mirroring starts the buttons are refused. With no Apple device on
// USB the row of driver buttons stays away.
#include <gtest/gtest.h>

#include <ios-testbed/fake_device.h>
#include <ios-testbed/pki.h>
#include <ios-testbed/trusted_iphone.h>
#include <pavoret-apple/link.h>
#include <pavoret-testing/usb_fixture.h>

#include "../settings_screen.h"

using namespace quillet::xtest;
using pavoret::testing::FakeUsbmuxd;
using pavoret::testing::UsbFixture;

namespace {

constexpr const char* iphone_serial = "00008030001A2D3E0C38802E";

class DriverButtonScreen : public SettingsScreenManaged {
protected:
    void SetUp() override {
        SettingsScreenManaged::SetUp();
        if (IsSkipped()) return;
        make_source_tree(tree_.path());
        fs::create_directories(backend_dir());
    }
    fs::path backend_dir() const { return tree_.path() / "backend"; }
    fs::path mux_socket() const { return tree_.path() / "usbmuxd"; }
    std::string backend_settings() const { return read_file(backend_dir() / "settings.json"); }

    // The Apple page in `mode` ("apple" or "usbdirect"), remembered, on the
    // USB tree `usb`.
    void start(const std::string& mode, const std::string& theme_name, const UsbFixture& usb) {
        colours_ = quillet::ui::theme_colors(theme_name == "dark", 0.0);
        write_file(backend_dir() / "settings.json",
                   R"({"connectionMode": ")" + mode + R"(", "rememberConnectionMode": true, "appleLink": "wired"})");
        launch(
            R"({"theme": ")" + theme_name +
                R"(", "glassOn": false, "dots": false, "fitWindow": false, "lang": "en", "closeAction": "quit",)"
                R"( "platform": "apple", "rememberPlatform": true})",
            {"TQ_OPEN_SETTINGS=1", "TQ_USB_ROOT=" + usb.sysfs_root().parent_path().string(),
             "PAVORET_SOURCE=" + tree_.path().string(), "PAVORET_DATA_DIR=" + backend_dir().string(),
             "USBMUXD_SOCKET_ADDRESS=UNIX:" + mux_socket().string(), "TQ_ADB=" + (tree_.path() / "no-adb").string()});
        ASSERT_FALSE(HasFailure());
        const Rgb border = rgb_of(colours_.border);
        ASSERT_TRUE(wait_on_screen(
            [&](const Image& img) { return find_colour(img, settings_band(img), border, 4, 2000); }, 30s))
            << "no settings panel";
    }

    // The message dialog's card: 440 px wide in the window's middle.
    static Box card_span(const Image& img) { return {img.width / 2 - 220, 0, 440, img.height}; }
    struct Card {
        std::string title, body;
        Box primary;  // the filled button
    };
    // The card whose title begins with `title_word`, once its filled button
    // shows under it: the title line and the lines between it and the buttons,
    // each read whole (the body wraps), joined by spaces.
    std::optional<Card> read_card(const Image& img, const std::string& title_word, bool with_body = true) {
        const Box span = card_span(img);
        // The title's first word, looked for left of the settings panel:
        // the panel's words still read through the dialog's scrim.
        const int panel_x = settings_band(img).x - 4;
        const auto title =
            find_text(img, {span.x + 16, 0, panel_x - span.x - 16, img.height}, title_word, dir.path() / "card.ppm");
        if (!title) return std::nullopt;
        const Box below{span.x, title->y, span.w, std::min(360, img.height - title->y)};
        auto primary = find_colour(img, below, rgb_of(colours_.accent_alt), 6, 300);
        if (!primary) primary = find_colour(img, below, rgb_of(colours_.accent_bright), 6, 300);
        if (!primary) return std::nullopt;
        const int left = span.x + 16, width = span.w - 32;
        Card card{read_text(img, {left, title->y - 4, width, title->h + 8}, dir.path() / "line.ppm"), {}, *primary};
        // The body's lines: runs of rows with ink on the card's fill.
        const auto inked = [&](int y) {
            const Rgb fill = img.at(span.x + 8, y);
            for (int x = left; x < left + width; ++x)
                if (!near(img.at(x, y), fill, 40)) return true;
            return false;
        };
        for (int y = title->y + title->h + 4, from = -1; with_body && y < primary->y - 2; ++y) {
            const bool ink = inked(y);
            if (ink && from < 0) from = y;
            if ((!ink || y == primary->y - 3) && from >= 0) {
                const std::string line = read_text(img, {left, from - 3, width, y - from + 6}, dir.path() / "line.ppm");
                if (const std::string text = trimmed(line); !text.empty())
                    card.body += (card.body.empty() ? "" : " ") + text;
                from = -1;
            }
        }
        return card;
    }
    // Waits for the card titled with `title_word`; its last reading. The
    // card is read only once it has stood still for 300 ms: a card still
    // fading in reads as other words.
    std::optional<Card> wait_card(const std::string& title_word, std::chrono::milliseconds limit) {
        std::optional<Card> card;
        std::optional<Image> previous;
        auto since = std::chrono::steady_clock::now();
        wait_on_screen(
            [&](const Image& img) -> std::optional<Box> {
                Image look = cut(img, card_span(img));
                const auto now = std::chrono::steady_clock::now();
                if (!previous || looks_differ(look, *previous)) {
                    previous = std::move(look);
                    since = now;
                    return std::nullopt;
                }
                if (now - since < 300ms) return std::nullopt;
                card = read_card(img, title_word);
                return card ? std::optional<Box>(card->primary) : std::nullopt;
            },
            limit);
        return card;
    }
    // Presses the card's filled button, again while `done` has not come (a
    // press the busy program let go); the card stands still first.
    bool press_primary(const std::string& title_word, const std::function<bool()>& done) {
        return eventually(
            [&] {
                std::optional<Box> before;
                const auto at = wait_on_screen(
                    [&](const Image& img) -> std::optional<Box> {
                        const auto card = read_card(img, title_word, false);
                        const bool steady =
                            card && before && card->primary.x == before->x && card->primary.y == before->y;
                        before = card ? std::optional<Box>(card->primary) : std::nullopt;
                        return steady ? before : std::nullopt;
                    },
                    10s);
                if (!at) return done();
                click_in_window(at->cx(), at->cy());
                return eventually(done, 5s);
            },
            40s);
    }
    // The words of the settings panel's line at `at`.
    std::string panel_line(const Image& img, const Box& at) {
        const Box band = settings_band(img);
        return read_text(img, {band.x, at.y - 4, band.w, at.h + 8}, dir.path() / "line.ppm");
    }
    // The row under "Check drivers" where the driver buttons stand (32 px
    // buttons, 6 px apart): where it is once Check drivers shows.
    std::optional<Box> driver_row(const Image& img) {
        const Box band = settings_band(img);
        const auto check = find_text(img, band, "Check", dir.path() / "check.ppm");
        if (!check) return std::nullopt;
        // The connection buttons take a second line when their captions do
        // not share one ("Set up Wi-Fi" below): the driver row follows it.
        const auto wifi = find_text(img, {band.x, check->cy() + 12, band.w, 40}, "Wi-Fi", dir.path() / "wifi.ppm");
        return Box{band.x, (wifi ? wifi->cy() : check->cy()) + 23, band.w, 30};
    }
    // Its words, once it shows; empty when no button stands there.
    std::string driver_row_text(const Image& img, const Box& row) {
        return trimmed(read_text(img, row, dir.path() / "row.ppm"));
    }
    static std::string trimmed(const std::string& text) {
        const auto end = text.find_last_not_of(" \n");
        return end == std::string::npos ? std::string() : text.substr(0, end + 1);
    }
    // The toast's line, read.
    std::string toast_text(const Image& img) {
        const int w = std::min(img.width, 640);
        return read_text(img, {(img.width - w) / 2, img.height - 100, w, 28}, dir.path() / "toast.ppm");
    }
    void shot(const std::string& name) { last_->save_screenshot("binary-settings-driver-" + name); }

    TempDir tree_;
    quillet::ui::ThemeColors colours_ = theme;
};

}  // namespace

struct DriverCase {
    const char* name;
    const char* mode;
    const char* theme;
    bool listed;  // usbmuxd lists the iPhone
    const char* label;
    const char* question;
    const char* step;  // the explanation's command
};

void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

class DriverButtonCase : public DriverButtonScreen, public ::testing::WithParamInterface<DriverCase> {};

// Apple Driver mode with the iPhone on USB but not listed by usbmuxd: "Restore
// Apple driver". Vesk Studio mode with usbmuxd listing it: "Install Vesk
// Studio driver". Each asks, and Continue explains the usbmuxd step.
TEST_P(DriverButtonCase, AsksThenExplainsWhatLinuxDoes) {
    const DriverCase& c = GetParam();
    UsbFixture usb;
    usb.add_iphone("1-1", iphone_serial, 5);
    std::optional<FakeUsbmuxd> mux;
    if (c.listed) {
        mux.emplace(mux_socket());
        mux->set_devices({{1, "00008030-001A2D3E0C38802E"}});
    }
    start(c.mode, c.theme, usb);
    ASSERT_FALSE(HasFailure());
    const std::string settings = backend_settings();

    // The card below the connection card: the driver row in full view,
    // holding this button alone (the buttons share the row).
    ASSERT_TRUE(scroll_to("edition")) << "no Vesk edition card";
    std::optional<Box> row;
    std::string label;
    ASSERT_TRUE(wait_on_screen(
        [&](const Image& img) -> std::optional<Box> {
            row = driver_row(img);
            label = row ? driver_row_text(img, *row) : "";
            return label.empty() ? std::nullopt : row;
        },
        20s))
        << "no driver button";
    EXPECT_EQ(label, c.label);
    shot(std::string(c.name) + "-button-" + c.theme);

    // Pressed, again while no question comes (a press the busy program let
    // go; a plain button's hover shows no change in the light theme, so the
    // pointer cannot be awaited).
    std::optional<Card> question;
    ASSERT_TRUE(eventually(
        [&] {
            if (const auto now = wait_on_screen([&](const Image& img) { return driver_row(img); }, 5s))
                click_in_window(now->cx(), now->cy());
            question = wait_card("Use", 5s);
            return question.has_value();
        },
        40s))
        << "no confirmation";
    EXPECT_NE(question->title.find(c.question), std::string::npos) << question->title;
    EXPECT_NE(question->body.find("nothing is changed on this PC"), std::string::npos) << question->body;
    shot(std::string(c.name) + "-confirmation-" + c.theme);

    std::optional<Card> answer;
    ASSERT_TRUE(press_primary("Use", [&] { return (answer = wait_card("Steps", 1s)).has_value(); }))
        << "Continue brought no explanation";
    EXPECT_NE(answer->title.find("Steps to take"), std::string::npos) << answer->title;
    EXPECT_NE(answer->body.find(c.step), std::string::npos) << answer->body;
    EXPECT_NE(answer->body.find("Nothing on this PC was changed"), std::string::npos) << answer->body;
    shot(std::string(c.name) + "-explanation-" + c.theme);
    ASSERT_TRUE(press_primary("Steps", [&] { return !wait_card("Steps", 1s); })) << "OK did not close the explanation";
    // Linux changed nothing: the chosen mode stays as it was.
    EXPECT_EQ(backend_settings(), settings);
    EXPECT_EQ(app_->quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Buttons, DriverButtonCase,
                         ::testing::Values(DriverCase{"restore", "apple", "dark", false, "Restore Apple driver",
                                                      "Use the Apple driver again?", "systemctl start usbmuxd"},
                                           DriverCase{"install", "usbdirect", "light", true,
                                                      "Install Vesk Studio driver", "Use Vesk Studio with this device?",
                                                      "systemctl stop usbmuxd"}),
                         [](const ::testing::TestParamInfo<DriverCase>& info) { return std::string(info.param.name); });

// No Apple device on USB (an Android phone only): Check drivers says so,
// and no driver button shows.
TEST_F(DriverButtonScreen, NoAppleDeviceNoDriverButtons) {
    UsbFixture usb;
    usb.add_android_mtp("1-1", 5);
    start("apple", "dark", usb);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(scroll_to("edition")) << "no Vesk edition card";
    const auto check = answering("Check");
    ASSERT_TRUE(check) << "no Check drivers";
    // The driver state's lines: usbmuxd, native audio, then the summary.
    std::string summary;
    ASSERT_TRUE(eventually(
        [&] {
            click_in_window(check->cx(), check->cy());
            return wait_on_screen(
                       [&](const Image& img) -> std::optional<Box> {
                           const Box band = settings_band(img);
                           const auto audio = find_text(img, band, "Native", dir.path() / "audio.ppm");
                           if (!audio) return std::nullopt;
                           const Box next{band.x, audio->y + audio->h + 2, band.w, 20};
                           const auto at = find_text(img, next, "USB", dir.path() / "summary.ppm");
                           if (at) summary = panel_line(img, *at);
                           return at;
                       },
                       5s)
                .has_value();
        },
        30s))
        << "Check drivers gave no summary";
    EXPECT_NE(summary.find("No iPhone/iPad on USB"), std::string::npos) << summary;
    const auto row = driver_row(*last_);
    ASSERT_TRUE(row);
    const std::string words = driver_row_text(*last_, *row);
    for (const char* word : {"Restore", "Install", "Remove", "driver"})
        EXPECT_EQ(words.find(word), std::string::npos) << "the driver row reads: " << words;
    EXPECT_EQ(app_->quit(), 0);
}

// A usbmux service that lists 40 cable devices, past the 32 the program
// takes: the driver state in the window says that devices are left out,
// where the user would otherwise never learn why a device is missing.
TEST_F(DriverButtonScreen, AListingPastTheLimitIsToldInTheWindow) {
    UsbFixture usb;
    pavoret::testbed::FakeUsbmuxd mux(mux_socket());
    for (std::uint32_t i = 0; i < 40; ++i) mux.add_device({i + 1, "00008130-" + std::to_string(100000000000 + i)});
    start("apple", "dark", usb);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(scroll_to("edition")) << "no Vesk edition card";
    std::string line;
    const auto told = wait_on_screen(
        [&](const Image& img) -> std::optional<Box> {
            const auto at = find_text(img, settings_band(img), "taken", dir.path() / "taken.ppm");
            if (at) line = panel_line(img, *at);
            return at;
        },
        40s);
    ASSERT_TRUE(told) << "the window does not say that devices are left out";
    shot("too-many-devices");
    EXPECT_NE(line.find("32 taken"), std::string::npos) << line;
    EXPECT_EQ(app_->log_count("apple: usbmux lists 8 more devices than the 32 taken; they are ignored"), 1u);
    EXPECT_EQ(app_->quit(), 0);
}

// A trusted iPhone on usbmuxd whose tunnel service never answers keeps a
// started mirroring connecting (for 30 s); the iPhone beside it on USB that
// usbmuxd does not list brings "Restore Apple driver", which is refused
// meanwhile, without asking.
TEST_F(DriverButtonScreen, RefusedWhileAMirroringStarts) {
    using namespace pavoret::testbed;
    constexpr const char* listed_udid = "00008130-001A2D3E0C38802E";
    constexpr std::uint16_t proxy_port = 49152;
    const DevicePki pki = make_device_pki({2048, false});
    FakeLockdown::Config config = trusted_iphone_lockdown(pki, pki.root.cert_pem);
    // A version that mirrors over the USB tunnel alone (older ones start
    // with the AirPlay receiver, which this build lacks).
    config.values.set("ProductVersion", "27.0");
    config.services[pavoret::apple::core_device_proxy] = {proxy_port, false};
    FakeLockdown lockdown(config);
    pavoret::testbed::FakeUsbmuxd mux(mux_socket());
    mux.add_device({1, listed_udid, "USB", std::nullopt});
    mux.set_pair_record(listed_udid, make_pair_record(pki, CertForm::Pem));
    mux.serve_port(1, 62078, [&](int fd) { lockdown.serve(fd); });
    // The tunnel's handshake is read and never answered, until the program lets go.
    std::atomic<int> proxy_connections{0};
    mux.serve_port(1, proxy_port, [&](int fd) {
        ++proxy_connections;
        char buffer[512];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    UsbFixture usb;
    usb.add_iphone("1-1", iphone_serial, 5);
    start("apple", "dark", usb);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(scroll_to("edition")) << "no Vesk edition card";
    ASSERT_TRUE(wait_on_screen(
        [&](const Image& img) { return find_text(img, settings_band(img), "Restore", dir.path() / "button.ppm"); },
        20s))
        << "no Restore button";

    // Start in the header, again until the tunnel is asked for.
    ASSERT_TRUE(eventually(
        [&] {
            if (const auto b = wait_on_screen(find_start_button, 2s)) click_in_window(b->cx(), b->cy());
            return eventually([&] { return proxy_connections > 0; }, 5s);
        },
        40s))
        << "Start did not reach the iPhone's tunnel";
    // Pressed, again while no toast comes (a press the busy program let go).
    std::string toast;
    ASSERT_TRUE(eventually(
        [&] {
            const auto button = wait_on_screen(
                [&](const Image& img) {
                    return find_text(img, settings_band(img), "Restore", dir.path() / "button.ppm");
                },
                5s);
            if (button) click_in_window(button->cx(), button->cy());
            return wait_on_screen(
                       [&](const Image& img) -> std::optional<Box> {
                           toast = toast_text(img);
                           return toast.find("Stop casting") != std::string::npos ? std::optional<Box>(Box{})
                                                                                  : std::nullopt;
                       },
                       5s)
                .has_value();
        },
        20s))
        << "no refusal; the toast read: " << toast;
    EXPECT_NE(toast.find("Stop casting before changing drivers."), std::string::npos) << toast;
    shot("refused-dark");
    EXPECT_FALSE(read_card(*last_, "Use", false)) << "a confirmation while connecting";
    EXPECT_EQ(app_->quit(), 0);
}
