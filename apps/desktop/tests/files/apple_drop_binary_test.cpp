// The real program in Apple Driver mode with the testbed's usbmux and a
// trusted iPhone whose installation and house-arrest services answer: three
// files dragged onto the iPhone page over XDND open the app picker, which
// lists the two apps with file sharing only; picking one sends the files
// into its Documents folder byte for byte, a name already there gets a free
// one, and the toast reports every file sent. The phone reports iOS 17.4:
// a device this build cannot mirror still takes files.
#include <ios-testbed/fake_app_services.h>
#include <xdnd-source/xdnd_source.h>

#include <random>

#include "../cable_iphone.h"
#include "../x_session.h"

using namespace quillet::xtest;
using namespace pavoret::testbed;

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

class AppleDrop : public ScreenTest {
protected:
    std::optional<Box> text_on_page(const std::string& word, std::chrono::milliseconds limit) {
        return wait_on_screen(
            [&](const Image& img) {
                return find_text(img, {0, 60, img.width, img.height - 60}, word, scratch_.path() / "ocr.ppm");
            },
            limit);
    }
    fs::path local(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const fs::path p = scratch_.path() / "pc" / name;
        fs::create_directories(p.parent_path());
        write_file(p, std::string(bytes.begin(), bytes.end()));
        return p;
    }
    bool drop(const std::vector<fs::path>& files) {
        XdndSource source(display_->name());
        const Box g = geometry();
        if (!source.ok() || !source.enter(*window_, files)) {
            ADD_FAILURE() << "no drag: " << source.error();
            return false;
        }
        if (!source.position(g.x + g.w / 2, g.y + g.h / 2)) {
            source.leave();
            ADD_FAILURE() << "the drop was refused: " << source.error();
            return false;
        }
        const bool taken = source.drop();
        if (!taken) ADD_FAILURE() << "the drop was not taken: " << source.error();
        return taken && source.data_read();
    }
    TempDir scratch_;
};

TEST_F(AppleDrop, ThreeFilesGoIntoTheChosenAppsDocuments) {
    const DevicePki pki = make_device_pki({2048, false});
    FakeAppServices services({{"org.videolan.vlc-ios", "VLC", true},
                              {"com.apple.stocks", "Stocks", false},
                              {"com.readdle.Documents", "Readdle", true}},
                             TlsServerIdentity{pki.device.cert_pem, pki.device.key_pem, "", 0});
    FakeAfc& readdle = services.house_arrest.container("com.readdle.Documents");
    readdle.add_file("/Documents/photo.jpg", {'o', 'l', 'd'});
    auto config = trusted_iphone_lockdown(pki, pki.root.cert_pem);
    services.install(config, true);
    FakeLockdown lockdown(config);
    CableIphone iphone(pki, lockdown, R"({"connectionMode": "apple", "rememberConnectionMode": true})");
    services.serve_on(iphone.mux);
    launch(R"({"platform":"apple","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false})", iphone.env());
    ASSERT_TRUE(text_on_page("Anna", 40s)) << "the iPhone is not listed";

    const auto notes = random_bytes(1000, 1), photo = random_bytes(70000, 2), movie = random_bytes(3 * 1048576 + 5, 3);
    ASSERT_TRUE(drop({local("notes.txt", notes), local("photo.jpg", photo), local("movie.bin", movie)}));

    // The picker: the two apps with file sharing, not the third. Its tiles
    // are read in the band under its "Pick an app" line, right of the
    // sidebar (small labels read badly in a whole page).
    const auto pick = text_on_page("Pick", 90s);
    ASSERT_TRUE(pick) << "no app picker with apps";
    const auto tiles = [&](const Image& img) { return Box{216, pick->y + pick->h, img.width - 216, 150}; };
    const auto app = wait_on_screen(
        [&](const Image& img) { return find_text(img, tiles(img), "Readdle", scratch_.path() / "ocr.ppm"); }, 20s);
    ASSERT_TRUE(app) << "the picker does not list Readdle";
    // The labels' line, read whole: both apps in the device's order, the third not.
    const std::string labels =
        read_text(*last_, {216, app->y - 6, last_->width - 216 - 8, app->h + 12}, scratch_.path() / "line.ppm");
    EXPECT_NE(labels.find("VLC"), std::string::npos) << labels;
    EXPECT_LT(labels.find("VLC"), labels.find("Readdle")) << labels;
    EXPECT_EQ(labels.find("Stocks"), std::string::npos) << "an app without file sharing is offered: " << labels;
    last_->save_screenshot("binary-apple-drop-picker");
    ASSERT_TRUE(click_in_window(app->cx(), app->cy()));

    // The toast of a full success: "3 file(s) sent to Readdle. Open Readdle or Files › On My iPhone."
    ASSERT_TRUE(text_on_page("Open", 60s)) << "no success toast";
    last_->save_screenshot("binary-apple-drop-sent");
    const auto files = readdle.files();
    ASSERT_TRUE(files.contains("/Documents/notes.txt"));
    ASSERT_TRUE(files.contains("/Documents/photo (2).jpg")) << "the clash did not get a free name";
    ASSERT_TRUE(files.contains("/Documents/movie.bin"));
    EXPECT_EQ(files.at("/Documents/notes.txt"), notes);
    EXPECT_EQ(files.at("/Documents/photo (2).jpg"), photo);
    EXPECT_EQ(files.at("/Documents/movie.bin"), movie);
    EXPECT_EQ(files.at("/Documents/photo.jpg"), (std::vector<std::uint8_t>{'o', 'l', 'd'})) << "the older file is kept";
    EXPECT_EQ(app_->log_count("com.readdle.Documents/Documents/photo (2).jpg"), 1u);
    EXPECT_EQ(app_->log_count("files: sending"), 0u) << "a file failed";
    EXPECT_EQ(app_->quit(), 0);
}

}  // namespace
