// The update card on a real main window (offscreen): the check, the offer,
// the download against a local HTTPS server and the start of what was
// downloaded.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <https-test-server/https_server.h>
#include <nlohmann/json.hpp>
#include <pavoret-core/update.h>
#include <pavoret-testing/process.h>
#include <quillet-ui/main_window.h>

#include "../app_window_fixture.h"
#include "setup/install.h"
#include "setup/update_check.h"
#include "setup/updater.h"
#include "shell/translations.h"
#include "shell/window_prefs.h"

using namespace quillet;
namespace fs = std::filesystem;
using json = nlohmann::json;
using pavoret::testbed::HttpsReply;
using pavoret::testbed::HttpsRequest;
using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;

namespace {

// Drives the update card through the calls the window itself uses, start_update_check and
// download_update_action, and judges it by its texts, the files on disk, the requests the server
// saw and the process that was started. The fixture sends two made-up host names to a local
// server, whose release feed is computed from the payload it serves. That payload is a shell
// script that notes its process id and arguments and then sleeps, so a test can inspect a program
// that was really started. Checks and downloads run on workers, so a test waits for the busy flag
// to clear before it looks at the result.
const std::string page = "https://code.test/vesk/quillet";

class UpdateWindow : public quillet::testing::AppWindowTest {
protected:
    // The order counts: the certificates are needed to start the server, the server's port to set
    // the overrides, and the payload to build the feed, which publishes its size and digest.
    void SetUp() override {
        make_window();
        select_catalogue("en");
        fs::create_directories(home_.path() / "pki");
        fs::create_directories(home_.path() / "bin");
        // A stand-in for the browser: notes every page it is asked to open.
        pavoret::testing::write_file(home_.path() / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                                                                        (home_.path() / "opened").string() + "'\n");
        // Without the execute bit the search through PATH would pass over this script and go on to
        // the system's folders.
        fs::permissions(home_.path() / "bin/xdg-open", fs::perms::owner_all);
        pki_ = pavoret::testbed::make_test_pki(home_.path() / "pki", {"feed.test", "code.test"});
        server_ = std::make_unique<pavoret::testbed::HttpsTestServer>(
            pki_, [this](const HttpsRequest& r) { return serve(r); });
        const std::string port = std::to_string(server_->port());
        // Each entry sends a host's port 443 to the server's port on this machine. The addresses
        // in the feed stay ordinary https ones, and the certificates are checked against the
        // test's own authority.
        pavoret::core::set_download_test_overrides(
            pavoret::core::DownloadTestOverrides{pki_.ca_file.string(),
                                                 {"feed.test:443:127.0.0.1:" + port, "code.test:443:127.0.0.1:" + port},
                                                 std::chrono::seconds(2)});
        pavoret::core::set_update_settings(pavoret::core::UpdateSettings{"", page});
        // The program as the updater sees it: installed in a folder of the temporary home.
        program_ = home_.path() / "inst/quillet";
        fs::create_directories(program_.parent_path());
        set_updater_program_path(program_);
        fs::create_directories(apps_entry_path()->parent_path());
        // The entry names the program's folder, which makes this an installed copy. The portable
        // test removes it again.
        pavoret::testing::write_file(*apps_entry_path(), desktop_entry_text(program_.parent_path()));
        // One line for the process id and one for each argument, written to a temporary name and
        // then renamed, so a reader never meets half a list. The exec keeps the process id while
        // sleep takes the shell's place.
        payload_ = "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$@\" > '" + (home_.path() / "started.tmp").string() + "'\nmv '" +
                   (home_.path() / "started.tmp").string() + "' '" + (home_.path() / "started").string() +
                   "'\nexec sleep 60\n";
        set_feed("v2.6.0");
    }
    void TearDown() override {
        // The payload sleeps for a minute and would outlive the test. When nothing was started
        // there are no lines and nothing is killed.
        if (auto started = started_lines(); !started.empty()) ::kill(std::stoi(started[0]), SIGKILL);
        pavoret::core::set_download_test_overrides(std::nullopt);
        pavoret::core::set_update_settings(std::nullopt);
        set_updater_program_path(std::nullopt);
        // Stopped here and not left to the destructor: the mutex, feed and payload are declared
        // after the server and would be destroyed before it, while serve() could still be using
        // them.
        server_.reset();
        quillet::testing::AppWindowTest::TearDown();
    }

    std::string asset_name(const std::string& version) const {
        return "Quillet-" + version + pavoret::core::linux_asset_suffix();
    }
    // Publishes a feed with one release. The tag is "v" and a version, so "v2.6.0" gives 2.6.0 in
    // the asset's name. Size and digest are taken from payload_ as it is now, and asset_path_
    // moves along, so the server answers 404 for the previous release's file.
    void set_feed(const std::string& tag, std::optional<std::string> name = std::nullopt) {
        const std::string n = name.value_or(asset_name(tag.substr(1)));
        asset_path_ = "/vesk/quillet/releases/download/" + tag + "/" + n;
        feed_ = json::array(
            {{{"tag_name", tag},
              {"body", "## What's new\n- **Faster** start"},
              {"html_url", page + "/releases/tag/" + tag},
              {"assets", json::array({{{"name", n},
                                       {"browser_download_url", "https://code.test" + asset_path_},
                                       {"size", payload_.size()},
                                       {"digest", "sha256:" + pavoret::testbed::sha256_hex(payload_)}}})}}});
    }
    // Answers from whatever the test has set, under the lock it shares with the test. A reply in
    // asset_reply_ takes the place of the good download, and paths other than the feed and the
    // current asset get 404.
    HttpsReply serve(const HttpsRequest& r) {
        std::lock_guard lock(mutex_);
        HttpsReply reply;
        if (r.path == "/releases") {
            if (feed_status_ != 200) reply.status = feed_status_, reply.body = "gone";
            else reply.body = feed_.dump();
        } else if (r.path == asset_path_) {
            reply = asset_reply_ ? *asset_reply_ : HttpsReply{};
            if (!asset_reply_) reply.body = payload_;
        } else {
            reply.status = 404;
        }
        return reply;
    }
    int requests_for(const std::string& path) const {
        int n = 0;
        for (const auto& r : server_->requests()) n += r.path == path;
        return n;
    }
    std::vector<std::string> started_lines() const {
        std::ifstream in(home_.path() / "started");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // Relies on start_update_check marking the window busy before it returns, otherwise the wait
    // would be over at once. The result tells whether the check ended in time, not whether it
    // succeeded.
    bool check(bool manual) {
        start_update_check(window, manual);
        return run_until([&] { return !window->update_busy(); });
    }
    fs::path update_folder() const { return runtime.path() / "Quillet/update"; }

    // Declared before the variables below, whose initial values are built from its path.
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().c_str()};
    ScopedEnv data_env_{"XDG_DATA_HOME", nullptr};
    ScopedEnv feed_env_{"TQ_UPDATE_FEED", "https://feed.test/releases"};
    // The folder with the browser script comes first, so it is found before a real xdg-open.
    ScopedEnv path_env_{"PATH", ((home_.path() / "bin").string() + ":/usr/bin:/bin").c_str()};
    pavoret::testbed::TestPki pki_;
    std::unique_ptr<pavoret::testbed::HttpsTestServer> server_;
    std::mutex mutex_;
    json feed_;
    int feed_status_ = 200;
    std::string payload_, asset_path_;
    std::optional<HttpsReply> asset_reply_;
    fs::path program_;
};

}  // namespace

TEST_F(UpdateWindow, AnAutomaticOfferToastsOnce) {
    // Toasts are counted from here, so that one shown while the window was set up does not matter.
    const auto toasts = toast_seq();
    ASSERT_TRUE(check(false));
    EXPECT_EQ(window->update_status(), "New version available: v2.6.0");
    EXPECT_EQ(window->update_version(), "2.6.0");
    // The feed holds Markdown. The heading marks, the bullet and the asterisks are gone, and the
    // line break between the two stays.
    EXPECT_EQ(window->update_notes(), "What's new\nFaster start");
    EXPECT_TRUE(window->update_available());
    EXPECT_FALSE(window->update_other_edition());
    EXPECT_EQ(toast_seq(), toasts + 1);
    EXPECT_EQ(window->toast_text(), "Pavoret v2.6.0 is available.");
    ASSERT_TRUE(check(true));
    EXPECT_EQ(toast_seq(), toasts + 1) << "a manual check shows no toast";
    EXPECT_TRUE(window->update_available());

    // The other edition (a beta on the beta channel of this stable build): no toast.
    Prefs p = window_prefs(*window);
    p.updateChannel = "beta";
    store_prefs(*window, p);
    set_feed("v2.6.0-beta.1");
    ASSERT_TRUE(check(false));
    EXPECT_EQ(window->update_status(),
              "Other edition: v2.6.0-beta.1. Installs as a separate app; settings do not move over.");
    EXPECT_TRUE(window->update_other_edition());
    // This was an automatic check too, yet the count has not moved since the first offer.
    EXPECT_EQ(toast_seq(), toasts + 1);
    // Installing it opens its page instead (one edition per install): nothing is downloaded.
    download_update_action(*window, "install");
    // No worker was started, so the window is free at once and there is nothing to wait for.
    EXPECT_FALSE(window->update_busy());
    EXPECT_EQ(requests_for(asset_path_), 0);
    // The browser script runs as a process of its own and may finish after the action has
    // returned, hence the wait.
    ASSERT_TRUE(pavoret::testing::eventually([&] { return fs::exists(home_.path() / "opened"); }));
    EXPECT_EQ(pavoret::testing::read_file(home_.path() / "opened"), page + "/releases/tag/v2.6.0-beta.1\n");

    // Up to date: the status line says so for automatic checks too.
    p.updateChannel = "stable";
    store_prefs(*window, p);
    // Not newer than the running build, so the earlier offer has to be withdrawn: the version and
    // the flag are cleared along with the change of the status line.
    set_feed("v2.5.17");
    ASSERT_TRUE(check(false));
    EXPECT_EQ(window->update_status(), "Quillet is up to date.");
    EXPECT_FALSE(window->update_available());
    EXPECT_EQ(window->update_version(), "");
}

TEST_F(UpdateWindow, AFailingCheck) {
    feed_status_ = 404;
    ASSERT_TRUE(check(false));
    // The same failure is kept quiet here and reported below. The difference is whether the user
    // asked for the check.
    EXPECT_EQ(window->update_status(), "") << "automatic: nothing to show";
    ASSERT_TRUE(check(true));
    EXPECT_EQ(window->update_status(), "Could not check: HTTP 404");
    // A check while one runs does nothing.
    window->set_update_busy(true);
    // Called directly and not through check(), which would wait for a flag that was set by hand
    // and that no worker will clear.
    start_update_check(window, true);
    EXPECT_EQ(window->update_status(), "Could not check: HTTP 404");
}

// Installed: the verified file is started with the installer flags, in a
// session of its own, with nothing of ours open; a second "install" while
// the first runs downloads nothing more.
TEST_F(UpdateWindow, InstallTwiceDownloadsOnceAndStartsTheVerifiedFile) {
    ASSERT_TRUE(check(true));
    download_update_action(*window, "install");
    EXPECT_TRUE(window->update_busy());
    EXPECT_EQ(window->update_status(), "Downloading " + QString::fromStdString(asset_name("2.6.0")) + "…");
    download_update_action(*window, "install");
    ASSERT_TRUE(run_until([&] { return !window->update_busy(); }));
    // Two lines are the process id and a first argument. As the file appears by a rename, it is
    // complete as soon as it can be seen.
    ASSERT_TRUE(pavoret::testing::eventually([&] { return started_lines().size() >= 2; }));
    EXPECT_EQ(requests_for(asset_path_), 1);
    // Below zero means that no progress is shown.
    EXPECT_EQ(window->update_progress(), -1.0f);

    const auto lines = started_lines();
    const std::vector<std::string> args(lines.begin() + 1, lines.end());
    EXPECT_EQ(args, (std::vector<std::string>{"--install", "/SILENT", "/SP-", "/SUPPRESSMSGBOXES", "/NORESTART",
                                              "/MERGETASKS=!firewall", "/TQRELAUNCH=1"}));
    const fs::path file = update_folder() / asset_name("2.6.0");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Once the shell has become "sleep": its own session, only /dev/null open.
    const std::string pid = lines[0];
    // Until the exec the process is still the shell, which has the script itself open and would
    // spoil the look at its descriptors.
    ASSERT_TRUE(pavoret::testing::eventually(
        [&] { return pavoret::testing::read_file(fs::path("/proc") / pid / "comm") == "sleep\n"; }));
    std::istringstream stat(pavoret::testing::read_file(fs::path("/proc") / pid / "stat"));
    std::string field;
    std::vector<std::string> fields;
    while (stat >> field) fields.push_back(field);
    ASSERT_GT(fields.size(), 6u);
    // The fields of the stat file from 0 on are process id, name, state, parent, group and
    // session. Splitting at blanks works because "(sleep)" has none. A session equal to the
    // process id means that the process started that session itself.
    EXPECT_EQ(fields[5], pid) << "session id";
    // "sleep" opens locale files of its own for a moment after it starts;
    // an inherited descriptor would stay, so wait for the set to settle.
    std::vector<std::string> fds;
    // Builds the list anew on each try. A descriptor on /dev/null gives just its number and
    // another one gives "3 -> target", so both an extra descriptor and a standard one that leads
    // elsewhere fail. The error codes keep a descriptor that vanishes meanwhile from throwing.
    const auto open_fds = [&] {
        fds.clear();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fs::path("/proc") / pid / "fd", ec)) {
            std::error_code link_ec;
            const auto target = fs::read_symlink(e.path(), link_ec);
            fds.push_back(e.path().filename().string() + (target == "/dev/null" ? "" : " -> " + target.string()));
        }
        std::sort(fds.begin(), fds.end());
        return fds == std::vector<std::string>{"0", "1", "2"};
    };
    EXPECT_TRUE(pavoret::testing::eventually(open_fds)) << ::testing::PrintToString(fds);
}

// A portable copy gets the new file beside it, started with the old path.
TEST_F(UpdateWindow, PortableSuccessorGetsTheOldPath) {
    // Without the entry, the program counts as a portable copy.
    fs::remove(*apps_entry_path());
    // Named like a release file, so that the second half of the test can offer an asset with the
    // very same name.
    program_ = home_.path() / "p" / asset_name("2.5.17");
    fs::create_directories(program_.parent_path());
    set_updater_program_path(program_);
    ASSERT_TRUE(check(true));
    download_update_action(*window, "install");
    ASSERT_TRUE(run_until([&] { return !window->update_busy(); }));
    ASSERT_TRUE(pavoret::testing::eventually([&] { return started_lines().size() >= 2; }));
    EXPECT_EQ(started_lines()[1], "--replace-old=" + program_.string());
    EXPECT_TRUE(fs::exists(program_.parent_path() / asset_name("2.6.0")));

    // An asset named like the running file is refused before any byte is fetched.
    set_feed("v2.6.1", asset_name("2.5.17"));
    ASSERT_TRUE(check(true));
    ASSERT_TRUE(window->update_available());
    download_update_action(*window, "install");
    // The refusal comes before any worker starts, so the text is there without waiting, and it
    // begins differently from that of a failed download.
    EXPECT_EQ(window->update_status(), "Failed: already this file");
    EXPECT_FALSE(window->update_busy());
    EXPECT_EQ(requests_for(asset_path_), 0);
    // The path was only announced to the updater and no file was ever made there, so one existing
    // now would have come from the download.
    EXPECT_FALSE(fs::exists(program_)) << "nothing written over the running file";
}

TEST_F(UpdateWindow, FailedDownloadsStartNothingAndLeaveNoFile) {
    struct Case {
        const char* what;
        // Spoils a reply that is otherwise good, so each case has a single fault.
        std::function<void(HttpsReply&)> change;
        // The beginning of the status, as the digest message goes on with text that is not
        // compared.
        std::string status;
    };
    const auto size = payload_.size();
    // The checks catch different things: 10 bytes sent fall short of the size in the feed, a body
    // one byte longer goes past it, and a Content-Length of size + 1 contradicts it. Flipping one
    // bit of byte 20 keeps the size, so just the digest can tell.
    const Case cases[] = {
        {"cut short", [](HttpsReply& r) { r.send_only = 10; },
         "Update failed: got 10 of " + std::to_string(size) + " bytes"},
        {"one byte too long", [&](HttpsReply& r) { r.body += "x", r.send_length = false; },
         "Update failed: larger than announced"},
        {"wrong Content-Length", [&](HttpsReply& r) { r.announced_length = size + 1; },
         "Update failed: size " + std::to_string(size + 1) + " instead of " + std::to_string(size)},
        {"wrong digest", [&](HttpsReply& r) { r.body[20] ^= 1; }, "Update failed: SHA-256 mismatch ("},
        {"not found", [](HttpsReply& r) { r.status = 404; }, "Update failed: HTTP 404"},
    };
    // One check is enough for all the cases: a failed download leaves the offer standing, and each
    // round installs from it again.
    ASSERT_TRUE(check(true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpsReply reply;
        reply.body = payload_;
        c.change(reply);
        {
            std::lock_guard lock(mutex_);
            asset_reply_ = reply;
        }
        download_update_action(*window, "install");
        ASSERT_TRUE(run_until([&] { return !window->update_busy(); }));
        EXPECT_TRUE(window->update_status().toStdString().starts_with(c.status))
            << window->update_status().toStdString();
        EXPECT_EQ(window->update_progress(), -1.0f);
        // The folder itself has been created and stays, and just its content must be gone. For a
        // missing folder is_empty would throw.
        EXPECT_TRUE(fs::is_empty(update_folder())) << "no file, no partial file";
        EXPECT_TRUE(started_lines().empty()) << "nothing started";
    }
}

// The downloaded file is checked again just before it is started: a file
// changed or replaced after the download is never started.
TEST_F(UpdateWindow, AFileChangedAfterTheDownloadIsNotStarted) {
    const pavoret::core::ReleaseAsset asset{asset_name("2.6.0"), "https://code.test" + asset_path_,
                                            pavoret::testbed::sha256_hex(payload_), payload_.size()};
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        std::string error;
    };
    // Each case leaves something intact. The first edits in place, so size, mode and inode still
    // match and only the content is wrong. The second has the right content and mode but another
    // inode. The third changes nothing but the mode.
    const Case cases[] = {
        {"same size, one byte changed",
         [](const fs::path& f) {
             // Opened for reading as well as writing, which keeps the content. Opened for writing
             // alone the file would be emptied, and its size would give the change away.
             std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
             io.seekp(20);
             io.put('#');
         },
         "SHA-256 mismatch ("},
        {"replaced by another file",
         [&](const fs::path& f) {
             // Made while the first still exists: another inode for certain.
             const fs::path other = f.string() + ".other";
             pavoret::testing::write_file(other, payload_);
             fs::permissions(other, static_cast<fs::perms>(0755));
             fs::rename(other, f);
         },
         "changed after it was verified"},
        {"made writable by others", [](const fs::path& f) { fs::permissions(f, static_cast<fs::perms>(0777)); },
         "changed after it was verified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dest = home_.path() / "dl" / asset.name;
        fs::create_directories(dest.parent_path());
        // The result stands for the file as it was verified, and apply_update compares the file on
        // disk with it. The progress callback is of no interest here.
        auto file = download_update(asset, dest, [](std::uint64_t, std::uint64_t) {});
        ASSERT_TRUE(file) << file.error();
        c.change(file->path());
        auto applied = apply_update(InstallKind::Installed, *file, true);
        ASSERT_FALSE(applied);
        EXPECT_NE(applied.error().find(c.error), std::string::npos) << applied.error();
        // Clears the spoiled file, so that the next case starts from a fresh download.
        fs::remove_all(dest.parent_path());
    }
}

// The check and the download run on workers: when the system refuses a
// thread the card says so and stays usable for the next try.
TEST_F(UpdateWindow, ARefusedWorkerLeavesTheCardUsable) {
    // Returning false reports that no thread could be had. The job is not run, so nothing would
    // come later to clear a busy flag.
    const auto refuse = [](const std::string&, std::function<void()>&) { return false; };
    set_ui_worker_starter(refuse);
    start_update_check(window, true);
    // Looked at straight away: with no worker the failure has to be handled before the call
    // returns.
    EXPECT_FALSE(window->update_busy());
    EXPECT_EQ(window->update_status(), QString::fromStdString("Could not check: " + worker_refused_text()));
    // An empty function puts the usual way of starting workers back. The hook is shared, so the
    // test also does this before it ends.
    set_ui_worker_starter({});
    ASSERT_TRUE(check(true));
    ASSERT_TRUE(window->update_available());

    set_ui_worker_starter(refuse);
    download_update_action(*window, "install");
    EXPECT_FALSE(window->update_busy());
    EXPECT_EQ(window->update_status(), QString::fromStdString("Update failed: " + worker_refused_text()));
    EXPECT_EQ(requests_for(asset_path_), 0);
    set_ui_worker_starter({});
    ASSERT_TRUE(check(true));
    EXPECT_TRUE(window->update_available()) << "a later check works";
}
