// The settings page's look cards in the real program under a private Xvfb:
// each setting changed on the page shows its effect on the screen, is
// written to the preferences file and comes back after a restart. The
// "System" theme follows a settings portal on a session bus of the test's
// own; the snapshot album opens through a recording opener.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <tuple>

#include "../settings_screen.h"

using namespace quillet::xtest;

namespace {

// A session bus of the test's own (no service activation: nothing of the
// machine's starts on it) with the desktop's settings portal on it, whose
// colour scheme the test sets: 1 dark, 2 light.
class PortalBus {
public:
    explicit PortalBus(int scheme) {
        set(scheme);
        write_file(dir_.path() / "bus.conf",
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:path=" +
                       socket().string() +
                       "</listen><auth>EXTERNAL</auth>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork",
                                                 "--config-file=" + (dir_.path() / "bus.conf").string()},
                        std::vector<std::string>{"PATH=/usr/bin:/bin"});
        if (!eventually([&] { return fs::exists(socket()); }, 10s)) return;
        portal_.emplace(std::vector<std::string>{FAKE_SETTINGS_PORTAL, scheme_file().string()},
                        std::vector<std::string>{"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + address()});
        ready_ = eventually([&] { return fs::exists(scheme_file().string() + ".ready"); }, 10s);
    }
    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + socket().string(); }
    // The portal reads the file whole: it is replaced, never rewritten.
    void set(int scheme) {
        fs::create_directories(scheme_file().parent_path());
        write_file(dir_.path() / "scheme.part", std::to_string(scheme));
        fs::rename(dir_.path() / "scheme.part", scheme_file());
    }

private:
    fs::path socket() const { return dir_.path() / "bus"; }
    fs::path scheme_file() const { return dir_.path() / "portal" / "scheme"; }
    TempDir dir_;
    bool ready_ = false;
    std::optional<ChildProcess> daemon_, portal_;
};

}  // namespace

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The dots of the animated background: faint points on a flat background
// (the four pixels 2 px away alike), lifted towards their pink: red gains at
// least 8 more than green.
int dot_pixels(const Image& img, Box area) {
    int count = 0;
    const int xe = std::min(img.width - 2, area.x + area.w), ye = std::min(img.height - 2, area.y + area.h);
    for (int y = std::max(2, area.y); y < ye; ++y)
        for (int x = std::max(2, area.x); x < xe; ++x) {
            const Rgb p = img.at(x, y), l = img.at(x - 2, y);
            if (!near(l, img.at(x + 2, y), 0) || !near(l, img.at(x, y - 2), 0) || !near(l, img.at(x, y + 2), 0))
                continue;
            count += p.r - l.r >= 8 && p.r - l.r >= p.g - l.g + 8;
        }
    return count;
}

class LookScreen : public SettingsScreen {
protected:
    // The left of the window, where the animated background shows (the
    // settings panel and its 8-px margin cut off).
    static Box main_area(const Image& img) { return {0, 60, std::max(0, img.width - 8 - 368), img.height - 60}; }
    // A point of the panel's own fill: the 12-px margin left of the cards.
    static Rgb panel_fill(const Image& img) { return img.at(img.width - 8 - 360 + 5, img.height / 2); }
    // The switch of a row: 19 px in from the card's right padding.
    static int switch_x(const Image& img) { return img.width - 8 - 12 - 14 - 19; }
    std::optional<Box> text_in_band(const std::string& word, std::chrono::milliseconds limit = 10s) {
        const fs::path scratch = dir.path() / "ocr.ppm";
        return wait_on_screen([&](const Image& img) { return find_text(img, settings_band(img), word, scratch); },
                              limit);
    }
    // The page answers the pointer (its layout is the fitted one): the
    // pointer rests on the "Light" chip until it shows hovered.
    void page_answers() { ASSERT_TRUE(answering("Light")) << "the page does not answer"; }
    // Clicks the switch of the row whose label holds `word`, then waits for
    // the preferences file to hold `stored`.
    void toggle_row(const std::string& word, const std::string& stored) {
        const auto row = text_in_band(word);
        ASSERT_TRUE(row) << "no \"" << word << "\" row";
        ASSERT_TRUE(click_in_window(switch_x(*last_), row->cy()));
        ASSERT_TRUE(eventually([&] { return app_->prefs_text().find(stored) != std::string::npos; }, 10s))
            << "not stored: " << stored << "\n"
            << app_->prefs_text();
    }
};

}  // namespace

// "System" follows the desktop's colour scheme as the settings portal tells
// it, at once and whenever the desktop changes, and is kept over a restart.
TEST_F(LookScreen, SystemThemeFollowsTheDesktopPortalAndIsKept) {
    PortalBus bus(2);
    ASSERT_TRUE(bus.ready()) << "the settings portal did not start";
    auto with_bus = env();
    with_bus.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    const quillet::ui::ThemeColors light_theme = quillet::ui::theme_colors(false, 0.0);
    const auto light_panel = [&](const Image& img) {
        return find_colour(img, settings_band(img), rgb_of(light_theme.border), 4, 2000);
    };
    const auto dark_panel = [](const Image& img) { return panel(img); };

    launch(start_prefs, with_bus);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_on_screen(dark_panel, 30s));
    const auto system = answering("System");
    ASSERT_TRUE(system) << "no \"System\" chip";
    ASSERT_TRUE(click_in_window(system->cx(), system->cy()));
    ASSERT_TRUE(eventually([&] { return app_->prefs_text().find("\"theme\": \"system\"") != std::string::npos; }, 10s))
        << app_->prefs_text();
    EXPECT_TRUE(wait_on_screen(light_panel, 10s)) << "the page did not follow the desktop's light scheme";
    last_->save_screenshot("binary-settings-system-light");
    bus.set(1);
    EXPECT_TRUE(wait_on_screen(dark_panel, 10s)) << "the page did not follow the desktop turning dark";
    const std::string stored = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    // Restarted while the desktop is dark, then the desktop turns light.
    launch(stored, with_bus);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(wait_on_screen(dark_panel, 30s)) << "not dark after the restart";
    bus.set(2);
    EXPECT_TRUE(wait_on_screen(light_panel, 10s)) << "the restarted page did not follow the desktop";
    EXPECT_NE(app_->prefs_text().find("\"theme\": \"system\""), std::string::npos);
    EXPECT_EQ(app_->quit(), 0);
}

// "Desktop blur" turns the window see-through (on this server without a
// compositor the panel's fill darkens to the translucent colour) and shows
// the thickness row; the restarted window has the same look.
TEST_F(LookScreen, DesktopBlurChangesTheWindowAndIsKept) {
    launch(start_prefs, env());
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_on_screen([](const Image& img) { return panel(img); }, 30s));
    page_answers();
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(find_text(*last_, settings_band(*last_), "thickness", dir.path() / "ocr.ppm"));
    toggle_row("blur", "\"glassOn\": true");
    ASSERT_FALSE(HasFailure());
    const auto glass = wait_on_screen(
        [](const Image& img) -> std::optional<Box> {
            if (panel(img) || near(panel_fill(img), rgb_of(theme.border), 10)) return std::nullopt;
            return Box{};
        },
        10s);
    ASSERT_TRUE(glass) << "the panel kept its solid fill";
    EXPECT_TRUE(text_in_band("thickness")) << "no \"Glass thickness\" row";
    const Rgb see_through = panel_fill(*last_);
    last_->save_screenshot("binary-settings-glass-on");
    const std::string stored = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    launch(stored, env());
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(text_in_band("thickness", 30s)) << "no \"Glass thickness\" row after the restart";
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) {
            return near(panel_fill(img), see_through, 2) ? std::optional<Box>(Box{}) : std::nullopt;
        },
        10s))
        << "the window's look did not come back";
    EXPECT_EQ(app_->quit(), 0);
}

// "Animated background" puts the dots behind the screens; they are there
// again after a restart.
TEST_F(LookScreen, AnimatedBackgroundShowsTheDotsAndIsKept) {
    launch(start_prefs, env());
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_on_screen([](const Image& img) { return panel(img); }, 30s));
    page_answers();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(dot_pixels(*last_, main_area(*last_)), 0);
    toggle_row("Animated", "\"dots\": true");
    ASSERT_FALSE(HasFailure());
    const auto dots = [](const Image& img) {
        return dot_pixels(img, main_area(img)) >= 40 ? std::optional<Box>(Box{}) : std::nullopt;
    };
    EXPECT_TRUE(wait_on_screen(dots, 10s)) << "no dots on the screen";
    last_->save_screenshot("binary-settings-dots-on");
    const std::string stored = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    launch(stored, env());
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(wait_on_screen(dots, 30s)) << "no dots after the restart";
    EXPECT_EQ(app_->quit(), 0);
}

// A language picked in the "Language" list turns the page's texts into it at
// once; the restarted page speaks it too.
TEST_F(LookScreen, LanguageTurnsThePageAndIsKept) {
    launch(start_prefs, env());
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_on_screen([](const Image& img) { return panel(img); }, 30s));
    page_answers();
    ASSERT_FALSE(HasFailure());
    const auto box = text_in_band("English");
    ASSERT_TRUE(box) << "no language list";
    ASSERT_TRUE(click_in_window(box->cx(), box->cy()));
    const fs::path scratch = dir.path() / "ocr.ppm";
    // The list opens by the box, in the pop-up lists' fill; its rows are
    // read one at a time (the screen reader misses words in a mixed area).
    const auto entry = wait_on_screen(
        [&](const Image& img) -> std::optional<Box> {
            const auto list = find_colour(img, {box->x - 60, 0, 260, img.height}, rgb_of(theme.popup_fill), 3, 2000);
            if (!list) return std::nullopt;
            for (int y = list->y; y < list->y + list->h; y += 20)
                if (auto at = find_text(img, {list->x, y, list->w, 40}, "Indonesia", scratch)) return at;
            return std::nullopt;
        },
        10s);
    ASSERT_TRUE(entry) << "the list did not open";
    ASSERT_TRUE(click_in_window(entry->cx(), entry->cy()));
    ASSERT_TRUE(eventually([&] { return app_->prefs_text().find("\"lang\": \"id\"") != std::string::npos; }, 10s))
        << app_->prefs_text();
    // "Appearance" and "Light" in Indonesian.
    EXPECT_TRUE(text_in_band("Tampilan")) << "the page's texts did not change";
    EXPECT_TRUE(text_in_band("Terang"));
    last_->save_screenshot("binary-settings-language-id");
    const std::string stored = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    launch(stored, env());
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(text_in_band("Tampilan", 30s)) << "the language did not come back";
    EXPECT_FALSE(find_text(*last_, settings_band(*last_), "Appearance", scratch));
    EXPECT_EQ(app_->quit(), 0);
}

namespace {

// WCAG's relative luminance of an sRGB colour and the contrast of two.
double luminance(Rgb c) {
    const auto lin = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}
double contrast(Rgb a, Rgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
// The most common colour of an area, and the pixel of it that stands out
// most against that colour (the core of a text's strokes).
struct Ink {
    Rgb ground, ink;
    double contrast;
};
Ink ink_of(const Image& img, Box a) {
    std::map<std::tuple<int, int, int>, int> seen;
    for (int y = std::max(0, a.y); y < std::min(img.height, a.y + a.h); ++y)
        for (int x = std::max(0, a.x); x < std::min(img.width, a.x + a.w); ++x) {
            const Rgb p = img.at(x, y);
            ++seen[{p.r, p.g, p.b}];
        }
    Ink out{};
    int most = 0;
    for (const auto& [c, n] : seen)
        if (n > most) most = n, out.ground = {std::get<0>(c), std::get<1>(c), std::get<2>(c)};
    out.contrast = 1;
    for (const auto& [c, n] : seen) {
        const Rgb p{std::get<0>(c), std::get<1>(c), std::get<2>(c)};
        if (const double k = contrast(p, out.ground); k > out.contrast) out.contrast = k, out.ink = p;
    }
    return out;
}

}  // namespace

// The language list opened from the settings in both themes: the current
// entry reads against its background at a contrast of at least 4.5:1, and the
// list lies in the pop-up lists' fill (the toolkit's own list showed its
// current entry white on near white in the light theme, and lay pure black in
// the dark one). Indonesian is the list's first entry: it opens right under
// the box.
TEST_F(LookScreen, TheLanguageListReadsInBothThemes) {
    with_openbox();
    ASSERT_FALSE(HasFatalFailure());
    for (const bool dark : {true, false}) {
        const std::string theme_name = dark ? "dark" : "light";
        SCOPED_TRACE(theme_name);
        const quillet::ui::ThemeColors colours = quillet::ui::theme_colors(dark, 0.0);
        std::string prefs = replaced(start_prefs, "\"theme\": \"dark\"", "\"theme\": \"" + theme_name + "\"");
        launch(replaced(prefs, "\"lang\": \"en\"", "\"lang\": \"id\""), env());
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(wait_on_screen(
            [&](const Image& img) { return find_colour(img, settings_band(img), rgb_of(colours.border), 4, 2000); },
            30s));
        // A chip other than the chosen theme's shows the pointer ("Light", "Dark").
        ASSERT_TRUE(answering(dark ? "Terang" : "Gelap")) << "the page does not answer";
        // The box's word, 10 px in from its left (the box is 150 wide, 30
        // high around it); the row's label left of it reads "Bahasa".
        const auto word = text_in_band("Indonesia");
        ASSERT_TRUE(word) << "no language box";
        // The list opens under the box, its first entry, the current one,
        // from there; the lower entries' words are short.
        const int bottom = word->cy() + 15;
        const Box entry{word->x - 6, bottom + 5, word->w + 12, 22};
        const Box fill_spot{word->x + 80, bottom + 95, 16, 16};
        const Image before = *last_;
        ASSERT_TRUE(click_in_window(word->cx(), word->cy()));
        ASSERT_TRUE(wait_on_screen(
            [&](const Image& img) -> std::optional<Box> {
                if (img.width != before.width || img.height != before.height) return std::nullopt;
                int changed = 0;
                for (int y = entry.y; y < entry.y + entry.h; ++y)
                    for (int x = entry.x; x < entry.x + entry.w; ++x)
                        changed += !near(img.at(x, y), before.at(x, y), 8);
                return changed * 3 > entry.w * entry.h ? std::optional<Box>(entry) : std::nullopt;
            },
            10s))
            << "the list did not open";
        // Once it stands still (two grabs alike).
        std::optional<Image> prev;
        ASSERT_TRUE(wait_on_screen(
            [&](const Image& img) -> std::optional<Box> {
                const bool same = prev && !looks_differ(cut(img, entry), cut(*prev, entry));
                prev = img;
                return same ? std::optional<Box>(entry) : std::nullopt;
            },
            10s));
        const Ink current = ink_of(*last_, entry);
        last_->save_screenshot("binary-settings-language-list-" + theme_name);
        EXPECT_GE(current.contrast, 4.5) << "the current entry: " << current.ink.r << "," << current.ink.g << ","
                                         << current.ink.b << " on " << current.ground.r << "," << current.ground.g
                                         << "," << current.ground.b;
        const Ink fill = ink_of(*last_, fill_spot);
        EXPECT_TRUE(near(fill.ground, rgb_of(colours.popup_fill), 6))
            << "the list's fill " << fill.ground.r << "," << fill.ground.g << "," << fill.ground.b
            << " is not the pop-up lists' fill";
        EXPECT_EQ(app_->quit(), 0);
    }
}

// Without a picture both snapshot buttons say so; the album button hands
// the snapshot folder, as one argument, to the desktop's opener.
TEST_F(LookScreen, SnapshotButtonsWithoutAStreamAndTheAlbum) {
    const fs::path bin = dir.path() / "bin", opened = dir.path() / "opened.txt";
    fs::create_directories(bin);
    write_file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + opened.string() +
                                     ".part'\nmv '" + opened.string() + ".part' '" + opened.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    auto with_opener = env();
    with_opener.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
    launch(start_prefs, with_opener);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_on_screen([](const Image& img) { return panel(img); }, 30s));
    page_answers();
    ASSERT_FALSE(HasFailure());
    const fs::path scratch = dir.path() / "ocr.ppm";
    // "Start mirroring first." at the foot of the window, left of the panel.
    const auto toast = [&](const Image& img) {
        return find_text(img, {0, img.height - 150, img.width - 8 - 368, 150}, "first.", scratch);
    };
    for (const std::string button : {"Save", "Pixel"}) {
        SCOPED_TRACE(button);
        // The toast of the button before has gone first.
        ASSERT_TRUE(wait_on_screen(
            [&](const Image& img) { return toast(img) ? std::nullopt : std::optional<Box>(Box{}); }, 10s));
        const auto at = answering(button);
        ASSERT_TRUE(at) << "no \"" << button << "\" button";
        ASSERT_TRUE(click_in_window(at->cx(), at->cy()));
        EXPECT_TRUE(wait_on_screen(toast, 10s)) << "no \"Start mirroring first.\"";
        if (button == "Save") last_->save_screenshot("binary-settings-snapshot-toast");
    }
    EXPECT_FALSE(fs::exists(opened));

    // The album button: the icon-only button right of "Pixel art".
    const auto art = text_in_band("art");
    ASSERT_TRUE(art);
    const auto album =
        find_colour(*last_, {art->x + art->w + 14, art->y - 10, 60, art->h + 20}, rgb_of(theme.control), 3, 100);
    ASSERT_TRUE(album) << "no album button";
    ASSERT_TRUE(click_in_window(album->cx(), album->cy()));
    ASSERT_TRUE(eventually([&] { return fs::exists(opened); }, 10s)) << "the opener was not started";
    const fs::path folder = app_->home() / "data" / "Quillet" / "Snapshots";
    EXPECT_EQ(read_file(opened), folder.string() + "\n");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(app_->quit(), 0);
}

// A close action remembered in the close dialog while the page is open (and
// already edited) stays in the preferences through the page's next edit.
// Minimising is the window manager's work: openbox runs here.
TEST_F(LookScreen, RememberedCloseActionSurvivesAPageEdit) {
    with_openbox();
    ASSERT_FALSE(HasFailure());
    launch(replaced(start_prefs, "\"closeAction\": \"tray\"", "\"closeAction\": \"ask\""), env());
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_on_screen([](const Image& img) { return panel(img); }, 30s));
    page_answers();
    ASSERT_FALSE(HasFailure());
    toggle_row("Animated", "\"dots\": true");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_on_screen(
        [](const Image& img) {
            return dot_pixels(img, main_area(img)) >= 40 ? std::optional<Box>(Box{}) : std::nullopt;
        },
        10s))
        << "the edit did not show";

    // The window manager's close: the dialog asks; "Remember my choice",
    // then "Minimize to tray".
    x_->request_close(*window_);
    const fs::path scratch = dir.path() / "ocr.ppm";
    const auto title = wait_on_screen(
        [&](const Image& img) {
            return find_text(img, {0, 0, img.width, img.height}, "Quillet?", scratch);
        },
        20s);
    ASSERT_TRUE(title) << "no close dialog";
    // The dialog's card around its title (the page behind names "Remember" and "Settings" too).
    const Box card{title->x - 80, title->y, 480, 320};
    const auto remember =
        wait_on_screen([&](const Image& img) { return find_text(img, card, "Remember", scratch); }, 10s);
    ASSERT_TRUE(remember) << "no \"Remember my choice\"";
    ASSERT_TRUE(click_in_window(remember->cx(), remember->cy()));
    // The ticked box shows a hint right under it, which pushes the buttons down.
    const auto hint = wait_on_screen(
        [&](const Image& img) {
            return find_text(img, {card.x, remember->y, card.w, 80}, "Settings", scratch);
        },
        10s);
    ASSERT_TRUE(hint) << "the box did not tick";
    last_->save_screenshot("binary-settings-close-remember");
    const int below = hint->y + hint->h + 4;
    const auto minimize = wait_on_screen(
        [&](const Image& img) {
            return find_colour(img, {card.x, below, card.w, 120}, rgb_of(theme.accent_alt), 8, 200);
        },
        10s);
    ASSERT_TRUE(minimize) << "no \"Minimize to tray\"";
    ASSERT_TRUE(click_in_window(minimize->cx(), minimize->cy()));
    // No notification area runs here: the window is minimised instead.
    ASSERT_TRUE(eventually([&] { return x_->has_state(*window_, "_NET_WM_STATE_HIDDEN"); }, 10s)) << "not minimised";
    ASSERT_TRUE(
        eventually([&] { return app_->prefs_text().find("\"closeAction\": \"tray\"") != std::string::npos; }, 10s))
        << app_->prefs_text();

    // A second start (without a preferences file of its own) brings the window back.
    {
        ChildProcess second({QUILLET_BINARY},
                            {"HOME=" + app_->home().string(), "XDG_RUNTIME_DIR=" + (app_->home() / "run").string(),
                             "XDG_DATA_HOME=" + (app_->home() / "data").string(),
                             "XDG_CONFIG_HOME=" + (app_->home() / "config").string(), "DISPLAY=" + display_->name(),
                             "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "QT_QPA_PLATFORM=xcb",
                             "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
        EXPECT_EQ(exit_code(second.wait_for(20s)), 0);
    }
    ASSERT_TRUE(eventually([&] { return x_->viewable(*window_); }, 10s)) << "the window did not come back";

    // The page's next edit keeps the remembered choice.
    toggle_row("Animated", "\"dots\": false");
    ASSERT_FALSE(HasFailure());
    EXPECT_NE(app_->prefs_text().find("\"closeAction\": \"tray\""), std::string::npos) << app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);
}

namespace {

// The whole page of one kind, read part by part as the wheel scrolls it.
struct PageKind {
    const char* name;
    const char* platform;         // the remembered device type
    const char* connection_mode;  // the back end's remembered mode ("" none)
    bool info;                    // every card's explanation open
};
void PrintTo(const PageKind& kind, std::ostream* out) { *out << kind.name; }

class WholePage : public LookScreen, public ::testing::WithParamInterface<PageKind> {
protected:
    // The panel's rows between its title bar and its foot.
    static Box page_rows(const Image& img) {
        const Box band = settings_band(img);
        return {band.x, band.y + 10, band.w, band.h - 20};
    }
    static bool same_rows(const Image& a, const Image& b) {
        if (a.width != b.width || a.height != b.height) return false;
        const Box r = page_rows(a);
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x)
                if (!near(a.at(x, y), b.at(x, y), 0)) return false;
        return true;
    }
    // How far the page's rows moved up from `a` to `b`; none when the two
    // share fewer than 40 rows. A scroll can stop between whole pixels, and
    // the text then lands a little differently: a few samples may differ.
    static std::optional<int> scrolled_by(const Image& a, const Image& b) {
        const Box r = page_rows(a);
        for (int d = 0; d < r.h - 40; ++d) {
            int samples = 0, differ = 0;
            for (int y = r.y; y + d < r.y + r.h; y += 5)
                for (int x = r.x + 20; x < r.x + r.w - 30; x += 3, ++samples)
                    differ += !near(a.at(x, y + d), b.at(x, y), 24);
            if (differ * 100 <= samples) return d;
        }
        return std::nullopt;
    }
    // The page did not move: the rows match where they stand.
    static bool unmoved(const Image& a, const Image& b) {
        if (a.width != b.width || a.height != b.height) return false;
        const Box r = page_rows(a);
        int samples = 0, differ = 0;
        for (int y = r.y; y < r.y + r.h; y += 5)
            for (int x = r.x + 20; x < r.x + r.w - 30; x += 3, ++samples) differ += !near(a.at(x, y), b.at(x, y), 24);
        return differ * 100 <= samples;
    }
    // One notch of the wheel, then the page once it stands still; none when
    // it did not move within 5 s (its foot: a loaded machine may take a
    // while to handle the wheel, so a quick look cannot tell).
    std::optional<Image> notch_down(const Image& before) {
        wheel(1);
        const bool moved = eventually(
            [&] {
                auto now = x_->grab(*window_);
                return now && !unmoved(before, *now);
            },
            5s);
        return moved ? still(200ms) : std::nullopt;
    }
    // The wheel turned in the panel's margin left of the cards, where the
    // pointer hovers nothing that the scrolling moves under it.
    void wheel(int notches) {
        const auto g = x_->geometry(*window_);
        if (g && last_) x_->wheel(g->x + last_->width - 8 - 360 + 5, g->y + last_->height / 2, notches);
    }
    // A grab once the page has stood still for `quiet` (the wheel's scrolling
    // glides on, and its scroll bar fades).
    std::optional<Image> still(std::chrono::milliseconds quiet = 600ms) { return steady_grab(quiet, 20s, same_rows); }
};

}  // namespace

// Each kind of page in both themes, from its top to its foot, as
// binary-settings-page-<kind>-<theme>-<n>.png.
TEST_P(WholePage, ScreenshotsFromTopToFoot) {
    const PageKind kind = GetParam();
    TempDir tree;
    fs::create_directories(tree.path() / "apps" / "desktop");
    write_file(tree.path() / "apps" / "desktop" / "CMakeLists.txt", "");
    fs::create_directories(tree.path() / "data");
    if (*kind.connection_mode)
        write_file(
            tree.path() / "data" / "settings.json",
            std::string(R"({"connectionMode": ")") + kind.connection_mode + R"(", "rememberConnectionMode": true})");
    // The panel is opened from the header, as a user does.
    std::vector<std::string> page_env{"TQ_ADB=" + (dir.path() / "no-adb").string()};
    for (const std::string& e :
         {"PAVORET_SOURCE=" + tree.path().string(), "PAVORET_DATA_DIR=" + (tree.path() / "data").string(),
          "USBMUXD_SOCKET_ADDRESS=UNIX:" + (tree.path() / "no-usbmuxd").string()})
        page_env.push_back(e);
    if (kind.info) page_env.push_back("TQ_INFO_OPEN=1");

    for (const bool dark : {true, false}) {
        const std::string theme_name = dark ? "dark" : "light";
        SCOPED_TRACE(theme_name);
        std::string prefs = replaced(start_prefs, "\"theme\": \"dark\"", "\"theme\": \"" + theme_name + "\"");
        prefs = replaced(prefs, "\"platform\": \"\", \"rememberPlatform\": false",
                         std::string("\"platform\": \"") + kind.platform + "\", \"rememberPlatform\": true");
        launch(prefs, page_env);
        ASSERT_FALSE(HasFailure());
        const Rgb fill = rgb_of(quillet::ui::theme_colors(dark, 0.0).border);
        const auto panel_shown = [&](const Image& img) { return find_colour(img, settings_band(img), fill, 4, 2000); };
        // The header's last button is the settings gear. The panel's colour
        // alone also matches a page without it (the Apple USB page): the
        // window grows by the panel as it opens.
        ASSERT_TRUE(eventually(
            [&] {
                const Box before = settled();
                const auto buttons = wait_on_screen(
                    [](const Image& img) {
                        const auto b = header_buttons(img);
                        return b.size() >= 4 ? std::optional<Box>(b.back()) : std::nullopt;
                    },
                    10s);
                return buttons && click_in_window(buttons->cx(), buttons->cy()) &&
                       eventually([&] { return geometry().w >= before.w + 300; }, 10s) &&
                       wait_on_screen(panel_shown, 5s);
            },
            40s))
            << "the settings panel did not open from the header";
        // The page answers the pointer: its layout is the fitted one.
        ASSERT_TRUE(answering(dark ? "Light" : "Dark")) << "the page does not answer";

        wheel(0);
        std::optional<Image> part = still();
        ASSERT_TRUE(part);
        // One notch of the wheel, over the still top cards, scrolls the page.
        std::optional<Image> at = notch_down(*part);
        ASSERT_TRUE(at) << "the wheel did not scroll the page";
        const auto notch = scrolled_by(*part, *at);
        ASSERT_TRUE(notch && *notch > 0) << "the wheel did not scroll the page";
        // Then two thirds of the panel at a time, so that neighbouring parts
        // overlap: dragged and held at the end, the list stops where it is
        // let go (notch after notch takes a wait for rest each), until a
        // drag no longer moves it.
        at = at_rest();
        ASSERT_TRUE(at);
        int n = 1, steps = 0;
        part->save_screenshot("binary-settings-page-" + std::string(kind.name) + "-" + theme_name + "-1");
        for (; steps < 40; ++steps) {
            auto next = drag_list(*at, page_rows(*at).h * 2 / 3);
            if (!next) break;
            at = std::move(next);
            if (!unmoved(*part, *at))
                at->save_screenshot("binary-settings-page-" + std::string(kind.name) + "-" + theme_name + "-" +
                                    std::to_string(++n));
            part = at;
        }
        EXPECT_LT(steps, 40) << "the page did not come to its foot";
        EXPECT_GE(n, 4) << "the page did not scroll";
        EXPECT_EQ(app_->quit(), 0);
        app_.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WholePage,
                         ::testing::Values(PageKind{"android", "android", "", false},
                                           PageKind{"apple", "apple", "apple", false},
                                           PageKind{"apple-usbdirect", "apple", "usbdirect", false},
                                           PageKind{"info", "android", "", true}),
                         [](const ::testing::TestParamInfo<PageKind>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });
