// The settings page's mirror, sound and control cards in the real program
// under a private Xvfb: each choice is made on the page with X Test clicks,
// its effect is seen (the replayed picture placed or turned, the phone's
// sound on a private PulseAudio sink, control bytes at the fake phone behind
// Debian's adb server), and after a restart the choice is shown and in force.
#include <gtest/gtest.h>

#include <adb-testbed/real_server.h>
#include <adb-testbed/scripted_host.h>
#include <pavoret-audio-testing/pulse.h>
#include <pavoret-audio-testing/tone.h>

#include "../android/phone_session.h"
#include "../settings_screen.h"

using namespace quillet::xtest;
namespace at = pavoret::audio::testing;

namespace {

// The page's rows: 308 px wide, ending 34 px inside the window's right edge
// (8 px of slot, 12 of page and 14 of card padding).
constexpr int row_width = 308;
int row_left(const Image& img) { return img.width - 34 - row_width; }

// The centre of segment `i` of a chooser of `n` that spans a row.
int segment_x(const Image& img, int i, int n) {
    const double seg = (row_width - 4.0 - 2.0 * (n - 1)) / n;
    return row_left(img) + 2 + static_cast<int>((seg + 2) * i + seg / 2);
}

// Which segment of a chooser of `n` whose labels stand at `y` carries the
// raised thumb: the one clearly lighter than all the others, above its label.
std::optional<int> picked_segment(const Image& img, int y, int n) {
    std::vector<int> light;
    for (int i = 0; i < n; ++i) {
        const Rgb p = img.at(segment_x(img, i, n), y - 10);
        light.push_back(p.r + p.g + p.b);
    }
    const auto top = std::max_element(light.begin(), light.end());
    for (int i = 0; i < n; ++i)
        if (i != top - light.begin() && *top - light[static_cast<std::size_t>(i)] < 12) return std::nullopt;
    return static_cast<int>(top - light.begin());
}

// Whether the switch of the row whose first line stands at `y` is on (its
// track filled with the accent).
bool switch_shows_on(const Image& img, int y) {
    return find_colour(img, {img.width - 34 - 38, y - 14, 38, 28}, rgb_of(theme.accent_alt), 6, 60).has_value();
}

// The replayed or mirrored picture of four coloured quarters, read left of
// the settings panel: where it stands and which colour shows in each corner
// ("RGBW" upright: red top left, green top right, blue bottom left, white).
struct Quarters {
    Box picture;
    std::string corners;
    double aspect() const { return static_cast<double>(picture.w) / std::max(1, picture.h); }
};
std::optional<Quarters> read_quarters(const Image& img) {
    const Box area{0, 60, settings_band(img).x, img.height - 60};
    const std::pair<char, Rgb> colours[] = {{'R', red}, {'G', green}, {'B', blue}, {'W', white}};
    // Three quarters span the picture (white is left out: the toolbar's
    // and the sidebar's white glyphs would join it).
    int x0 = img.width, y0 = img.height, x1 = 0, y1 = 0;
    for (const Rgb& colour : {red, green, blue}) {
        const auto b = find_colour(img, area, colour, 40, 400);
        if (!b) return std::nullopt;
        x0 = std::min(x0, b->x), y0 = std::min(y0, b->y), x1 = std::max(x1, b->x + b->w),
        y1 = std::max(y1, b->y + b->h);
    }
    Quarters q{{x0, y0, x1 - x0, y1 - y0}, ""};
    for (auto [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
        const Rgb p = img.at(x0 + q.picture.w * fx / 4, y0 + q.picture.h * fy / 4);
        char seen = '?';
        for (const auto& [name, colour] : colours)
            if (near(p, colour, 40)) seen = name;
        q.corners += seen;
    }
    return q;
}

bool same_size(const Box& a, const Box& b, int slack) {
    return std::abs(a.w - b.w) <= slack && std::abs(a.h - b.h) <= slack;
}

class MirrorSettings : public SettingsScreenManaged {
protected:
    // The picture once it holds still in two grabs (a new choice glides in
    // over a few frames), the second taken once something was drawn or a
    // quarter second passed.
    std::optional<Quarters> steady_quarters(const std::function<bool(const Quarters&)>& want,
                                            std::chrono::milliseconds limit) {
        std::optional<Quarters> before, now;
        until_screen(
            [&] {
                last_ = x_->grab(*window_);
                now = last_ ? read_quarters(*last_) : std::nullopt;
                const bool held = now && before && now->corners == before->corners &&
                                  now->picture.x == before->picture.x && now->picture.y == before->picture.y &&
                                  same_size(now->picture, before->picture, 0);
                before = now;
                return held && want(*now);
            },
            limit);
        return now && want(*now) ? now : std::nullopt;
    }
    // Where a word of the page stands, scrolled clear of the panel's lower
    // edge (a row there is cut off, its switch maybe out of reach).
    std::optional<Box> in_view(const std::string& word) {
        for (int turn = 0; turn < 6; ++turn) {
            const auto at = scroll_to(word);
            if (!at || at->cy() < last_->height - 90) return at;
            const auto g = x_->geometry(*window_);
            if (!g) return std::nullopt;
            x_->wheel(g->x + last_->width - 190, g->y + last_->height / 2, 1);
        }
        return std::nullopt;
    }
    // The card list back at its top (the page's first card, "Snapshot album", in view).
    bool to_top() {
        const auto g = x_->geometry(*window_);
        if (!g || !last_) return false;
        x_->move(g->x + last_->width - 190, g->y + last_->height / 2);
        // Wheel notches up (button 4), paced as XClient::wheel paces them down.
        for (int notch = 0; notch < 30; ++notch) {
            XTestFakeButtonEvent(x_->display(), 4, True, CurrentTime);
            XTestFakeButtonEvent(x_->display(), 4, False, CurrentTime);
            XSync(x_->display(), False);
            std::this_thread::sleep_for(30ms);
        }
        return scroll_to("Snapshot").has_value();
    }
    // Clicks a word of the page (a chooser's label) once the page answers there.
    bool choose(const std::string& word, bool resizes = false) {
        if (!in_view(word)) {
            ADD_FAILURE() << "\"" << word << "\" is not on the page";
            return false;
        }
        const auto at = answering(word);
        return at && (click_in_window(at->cx(), at->cy()) || resizes);
    }
    // Chooses the segment labelled `word` until the file holds `fragment`
    // (a press now and then goes missing; choosing again changes nothing).
    bool choose_stored(const std::string& word, const std::string& fragment, bool resizes = false) {
        for (int attempt = 0; attempt < 3; ++attempt)
            if (choose(word, resizes) &&
                eventually([&] { return app_->prefs_text().find(fragment) != std::string::npos; }, 5s))
                return true;
        ADD_FAILURE() << "choosing \"" << word << "\" did not store " << fragment << "\n" << app_->prefs_text();
        return false;
    }
    // Clicks a chooser's point until the file holds `fragment`.
    bool click_stored(int x, int y, const std::string& fragment) {
        for (int attempt = 0; attempt < 3; ++attempt)
            if (click_in_window(x, y) &&
                eventually([&] { return app_->prefs_text().find(fragment) != std::string::npos; }, 5s))
                return true;
        ADD_FAILURE() << "the click did not store " << fragment << "\n" << app_->prefs_text();
        return false;
    }
    // Clicks the switch of the row that holds `word`. A switch that resizes
    // the window may do so before the click's end: `resizes` accepts that.
    bool flip(const std::string& word, bool resizes = false) {
        const auto row = in_view(word);
        if (!row) {
            ADD_FAILURE() << "no \"" << word << "\" row";
            return false;
        }
        return click_in_window(switch_x(*last_), row->cy()) || resizes;
    }
    bool stored(const std::string& fragment) {
        return eventually([&] { return app_->prefs_text().find(fragment) != std::string::npos; }, 10s);
    }
    // The window at the screen's top left in the given size.
    bool place_window(int w, int h) {
        return eventually(
            [&] {
                XMoveResizeWindow(x_->display(), *window_, 0, 0, w, h);
                XSync(x_->display(), False);
                const auto g = x_->geometry(*window_);
                return g && g->w == w && g->h == h;
            },
            10s);
    }
    // Presses the header's Start until the phone's server starts for the
    // `n`th time; a press that began a session (the log names its encoder
    // plan) is not repeated.
    bool start_mirroring(pavoret::testbed::FakeAdbd& fake, std::size_t n) {
        return start_once([&] { return fake.scrcpy().wait_starts(n, 30s); });
    }
};

}  // namespace

// The picture's settings on a replayed recording (no adb): Edge-to-Edge
// fills the area, Stretch drops the margin, 90° turns the picture clockwise,
// and "Window follows the screen" fits the window to it; all of it is back
// after a restart.
TEST_F(MirrorSettings, DisplayChoicesPlaceAndTurnTheReplayedPicture) {
    const fs::path recording = dir.path() / "phone.rec";
    EncodeSpec spec;
    spec.width = 480, spec.height = 270, spec.rate = 30, spec.frames = 30, spec.gop = 30;
    spec.lavfi = lavfi_quadrants(spec.width, spec.height, spec.rate);
    pavoret::testbed::write_recording(
        recording, pavoret::testbed::make_recording(pavoret::testbed::make_fake_video(spec), "Replay Phone", 90));
    const std::vector<std::string> replay{
        "TQ_OPEN_SETTINGS=1", "TQ_ANDROID_FIXTURE=" + recording.string(), "TQ_ADB=" + (dir.path() / "no-adb").string(),
        "ANDROID_ADB_SERVER_PORT=" + std::to_string(pavoret::testbed::free_loopback_port())};
    launch(prefs_json("auto"), replay);
    ASSERT_FALSE(HasFailure());
    settled();  // grown for the open settings first
    ASSERT_TRUE(wait_on_screen([](const Image& img) { return panel(img); }, 30s));
    settled();
    // A tall window: its picture area is far from the picture's 16:9.
    ASSERT_TRUE(place_window(1000, 900));
    const auto upright = [](const Quarters& q) { return q.corners == "RGBW"; };
    const auto contain =
        steady_quarters([&](const Quarters& q) { return upright(q) && std::abs(q.aspect() - 16.0 / 9) < 0.1; }, 30s);
    ASSERT_TRUE(contain) << "no upright 16:9 picture";
    last_->save_screenshot("binary-settings-mirror-contain");

    // Stretch: the whole area, no margin.
    ASSERT_TRUE(choose_stored("Stretch", R"("fit": "fill")"));
    const auto fill =
        steady_quarters([&](const Quarters& q) { return upright(q) && std::abs(q.aspect() - 16.0 / 9) > 0.3; }, 10s);
    ASSERT_TRUE(fill) << "the picture was not stretched";
    // Edge-to-Edge: the same area less the 6 px margin on each side.
    ASSERT_TRUE(choose_stored("Edge", R"("fit": "cover")"));
    const auto cover = steady_quarters(
        [&](const Quarters& q) {
            return upright(q) && same_size(q.picture, {0, 0, fill->picture.w - 12, fill->picture.h - 12}, 3);
        },
        10s);
    ASSERT_TRUE(cover) << "Edge-to-Edge: " << fill->picture.w << "x" << fill->picture.h << " stretched";
    EXPECT_NEAR(cover->picture.x, fill->picture.x + 6, 3);
    last_->save_screenshot("binary-settings-mirror-cover");

    // The window follows the picture: from the tall window the test made to
    // the picture's own shape.
    const Box before = geometry();
    const long mark = settled_mark();
    ASSERT_TRUE(flip("follows", true));
    ASSERT_TRUE(stored(R"("fitWindow": true)")) << app_->prefs_text();
    EXPECT_TRUE(eventually([&] { return !same_size(geometry(), before, 20); }, 10s)) << "the window kept its size";
    settled(mark);
    ASSERT_TRUE(steady_quarters(upright, 10s));
    last_->save_screenshot("binary-settings-mirror-window-follows");

    // 90°: turned clockwise, blue at the top left.
    ASSERT_TRUE(choose_stored("90", R"("rotation": "90")", true));
    const auto turned = [](const Quarters& q) { return q.corners == "BRWG"; };
    const auto turned_picture = steady_quarters(turned, 10s);
    ASSERT_TRUE(turned_picture) << "the picture did not turn";
    EXPECT_LT(turned_picture->aspect(), 1.0) << "the turned picture is not upright";
    const Box fitted = settled();
    // The chooser's thumb glides to 90° after the click.
    const auto rotation_row = in_view("180");
    ASSERT_TRUE(rotation_row);
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) -> std::optional<Box> {
            if (picked_segment(img, rotation_row->cy(), 5) == 2) return Box{};
            return std::nullopt;
        },
        5s))
        << "90° is not shown chosen";
    last_->save_screenshot("binary-settings-mirror-turned");
    const std::string prefs = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    // Restarted: the window fits itself to the turned, edge-to-edge picture
    // again, and the page shows the three choices.
    launch(prefs, replay);
    ASSERT_FALSE(HasFailure());
    settled();  // grown for the open settings first
    EXPECT_TRUE(eventually([&] { return same_size(geometry(), fitted, 4); }, 30s))
        << "the window is " << geometry().w << "x" << geometry().h << ", was fitted to " << fitted.w << "x" << fitted.h;
    const auto again = steady_quarters(turned, 30s);
    ASSERT_TRUE(again) << "the turn was not kept";
    // Read top down: the page scrolls down only.
    const auto stretch = in_view("Stretch");
    ASSERT_TRUE(stretch);
    EXPECT_EQ(picked_segment(*last_, stretch->cy(), 3), 1) << "Edge-to-Edge is not shown chosen";
    const auto follows = in_view("follows");
    ASSERT_TRUE(follows);
    EXPECT_TRUE(switch_shows_on(*last_, follows->cy()));
    const auto other = in_view("180");  // an unchosen label reads more surely
    ASSERT_TRUE(other);
    EXPECT_EQ(picked_segment(*last_, other->cy(), 5), 2) << "90° is not shown chosen";
    last_->save_screenshot("binary-settings-mirror-display-kept");
    EXPECT_EQ(app_->quit(), 0);
}

namespace {

// The Pixel behind Debian's adb server, playing the test tone.
pavoret::testbed::FakeAdbdOptions tone_phone() {
    pavoret::testbed::FakeAdbdOptions options;
    options.properties = pixel8_properties();
    options.scrcpy.videos = {quarters(pavoret::core::VideoCodec::H264)};
    auto phase = std::make_shared<std::size_t>(0);
    options.scrcpy.next_pcm = [phase] { return at::tone_pcm(480, phase.get()); };
    options.scrcpy.encoder_list = "    --video-codec=h264 --video-encoder=c2.android.avc.encoder   (sw)\n";
    return options;
}

std::vector<std::string> phone_env(const pavoret::testbed::RealAdbServer& server, const fs::path& server_file) {
    return {"TQ_OPEN_SETTINGS=1", "TQ_ADB=" + std::string(pavoret::testbed::RealAdbServer::adb_program),
            "ANDROID_ADB_SERVER_PORT=" + std::to_string(server.port()), "TQ_SCRCPY_SERVER=" + server_file.string()};
}

// The volume stored in a preference file's text (-1 when absent).
double stored_volume(const std::string& prefs) {
    const auto at_key = prefs.find("\"volume\": ");
    return at_key == std::string::npos ? -1 : std::stod(prefs.substr(at_key + 10));
}

}  // namespace

// Where the phone's sound plays and how loud, on a private PulseAudio sink:
// the PC volume scales the recorded tone, "Device" restarts the session
// without sound for the PC, and after a restart the page shows both choices
// and the first session asks for no sound; "PC" brings the tone back at the
// kept volume.
TEST_F(MirrorSettings, SoundOutputAndVolumeReachThePcSink) {
    at::PulseDaemon pulse;
    at::Recorder rec{pulse};
    ASSERT_TRUE(rec.wait_frames(100 * 48)) << "the recorder did not start";
    const fs::path server_file = placeholder_server(dir.path());
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd fake(tone_phone());
    server.attach(fake);
    std::vector<std::string> env = phone_env(server, server_file);
    for (const auto& e : pulse.env())
        if (e.starts_with("PULSE_SERVER=") || e.starts_with("PULSE_CLIENTCONFIG=")) env.push_back(e);
    // Loudest sample of the left channel over 300 ms from now.
    const auto level = [&] {
        const std::size_t from = rec.frames();
        if (!rec.wait_frames(from + 300 * 48, 5s)) return -1.0;
        return at::peak(at::channel(rec.samples(), from, 300 * 48, 0));
    };
    const auto heard_at = [&](double volume) {
        const double want = at::kLeftAmplitude * volume / 100;
        return eventually([&] { return std::abs(level() - want) <= want * 0.05 + 2; }, 15s);
    };

    launch(prefs_json("auto"), env);
    ASSERT_FALSE(HasFailure());
    settled();  // grown for the open settings first
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
    ASSERT_TRUE(start_mirroring(fake, 1)) << "Start did not start mirroring";
    ASSERT_TRUE(heard_at(100)) << "the phone is not heard at full volume";

    // Half way along the PC volume slider (its knob's centre follows the pointer).
    const auto label = in_view("volume");
    ASSERT_TRUE(label) << "no PC volume row";
    const auto knob =
        find_colour(*last_, {row_left(*last_) - 4, label->cy() + 10, row_width + 8, 30}, rgb_of(theme.knob), 10, 20);
    ASSERT_TRUE(knob) << "no slider knob under the PC volume row";
    ASSERT_TRUE(click_in_window(row_left(*last_) + 8 + (row_width - 16) / 2, knob->cy()));
    double volume = -1;
    ASSERT_TRUE(eventually([&] { return (volume = stored_volume(app_->prefs_text())) > 40 && volume < 60; }, 10s))
        << app_->prefs_text();
    EXPECT_TRUE(heard_at(volume)) << "the tone is not at " << volume << "%";
    last_ = x_->grab(*window_);  // the page after the click
    ASSERT_TRUE(last_);
    last_->save_screenshot("binary-settings-mirror-volume");

    // "Device": a new session that sends the PC no sound. The output chooser
    // stands under the card's title, "Device audio → PC".
    ASSERT_TRUE(to_top());
    const auto title = in_view("audio");
    ASSERT_TRUE(title);
    const int chooser_y = title->cy() + 38;
    ASSERT_TRUE(click_stored(segment_x(*last_, 1, 3), chooser_y, R"("audioOut": "device")"));
    ASSERT_TRUE(fake.scrcpy().wait_starts(2, 30s)) << "the session did not restart";
    EXPECT_NE(fake.scrcpy().server_commands().back().find(" audio=false"), std::string::npos)
        << fake.scrcpy().server_commands().back();
    EXPECT_TRUE(eventually([&] { return level() == 0.0; }, 15s)) << "the PC still plays the phone";
    const std::string prefs = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    launch(prefs, env);
    ASSERT_FALSE(HasFailure());
    settled();  // grown for the open settings first
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
    ASSERT_TRUE(start_mirroring(fake, 3)) << "Start did not start mirroring";
    EXPECT_NE(fake.scrcpy().server_commands().back().find(" audio=false"), std::string::npos)
        << fake.scrcpy().server_commands().back();
    const auto title_again = in_view("audio");
    ASSERT_TRUE(title_again);
    EXPECT_EQ(picked_segment(*last_, title_again->cy() + 38, 3), 1) << "Device is not shown chosen";
    last_->save_screenshot("binary-settings-mirror-device-kept");

    // "PC": sound again, at the kept volume, which the page shows.
    ASSERT_TRUE(click_stored(segment_x(*last_, 0, 3), title_again->cy() + 38, R"("audioOut": "pc")"));
    ASSERT_TRUE(fake.scrcpy().wait_starts(4, 30s)) << "the session did not restart";
    EXPECT_NE(fake.scrcpy().server_commands().back().find(" audio=true"), std::string::npos);
    EXPECT_TRUE(heard_at(volume)) << "the tone did not come back at " << volume << "%";
    const auto volume_row = in_view("volume");
    ASSERT_TRUE(volume_row);
    const std::string percent = std::to_string(static_cast<int>(std::lround(volume))) + "%";
    // The value text stands at the row's right end.
    const std::string shown = read_text(*last_, {last_->width - 34 - 70, volume_row->y - 4, 70, volume_row->h + 8},
                                        dir.path() / "percent.ppm");
    EXPECT_NE(shown.find(percent), std::string::npos) << "the page shows " << shown << ", not " << percent;
    rec.stop();
    EXPECT_EQ(app_->quit(), 0);
}

// The Control card's switches at the fake phone's control socket: with them
// on, a click on the picture is a touch (type 2) and a key is text (type 1);
// with them off, neither reaches the phone (Alt+Up, a shortcut that works
// either way, marks the end of what was sent), also after a restart.
TEST_F(MirrorSettings, TouchAndKeyboardSwitchesGateTheControlBytes) {
    const fs::path server_file = placeholder_server(dir.path());
    pavoret::testbed::RealAdbServer server;
    auto options = tone_phone();
    options.scrcpy.next_pcm = nullptr;
    options.scrcpy.audio_codec = 0;
    pavoret::testbed::FakeAdbd fake(options);
    server.attach(fake);
    const auto env = phone_env(server, server_file);
    const std::string typed_a(
        "\x01\x00\x00\x00\x01"
        "a",
        6);
    // VOLUME_UP (24) down and up: inject-keycode messages of 14 bytes.
    const std::string marker_down("\x00\x00\x00\x00\x00\x18\x00\x00\x00\x00\x00\x00\x00\x00", 14);
    const std::string marker_up("\x00\x01\x00\x00\x00\x18\x00\x00\x00\x00\x00\x00\x00\x00", 14);
    const auto control_text = [&] {
        const auto bytes = fake.scrcpy().control_bytes();
        return std::string(bytes.begin(), bytes.end());
    };
    // A click in the picture's middle and the key "a", then the marker; what
    // reached the phone before the marker.
    const auto click_and_type = [&]() -> std::optional<std::string> {
        const auto picture = wait_on_screen(
            [](const Image& img) -> std::optional<Box> {
                if (auto q = read_quarters(img)) return q->picture;
                return std::nullopt;
            },
            30s);
        if (!picture) return std::nullopt;
        fake.scrcpy().clear_control_bytes();
        if (!click_in_window(picture->cx(), picture->cy())) return std::nullopt;
        x_->key("a");
        x_->key("Up", {"Alt_L"});
        std::string text;
        if (!eventually([&] { return (text = control_text()).find(marker_down + marker_up) != std::string::npos; },
                        10s))
            return std::nullopt;
        return text.substr(0, text.find(marker_down + marker_up));
    };

    launch(prefs_json("auto"), env);
    ASSERT_FALSE(HasFailure());
    settled();  // grown for the open settings first
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
    ASSERT_TRUE(start_mirroring(fake, 1)) << "Start did not start mirroring";
    const auto on = click_and_type();
    ASSERT_TRUE(on) << "the marker did not reach the phone";
    ASSERT_GE(on->size(), 32u);
    EXPECT_EQ((*on)[0], '\x02') << "the click is not a touch";
    EXPECT_NE(on->find(typed_a), std::string::npos) << "the key did not reach the phone";

    ASSERT_TRUE(flip("Touch"));
    ASSERT_TRUE(stored(R"("touch": false)")) << app_->prefs_text();
    ASSERT_TRUE(flip("keyboard"));
    ASSERT_TRUE(stored(R"("keyboard": false)")) << app_->prefs_text();
    const auto keyboard_row = in_view("keyboard");
    ASSERT_TRUE(keyboard_row);
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) -> std::optional<Box> {
            if (!switch_shows_on(img, keyboard_row->cy())) return Box{};
            return std::nullopt;
        },
        5s))
        << "the keyboard switch still shows on";
    last_->save_screenshot("binary-settings-mirror-control-off");
    const auto off = click_and_type();
    ASSERT_TRUE(off) << "the marker did not reach the phone";
    EXPECT_EQ(*off, "") << "a click or key reached the phone with both switches off";
    const std::string prefs = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    launch(prefs, env);
    ASSERT_FALSE(HasFailure());
    settled();  // grown for the open settings first
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
    ASSERT_TRUE(start_mirroring(fake, 2)) << "Start did not start mirroring";
    for (const char* word : {"Touch", "keyboard"}) {
        const auto row = in_view(word);
        ASSERT_TRUE(row) << word;
        EXPECT_FALSE(switch_shows_on(*last_, row->cy())) << word << " shows on after the restart";
    }
    const auto kept = click_and_type();
    ASSERT_TRUE(kept) << "the marker did not reach the phone";
    EXPECT_EQ(*kept, "") << "a click or key reached the phone after the restart";
    EXPECT_EQ(app_->quit(), 0);
}

// Lip sync, the sound buffer and gestures have no effect to see here (the
// gestures reach an iPhone or iPad): they are stored and shown after a
// restart. The device-type page shows the gestures row.
TEST_F(MirrorSettings, LipSyncBufferAndGesturesAreKept) {
    launch(start_prefs, env());
    ASSERT_FALSE(HasFailure());
    settled();  // grown for the open settings first
    ASSERT_TRUE(wait_on_screen([](const Image& img) { return panel(img); }, 30s));
    // Top down (the page scrolls down only): each switch starts on.
    const auto lip = in_view("Lip");
    ASSERT_TRUE(lip);
    EXPECT_TRUE(switch_shows_on(*last_, lip->cy())) << "Lip sync starts off";
    ASSERT_TRUE(flip("Lip"));
    ASSERT_TRUE(stored(R"("lipSync": false)")) << app_->prefs_text();
    ASSERT_TRUE(choose_stored("High", R"("audioBuffer": "high")"));
    const auto gestures = in_view("Gestures");
    ASSERT_TRUE(gestures);
    EXPECT_TRUE(switch_shows_on(*last_, gestures->cy())) << "Gestures starts off";
    ASSERT_TRUE(flip("Gestures"));
    ASSERT_TRUE(stored(R"("gestures": false)")) << app_->prefs_text();
    const std::string prefs = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    launch(prefs, env());
    ASSERT_FALSE(HasFailure());
    settled();  // grown for the open settings first
    ASSERT_TRUE(wait_on_screen([](const Image& img) { return panel(img); }, 30s));
    const auto lip_again = in_view("Lip");
    ASSERT_TRUE(lip_again);
    EXPECT_FALSE(switch_shows_on(*last_, lip_again->cy())) << "Lip sync shows on after the restart";
    // Found by an unchosen label: Tesseract reads the chosen, lighter one less surely.
    const auto normal = in_view("Normal");
    ASSERT_TRUE(normal);
    EXPECT_EQ(picked_segment(*last_, normal->cy(), 3), 2) << "High is not shown chosen";
    const auto gestures_again = in_view("Gestures");
    ASSERT_TRUE(gestures_again);
    EXPECT_FALSE(switch_shows_on(*last_, gestures_again->cy())) << "Gestures shows on after the restart";
    last_->save_screenshot("binary-settings-mirror-sound-kept");
    EXPECT_EQ(app_->quit(), 0);
}
