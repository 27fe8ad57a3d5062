// The real program preparing an iPhone whose service directory lacks the
// display service: the testbed's phone over usbmux and the CoreDevice
// tunnel, the disk-image cryptex service and a plain-HTTP signing service.
// While the device holds its answer to the install, the connection card
// shows the preparation step and the header's status is amber; once it
// answers, the directory read anew lists the
// display service and the picture comes.
#include <condition_variable>
#include <mutex>

#include <adb-testbed/scripted_host.h>
#include <https-test-server/https_server.h>
#include <ios-testbed/fake_cryptexd.h>
#include <ostrel/plist.h>

#include "screen_phone.h"
#include "../x_session.h"

using namespace quillet::xtest;
using pavoret::apple::testing::ApplePhone;
using pavoret::testbed::free_loopback_port;
namespace plist = ostrel::plist;
using plist::Dictionary;
using plist::Value;

namespace {

// A build manifest with the disk-image cryptex's identity.
std::string cryptex_manifest() {
    return *plist::to_xml(
        Value(Dictionary{{"BuildIdentities", plist::Array{Value(pavoret::testbed::ddi_cryptex_identity())}}}));
}

// An answer the device keeps back until the test lets it go (or ends).
class Hold {
public:
    ~Hold() { release(); }
    void wait() {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    bool wait_until_waiting(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return waiting_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false, released_ = false;
};

const Rgb amber{0xF5, 0x9E, 0x0B}, mirroring_dot{0x69, 0xEB, 0xBB};

// Pixels of a colour in a box; for marks too small or too thin for
// find_colour's neighbour test (the status dot's fill is a 4 x 4 block).
int pixels_near(const Image& img, Box box, Rgb colour) {
    int count = 0;
    for (int y = std::max(0, box.y); y < std::min(img.height, box.y + box.h); ++y)
        for (int x = std::max(0, box.x); x < std::min(img.width, box.x + box.w); ++x)
            count += near(img.at(x, y), colour, 8);
    return count;
}
bool header_dot(const Image& img, Rgb colour) { return pixels_near(img, header_band(img), colour) >= 12; }

bool shows_picture(const Image& img) {
    for (const Rgb colour : {red, green, blue})
        if (!find_colour(img, {0, 60, img.width, img.height - 60}, colour, 40, 400)) return false;
    return true;
}

class ApplePrepare : public ScreenTest {
protected:
    void SetUp() override {
        if (auto why = ApplePhone::unavailable()) GTEST_SKIP() << "TUN harness unavailable: " << *why;
        ScreenTest::SetUp();
    }
    std::optional<Box> text_in(Box area, const std::string& word, std::chrono::milliseconds limit) {
        return wait_on_screen([&](const Image& img) { return find_text(img, area, word, scratch_.path() / "ocr.ppm"); },
                              limit);
    }
    TempDir tree_, scratch_;
};

TEST_F(ApplePrepare, ActivatingWhileTheDeviceInstallsThenThePicture) {
    pavoret::testbed::FakeCryptexd cryptexd;
    Hold hold;  // after the fake: let go before its threads are joined
    std::atomic<bool> installed{false};
    const plist::Data ticket = {0x30, 0x82, 0x01, 0x02, 0xAA, 0xBB};
    pavoret::testbed::HttpsTestServer tss([&](const pavoret::testbed::HttpsRequest&) {
        pavoret::testbed::HttpsReply r;
        r.body = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" +
                 *plist::to_xml(Value(Dictionary{{"Cryptex1,Ticket", Value(ticket)}}));
        return r;
    });
    ApplePhone::Options options;
    options.display_service = false;
    options.services = {{"com.apple.security.cryptexd.remote", cryptexd.port()}};
    ApplePhone phone(options);
    pavoret::testbed::script_ddi_cryptex_device(
        cryptexd, [&] { return installed.load(); },
        [&] {
            hold.wait();
            installed = true;
            phone.set_display_listed(true);
        });

    fs::create_directories(tree_.path() / "apps" / "desktop");
    write_file(tree_.path() / "apps" / "desktop" / "CMakeLists.txt", "");
    fs::create_directories(tree_.path() / "data");
    write_file(tree_.path() / "data" / "settings.json",
               R"({"connectionMode": "apple", "rememberConnectionMode": true})");
    launch(R"({"platform":"apple","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false})",
           {phone.usbmux_env(), "PAVORET_SOURCE=" + tree_.path().string(),
            "PAVORET_DATA_DIR=" + (tree_.path() / "data").string(), "TQ_ADB=" + (tree_.path() / "no-adb").string(),
            "ANDROID_ADB_SERVER_PORT=" + std::to_string(free_loopback_port()),
            "TQ_TSS_URL=http://127.0.0.1:" + std::to_string(tss.port()) + "/TSS/controller?action=2"});
    ASSERT_FALSE(HasFailure());
    // The image files in the program's data folder (beside its log folder).
    const fs::path images = app_->log().parent_path().parent_path() / "ddi" / "Xcode_iOS_DDI_Cryptex";
    fs::create_directories(images);
    write_file(images / "BuildManifest.plist", cryptex_manifest());
    write_file(images / "Image.dmg", std::string(4096, 'i'));
    write_file(images / "Image.dmg.trustcache", "trust cache");
    write_file(images / "Image.dmg.cryptex_info", "info");
    write_file(images / "Image.dmg.root_hash", std::string(48, 'h'));

    ASSERT_TRUE(text_in({0, 60, 2000, 2000}, "Anna", 40s)) << "the iPhone is not listed";
    const auto start = wait_on_screen(find_start_button, 20s);
    ASSERT_TRUE(start) << "no Start in the header";
    ASSERT_TRUE(click_in_window(start->cx(), start->cy()));

    ASSERT_TRUE(hold.wait_until_waiting(60s)) << "the install never reached the device";
    // The connection card's step, and the header's status: the window is
    // narrower than 820 px, so the dot stands for the pill, amber while the
    // device is prepared.
    const auto step = text_in({0, 60, 2000, 2000}, "Prepare", 15s);
    ASSERT_TRUE(step) << "the card does not name the preparation";
    // The card names every step from the start: wait for the preparation to be the one in progress.
    wait_on_screen(
        [&](const Image& img) -> std::optional<Box> {
            if (pixels_near(img, *step, Rgb{0xF0, 0xB4, 0x3C}) >= 10 && header_dot(img, amber)) return step;
            return std::nullopt;
        },
        20s);
    EXPECT_GE(pixels_near(*last_, *step, Rgb{0xF0, 0xB4, 0x3C}), 10) << "the preparation is not the step in progress";
    EXPECT_TRUE(header_dot(*last_, amber)) << "no amber status dot";
    last_->save_screenshot("apple-real-activating");
    EXPECT_FALSE(shows_picture(*last_));

    hold.release();
    // The picture's own window may show before the header has redrawn for a
    // window that grew to fit it: the grab that counts shows both.
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) -> std::optional<Box> {
            if (!shows_picture(img) || !header_dot(img, mirroring_dot)) return std::nullopt;
            return Box{0, 0, img.width, img.height};
        },
        60s))
        << "no picture with the mirroring dot after the device was prepared";
    last_->save_screenshot("apple-real-prepared");
    EXPECT_TRUE(header_dot(*last_, mirroring_dot)) << "the dot is not the mirroring one";
    EXPECT_FALSE(header_dot(*last_, amber));
    EXPECT_EQ(cryptexd.routines(), (std::vector<std::string>{"copy-installed", "read-personalization-id", "get-nonce",
                                                             "install", "copy-installed"}));
    EXPECT_EQ(tss.requests().size(), 1u);
    EXPECT_EQ(app_->quit(), 0);
}

}  // namespace
