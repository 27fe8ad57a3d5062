// The settings page's closing and ghost controls and the About card's log
// folder in the real program under a private Xvfb with openbox, worked
// through the X Test extension: each choice is stored, kept over a restart
// and, where it acts here, takes effect (the caption's close button, a
// recording opener).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "../settings_screen.h"

using namespace quillet::xtest;

namespace {

class SettingsView : public SettingsScreenManaged {
protected:
    // The cards' rows: 308 px wide, ending 34 px before the window's right
    // edge (the panel 8 px in, 12 px page margin, 14 px card padding).
    static int row_x(const Image& img) { return img.width - 342; }
    static constexpr int row_w = 308;
    // Row labels stand in the rows' left part (not a word of a text).
    static constexpr int label_w = 240;

    fs::path scratch() const { return dir.path() / "word.ppm"; }
    QJsonObject stored() const {
        return QJsonDocument::fromJson(QByteArray::fromStdString(app_->prefs_text())).object();
    }

    // A word found again in a fresh grab, near where it was (the page may
    // have moved since it was read).
    std::optional<Box> again(const Image& img, const std::string& word, const Box& was) {
        return find_text(img, {row_x(img) - 6, was.y - 60, label_w, was.h + 120}, word, scratch());
    }
    // The chooser right under a caption (34 px between their middles) or
    // right above a label (35 px): a 30 px pill across the row. Its fill
    // and thumb are translucent, so it is placed by the label.
    static Box chooser_near(const Image& img, const Box& label, bool above) {
        return {row_x(img), label.cy() + (above ? -35 : 34) - 15, row_w, 30};
    }
    static double segment(int count) { return (row_w - 4.0 - 2 * (count - 1)) / count; }
    // The centre of segment `index` of `count` (Tesseract does not read the
    // short chip labels surely).
    static Box chip(const Image& img, const Box& track, int index, int count) {
        return {row_x(img) + 2 + static_cast<int>((segment(count) + 2) * index + segment(count) / 2), track.cy(), 1, 1};
    }
    // Which segment the chooser's raised thumb, lighter than the track,
    // stands under: read above the labels, left in each segment (inside the
    // thumb's rounded end).
    static std::optional<int> chosen(const Image& img, const Box& track, int count) {
        std::vector<int> light;
        for (int i = 0; i < count; ++i) {
            const Rgb p = img.at(row_x(img) + 2 + static_cast<int>((segment(count) + 2) * i + 8), track.cy() - 9);
            light.push_back(p.r + p.g + p.b);
        }
        const int top = static_cast<int>(std::max_element(light.begin(), light.end()) - light.begin());
        for (int i = 0; i < count; ++i)
            if (i != top && light[top] - light[i] < 30) return std::nullopt;
        return top;
    }
    // The slider under a label: its white 16 px knob.
    static std::optional<Box> knob_below(const Image& img, const Box& label) {
        return find_colour(img, {row_x(img), label.y + label.h, row_w, 32}, rgb_of(theme.knob), 8, 30);
    }
    // Where the knob stands for `value` of 100 (its track runs 8 px in from both ends).
    static int knob_x(const Image& img, double value) {
        return row_x(img) + 8 + static_cast<int>(value / 100 * (row_w - 16));
    }
};

const std::string closing_prefs(const std::string& action) {
    return R"({"theme": "dark", "glassOn": false, "dots": false, "fitWindow": false, "lang": "en", "closeAction": ")" +
           action + R"(", "platform": "", "rememberPlatform": false})";
}

struct CloseCase {
    const char* from;   // stored at start
    int chip;           // the chip clicked on the page, from the left
    const char* value;  // what the chip stores
};
void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.value; }

class CloseChoice : public SettingsView, public ::testing::WithParamInterface<CloseCase> {};

}  // namespace

// The close chooser: each choice is stored, and after a restart on the
// stored preferences the caption's close button does what it says: "ask"
// opens the close dialog, "tray" hides the window and leaves the icon
// docked in trayer, "quit" ends the program with 0.
TEST_P(CloseChoice, IsKeptAndGovernsTheCloseButton) {
    const CloseCase c = GetParam();
    launch(closing_prefs(c.from), env());
    ASSERT_FALSE(HasFailure());
    const auto caption = reveal("When", 150, 60, label_w);
    ASSERT_TRUE(caption) << "no \"When closing the window\"";
    ASSERT_TRUE(click_until(
        [&](const Image& img) -> std::optional<Box> {
            const auto at = again(img, "When", *caption);
            return at ? std::optional<Box>(chip(img, chooser_near(img, *at, false), c.chip, 3)) : std::nullopt;
        },
        [&] { return stored().value("closeAction") == c.value; }))
        << app_->prefs_text();
    // The chooser's thumb under the chosen chip.
    const auto shows_choice = [&](const Box& near) {
        return eventually(
            [&] {
                const auto img = at_rest();
                const auto at = img ? again(*img, "When", near) : std::nullopt;
                return at && chosen(*img, chooser_near(*img, *at, false), 3) == c.chip;
            },
            20s);
    };
    EXPECT_TRUE(shows_choice(*caption)) << "the thumb is not under the chosen chip";
    last_->save_screenshot(std::string("binary-settings-view-close-") + c.value);
    const std::string prefs = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    launch(prefs, env());
    ASSERT_FALSE(HasFailure());
    const auto restarted = reveal("When", 150, 60, label_w);
    ASSERT_TRUE(restarted) << "no \"When closing the window\" after the restart";
    EXPECT_TRUE(shows_choice(*restarted)) << "the page does not show the stored choice";
    const pid_t pid = app_->pid();
    const auto close = [&] { return click_in_window(settled().w - 33, 33); };
    if (std::string_view(c.value) == "quit") {
        int code = -1;
        EXPECT_TRUE(eventually([&] { return (close(), (code = app_->wait_exit(5s)) != -1); }, 40s))
            << "the program did not end";
        EXPECT_EQ(code, 0);
    } else if (std::string_view(c.value) == "tray") {
        EXPECT_TRUE(eventually([&] { return close() && eventually([&] { return !x_->viewable(*window_); }, 5s); }, 40s))
            << "the window stayed";
        // The notification area starts after the program hid itself.
        DisplayHelper tray(display_->name(),
                           {"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                            "--height", "32", "--SetDockType", "true", "--transparent", "false"},
                           home_);
        EXPECT_TRUE(
            eventually([&] { return small_window_of(*x_, DefaultRootWindow(x_->display()), pid).has_value(); }, 15s))
            << "no icon in the notification area";
        if (auto shot = x_->grab_screen()) shot->save_screenshot("binary-settings-view-close-tray-icon");
        EXPECT_EQ(::kill(pid, 0), 0) << "the program ended";
        EXPECT_EQ(app_->quit(), 0);
    } else {
        const auto dialog = [&](const Image& img) {
            return find_text(img, {0, 0, img.width, img.height}, "Quillet?", scratch());
        };
        EXPECT_TRUE(eventually([&] { return close() && wait_on_screen(dialog, 5s); }, 40s)) << "no close dialog";
        if (last_) last_->save_screenshot("binary-settings-view-close-dialog");
        EXPECT_TRUE(x_->viewable(*window_));
        EXPECT_EQ(app_->quit(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Each, CloseChoice,
                         ::testing::Values(CloseCase{"quit", 0, "ask"}, CloseCase{"ask", 1, "tray"},
                                           CloseCase{"tray", 2, "quit"}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.value); });

// The ghost key and opacity: a chip and the slider store their values (the
// slider's low end stores the floor of 20), and the page shows them again
// after a restart. What they do belongs to ghost mode.
TEST_F(SettingsView, GhostKeyAndOpacityAreKept) {
    launch(start_prefs, env());
    ASSERT_FALSE(HasFailure());
    auto label = reveal("opacity", 150, 60, label_w);
    ASSERT_TRUE(label) << "no \"Ghost mode opacity\"";
    // The key chooser stands right above the opacity label: F9 is the fourth chip.
    const auto key_chooser = [&](const Image& img) {
        const auto at = again(img, "opacity", *label);
        return at ? std::optional<Box>(chooser_near(img, *at, true)) : std::nullopt;
    };
    ASSERT_TRUE(click_until(
        [&](const Image& img) { return key_chooser(img).transform([&](const Box& t) { return chip(img, t, 3, 4); }); },
        [&] { return stored().value("ghostKey") == "F9"; }))
        << app_->prefs_text();

    // Presses the slider under the label where it reads `value`.
    const auto press = [&](double value, const std::function<bool()>& done) {
        return click_until(
            [&](const Image& img) -> std::optional<Box> {
                const auto at = again(img, "opacity", *label);
                const auto knob = at ? knob_below(img, *at) : std::nullopt;
                return knob ? std::optional<Box>(Box{knob_x(img, value), knob->cy(), 1, 1}) : std::nullopt;
            },
            done);
    };
    // The knob stands where the slider reads `value`.
    const auto knob_at = [&](int value) {
        return eventually(
            [&] {
                const auto img = at_rest();
                const auto at = img ? again(*img, "opacity", *label) : std::nullopt;
                const auto knob = at ? knob_below(*img, *at) : std::nullopt;
                return knob && std::abs(knob->cx() - knob_x(*img, value)) <= 3;
            },
            20s);
    };
    // The low end: 10 is stored as 20.
    ASSERT_TRUE(press(10, [&] { return stored().value("ghostOpacity") == 20; })) << app_->prefs_text();
    EXPECT_TRUE(knob_at(20)) << "the knob is not at 20";
    ASSERT_TRUE(press(65, [&] { return stored().value("ghostOpacity") == 65; })) << app_->prefs_text();
    EXPECT_TRUE(knob_at(65)) << "the knob is not at 65";
    last_->save_screenshot("binary-settings-view-ghost");
    const std::string prefs = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    launch(prefs, env());
    ASSERT_FALSE(HasFailure());
    label = reveal("opacity", 150, 60, label_w);
    ASSERT_TRUE(label);
    EXPECT_TRUE(knob_at(65)) << "the stored opacity is not shown";
    EXPECT_TRUE(eventually(
        [&] {
            const auto img = at_rest();
            const auto track = img ? key_chooser(*img) : std::nullopt;
            return track && chosen(*img, *track, 4) == 3;
        },
        20s))
        << "F9 is not the chosen key";
    last_->save_screenshot("binary-settings-view-ghost-restarted");
    EXPECT_EQ(app_->quit(), 0);
}

// "Open log folder" hands the log folder, made again (mode 0700) when it is
// missing, to the first xdg-open on PATH as its one argument.
TEST_F(SettingsView, OpenLogFolderHandsTheFolderToTheOpener) {
    const fs::path bin = dir.path() / "bin", record = dir.path() / "opened.txt";
    fs::create_directories(bin);
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + record.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    auto run_env = env();
    run_env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
    launch(start_prefs, run_env);
    ASSERT_FALSE(HasFailure());
    const auto title = reveal("credits", 150, 100, label_w);
    ASSERT_TRUE(title) << "no \"About & credits\"";
    last_->save_screenshot("binary-settings-view-about");
    const fs::path logs = app_->log().parent_path();
    ASSERT_TRUE(fs::is_directory(logs));
    fs::remove_all(logs);
    ASSERT_TRUE(click_until(
        [&](const Image& img) {
            const Box band = settings_band(img);
            return find_text(img, {row_x(img) - 6, band.y, row_w + 12, band.h}, "folder", scratch());
        },
        [&] { return fs::exists(record); }));
    // The opener's first record: one argument, the folder.
    const std::string expected = "1\n" + logs.string() + "\n";
    EXPECT_TRUE(eventually([&] { return read_file(record).size() >= expected.size(); }, 5s));
    EXPECT_EQ(read_file(record).substr(0, expected.size()), expected);
    EXPECT_TRUE(fs::is_directory(logs)) << "the log folder was not made again";
    // Made again for its owner alone: the logs name the user's devices.
    struct stat st {};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << std::oct << (st.st_mode & 0777);
    EXPECT_EQ(app_->quit(), 0);
}
