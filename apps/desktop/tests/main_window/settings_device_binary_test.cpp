// The lower cards of the settings page in the real program under a private
// Xvfb: each setting changed on the page takes effect and is there again
// after a restart. The device type (the start page, a running recording
// stopped), the Android video card against Debian's adb server and the fake
// phone (the server's next command line), the passcode (sealed in the back
// end's secrets), the auto-unlock switches, the Apple link in the back end's
// settings, and the login autostart entry.
#include <sys/stat.h>

#include <adb-testbed/real_server.h>
#include <adb-testbed/scripted_host.h>
#include <ios-testbed/fake_device.h>
#include <ios-testbed/fake_remote_pairing.h>
#include <ios-testbed/pki.h>
#include <ios-testbed/trusted_iphone.h>
#include <ostrel/lockdown.h>

#include "../android/phone_session.h"
#include "../settings_screen.h"

using namespace quillet::xtest;

namespace {

// The Android page, remembered, with its video values at their defaults.
const std::string android_prefs =
    R"({"theme": "dark", "glassOn": false, "dots": false, "fitWindow": false, "lang": "en", "closeAction": "quit",)"
    R"( "platform": "android", "rememberPlatform": true})";
// The Apple page (its connection mode is in the back end's settings).
std::string apple_prefs(const std::string& theme_name = "dark") {
    return R"({"theme": ")" + theme_name +
           R"(", "glassOn": false, "dots": false, "fitWindow": false, "lang": "en", "closeAction": "quit",)"
           R"( "platform": "apple", "rememberPlatform": true})";
}

class LowerSettings : public SettingsScreenManaged {
protected:
    void SetUp() override {
        SettingsScreenManaged::SetUp();
        if (IsSkipped()) return;
        make_source_tree(tree_.path());
        fs::create_directories(backend_dir());
        fs::create_directories(config_dir());
    }
    // Folders that outlive one run of the program: the preference file (and
    // the phones' profiles beside it), the key that seals secrets, the back
    // end's settings and secrets.
    fs::path prefs_path() const { return kept_.path() / "prefs.json"; }
    fs::path config_dir() const { return kept_.path() / "config"; }
    fs::path backend_dir() const { return kept_.path() / "backend"; }
    std::string prefs_text() const { return read_file(prefs_path()); }
    std::string backend_text(const char* name) const {
        std::error_code ec;
        return fs::exists(backend_dir() / name, ec) ? read_file(backend_dir() / name) : std::string();
    }
    bool prefs_have(const std::string& pair, std::chrono::milliseconds limit = 10s) {
        const bool ok = eventually([&] { return prefs_text().find(pair) != std::string::npos; }, limit);
        if (!ok) ADD_FAILURE() << "no " << pair << " in\n" << prefs_text();
        return ok;
    }
    // The Apple Driver mode, remembered, on the given link.
    void apple_mode(const std::string& mode = "apple", const std::string& link = "wired") {
        write_file(
            backend_dir() / "settings.json",
            R"({"connectionMode": ")" + mode + R"(", "rememberConnectionMode": true, "appleLink": ")" + link + "\"}");
    }
    std::vector<std::string> kept_env() const {
        return {"TQ_OPEN_SETTINGS=1",
                "TQ_PREFS=" + prefs_path().string(),
                "XDG_CONFIG_HOME=" + config_dir().string(),
                "PAVORET_SOURCE=" + tree_.path().string(),
                "PAVORET_DATA_DIR=" + backend_dir().string(),
                "USBMUXD_SOCKET_ADDRESS=UNIX:" + (tree_.path() / "no-usbmuxd").string(),
                "TQ_ADB=" + (tree_.path() / "no-adb").string(),
                "ANDROID_ADB_SERVER_PORT=" + std::to_string(pavoret::testbed::free_loopback_port())};
    }
    // The program on the kept folders; `prefs` replaces the preference file first.
    void start(const std::optional<std::string>& prefs, std::vector<std::string> extra = {}) {
        if (prefs) write_file(prefs_path(), *prefs);
        auto env = kept_env();
        for (auto& e : extra) env.push_back(std::move(e));
        launch(prefs_text(), std::move(env));
        // The program grows the window for the open settings: act once it stands.
        settled();
        ASSERT_FALSE(HasFailure());
        const Rgb border = rgb_of(colours_.border);
        ASSERT_TRUE(wait_on_screen(
            [&](const Image& img) { return find_colour(img, settings_band(img), border, 4, 2000); }, 30s))
            << "no settings panel";
    }
    // Where a word of the panel stands, dragging the card list up half a
    // page at a time (a wheel's scroll glides on and costs a reading per
    // notch): the word first shows in the lower half, with the half page
    // above it in view too. The drag holds at its end, so nothing flings.
    // At least `room` px under the word stay in view.
    std::optional<Box> reach(const std::string& word, int room = 70) {
        const fs::path scratch = dir.path() / "reach.ppm";
        const auto drag_up = [&](const Box& band, int by) {
            const auto g = x_->geometry(*window_);
            if (!g) return false;
            // The card's left margin: no control there.
            const int x = g->x + band.x + 18, from = g->y + band.y + band.h - 30;
            x_->drag(x, from, x, from - by);
            return true;
        };
        for (int turn = 0; turn < 16; ++turn) {
            if (!still()) return std::nullopt;
            const Box band = settings_band(*last_);
            if (auto at = find_text(*last_, band, word, scratch)) {
                const int short_by = at->y + room - (band.y + band.h);
                if (short_by <= 0) return at;
                if (!drag_up(band, short_by + 20) || !still()) return std::nullopt;
                return find_text(*last_, settings_band(*last_), word, scratch);
            }
            if (!drag_up(band, band.h / 2 - 30)) return std::nullopt;
        }
        return std::nullopt;
    }
    // The panel at rest: two equal grabs alone prove nothing on a loaded
    // machine (the renderer may draw no frame between them).
    bool still() { return at_rest().has_value(); }
    // The toast's line shows one of `wanted` within `limit` (a worker's
    // answer may replace the first toast). The line is grabbed without
    // pause and every new look of it read afterwards: a reading takes
    // longer than a toast may show on a busy machine.
    bool toast_says(std::initializer_list<std::string> wanted, std::chrono::milliseconds limit = 6s) {
        const auto g = x_->geometry(*window_);
        if (!g) return false;
        const int w = std::min(g->w, 640);
        const Box line{g->x + (g->w - w) / 2, g->y + g->h - 100, w, 28};
        std::vector<Image> looks;
        for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            auto img = x_->grab_area(line);
            if (!img) continue;
            const bool same =
                !looks.empty() && std::equal(img->pixels.begin(), img->pixels.end(), looks.back().pixels.begin(),
                                             [](Rgb a, Rgb b) { return near(a, b, 0); });
            if (!same) looks.push_back(std::move(*img));
        }
        std::string seen;
        const int narrow = std::min(w, 320);
        // With the settings open over a narrow page the toast keeps left of the panel (368 px and its 8-px margins).
        const int left_of_settings = std::clamp(g->w - 376 - 8 - (g->w - w) / 2, 1, w);
        for (const Image& look : looks)
            // The whole line for a long toast, its middle for a short one
            // (the page's own words show left and right of it).
            for (const Box part : {Box{0, 0, look.width, look.height}, Box{(w - narrow) / 2, 0, narrow, look.height},
                                   Box{0, 0, left_of_settings, look.height}}) {
                seen = read_text(look, part, dir.path() / "toast.ppm");
                if (std::any_of(wanted.begin(), wanted.end(),
                                [&](const std::string& want) { return reads_as(seen, want); }))
                    return true;
            }
        ADD_FAILURE() << "the toast read: " << seen << " (" << looks.size() << " looks; waited for: " << *wanted.begin()
                      << ")";
        return false;
    }
    bool toast_says(const std::string& want) { return toast_says({want}); }
    // A word of the panel in the last grab (none when not there).
    // A word of the panel in the last grab, at or below `from_y` (none when not there).
    std::optional<Box> panel_word(const std::string& word, int from_y = 0) {
        Box band = settings_band(*last_);
        if (from_y > band.y) band.h -= from_y - band.y, band.y = from_y;
        return find_text(*last_, band, word, dir.path() / "word.ppm");
    }
    // The words of the panel's line at `at`.
    std::string panel_line(const Box& at) {
        const Box band = settings_band(*last_);
        return read_text(*last_, {band.x, at.y - 4, band.w, at.h + 8}, dir.path() / "line.ppm");
    }
    // The switch at the right end of the row whose title stands at `row`
    // (the track sits at the row's top): on while its left half shows the
    // on colour beside the knob.
    static std::optional<Box> switch_on_at(const Image& img, const Box& row,
                                           const quillet::ui::ThemeColors& c = theme) {
        return find_colour(img, {switch_x(img) - 19, row.y - 6, 20, 26}, rgb_of(c.accent_alt), 8, 12);
    }
    // The text value of a key in the preference file ("" when absent).
    std::string stored_value(const std::string& key) const {
        const std::string text = prefs_text(), needle = "\"" + key + "\": \"";
        const auto at = text.find(needle);
        if (at == std::string::npos) return {};
        const auto from = at + needle.size();
        return text.substr(from, text.find('"', from) - from);
    }
    // A chip of the chooser under a row caption of the Android video card:
    // the chooser spans the row (the card's 308 px less its 26 px padding
    // each side, right-aligned in the panel), `below` px under the caption.
    bool pick(const std::string& caption, int index, int count, int below = chooser_below) {
        const auto at = reach(caption);
        if (!at) {
            ADD_FAILURE() << caption << " is not on the page";
            return false;
        }
        const int left = last_->width - 8 - 12 - 14 - 308;
        const double segment = (308.0 - 4 - 2 * (count - 1)) / count;
        const int x = left + 2 + static_cast<int>((segment + 2) * index + segment / 2);
        return eventually([&] { return click_in_window(x, at->y + below); }, 5s);
    }
    static constexpr int chooser_below = 44;
    // Turns the switch of the row titled with `word` to `on`: clicked, and
    // clicked again when the row moved under the pointer (the driver line
    // above may gain or lose a line when the back end's first answer comes).
    // `from_y` skips a line above that holds the word too.
    bool flip(const std::string& word, bool on, int from_y = 0) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!still()) return false;
            const auto row = panel_word(word, from_y);
            if (!row) {
                ADD_FAILURE() << "no row " << word;
                return false;
            }
            if (switch_on_at(*last_, *row).has_value() == on) return true;
            if (!click_in_window(switch_x(*last_), row->cy())) continue;
            if (!still()) return false;
            if (const auto again = panel_word(word, from_y); again && switch_on_at(*last_, *again).has_value() == on)
                return true;
        }
        ADD_FAILURE() << "the switch of " << word << " did not turn " << (on ? "on" : "off");
        return false;
    }
    void shot(const std::string& name) { last_->save_screenshot("binary-settings-lower-" + name); }

    void lower_page_shots(const std::string& theme_name);

    TempDir kept_, tree_;
    // The theme the program shows.
    quillet::ui::ThemeColors colours_ = theme;
};

}  // namespace

// The lower page in both themes: the Apple page with no passcode and with
// one saved, in Apple Driver and in Vesk Studio mode; the Android page before
// the phone's encoders are known (known: the Android video test).
void LowerSettings::lower_page_shots(const std::string& theme_name) {
    colours_ = quillet::ui::theme_colors(theme_name == "dark", 0.0);
    fs::remove(backend_dir() / "secrets.json");
    apple_mode();
    start(apple_prefs(theme_name));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(reach("Check"));
    shot("apple-no-passcode-" + theme_name);
    EXPECT_EQ(app_->quit(), 0);

    // A sealed passcode in the back end's secrets (its bytes do not matter here).
    write_file(backend_dir() / "secrets.json", R"({"passcode": "c2VhbGVk"})");
    start(std::nullopt);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(reach("Check"));
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) { return find_text(img, settings_band(img), "Remove", dir.path() / "r.ppm"); }, 10s))
        << "no Remove with a passcode stored";
    shot("apple-passcode-saved-" + theme_name);
    EXPECT_EQ(app_->quit(), 0);

    apple_mode("usbdirect");
    start(std::nullopt);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(reach("Check"));
    EXPECT_FALSE(panel_word("unlock")) << "Auto unlock in Vesk Studio mode";
    EXPECT_FALSE(panel_word("Set")) << "Set up Wi-Fi in Vesk Studio mode";
    shot("apple-usbdirect-" + theme_name);
    EXPECT_EQ(app_->quit(), 0);

    std::string android = android_prefs;
    if (theme_name == "light") android.replace(android.find("dark"), 4, "light");
    start(android);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(reach("Encoder"));
    EXPECT_TRUE(panel_word("Detected")) << "the encoder note before the first mirroring";
    shot("android-encoders-unknown-" + theme_name);
    EXPECT_EQ(app_->quit(), 0);
}

TEST_F(LowerSettings, LowerPageDark) { lower_page_shots("dark"); }
TEST_F(LowerSettings, LowerPageLight) { lower_page_shots("light"); }

// Not remembered, the device-type screen opens and the card names the Apple
// family; "Remember device type" turned on brings the Android page at the
// next start, where a recording plays until "Change device type" stops it
// and shows the device types again.
TEST_F(LowerSettings, DeviceTypeRememberedAndChangeStopsTheSession) {
    std::string prefs = android_prefs;
    prefs.replace(prefs.find(R"("rememberPlatform": true)"), 24, R"("rememberPlatform": false)");
    start(prefs);
    ASSERT_FALSE(HasFailure());
    const auto device_types = [&](const Image& img) {
        return find_text(img, {0, 60, settings_band(img).x, img.height - 60}, "Remember", dir.path() / "page.ppm");
    };
    ASSERT_TRUE(wait_on_screen(device_types, 30s)) << "not the device-type screen";
    ASSERT_TRUE(reach("Change")) << "no \"Change device type\" button";
    const auto remember = panel_word("Remember");
    ASSERT_TRUE(remember) << "no \"Remember device type\" row";
    shot("device-type-platform");
    EXPECT_TRUE(
        find_text(*last_, {settings_band(*last_).x, remember->y - 40, 368, 40}, "iPhone", dir.path() / "line.ppm"))
        << "the family line does not read iPhone / iPad";
    EXPECT_FALSE(switch_on_at(*last_, *remember)) << "remembered already";
    ASSERT_TRUE(flip("Remember", true));
    ASSERT_TRUE(prefs_have(R"("rememberPlatform": true)"));
    EXPECT_EQ(app_->quit(), 0);

    // Remembered: the Android page, where the recording plays at once.
    TempDir rec;
    const fs::path recording = rec.path() / "phone.rec";
    EncodeSpec spec;
    spec.width = 480, spec.height = 270, spec.rate = 30, spec.frames = 30, spec.gop = 30;
    spec.lavfi = lavfi_quadrants(spec.width, spec.height, spec.rate);
    pavoret::testbed::write_recording(
        recording, pavoret::testbed::make_recording(pavoret::testbed::make_fake_video(spec), "Replay Phone", 90));
    start(std::nullopt, {"TQ_ANDROID_FIXTURE=" + recording.string()});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "the recording did not play";
    EXPECT_FALSE(device_types(*last_)) << "the device types at the remembered start";
    const auto change = reach("Change");
    ASSERT_TRUE(change) << "no \"Change device type\" button";
    EXPECT_TRUE(
        find_text(*last_, {settings_band(*last_).x, change->y - 90, 368, 90}, "Android", dir.path() / "line.ppm"))
        << "the family line does not read Android";
    shot("device-type-android");
    EXPECT_GE(session_thread_count(app_->pid()), 1);
    ASSERT_TRUE(click_in_window(change->cx(), change->cy()));
    EXPECT_TRUE(wait_on_screen(device_types, 20s)) << "the device types did not come back";
    EXPECT_TRUE(eventually([&] { return session_thread_count(app_->pid()) == 0; }, 10s)) << "the session still runs";
    EXPECT_FALSE(find_stream_picture(*last_)) << "the picture still shows";
    EXPECT_NE(prefs_text().find(R"("rememberPlatform": true)"), std::string::npos) << prefs_text();
    EXPECT_EQ(app_->quit(), 0);
}

// The phone's encoders are read at the first mirroring; resolution, FPS,
// bitrate, codec and encoder picked on the card then reach the server's next
// command line, and the phone keeps them as its own profile: a start from
// preferences at the defaults mirrors it with them again.
TEST_F(LowerSettings, AndroidVideoReachesTheNextServerStartAndStaysWithThePhone) {
    TempDir files;
    const fs::path server_file = placeholder_server(files.path());
    const std::string encoders =
        "    --video-codec=h264 --video-encoder=c2.qti.avc.encoder       (hw) [vendor]\n"
        "    --video-codec=h264 --video-encoder=c2.android.avc.encoder   (sw)\n"
        "    --video-codec=h265 --video-encoder=c2.qti.hevc.encoder      (hw) [vendor]\n";
    pavoret::testbed::FakeAdbdOptions options;
    options.properties = pixel8_properties();
    options.scrcpy.videos = {quarters(pavoret::core::VideoCodec::H264), quarters(pavoret::core::VideoCodec::Hevc)};
    options.scrcpy.audio_codec = 0;
    options.scrcpy.encoder_list = encoders;
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd phone(options);
    server.attach(phone);
    const std::vector<std::string> adb_env{"TQ_ADB=" + std::string(pavoret::testbed::RealAdbServer::adb_program),
                                           "ANDROID_ADB_SERVER_PORT=" + std::to_string(server.port()),
                                           "TQ_SCRCPY_SERVER=" + server_file.string()};
    start(android_prefs, adb_env);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return properties_read(phone); }, 20s));

    // The first mirroring reads the encoders; Stop.
    const auto start_button = wait_on_screen(labelled_start_button_in(colours_), 20s);
    ASSERT_TRUE(start_button);
    const int stop_from_right = last_->width - start_button->cx();
    ASSERT_TRUE(eventually(
        [&] {
            if (!phone.scrcpy().server_commands().empty()) return true;
            const auto b = wait_on_screen(labelled_start_button_in(colours_), 2s);
            if (b) click_in_window(b->cx(), b->cy());
            return phone.scrcpy().wait_starts(1, 5s);
        },
        40s))
        << "Start did not start the phone's server";
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "no picture";
    // Stop, in Start's place. Pressed again only while the header still
    // shows no Start (a press there would begin anew), should a press go
    // unanswered on a busy machine.
    bool stopped = false;
    for (int press = 0; press < 4 && !stopped; ++press) {
        const auto shown = x_->grab(*window_);
        if (shown && !find_start_button(*shown)) click_in_window(shown->width - stop_from_right, start_button->cy());
        stopped = phone.scrcpy().wait_running(0, 10s);
    }
    ASSERT_TRUE(stopped) << "Stop did not stop the server";
    ASSERT_TRUE(wait_on_screen(find_start_button, 10s));

    // 1280, 30 FPS, 4 Mbps, H.264 and the second encoder.
    ASSERT_TRUE(pick("Resolution", 0, 4));
    ASSERT_TRUE(prefs_have(R"("androidMaxSize": "1280")"));
    ASSERT_TRUE(pick("FPS", 0, 5));
    ASSERT_TRUE(prefs_have(R"("androidFps": "30")"));
    ASSERT_TRUE(pick("Bitrate", 0, 5));
    ASSERT_TRUE(prefs_have(R"("androidBitrate": "4")"));
    ASSERT_TRUE(pick("Codec", 1, 3));
    ASSERT_TRUE(prefs_have(R"("androidCodec": "h264")"));
    // Auto, then the phone's H.264 encoders in its order: the software one last.
    ASSERT_TRUE(pick("Encoder", 2, 3));
    EXPECT_TRUE(panel_word("hw")) << "no encoder summary once the phone was read";
    shot("android-encoders-known-dark");
    ASSERT_TRUE(eventually([&] { return !stored_value("androidEncoder").empty(); }, 10s)) << prefs_text();
    const std::string encoder = stored_value("androidEncoder");
    EXPECT_EQ(encoder, "c2.android.avc.encoder");
    EXPECT_EQ(stored_value("androidProfile"), "custom");

    const auto expect_command = [&](const std::string& command) {
        SCOPED_TRACE(command);
        EXPECT_EQ(command_arg(command, "max_size"), "1280");
        EXPECT_EQ(command_arg(command, "max_fps"), "30");
        EXPECT_EQ(command_arg(command, "video_bit_rate"), "4000000");
        EXPECT_EQ(command_arg(command, "video_codec"), "h264");
        EXPECT_EQ(command_arg(command, "video_encoder"), encoder);
    };
    const auto press_and_wait = [&](std::size_t starts) {
        return eventually(
            [&] {
                if (phone.scrcpy().server_commands().size() >= starts) return true;
                // In the theme of this start: the light one after the restart.
                const auto b = wait_on_screen(labelled_start_button_in(colours_), 2s);
                if (b) click_in_window(b->cx(), b->cy());
                return phone.scrcpy().wait_starts(starts, 5s);
            },
            40s);
    };
    ASSERT_TRUE(press_and_wait(2)) << "the second Start did not reach the phone";
    expect_command(phone.scrcpy().server_commands().back());
    EXPECT_EQ(app_->quit(), 0);

    // Defaults in the preference file (and the light theme, for its
    // picture): the phone's own profile comes back.
    std::string light = android_prefs;
    light.replace(light.find("dark"), 4, "light");
    colours_ = quillet::ui::theme_colors(false, 0.0);
    start(light, adb_env);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return properties_read(phone); }, 20s));
    const std::size_t before = phone.scrcpy().server_commands().size();
    ASSERT_TRUE(press_and_wait(before + 1)) << "Start did not reach the phone after the restart";
    expect_command(phone.scrcpy().server_commands().back());
    EXPECT_TRUE(prefs_have(R"("androidMaxSize": "1280")"));
    ASSERT_TRUE(reach("Encoder"));
    EXPECT_TRUE(panel_word("hw")) << "no encoder summary once the phone was read";
    shot("android-encoders-known-light");
    EXPECT_EQ(app_->quit(), 0);
}

// The passcode typed and saved (by Enter) is sealed in the back end's
// secrets, never in clear in them, the preferences or the log; the card says
// so after a restart; Remove empties it again. The auto-unlock switches are
// kept over the restart too, the limit row with its own state.
TEST_F(LowerSettings, PasscodeAndAutoUnlockSwitchesAreKept) {
    apple_mode();
    start(apple_prefs());
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(reach("again")) << "no Auto unlock card";
    const auto state = panel_word("passcode");
    ASSERT_TRUE(state) << "no passcode state line";
    EXPECT_NE(panel_line(*state).find("No passcode saved yet"), std::string::npos) << panel_line(*state);
    shot("apple-no-passcode-dark");
    const auto field = panel_word("password", state->y);
    ASSERT_TRUE(field) << "no passcode field";
    ASSERT_TRUE(click_in_window(field->cx(), field->cy()));
    for (const char* key : {"7", "3", "9", "1", "5", "8"}) x_->key(key);
    x_->key("Return");
    EXPECT_TRUE(toast_says("Passcode saved"));
    ASSERT_TRUE(eventually([&] { return backend_text("secrets.json").find("passcode") != std::string::npos; }, 10s));
    EXPECT_TRUE(eventually(
        [&] {
            last_ = x_->grab(*window_);
            return last_ && panel_line(*state).find("saved on this") != std::string::npos;
        },
        10s))
        << "the state line does not say saved";
    shot("apple-passcode-saved-dark");
    // Never in clear, nor in plain base64.
    for (const std::string& text : {backend_text("secrets.json"), prefs_text(), app_->log_text()}) {
        EXPECT_EQ(text.find("739158"), std::string::npos);
        EXPECT_EQ(text.find("NzM5MTU4"), std::string::npos);
    }

    // The switches: mirroring start, screen lock, then the limit row below.
    const auto unlock = panel_word("mirroring", state->y);
    ASSERT_TRUE(unlock) << "no \"Unlock when mirroring starts\"";
    ASSERT_TRUE(flip("mirroring", true, state->y));
    ASSERT_TRUE(prefs_have(R"("autoUnlock": true)"));
    const auto again = panel_word("again", state->y);
    ASSERT_TRUE(again) << "no \"Unlock again when the screen locks\"";
    EXPECT_FALSE(panel_word("Limit", state->y)) << "the limit row shows while screen-lock unlock is off";
    ASSERT_TRUE(flip("again", true));
    ASSERT_TRUE(prefs_have(R"("unlockOnLock": true)"));
    const auto limit = wait_on_screen(
        [&](const Image& img) { return find_text(img, settings_band(img), "Limit", dir.path() / "limit.ppm"); }, 10s);
    ASSERT_TRUE(limit) << "no limit row";
    const bool limit_was = prefs_text().find(R"("unlockLimit": true)") != std::string::npos;
    EXPECT_EQ(switch_on_at(*last_, *limit).has_value(), limit_was);
    ASSERT_TRUE(flip("Limit", !limit_was));
    ASSERT_TRUE(prefs_have(limit_was ? R"("unlockLimit": false)" : R"("unlockLimit": true)"));
    EXPECT_EQ(app_->quit(), 0);

    // After a restart: saved, and the three switches as left.
    start(std::nullopt);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(reach("again"));
    const auto state2 = panel_word("passcode");
    ASSERT_TRUE(state2);
    EXPECT_NE(panel_line(*state2).find("saved on this"), std::string::npos) << panel_line(*state2);
    for (const char* word : {"mirroring", "again", "Limit"}) {
        const auto row = panel_word(word, state2->y);
        ASSERT_TRUE(row) << word;
        EXPECT_EQ(switch_on_at(*last_, *row).has_value(), std::string_view(word) != "Limit" || !limit_was) << word;
    }
    // Remove: the secrets lose the passcode, the line says so.
    const auto remove = panel_word("Remove", state2->y);
    ASSERT_TRUE(remove) << "no Remove button";
    ASSERT_TRUE(click_in_window(remove->cx(), remove->cy()));
    EXPECT_TRUE(toast_says("Passcode removed"));
    EXPECT_TRUE(eventually([&] { return backend_text("secrets.json").find("passcode") == std::string::npos; }, 10s))
        << backend_text("secrets.json");
    EXPECT_TRUE(eventually(
        [&] {
            last_ = x_->grab(*window_);
            return last_ && panel_line(*state2).find("No passcode saved yet") != std::string::npos;
        },
        10s))
        << "the line does not say none is saved";
    EXPECT_FALSE(panel_word("Remove", state2->y)) << "Remove still shows";
    EXPECT_EQ(app_->quit(), 0);
}

// Wi-Fi picked in the Connection row: the toast, the back end keeps the
// link, and it comes back chosen after a restart; the cable back the same
// way. Check drivers and Set up Wi-Fi answer with their toasts.
TEST_F(LowerSettings, AppleLinkIsKeptByTheBackEnd) {
    apple_mode();
    start(apple_prefs());
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(reach("Check")) << "no Connection card";
    const auto row = panel_word("Wired");
    ASSERT_TRUE(row) << "no Connection row";
    // The chooser: 170 px at the row's right end, two halves.
    const int right = switch_x(*last_) + 19;
    const int wired_x = right - 170 + 42, wifi_x = right - 42;
    ASSERT_TRUE(click_in_window(wifi_x, row->cy()));
    EXPECT_TRUE(toast_says("Switching to Wi-Fi"));
    EXPECT_TRUE(eventually(
        [&] { return backend_text("settings.json").find(R"("appleLink": "wireless")") != std::string::npos; }, 10s))
        << backend_text("settings.json");
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) { return find_text(img, settings_band(img), "once", dir.path() / "hint.ppm"); }, 10s))
        << "the Wi-Fi hint does not show";
    EXPECT_EQ(app_->quit(), 0);

    start(std::nullopt);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(reach("Check"));
    const auto row2 = panel_word("Wired");
    ASSERT_TRUE(row2);
    EXPECT_TRUE(panel_word("once")) << "the Wi-Fi link did not come back";
    ASSERT_TRUE(click_in_window(wired_x, row2->cy()));
    EXPECT_TRUE(toast_says("Switching to the cable"));
    EXPECT_TRUE(eventually(
        [&] { return backend_text("settings.json").find(R"("appleLink": "wired")") != std::string::npos; }, 10s))
        << backend_text("settings.json");
    const auto check = reach("Check");
    ASSERT_TRUE(check) << "no Check drivers";
    ASSERT_TRUE(click_in_window(check->cx(), check->cy()));
    EXPECT_TRUE(toast_says({"Checking drivers", "Drivers checked"}));
    // The driver line may have changed with the check: the row found again.
    const auto check2 = reach("Check");
    ASSERT_TRUE(check2);
    const auto wifi = panel_word("Set", check2->y - 4);
    ASSERT_TRUE(wifi) << "no Set up Wi-Fi";
    ASSERT_TRUE(click_in_window(wifi->cx(), wifi->cy()));
    // (No usbmux service here: the set-up's answer is its failure; the
    // succeeding set-up is SetUpWiFiPairsWithConsentOrSaysItWasDeclined.)
    EXPECT_TRUE(toast_says({"setup failed"}, 10s));
    EXPECT_EQ(app_->quit(), 0);
}

// "Set up Wi-Fi" against the testbed's usbmux and a trusted iPhone whose
// RemotePairing device end asks the user: consent given, the toast says Wi-Fi
// is ready and the record is the user's alone (mode 0600); consent declined
// (a new run, a new home), the toast carries RemotePairing's refusal. The
// watch's own set-up of the new device is waited out first, so the press
// never meets one that runs.
TEST_F(LowerSettings, SetUpWiFiPairsWithConsentOrSaysItWasDeclined) {
    constexpr const char* udid = "00008140-000A1B2C3D4E5F60";
    constexpr std::uint16_t rp_port = 49300;
    const auto pki = pavoret::testbed::make_device_pki({2048, false});
    pavoret::testbed::FakeRemotePairingDevice device;
    auto config = pavoret::testbed::trusted_iphone_lockdown(pki, pki.root.cert_pem);
    config.values.set("UniqueDeviceID", udid);
    config.services[std::string(ostrel::rp_lockdown_service)] = {rp_port, false};
    pavoret::testbed::FakeLockdown lockdown(config);
    const fs::path socket = dir.path() / "usbmuxd";
    pavoret::testbed::FakeUsbmuxd mux(socket);
    mux.add_device({1, udid, "USB", std::nullopt});
    mux.set_pair_record(udid, pavoret::testbed::make_pair_record(pki, pavoret::testbed::CertForm::Pem));
    mux.serve_port(1, 62078, [&](int fd) { lockdown.serve(fd); });
    mux.serve_port(1, rp_port, [&](int fd) { device.serve(fd); });
    apple_mode();

    const auto press_set_up = [&] {
        const auto check = reach("Check");
        if (!check) return false;
        const auto wifi = panel_word("Set", check->y - 4);
        return wifi && click_in_window(wifi->cx(), wifi->cy());
    };
    for (const bool consent : {true, false}) {
        SCOPED_TRACE(consent ? "consent given" : "consent declined");
        device.set_options(
            {.consent = consent ? pavoret::testbed::Consent::Accept : pavoret::testbed::Consent::Decline});
        start(apple_prefs(), {"USBMUXD_SOCKET_ADDRESS=UNIX:" + socket.string()});
        ASSERT_FALSE(HasFailure());
        const std::string automatic = std::string("wifi: auto setup of ") + udid + (consent ? " done" : " failed");
        ASSERT_TRUE(eventually([&] { return app_->log_count(automatic) == 1; }, 30s)) << app_->log_text();
        ASSERT_TRUE(press_set_up()) << "no Set up Wi-Fi";
        if (consent) {
            EXPECT_TRUE(toast_says({"Wi-Fi is ready"}, 20s));
            const fs::path record = app_->home() / ".pymobiledevice3" / (std::string("remote_") + udid + ".plist");
            struct stat st {};
            ASSERT_EQ(::stat(record.c_str(), &st), 0) << "no RemotePairing record";
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(app_->log_count(std::string("wifi: prepared ") + udid + " (RemotePairing record: true)"), 1u);
        } else {
            EXPECT_TRUE(toast_says({"RemotePairing"}, 20s));
            EXPECT_FALSE(fs::exists(app_->home() / ".pymobiledevice3" / (std::string("remote_") + udid + ".plist")));
        }
        EXPECT_EQ(app_->quit(), 0);
    }
}

// Without TQ_PREFS (the program's own folders, all in the test's XDG
// folders): "Start when I log in" writes the autostart entry that starts
// this program in the background, keeps it over a restart and removes it.
TEST_F(LowerSettings, StartWhenILogInWritesAndRemovesTheAutostartEntry) {
    const fs::path prefs_file = config_dir() / "Quillet" / "vell-prefs.json";
    const fs::path entry = config_dir() / "autostart" / "quillet.desktop";
    fs::create_directories(prefs_file.parent_path());
    write_file(prefs_file, apple_prefs());
    apple_mode();
    const auto run = [&] {
        auto env = kept_env();
        env.push_back("TQ_PREFS");
        launch(apple_prefs(), env);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(wait_on_screen([](const Image& img) { return panel(img); }, 30s));
    };
    run();
    ASSERT_FALSE(HasFailure());
    const auto ask = reach("Ask");
    ASSERT_TRUE(ask) << "no Startup card";
    const auto row = panel_word("log", ask->y - 120);
    ASSERT_TRUE(row) << "no \"Start when I log in\" row";
    EXPECT_FALSE(switch_on_at(*last_, *row));
    EXPECT_FALSE(fs::exists(entry));
    ASSERT_TRUE(flip("log", true));
    ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, 10s)) << "no autostart entry";
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("Exec=\"" + std::string(QUILLET_BINARY) + "\" --background"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=Application"), std::string::npos) << text;
    EXPECT_TRUE(eventually(
        [&] { return read_file(prefs_file).find(R"("startWithWindows": true)") != std::string::npos; }, 10s));
    EXPECT_EQ(app_->quit(), 0);

    run();
    ASSERT_FALSE(HasFailure());
    const auto ask2 = reach("Ask");
    ASSERT_TRUE(ask2);
    const auto row2 = panel_word("log", ask2->y - 120);
    ASSERT_TRUE(row2);
    EXPECT_TRUE(switch_on_at(*last_, *row2)) << "the switch did not come back on";
    EXPECT_TRUE(fs::exists(entry));
    ASSERT_TRUE(flip("log", false));
    EXPECT_TRUE(eventually([&] { return !fs::exists(entry); }, 10s)) << "the entry was not removed";
    EXPECT_TRUE(eventually(
        [&] { return read_file(prefs_file).find(R"("startWithWindows": false)") != std::string::npos; }, 10s));
    EXPECT_EQ(app_->quit(), 0);
}
