// The real program's iPhone/iPad page on its own X server, with usbmux and
// a trusted iPhone played by the testbed: the phone is listed, a click on
// its row selects it, Start shows the connection toast, the refused start
// reads "Couldn't connect" with the error, and Close brings the card back.
// The phone reports iOS 17.4, whose picture needs the AirPlay receiver that
// this build lacks: the page says so instead of "ready", before and after
// Start.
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

// The Japanese words in `area` of the image, read by Tesseract's Japanese
// model from a copy scaled up 3 times, dark text on light, with the blanks
// it puts between characters taken out.
std::string read_japanese(const Image& img, Box area) {
    const Image big = scaled_for_reading(img, area, 3);
    static tesseract::TessBaseAPI* api = [] {
        auto* a = new tesseract::TessBaseAPI;
        if (a->Init(nullptr, "jpn") != 0) throw std::runtime_error("Tesseract has no Japanese model");
        return a;
    }();
    api->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    std::vector<unsigned char> rgb;
    for (const Rgb& p : big.pixels)
        rgb.insert(rgb.end(), {static_cast<unsigned char>(p.r), static_cast<unsigned char>(p.g), static_cast<unsigned char>(p.b)});
    api->SetImage(rgb.data(), big.width, big.height, 3, 3 * big.width);
    const std::unique_ptr<char[]> text(api->GetUTF8Text());
    api->Clear();
    std::string out;
    for (const char* c = text.get(); c && *c; ++c)
        if (*c != ' ' && *c != '\n') out += *c;
    return out;
}

// The rows of `area` that hold text of `colour`: their bounding box.
std::optional<Box> text_of_colour(const Image& img, Box area, Rgb colour) {
    int y0 = -1, y1 = -1, x0 = img.width, x1 = -1;
    for (int y = std::max(0, area.y); y < std::min(img.height, area.y + area.h); ++y) {
        int n = 0;
        for (int x = std::max(0, area.x); x < std::min(img.width, area.x + area.w); ++x)
            if (near(img.at(x, y), colour, 30)) {
                ++n;
                x0 = std::min(x0, x), x1 = std::max(x1, x);
            }
        if (n >= 3) {
            if (y0 < 0) y0 = y;
            y1 = y;
        }
    }
    if (y0 < 0 || y1 - y0 < 8) return std::nullopt;
    return Box{x0 - 4, y0 - 4, x1 - x0 + 9, y1 - y0 + 9};
}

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
                   read_file(iphone.tree.path() / "data" / "settings.json").find(std::string("\"appleDevice\": \"") + udid) !=
                       std::string::npos;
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
    // The toast: the fake phone answers lockdown but runs none of the
    // session's services, so the start is refused and the toast says so.
    const auto failed = text_on_page("Couldn", 60s);
    ASSERT_TRUE(failed) << "no failed toast";
    last_->save_screenshot("binary-apple-refused");
    EXPECT_TRUE(find_colour(*last_, {0, failed->y, last_->width, last_->height - failed->y}, rgb_of(dark.error_text), 40, 40))
        << "no error text under the title";
    // The phone was found (its step done, green) and the secure connection
    // failed (its badge red): not the first step marked failed.
    {
        const Image shown = *last_;
        const auto found = find_text(shown, {0, failed->y, shown.width, shown.height - failed->y}, "Detect", scratch_.path() / "d.ppm");
        const auto secure = find_text(shown, {0, failed->y, shown.width, shown.height - failed->y}, "Secure", scratch_.path() / "s.ppm");
        ASSERT_TRUE(found && secure) << "the steps are not shown";
        const auto badge_in = [&](const Box& word, Rgb colour) {
            return find_colour(shown, {word.x - 60, word.cy() - 14, 60, 28}, colour, 30, 60);
        };
        EXPECT_TRUE(badge_in(*found, rgb_of(dark.success))) << "\"Detect device\" is not marked done";
        EXPECT_FALSE(badge_in(*found, rgb_of(dark.step_failed))) << "\"Detect device\" is marked failed";
        EXPECT_TRUE(badge_in(*secure, rgb_of(dark.step_failed))) << "\"Secure connection\" is not marked failed";
        // The header's status (its dot in this narrow window) is not "Ready"
        // (#24C377) after a failed start, but asks for action (#F59E0B).
        const auto dot_pixels = [&](Rgb colour) {
            int n = 0;
            for (int y = 0; y < 60; ++y)
                for (int x = 0; x < 300; ++x) n += near(shown.at(x, y), colour, 30);
            return n;
        };
        EXPECT_GE(dot_pixels({0xF5, 0x9E, 0x0B}), 16) << "the status does not ask for action";
        EXPECT_LT(dot_pixels({0x24, 0xC3, 0x77}), 16) << "the status says Ready";
    }
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) {
            return find_text(img, {0, failed->y + failed->h, img.width, img.height - failed->y - failed->h}, "AirPlay",
                             scratch_.path() / "ocr.ppm");
        },
        10s))
        << "the cause line does not name the missing AirPlay receiver";
    EXPECT_EQ(app_->log_count("apple: This iPhone/iPad runs iOS 26 or earlier: mirroring it needs the AirPlay receiver"), 1u);
    const auto close = text_on_page("Close", 5s);
    ASSERT_TRUE(close);
    ASSERT_TRUE(click_in_window(close->cx(), close->cy()));
    EXPECT_TRUE(text_on_page("Anna", 15s)) << "the card did not come back";
    last_->save_screenshot("binary-apple-closed");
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
    launch(R"({"platform":"apple","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false,"dots":false})", usb.env());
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
            for (int x = std::max(0, b.x); x < std::min(img.width, b.x + b.w); ++x) n += near(img.at(x, y), rgb_of(theme.accent), 12);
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
        [&](const Image& img) { return find_colour(img, {224, 60, img.width - 224, img.height - 60}, rgb_of(dark.accent_alt), 6, 300); },
        10s);
    ASSERT_TRUE(start) << "no Start mirroring button";
    ASSERT_TRUE(click_in_window(start->cx(), start->cy()));
    EXPECT_TRUE(eventually(
        [&] { return read_file(usb.tree.path() / "data" / "settings.json").find(std::string("\"appleDevice\": \"") + bert) != std::string::npos; },
        20s))
        << read_file(usb.tree.path() / "data" / "settings.json");
    // The iPad's start fails here (the fake serves no CoreDevice tunnel); the
    // iPhone's would have been refused with "runs iOS 26 or earlier".
    ASSERT_TRUE(text_on_page("Couldn", 120s)) << "the start did not end";
    EXPECT_EQ(app_->log_count("runs iOS 26 or earlier"), 0u) << "the iPhone was started";
    EXPECT_FALSE(find_text(*last_, {224, 60, last_->width - 224, last_->height - 60}, "AirPlay", scratch_.path() / "f.ppm"))
        << "the failure is the iPhone's";
    last_->save_screenshot("binary-apple-two-devices-started");
    EXPECT_EQ(app_->quit(), 0);
}

// The Japanese window, an iPad on iOS 27 whose start fails (the fake serves
// no CoreDevice tunnel): the failure line the user reads first is the
// Japanese sentence that says what to do, the device's own English words
// after it in parentheses.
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
    launch(R"({"platform":"apple","rememberPlatform":true,"lang":"ja","theme":"dark","glassOn":false,"dots":false})", usb.env());
    ASSERT_FALSE(HasFatalFailure());
    const long mark = settled_mark();
    ASSERT_TRUE(place_window(1180, 1000));
    settled(mark);
    ASSERT_TRUE(text_on_page("Bert", 40s)) << "the iPad is not listed";

    const quillet::ui::ThemeColors dark = quillet::ui::theme_colors(true, 0.0);
    const auto start = wait_on_screen(
        [&](const Image& img) { return find_colour(img, {224, 60, img.width - 224, img.height - 60}, rgb_of(dark.accent_alt), 6, 300); },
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
    for (const char* words : {"応答しませんでした", "ロックを解除"})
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
    launch(R"({"platform":"apple","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false,"dots":false})", usb.env());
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
    std::printf("six sessions within %lld ms; %zu log lines of the failed session\n", static_cast<long long>(spread.count()),
                app_->log_count("lockdown session"));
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
    ASSERT_TRUE(eventually([&] { return requests("ListDevices") >= 4; }, 90s)) << requests("ListDevices") << " listings";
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
    if (settings.contains("appleDevices")) { EXPECT_LE(settings["appleDevices"].size(), 100u); }

    const auto asked = std::chrono::steady_clock::now();
    ::kill(app_->pid(), SIGTERM);
    EXPECT_EQ(app_->wait_exit(2s), 0) << "SIGTERM did not end the program within 2 s";
    std::printf("ended after %lld ms\n",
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
        return wait_on_screen([&](const Image& img) { return find_text(img, {0, 66, 224, img.height - 66}, word, scratch_.path() / "s.ppm"); },
                              40s);
    };
    EXPECT_TRUE(in_sidebar("10th")) << "the iPad is not named \"iPad (10th gen)\"";
    EXPECT_TRUE(in_sidebar("Pro")) << "the iPhone is not named \"iPhone 14 Pro\"";
    if (last_) last_->save_screenshot("binary-apple-no-mode-models");
    EXPECT_FALSE(find_text(*last_, {0, 66, 224, last_->height - 66}, "series", scratch_.path() / "s.ppm")) << "named by its chip";
    EXPECT_FALSE(find_text(*last_, {0, 66, 224, last_->height - 66}, "15", scratch_.path() / "s.ppm")) << "named by its chip";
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
            [&](const Image& img) { return find_text(img, {224, 60, img.width - 224, img.height - 60}, "Detected", scratch_.path() / "b.ppm"); },
            40s);
        EXPECT_TRUE(badge) << "no \"Detected\" on the iPhone card";
        const auto row = wait_on_screen(
            [&](const Image& img) { return find_text(img, {0, 66, 224, img.height - 66}, c.sidebar_word, scratch_.path() / "s.ppm"); },
            20s);
        EXPECT_TRUE(row) << "the sidebar does not list the iPhone";
        if (last_) last_->save_screenshot(std::string("binary-apple-welcome-") + (c.settings[1] == '}' ? "no-mode" : "apple"));
        EXPECT_EQ(app_->quit(), 0);
        app_.reset();
    }
}

}  // namespace
