// The real program under a private Xvfb tells what the user would not see
// otherwise: settings that could not be read and were reset at start, and a
// change that could not be saved on a full disk (a tiny tmpfs of the test's
// own), which the next change tries again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "../settings_screen.h"

using namespace quillet::xtest;

namespace {

std::vector<fs::path> kept_copies(const fs::path& folder, const std::string& name) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with(name + ".damaged-")) out.push_back(e.path());
    return out;
}

// A tmpfs of a few pages: the files written first, then filled up.
class FullDisk {
public:
    explicit FullDisk(const fs::path& at) : at_(at) {
        fs::create_directories(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") == 0;
    }
    ~FullDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Writes until the file system refuses another byte.
    void fill() {
        const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }
    void make_room() { fs::remove(at_ / "filler"); }

private:
    fs::path at_;
    bool mounted_ = false;
};

}  // namespace

// Damaged preferences, or damaged settings of the back end: the program
// starts on the defaults, keeps the file aside and says so in a toast.
TEST_F(SettingsScreen, DamagedSettingsAreToldAfterStart) {
    struct Case {
        const char* what;
        bool prefs_damaged;
    };
    for (const Case c : {Case{"preferences", true}, Case{"back-end settings", false}}) {
        SCOPED_TRACE(c.what);
        TempDir tree;
        make_source_tree(tree.path() / "src");
        const fs::path data = tree.path() / "backend";
        fs::create_directories(data);
        const std::string damaged = R"({"connectionMode": "apple", "appleDevices": {)";
        if (!c.prefs_damaged) write_file(data / "settings.json", damaged);
        std::vector<std::string> e = env();
        e.push_back("PAVORET_SOURCE=" + (tree.path() / "src").string());
        e.push_back("PAVORET_DATA_DIR=" + data.string());
        launch(c.prefs_damaged ? R"({"theme": "light", "volume": 40)" : start_prefs, e);
        ASSERT_FALSE(HasFailure());
        // Reset preferences speak the default language (Simplified Chinese): the
        // kept file's name reads the same in every language.
        EXPECT_TRUE(toast_shows(c.prefs_damaged ? "damaged-" : "could not be read and were reset"));
        const std::string name = c.prefs_damaged ? "prefs.json" : "settings.json";
        const fs::path folder = c.prefs_damaged ? app_->home() : data;
        const auto kept = kept_copies(folder, name);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(app_->log_count("kept it as " + kept[0].string()), 1u) << app_->log_text();
        if (!c.prefs_damaged) {
            EXPECT_EQ(read_file(kept[0]), damaged);
        }
        EXPECT_EQ(app_->quit(), 0);
    }
}

TEST_F(SettingsScreen, ASaveOnAFullDiskIsToldAndTheNextChangeTriesAgain) {
    FullDisk disk(dir.path() / "full");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path prefs = dir.path() / "full" / "prefs.json";
    write_file(prefs, start_prefs);
    disk.fill();
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> e = env();
    e.push_back("TQ_PREFS=" + prefs.string());
    launch(start_prefs, e);
    ASSERT_FALSE(HasFailure());

    // "Window follows the screen" turned off: shown, not saved, told.
    const auto on = wait_on_screen([](const Image& img) { return switch_on(img); }, 30s);
    ASSERT_TRUE(on) << "no switch on the settings page";
    ASSERT_TRUE(click_in_window(on->cx() + 4, on->cy()));
    EXPECT_TRUE(toast_shows("could not save your settings"));
    EXPECT_GE(app_->log_count("could not save " + prefs.string()), 1u) << app_->log_text();
    EXPECT_EQ(read_file(prefs), start_prefs) << "the file stays whole";

    // With room again the next change saves the whole record, the first change too.
    disk.make_room();
    const auto light = answering("Light");
    ASSERT_TRUE(light) << "no \"Light\" chip on the page";
    ASSERT_TRUE(click_in_window(light->cx(), light->cy()));
    ASSERT_TRUE(eventually([&] { return read_file(prefs).find("\"theme\": \"light\"") != std::string::npos; }, 10s))
        << read_file(prefs);
    EXPECT_NE(read_file(prefs).find("\"fitWindow\": false"), std::string::npos) << read_file(prefs);
    EXPECT_EQ(app_->quit(), 0);
}
