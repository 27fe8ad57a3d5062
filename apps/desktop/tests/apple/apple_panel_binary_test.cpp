// The real program's iPhone/iPad page on its own X server, with usbmux and
// a trusted iPhone played by the testbed: the phone is listed and a click on
// its row selects it. The phone reports iOS 17.4, whose picture needs the
// AirPlay receiver that this build lacks: the page says so instead of
// "ready", before Start and after it, which tries no step.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "../cable_iphone.h"
#include "../x_session.h"

using namespace quillet::xtest;
using namespace pavoret::testbed;
using json = nlohmann::json;

namespace {

constexpr const char* udid = cable_iphone_udid;

class ApplePage : public ScreenTest {
protected:
    // Text in the window's middle band (the page below the header).
    std::optional<Box> text_on_page(const std::string& word, std::chrono::milliseconds limit) {
        return wait_on_screen(
            [&](const Image& img) {
                return find_text(img, {0, 60, img.width, img.height - 60}, word, scratch_.path() / "ocr.ppm");
            },
            limit);
    }
    TempDir scratch_;
};

TEST_F(ApplePage, ListsSelectsStartsFailsAndCloses) {
    const DevicePki pki = make_device_pki({2048, false});
    FakeLockdown lockdown(trusted_iphone_lockdown(pki, pki.root.cert_pem));
    // Apple Driver mode remembered.
    CableIphone iphone(pki, lockdown, R"({"connectionMode": "apple", "rememberConnectionMode": true})");
    launch(R"({"platform":"apple","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false})", iphone.env());

    // The phone's row: its own name stands there only (the title names the model).
    const auto row = text_on_page("Anna", 40s);
    ASSERT_TRUE(row) << "the iPhone is not listed";
    last_->save_screenshot("binary-apple-listed");
    ASSERT_TRUE(click_in_window(row->cx(), row->cy()));
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code ec;
            return fs::exists(iphone.tree.path() / "data" / "settings.json", ec) &&
                   read_file(iphone.tree.path() / "data" / "settings.json")
                           .find(std::string("\"appleDevice\": \"") + udid) != std::string::npos;
        },
        10s))
        << read_file(iphone.tree.path() / "data" / "settings.json");

    // Not "ready": the row and the hint say why it cannot be mirrored.
    ASSERT_TRUE(text_on_page("AirPlay", 20s)) << "the page does not say that the AirPlay receiver is missing";
    EXPECT_FALSE(find_text(*last_, {0, 60, last_->width, last_->height - 60}, "ready", scratch_.path() / "ocr.ppm"))
        << "an iOS 17 device is shown as ready";

    // "Start mirroring": the filled button under the row (the hint above names it too).
    const quillet::ui::ThemeColors dark = quillet::ui::theme_colors(true, 0.0);
    const int below = row->y + 30;
    const auto start = wait_on_screen(
        [&](const Image& img) {
            return find_colour(img, {0, below, img.width, img.height - below}, rgb_of(dark.accent_alt), 6, 300);
        },
        10s);
    ASSERT_TRUE(start) << "no Start mirroring button";
    ASSERT_TRUE(click_in_window(start->cx(), start->cy()));
    // Refused before any step: the page's own card says why, in the error
    // colour, with no connection card, no failed step and no Try again.
    ASSERT_TRUE(eventually([&] { return app_->log_count("apple: This iPhone/iPad runs iOS 26 or earlier") >= 1; }, 30s))
        << "Start did not reach the back end";
    const auto told = wait_on_screen(
        [&](const Image& img) -> std::optional<Box> {
            auto at = text_of_colour(img, {224, 60, img.width - 224, img.height - 60}, rgb_of(dark.error_text));
            if (!at || !find_text(img, *at, "AirPlay", scratch_.path() / "err.ppm")) return std::nullopt;
            return at;
        },
        30s);
    if (last_) last_->save_screenshot("binary-apple-refused");
    ASSERT_TRUE(told) << "the refusal does not say that the AirPlay receiver is missing";
    const Image shown = *last_;
    const Box page{0, 60, shown.width, shown.height - 60};
    for (const char* word : {"Couldn", "Secure", "Try again"})
        EXPECT_FALSE(find_text(shown, page, word, scratch_.path() / "no.ppm")) << "the page shows \"" << word << "\"";
    EXPECT_FALSE(find_colour(shown, {0, told->y + told->h, shown.width, shown.height - told->y - told->h},
                             rgb_of(dark.accent_alt), 6, 300))
        << "a button offers to try again";
    EXPECT_TRUE(find_text(shown, page, "Anna", scratch_.path() / "row.ppm")) << "the device list went";
    EXPECT_EQ(
        app_->log_count("apple: This iPhone/iPad runs iOS 26 or earlier: mirroring it needs the AirPlay receiver"), 1u);
    EXPECT_EQ(app_->quit(), 0);
}

// An iOS 16.5 device whose lockdown never answers ProductType and DeviceClass
// (the read stalls, so the version does not come either): the page never
// calls it ready but says that it did not answer and what to do, and the
// read is asked again, later each time.
TEST_F(ApplePage, ADeviceThatDoesNotTellItsModelIsNeverReady) {
    const DevicePki pki = make_device_pki({2048, false});
    FakeLockdown::Config phone = trusted_iphone_lockdown(pki, pki.root.cert_pem);
    phone.values.set("DeviceName", "Anna iPhone");
    phone.values.set("ProductType", "iPhone12,8");
    phone.values.set("ProductVersion", "16.5");
    FakeLockdown lockdown(phone);
    lockdown.set_silent_keys({"ProductType", "DeviceClass"});
    CableIphone usb(pki, lockdown, R"({"connectionMode": "apple", "rememberConnectionMode": true})");
    launch(R"({"platform":"apple","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false,"dots":false})",
           usb.env());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(place_window(1180, 1000));
    settled();
    const auto asked = [&] {
        std::size_t n = 0;
        for (const auto& r : lockdown.requests()) {
            const auto* key = r.find("Key");
            n += key && key->as_string() && *key->as_string() == "ProductType";
        }
        return n;
    };
    ASSERT_TRUE(text_on_page("answer", 60s)) << "the page does not say that the device did not answer";
    last_->save_screenshot("binary-apple-unanswered");
    const Box page{224, 60, last_->width - 224, last_->height - 60};
    EXPECT_FALSE(find_text(*last_, page, "ready", scratch_.path() / "r.ppm"))
        << "a device that did not answer is called ready";
    EXPECT_TRUE(find_text(*last_, page, "Trust", scratch_.path() / "t.ppm")) << "the page does not say what to do";
    // Asked again after the wait (1 s, then 2 s, ...), still not ready.
    ASSERT_TRUE(eventually([&] { return asked() >= 3; }, 90s)) << asked() << " reads of the model";
    EXPECT_TRUE(text_on_page("answer", 20s)) << "the row changed while the device still does not answer";
    EXPECT_FALSE(find_text(*last_, page, "ready", scratch_.path() / "r.ppm"));
    EXPECT_EQ(app_->quit(), 0);
}

// Two trusted devices on the cable, listed Anna's iPhone (iOS 17.4) first
// and Bert's iPad (iOS 27) second: the panel ticks the first ready one in
// its order (the iPad), the title and the sidebar name that one, and Start
// without a click starts it, not the iPhone the service listed first.
TEST_F(ApplePage, TheTickedDeviceIsTheOneThatStarts) {
    const DevicePki pki = make_device_pki({2048, false});
    constexpr const char* anna = "00008120-000A11E00A11E001";
    constexpr const char* bert = "00008101-000BE27000BE2702";
    FakeLockdown::Config phone = trusted_iphone_lockdown(pki, pki.root.cert_pem);
    phone.values.set("DeviceName", "Anna iPhone");
    phone.values.set("ProductType", "iPhone15,2");
    FakeLockdown::Config pad = trusted_iphone_lockdown(pki, pki.root.cert_pem);
    pad.values.set("DeviceName", "Bert iPad");
    pad.values.set("ProductType", "iPad13,18");
    pad.values.set("ProductVersion", "27.0");
    pad.values.set("DeviceClass", "iPad");
    FakeLockdown phone_lockdown(phone), pad_lockdown(pad);
    CableIphone usb(R"({"connectionMode": "apple", "rememberConnectionMode": true})");
    usb.mux.add_device({1, anna, "USB", std::nullopt});
    usb.mux.add_device({2, bert, "USB", std::nullopt});
    for (const char* udid : {anna, bert}) usb.mux.set_pair_record(udid, make_pair_record(pki, CertForm::Pem));
    usb.mux.serve_port(1, 62078, [&](int fd) { phone_lockdown.serve(fd); });
    usb.mux.serve_port(2, 62078, [&](int fd) { pad_lockdown.serve(fd); });
    launch(R"({"platform":"apple","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false,"dots":false})",
           usb.env());
    ASSERT_FALSE(HasFatalFailure());
    const long mark = settled_mark();
    ASSERT_TRUE(place_window(1180, 1000));
    settled(mark);

    // Both listed by their own names, the iPad ticked and named by the title.
    ASSERT_TRUE(text_on_page("Anna", 40s)) << "the iPhone is not listed";
    ASSERT_TRUE(text_on_page("Bert", 20s)) << "the iPad is not listed";
    EXPECT_TRUE(text_on_page("10th", 20s)) << "the page does not name the ticked iPad";
    // The sidebar's selected row draws its name in the accent colour: the
    // iPad's row (above the iPhone's), not the iPhone's.
    const auto accent_in = [&](const Image& img, const Box& b) {
        int n = 0;
        for (int y = std::max(0, b.y); y < std::min(img.height, b.y + b.h); ++y)
            for (int x = std::max(0, b.x); x < std::min(img.width, b.x + b.w); ++x)
                n += near(img.at(x, y), rgb_of(theme.accent), 12);
        return n >= 8;
    };
    const auto anna_row = wait_on_screen(
        [&](const Image& img) -> std::optional<Box> {
            const auto a = find_text(img, {0, 66, 224, img.height - 66}, "Anna", scratch_.path() / "s.ppm");
            if (!a || accent_in(img, {a->x - 2, a->y - 2, a->w + 40, a->h + 4})) return std::nullopt;
            if (!accent_in(img, {40, 66, 150, a->y - 70})) return std::nullopt;
            return a;
        },
        20s);
    EXPECT_TRUE(anna_row) << "the sidebar highlights another device than the panel's tick";
    last_->save_screenshot("binary-apple-two-devices");

    // Start mirroring, no row clicked.
    const quillet::ui::ThemeColors dark = quillet::ui::theme_colors(true, 0.0);
    const auto start = wait_on_screen(
        [&](const Image& img) {
            return find_colour(img, {224, 60, img.width - 224, img.height - 60}, rgb_of(dark.accent_alt), 6, 300);
        },
        10s);
    ASSERT_TRUE(start) << "no Start mirroring button";
    ASSERT_TRUE(click_in_window(start->cx(), start->cy()));
    EXPECT_TRUE(eventually(
        [&] {
            return read_file(usb.tree.path() / "data" / "settings.json")
                       .find(std::string("\"appleDevice\": \"") + bert) != std::string::npos;
        },
        20s))
        << read_file(usb.tree.path() / "data" / "settings.json");
    // The iPad's start fails here (the fake serves no CoreDevice tunnel); the
    // iPhone's would have been refused with "runs iOS 26 or earlier".
    ASSERT_TRUE(text_on_page("Couldn", 120s)) << "the start did not end";
    EXPECT_EQ(app_->log_count("runs iOS 26 or earlier"), 0u) << "the iPhone was started";
    EXPECT_FALSE(
        find_text(*last_, {224, 60, last_->width - 224, last_->height - 60}, "AirPlay", scratch_.path() / "f.ppm"))
        << "the failure is the iPhone's";
    last_->save_screenshot("binary-apple-two-devices-started");
    EXPECT_EQ(app_->quit(), 0);
}

// The Japanese window, an iPad on iOS 27 whose start fails (the fake refuses
// the CoreDevice tunnel's service): the failure line the user reads first is
// the Japanese sentence that says the device refused and what to do, the
// device's own English words after it in parentheses.
TEST_F(ApplePage, AFailedStartIsToldInTheUsersLanguage) {
    const DevicePki pki = make_device_pki({2048, false});
    constexpr const char* bert = "00008101-000BE27000BE2702";
    FakeLockdown::Config pad = trusted_iphone_lockdown(pki, pki.root.cert_pem);
    pad.values.set("DeviceName", "Bert iPad");
    pad.values.set("ProductType", "iPad13,18");
    pad.values.set("ProductVersion", "27.0");
    pad.values.set("DeviceClass", "iPad");
    FakeLockdown pad_lockdown(pad);
    CableIphone usb(R"({"connectionMode": "apple", "rememberConnectionMode": true})");
    usb.mux.add_device({1, bert, "USB", std::nullopt});
    usb.mux.set_pair_record(bert, make_pair_record(pki, CertForm::Pem));
    usb.mux.serve_port(1, 62078, [&](int fd) { pad_lockdown.serve(fd); });
    launch(R"({"platform":"apple","rememberPlatform":true,"lang":"ja","theme":"dark","glassOn":false,"dots":false})",
           usb.env());
    ASSERT_FALSE(HasFatalFailure());
    const long mark = settled_mark();
    ASSERT_TRUE(place_window(1180, 1000));
    settled(mark);
    ASSERT_TRUE(text_on_page("Bert", 40s)) << "the iPad is not listed";

    const quillet::ui::ThemeColors dark = quillet::ui::theme_colors(true, 0.0);
    const auto start = wait_on_screen(
        [&](const Image& img) {
            return find_colour(img, {224, 60, img.width - 224, img.height - 60}, rgb_of(dark.accent_alt), 6, 300);
        },
        20s);
    ASSERT_TRUE(start) << "no Start mirroring button";
    ASSERT_TRUE(click_in_window(start->cx(), start->cy()));
    // The failure line, in the error colour under the card's title.
    std::string japanese;
    const auto line = wait_on_screen(
        [&](const Image& img) -> std::optional<Box> {
            auto at = text_of_colour(img, {224, 60, img.width - 224, img.height - 60}, rgb_of(dark.error_text));
            if (!at) return std::nullopt;
            japanese = read_japanese(img, *at);
            return japanese.find("ミラーリング") != std::string::npos ? at : std::nullopt;
        },
        120s);
    if (last_) last_->save_screenshot("binary-apple-ja-failed-start");
    ASSERT_TRUE(line) << "no Japanese failure line; read: " << japanese;
    for (const char* words : {"拒否しました", "ロックを解除"})
        EXPECT_NE(japanese.find(words), std::string::npos) << words << " not in: " << japanese;
    // Not the English sentence; the technical words stay English after it.
    EXPECT_FALSE(find_text(*last_, *line, "answer", scratch_.path() / "en.ppm")) << "the sentence is English";
    EXPECT_TRUE(japanese.find('(') != std::string::npos || japanese.find("（") != std::string::npos) << japanese;
    std::printf("failure line read: %s\n", japanese.c_str());
    EXPECT_EQ(app_->quit(), 0);
}

// A trusted iPhone whose lockdown TLS session never starts: every caller of
// the running program that opens a session (the watch, the panel, the
// Wi-Fi set-up) together tries again after 1 s, doubling, not every cycle.
// The sixth session comes no sooner than 1 + 2 + 4 + 8 s after the first
// (a busy machine only makes it later); the row says why.
TEST_F(ApplePage, ALockdownSessionThatNeverStartsIsTriedLessAndLessOften) {
    const DevicePki pki = make_device_pki({2048, false});
    FakeLockdown::Config phone = trusted_iphone_lockdown(pki, pki.root.cert_pem);
    phone.values.set("DeviceName", "Anna iPhone");
    phone.values.set("ProductType", "iPhone15,2");
    phone.values.set("ProductVersion", "27.0");
    FakeLockdown lockdown(phone);
    lockdown.set_session_start(FakeLockdown::SessionStart::Garbage);
    CableIphone usb(R"({"connectionMode": "apple", "rememberConnectionMode": true})");
    usb.mux.add_device({1, udid, "USB", std::nullopt});
    usb.mux.set_pair_record(udid, make_pair_record(pki, CertForm::Pem));
    usb.mux.serve_port(1, 62078, [&](int fd) { lockdown.serve(fd); });
    launch(R"({"platform":"apple","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false,"dots":false})",
           usb.env());
    ASSERT_FALSE(HasFatalFailure());
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> at;
    auto sessions = [&] {
        std::size_t n = 0;
        for (const auto& r : lockdown.requests()) {
            const auto* name = r.find("Request");
            n += name && name->as_string() && *name->as_string() == "StartSession";
        }
        return n;
    };
    ASSERT_TRUE(eventually(
        [&] {
            while (at.size() < sessions()) at.push_back(Clock::now());
            return at.size() >= 6;
        },
        90s))
        << sessions() << " sessions";
    const auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(at[5] - at[0]);
    std::printf("six sessions within %lld ms; %zu log lines of the failed session\n",
                static_cast<long long>(spread.count()), app_->log_count("lockdown session"));
    EXPECT_GE(spread, 13s) << "tried again sooner than the waits allow";
    EXPECT_LE(app_->log_count("lockdown session"), sessions() + 1);
    EXPECT_TRUE(text_on_page("securely", 20s)) << "the row does not say that the device could not be reached securely";
    if (last_) last_->save_screenshot("binary-apple-insecure");
    EXPECT_EQ(app_->quit(), 0);
}

// A usbmux service that lists 10,000 cable devices: the program takes 32 per
// listing (one pair record request each, so about 32 per watch cycle), warns
// once, stays under 400 MB, remembers at most 100 devices, and SIGTERM ends
// it within 2 s.
TEST_F(ApplePage, AServiceListingThousandsOfDevices) {
    CableIphone usb(R"({"connectionMode": "apple", "rememberConnectionMode": true})");
    FakeUsbmuxd& mux = usb.mux;
    for (std::uint32_t i = 0; i < 10000; ++i) mux.add_device({i + 1, "00008130-" + std::to_string(1000000000 + i)});
    launch(R"({"platform":"apple","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false})", usb.env());
    ASSERT_FALSE(HasFailure());
    auto requests = [&](const char* type) {
        std::size_t n = 0;
        for (const auto& r : mux.requests()) {
            const auto* t = r.body.find("MessageType");
            n += t && t->as_string() && *t->as_string() == type;
        }
        return n;
    };
    // Four listings (each a 3 MB reply) with their pair record requests.
    ASSERT_TRUE(eventually([&] { return requests("ListDevices") >= 4; }, 90s))
        << requests("ListDevices") << " listings";
    const std::size_t listings = requests("ListDevices"), records = requests("ReadPairRecord");
    EXPECT_LE(records, 32 * listings) << "a listing asked for more than 32 records";
    EXPECT_EQ(app_->log_count("apple: usbmux lists 9968 more devices than the 32 taken; they are ignored"), 1u);
    std::ifstream status("/proc/" + std::to_string(app_->pid()) + "/status");
    std::size_t peak_kb = 0;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) peak_kb = std::stoull(line.substr(6));
    std::printf("peak resident set: %zu MB\n", peak_kb >> 10);
    EXPECT_LT(peak_kb, 400u * 1024);
    const json settings = json::parse(read_file(usb.tree.path() / "data" / "settings.json"));
    if (settings.contains("appleDevices")) {
        EXPECT_LE(settings["appleDevices"].size(), 100u);
    }

    const auto asked = std::chrono::steady_clock::now();
    ::kill(app_->pid(), SIGTERM);
    EXPECT_EQ(app_->wait_exit(2s), 0) << "SIGTERM did not end the program within 2 s";
    std::printf(
        "ended after %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
}

// No connection mode chosen yet, an iPad13,18 and an iPhone15,2 on the
// cable: the sidebar names them by their models, as the Apple Driver's list
// does later, not by their chips ("iPhone 12 series", "iPhone 15 / 14 Pro").
TEST_F(ApplePage, BeforeAModeIsChosenDevicesAreNamedByTheirModels) {
    FakeLockdown::Config phone, pad;
    phone.values.set("ProductType", "iPhone15,2");
    phone.values.set("DeviceClass", "iPhone");
    pad.values.set("ProductType", "iPad13,18");
    pad.values.set("DeviceClass", "iPad");
    FakeLockdown phone_lockdown(phone), pad_lockdown(pad);
    CableIphone usb("{}");
    usb.mux.add_device({1, "00008120-000A11E00A11E001", "USB", std::nullopt});
    usb.mux.add_device({2, "00008101-000BE27000BE2702", "USB", std::nullopt});
    usb.mux.serve_port(1, 62078, [&](int fd) { phone_lockdown.serve(fd); });
    usb.mux.serve_port(2, 62078, [&](int fd) { pad_lockdown.serve(fd); });
    launch(R"({"lang":"en","theme":"dark","glassOn":false,"dots":false})", usb.env());
    ASSERT_FALSE(HasFatalFailure());
    const long mark = settled_mark();
    ASSERT_TRUE(place_window(1180, 1000));
    settled(mark);
    const auto in_sidebar = [&](const std::string& word) {
        return wait_on_screen(
            [&](const Image& img) {
                return find_text(img, {0, 66, 224, img.height - 66}, word, scratch_.path() / "s.ppm");
            },
            40s);
    };
    EXPECT_TRUE(in_sidebar("10th")) << "the iPad is not named \"iPad (10th gen)\"";
    EXPECT_TRUE(in_sidebar("Pro")) << "the iPhone is not named \"iPhone 14 Pro\"";
    if (last_) last_->save_screenshot("binary-apple-no-mode-models");
    EXPECT_FALSE(find_text(*last_, {0, 66, 224, last_->height - 66}, "series", scratch_.path() / "s.ppm"))
        << "named by its chip";
    EXPECT_FALSE(find_text(*last_, {0, 66, 224, last_->height - 66}, "15", scratch_.path() / "s.ppm"))
        << "named by its chip";
    EXPECT_EQ(app_->quit(), 0);
}

// The welcome page with a trusted iPhone on usbmux: its card says "Detected"
// and the sidebar lists it, whether or not a connection mode was chosen yet
// (a first start has none).
TEST_F(ApplePage, WelcomePageDetectsTheIPhone) {
    struct Case {
        const char* name;
        const char* settings;
        const char* sidebar_word;  // the row's name: the model until Apple mode reads the phone's own
    };
    const Case cases[] = {
        {"no mode chosen yet", "{}", "iPhone"},
        {"Apple Driver", R"({"connectionMode": "apple", "rememberConnectionMode": true})", "Anna"},
    };
    const DevicePki pki = make_device_pki({2048, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLockdown lockdown(trusted_iphone_lockdown(pki, pki.root.cert_pem));
        CableIphone iphone(pki, lockdown, c.settings);
        launch(R"({"lang":"en","theme":"dark","glassOn":false,"dots":false})", iphone.env());
        ASSERT_FALSE(HasFatalFailure());
        const long mark = settled_mark();
        ASSERT_TRUE(place_window(1180, 1000));
        settled(mark);
        // The cards stand right of the 224 px sidebar.
        const auto badge = wait_on_screen(
            [&](const Image& img) {
                return find_text(img, {224, 60, img.width - 224, img.height - 60}, "Detected",
                                 scratch_.path() / "b.ppm");
            },
            40s);
        EXPECT_TRUE(badge) << "no \"Detected\" on the iPhone card";
        const auto row = wait_on_screen(
            [&](const Image& img) {
                return find_text(img, {0, 66, 224, img.height - 66}, c.sidebar_word, scratch_.path() / "s.ppm");
            },
            20s);
        EXPECT_TRUE(row) << "the sidebar does not list the iPhone";
        if (last_)
            last_->save_screenshot(std::string("binary-apple-welcome-") + (c.settings[1] == '}' ? "no-mode" : "apple"));
        EXPECT_EQ(app_->quit(), 0);
        app_.reset();
    }
}

}  // namespace
