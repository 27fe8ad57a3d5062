// The disk-image download against an HTTPS server on loopback (OpenSSL with
// a throw-away CA that only these tests trust): whole files, failures by
// status, size and silence, and that a failed download never puts a partial
// file under a final name.
#include <gtest/gtest.h>

#include <https-test-server/https_server.h>
#include <pavoret-core/download.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/log_capture.h>

#include "pavoret-apple/ddi.h"

using namespace pavoret::apple;
namespace fs = std::filesystem;
using pavoret::testbed::HttpsReply;
using pavoret::testbed::HttpsRequest;
using pavoret::testing::read_file;
using pavoret::testing::write_file;

namespace {

// Has no slash at the end; the folder and file name are appended with their own.
const std::string base = "https://ddi.test/images";

HttpsReply ok(std::string body) {
    HttpsReply r;
    r.body = std::move(body);
    return r;
}

// Each test gets its own server, certificates and folder. Replies are looked up in files_ at the
// time of each request, so a test changes what the server says by changing the map between
// downloads.
class DdiDownload : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = pavoret::testbed::make_test_pki(dir_.path(), {"ddi.test"});
        server_ = std::make_unique<pavoret::testbed::HttpsTestServer>(pki_, [this](const HttpsRequest& r) {
            auto it = files_.find(r.path);
            if (it != files_.end()) return it->second;
            HttpsReply missing;
            missing.status = 404;
            missing.body = "not here";
            return missing;
        });
        // Needs the running server, because the override carries its port.
        trust(true);
        set_ddi_download_base_for_tests(base);
        image_.resize(300 * 1024 + 17);
        // The i / 509 term keeps the pattern from repeating every 256 bytes, so a block written
        // twice or at the wrong offset shows up in the comparison. Bytes 0 and 256 are both 0, but
        // byte 512 is 6656 + 1, which is 1 in a byte. The odd 17 bytes in the size leave a last
        // piece that fills no round block.
        for (std::size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<char>(i * 13 + i / 509);
        const std::string kind = "/images/Xcode_iOS_DDI_Personalized/";
        files_[kind + "BuildManifest.plist"] = ok("manifest");
        files_[kind + "Image.dmg"] = ok(image_);
        files_[kind + "Image.dmg.trustcache"] = ok("trust");
        // Not created here, so the fetch has to make the folder and its parents itself.
        folder_ = dir_.path() / "data" / "ddi" / "Xcode_iOS_DDI_Personalized";
    }
    void TearDown() override {
        pavoret::core::set_download_test_overrides(std::nullopt);
        set_ddi_download_base_for_tests(std::nullopt);
        // The handler reads files_, which is declared after server_ and would be destroyed before
        // it. Ending the server here keeps the handler from outliving the map.
        server_.reset();
    }
    // The test CA is trusted only when asked; the host always leads here.
    void trust(bool ca) {
        pavoret::core::set_download_test_overrides(
            pavoret::core::DownloadTestOverrides{ca ? pki_.ca_file.string() : std::string(),
                                                 {"ddi.test:443:127.0.0.1:" + std::to_string(server_->port())},
                                                 std::chrono::seconds(1)});
    }
    // Paths in the order the server recorded them, so back() is the latest request.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : server_->requests()) out.push_back(r.path);
        return out;
    }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        // With the error code, a folder that does not exist gives an empty list and not an
        // exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder_, ec))
            if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
        return out;
    }

    // Declared first and so destroyed last: the certificates are made inside this folder.
    pavoret::testing::TempDir dir_;
    pavoret::testbed::TestPki pki_;
    std::unique_ptr<pavoret::testbed::HttpsTestServer> server_;
    std::map<std::string, HttpsReply> files_;
    std::string image_;
    fs::path folder_;
};

}  // namespace

TEST_F(DdiDownload, OneFile) {
    const fs::path out = dir_.path() / "Image.dmg";
    auto r = https_download(base + "/Xcode_iOS_DDI_Personalized/Image.dmg", out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(out), image_);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/images/Xcode_iOS_DDI_Personalized/Image.dmg");
    EXPECT_NE(requests[0].head.find("GET /images/Xcode_iOS_DDI_Personalized/Image.dmg HTTP/1.1\r\n"),
              std::string::npos);
    EXPECT_NE(requests[0].head.find("User-Agent: Pavoret/2.5.17\r\n"), std::string::npos) << requests[0].head;
    EXPECT_EQ(requests[0].head.find("Accept: application/"), std::string::npos) << "the updater's header stays its own";

    // Redirects are followed over HTTPS only.
    HttpsReply moved;
    moved.status = 302;
    moved.headers = {{"Location", "https://ddi.test/images/Xcode_iOS_DDI_Personalized/Image.dmg"}};
    files_["/moved"] = moved;
    ASSERT_TRUE(https_download("https://ddi.test/moved", dir_.path() / "moved"));
    EXPECT_EQ(read_file(dir_.path() / "moved"), image_);
    // The same target, but over plain HTTP: the download must fail and leave no output file,
    // although the first answer came over HTTPS.
    moved.headers = {{"Location", "http://ddi.test/images/Xcode_iOS_DDI_Personalized/Image.dmg"}};
    files_["/plain"] = moved;
    EXPECT_FALSE(https_download("https://ddi.test/plain", dir_.path() / "plain"));
    EXPECT_FALSE(fs::exists(dir_.path() / "plain"));

    // No path after the host asks for "/".
    files_["/"] = ok("root");
    // `out` still holds the image from the first download, so this also checks that a shorter body
    // replaces the old content whole.
    ASSERT_TRUE(https_download("https://ddi.test", out));
    EXPECT_EQ(server_->requests().back().path, "/");
    EXPECT_EQ(read_file(out), "root");
}

TEST_F(DdiDownload, Failures) {
    const std::string address = base + "/Xcode_iOS_DDI_Personalized/Image.dmg";
    HttpsReply empty = ok("");
    HttpsReply truncated = ok(image_);
    // The body stops after 1000 of its 307217 bytes, and the error gives both numbers. Without a
    // stall this is reported as a short body, not as silence.
    truncated.send_only = 1000;
    HttpsReply stalled = ok(image_);
    stalled.send_only = 5000;
    // Stops sending without ending the reply, so only the silence limit can end the download. The
    // error starts with "read" because the body had begun.
    stalled.stall = true;
    HttpsReply silent;
    // Not even the headers arrive, so the wait fails one stage earlier and the error starts with
    // "receive".
    silent.send_headers = false;
    silent.stall = true;
    HttpsReply gone;
    gone.status = 410;
    const struct {
        HttpsReply reply;
        std::string error;
    } cases[] = {
        {gone, "HTTP 410"},
        {empty, "empty response"},
        {truncated, "truncated download (1000/" + std::to_string(image_.size()) + " bytes)"},
        {stalled, "read: no data for 1 s"},
        {silent, "receive: no data for 1 s"},
    };
    for (const auto& c : cases) {
        // Every case is served under the same path, so nothing but the reply differs. The two
        // silent ones take about a second each.
        files_["/images/Xcode_iOS_DDI_Personalized/Image.dmg"] = c.reply;
        auto r = https_download(address, dir_.path() / "out");
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    // Cuts out the fifth character, the "s" of "https", and leaves the rest of the address as it
    // was.
    EXPECT_EQ(https_download(address.substr(0, 4) + address.substr(5), dir_.path() / "out").error(),
              "not an https URL");

    // A server whose certificate nobody here vouches for is refused.
    trust(false);
    // The last case left the silent reply here. With a good image back in place, the missing CA is
    // the one thing that can make this download fail.
    files_["/images/Xcode_iOS_DDI_Personalized/Image.dmg"] = ok(image_);
    auto untrusted = https_download(address, dir_.path() / "untrusted");
    ASSERT_FALSE(untrusted);
    // The "send" stage comes before any reply is read, so the refusal happens before the server's
    // content matters.
    EXPECT_TRUE(untrusted.error().starts_with("send: ")) << untrusted.error();
    EXPECT_FALSE(fs::exists(dir_.path() / "untrusted"));
}

TEST_F(DdiDownload, FetchesWhatIsMissingOrEmpty) {
    pavoret::testing::LogCapture log;
    auto r = fetch_ddi_files(folder_, DdiKind::Personalized);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, folder_);
    EXPECT_EQ(read_file(folder_ / "BuildManifest.plist"), "manifest");
    EXPECT_EQ(read_file(folder_ / "Image.dmg"), image_);
    EXPECT_EQ(read_file(folder_ / "Image.dmg.trustcache"), "trust");
    EXPECT_TRUE(leftovers().empty());
    // The search must agree with the fetch on what a complete set is, or a fetched set would not
    // be found afterwards.
    EXPECT_EQ(find_ddi_folder(DdiKind::Personalized, {folder_}), folder_);
    EXPECT_TRUE(log.contains(
        "[info] pavoret_apple::ddi: ddi: downloading https://ddi.test/images/Xcode_iOS_DDI_Personalized/BuildManifest.plist"));

    // A whole set is not fetched again; an emptied file is, alone.
    ASSERT_TRUE(fetch_ddi_files(folder_, DdiKind::Personalized));
    // Still the three requests of the first fetch: the second one asked for nothing.
    EXPECT_EQ(server_->requests().size(), 3u);
    write_file(folder_ / "Image.dmg", "");
    // Differs from what the server offers, to show that a file with any content is left alone and
    // not compared with the server's copy.
    write_file(folder_ / "BuildManifest.plist", "kept");
    ASSERT_TRUE(fetch_ddi_files(folder_, DdiKind::Personalized));
    EXPECT_EQ(paths().back(), "/images/Xcode_iOS_DDI_Personalized/Image.dmg");
    EXPECT_EQ(server_->requests().size(), 4u);
    EXPECT_EQ(read_file(folder_ / "Image.dmg"), image_);
    EXPECT_EQ(read_file(folder_ / "BuildManifest.plist"), "kept");
}

TEST_F(DdiDownload, AFailedFetchLeavesNoPartialFile) {
    // The trust cache is missing on the server: the files before it stay.
    files_.erase("/images/Xcode_iOS_DDI_Personalized/Image.dmg.trustcache");
    // Files are fetched in the order of the set, manifest, image, trust cache, so the image is
    // already in place when the last one fails.
    auto r = fetch_ddi_files(folder_, DdiKind::Personalized);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "download Image.dmg.trustcache: HTTP 404");
    EXPECT_EQ(read_file(folder_ / "Image.dmg"), image_);
    EXPECT_FALSE(fs::exists(folder_ / "Image.dmg.trustcache"));
    EXPECT_TRUE(leftovers().empty());

    // An image cut short never replaces the (empty) file under its final name.
    files_["/images/Xcode_iOS_DDI_Personalized/Image.dmg.trustcache"] = ok("trust");
    HttpsReply cut = ok(image_);
    cut.send_only = 70000;
    files_["/images/Xcode_iOS_DDI_Personalized/Image.dmg"] = cut;
    // Emptied so that the fetch asks for it again. The trust cache is missing too, but the image
    // comes first and its failure ends the fetch, which is why the error names the image.
    write_file(folder_ / "Image.dmg", "");
    r = fetch_ddi_files(folder_, DdiKind::Personalized);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "download Image.dmg: truncated download (70000/" + std::to_string(image_.size()) + " bytes)");
    // Still the empty file from above: the 70000 bytes that did arrive never reached the final
    // name.
    EXPECT_EQ(fs::file_size(folder_ / "Image.dmg"), 0u);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(find_ddi_folder(DdiKind::Personalized, {folder_}), std::nullopt);

    // A stalled image likewise.
    HttpsReply stalled = ok(image_);
    stalled.send_only = 70000;
    stalled.stall = true;
    files_["/images/Xcode_iOS_DDI_Personalized/Image.dmg"] = stalled;
    // Here the silence limit ends the download instead of the end of the reply; the cleanup has to
    // be the same on both paths.
    r = fetch_ddi_files(folder_, DdiKind::Personalized);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "download Image.dmg: read: no data for 1 s");
    EXPECT_EQ(fs::file_size(folder_ / "Image.dmg"), 0u);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DdiDownload, NoAddressOrNoFolder) {
    // Under this override the fetch reports a build that downloads nothing, and the server must
    // see no request.
    set_ddi_download_base_for_tests(std::string());
    auto r = fetch_ddi_files(folder_, DdiKind::Personalized);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the Developer Disk Image files are not in " + folder_.string() +
                             " and this build downloads none: put them there, or build with PAVORET_DDI_DOWNLOAD_BASE");
    EXPECT_TRUE(server_->requests().empty());

    // A file where the folder should be.
    write_file(dir_.path() / "blocker", "x");
    // The override above still holds, yet the error is about the folder: making the folder comes
    // before the look at the download address.
    r = fetch_ddi_files(dir_.path() / "blocker" / "ddi", DdiKind::Personalized);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (dir_.path() / "blocker" / "ddi").string() + ": Not a directory (os error 20)");
}

// The status line of the preparation says what this build does with the
// image files: the set it found, where a download goes, or, with no
// download address, where the files go and the build setting that fetches them.
TEST(DdiStatus, SaysWhatThisBuildDoes) {
    pavoret::testing::TempDir dir;
    // Both variables point into the temporary folder, so a disk image set that happens to be on
    // the machine can't change the status.
    pavoret::testing::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "share").c_str());
    pavoret::testing::ScopedEnv home("HOME", (dir.path() / "home").c_str());
    const fs::path local = dir.path() / "share/Quillet/ddi/Xcode_iOS_DDI_Personalized";
    ASSERT_EQ(local_ddi_folder(DdiKind::Personalized), local);
    set_ddi_download_base_for_tests(std::string());
    EXPECT_EQ(ddi_preparation_status(DdiKind::Personalized),
              "Preparing the device: the disk image files go into " + local.string() +
                  "; this build downloads none (built with PAVORET_DDI_DOWNLOAD_BASE it would)");
    set_ddi_download_base_for_tests(base);
    EXPECT_EQ(ddi_preparation_status(DdiKind::Personalized),
              "Preparing the device: the disk image is downloaded into " + local.string() + " the first time");
    const fs::path own = dir.path() / "home/.pymobiledevice3/Xcode_iOS_DDI_Personalized";
    fs::create_directories(own);
    // Any content will do, since a file counts when it is there and not empty. The download
    // address is still set at this point, so this shows that a set already found wins over a
    // download.
    for (auto name : ddi_file_set(DdiKind::Personalized)) write_file(own / name, "x");
    EXPECT_EQ(ddi_preparation_status(DdiKind::Personalized),
              "Preparing the device with the disk image in " + own.string());
    EXPECT_EQ(ddi_preparation_status(DdiKind::Unsupported), "Preparing the device");
    {
        // With neither variable there is no folder to name, so the status says that and ignores
        // the download address, which is still set.
        pavoret::testing::ScopedEnv no_data("XDG_DATA_HOME", nullptr), no_home("HOME", nullptr);
        EXPECT_EQ(ddi_preparation_status(DdiKind::Cryptex),
                  "Preparing the device: no data folder to keep the disk image in");
    }
    // This test does not use the fixture, so no TearDown lifts the override for the tests that
    // follow.
    set_ddi_download_base_for_tests(std::nullopt);
}
