// Monitor reports, the sidebar and the pairing dialog on a real main window (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <pavoret-testing/env.h>
#include <quillet-ui/main_window.h>

#include "android/device_rows.h"
#include "android/qr_pairing.h"
#include "android_records.h"
#include "backend/apple_window.h"
#include "ui_thread.h"

using namespace quillet;
using quillet::testing::phone;
using pa = pavoret::android::TransportType;
namespace ps = pavoret::android::device_status;
namespace ms = pavoret::android::monitor_status;

namespace {

class AndroidWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        // Pairing workers find no adb server here.
        ::setenv("ANDROID_ADB_SERVER_PORT", "1", 1);
        app = std::make_unique<QApplication>(argc, argv);
        open_ui_queue();
        auto made = ui::new_main_window();
        ASSERT_TRUE(made) << made.error();
        window = *made;
        set_main_window_handle(window);
        update_app_state([](AppState& s) { s = AppState(); });
        install_android_sidebar_source();
    }
    void TearDown() override {
        close_ui_queue();
        window.reset();
        app.reset();
    }
    pavoret::android::AdbMonitorReport running(std::vector<pavoret::android::AndroidDeviceInfo> devices) {
        pavoret::android::AdbMonitorReport r;
        r.status = ms::running;
        r.devices = std::move(devices);
        return r;
    }
    std::vector<std::string> sidebar() {
        std::vector<std::string> out;
        for (const auto& r : window->device_rows())
            out.push_back((r.state_word + "|" + r.detail + "|" + r.name + (r.extra ? "|*" : "") +
                           (r.can_mirror ? "|files" : ""))
                              .toStdString());
        return out;
    }

    pavoret::testing::TempDir runtime;
    int argc = 1;
    char arg0[5] = "test";
    char* argv[2] = {arg0, nullptr};
    std::unique_ptr<QApplication> app;
    std::shared_ptr<MainWindow> window;
};

}  // namespace

TEST_F(AndroidWindow, ReportFillsTheListTheSidebarAndThePick) {
    window->set_page("android");
    refresh_adb_panel(*window, running({phone("Pixel", ps::unauthorized, {pa::Usb}), phone("Galaxy", ps::ready, {pa::Tcp}),
                                        phone("Moto", ps::ready, {pa::Usb})}));
    EXPECT_EQ(window->adb_status().toStdString(), "3 device(s) seen through ADB.");
    EXPECT_FALSE(window->adb_missing());
    EXPECT_EQ(window->adb_list_state(), 3);
    ASSERT_EQ(window->adb_devices().size(), 3u);
    // No sidebar selection yet: the first Android row is selected, and the pick follows it.
    EXPECT_EQ(sidebar(), (std::vector<std::string>{"need|USB · Needs attention|Pixel|*", "ready|Wi-Fi · Ready|Galaxy|files",
                                                   "ready|USB · Ready|Moto|files"}));
    EXPECT_EQ(window->selected_adb_row(), 0);
    EXPECT_TRUE(window->adb_devices()[0].selected);

    // Choosing another phone in the sidebar moves the pick with the next report.
    update_app_state([](AppState& s) { s.selected_device_id = "a:id-Moto"; });
    refresh_adb_panel(*window, running({phone("Pixel", ps::unauthorized, {pa::Usb}), phone("Galaxy", ps::ready, {pa::Tcp}),
                                        phone("Moto", ps::ready, {pa::Usb})}));
    EXPECT_EQ(window->selected_adb_row(), 2);
    EXPECT_FALSE(window->adb_devices()[0].selected);
    EXPECT_TRUE(window->adb_devices()[2].selected);

    // The streaming phone is "Live"; a phone with its own window needs attention.
    window->set_android_phase("streaming");
    window->set_android_device_name("Galaxy");
    update_app_state([](AppState& s) { s.windowed_devices = {"a:id-Moto"}; });
    refresh_adb_panel(*window, running({phone("Pixel", ps::unauthorized, {pa::Usb}), phone("Galaxy", ps::ready, {pa::Tcp}),
                                        phone("Moto", ps::ready, {pa::Usb})}));
    EXPECT_EQ(sidebar(), (std::vector<std::string>{"need|USB · Needs attention|Pixel", "live|Wi-Fi · Live|Galaxy|files",
                                                   "window|USB · Needs attention|Moto|*"}));

    // The selected phone went away: the first Android row takes over, and no
    // ready phone is picked when none is left.
    refresh_adb_panel(*window, running({phone("Pixel", ps::unauthorized, {pa::Usb})}));
    EXPECT_EQ(sidebar(), (std::vector<std::string>{"need|USB · Needs attention|Pixel|*"}));
    EXPECT_EQ(window->selected_adb_row(), 0);  // the sidebar's selection, ready or not
    refresh_adb_panel(*window, running({}));
    EXPECT_EQ(window->selected_adb_row(), -1);
    EXPECT_EQ(window->adb_status().toStdString(), "No Android device yet. Follow the steps below.");
}

TEST_F(AndroidWindow, MissingAdbAndTheDownloadFlag) {
    pavoret::android::AdbMonitorReport r;
    r.status = ms::adb_missing;
    refresh_adb_panel(*window, r);
    EXPECT_TRUE(window->adb_missing());
    EXPECT_EQ(window->adb_status().toStdString(), "adb is not installed yet.");
    EXPECT_TRUE(window->adb_devices().empty());
    adb_download_running = true;
    r.status = ms::starting;
    refresh_adb_panel(*window, r);
    EXPECT_TRUE(window->adb_missing());
    adb_download_running = false;
    refresh_adb_panel(*window, r);
    EXPECT_FALSE(window->adb_missing());
}

TEST_F(AndroidWindow, QrPairingOpensTheDialogAndRaisesTheGeneration) {
    const auto before = ui_generation();
    start_qr_pairing(*window);
    EXPECT_EQ(ui_generation(), before + 1);
    EXPECT_TRUE(window->qr_pairing_open());
    EXPECT_EQ(window->qr_pairing_status().toStdString(), "Waiting for the phone to scan…");
    const QImage first = window->pairing_qr_image();
    EXPECT_EQ(first.width(), first.height());
    EXPECT_EQ((first.width() / 6 - 8) % 4, 1);  // 21, 25, 29... modules
    start_qr_pairing(*window);
    EXPECT_EQ(ui_generation(), before + 2);
    EXPECT_NE(window->pairing_qr_image(), first);  // new credentials, new code
}

TEST_F(AndroidWindow, QrTestHookFiresOnce) {
    pavoret::testing::ScopedEnv qr("TQ_QR_TEST", "1");
    const auto before = ui_generation();
    refresh_adb_panel(*window, running({}));
    refresh_adb_panel(*window, running({}));
    EXPECT_EQ(ui_generation(), before + 1);
    EXPECT_TRUE(window->qr_pairing_open());
}

TEST_F(AndroidWindow, PairingReportsReachTheDialogThenAToast) {
    window->set_qr_pairing_open(true);
    show_pairing_status(*window, {"Pairing…", "", false, false});
    EXPECT_EQ(window->qr_pairing_status().toStdString(), "Pairing…");
    EXPECT_TRUE(window->qr_pairing_open());
    show_pairing_status(*window, {"Pairing failed", "wrong code", true, true});
    EXPECT_FALSE(window->qr_pairing_open());
    EXPECT_EQ(window->toast_text().toStdString(), "Pairing failed (wrong code)");
}
