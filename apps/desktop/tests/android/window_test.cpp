// Monitor reports, the sidebar and the pairing dialog on a real main window (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <regex>
#include <https-test-server/https_server.h>
#include <pavoret-core/download.h>
#include <pavoret-android/wireless.h>
#include <pavoret-testing/env.h>
#include <quillet-ui/main_window.h>

#include "android/callbacks.h"
#include "android/mirroring.h"
#include "android/encoder_catalog.h"
#include "android/device_rows.h"
#include "android/qr_pairing.h"
#include "main_window/view_input.h"
#include "android_records.h"
#include "../app_window_fixture.h"
#include "main_window/apple_callbacks.h"
#include "main_window/apple_window.h"
#include "main_window/settings_callbacks.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/language_lists.h"
#include "../scoped_switch.h"

using namespace quillet;
using quillet::testing::phone;
using pa = pavoret::android::TransportType;
namespace ps = pavoret::android::device_status;
namespace ms = pavoret::android::monitor_status;

namespace {

// The session error that the window shows as `text` ("adb: ..." for a
// refusal of the adb server); none for an empty text.
std::optional<pavoret::android::Error> failure_shown_as(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.starts_with("adb: ")) return pavoret::android::Error::adb_fail(std::string(text.substr(5)));
    return pavoret::android::Error::other(std::string(text));
}

class AndroidWindow : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        // Pairing workers find no adb server here.
        ::setenv("ANDROID_ADB_SERVER_PORT", "1", 1);
        // Preferences and phone profiles stay in the test's folder.
        ::setenv("TQ_PREFS", (runtime.path() / "prefs.json").c_str(), 1);
        reread_env_switches_for_test();
        ::setenv("TQ_SCRCPY_SERVER", (runtime.path() / "no-server").c_str(), 1);
        make_window();
        install_android_sidebar_source();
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
            out.push_back((r.state_word + "|" + r.detail + "|" + r.name + (r.selected ? "|*" : "") +
                           (r.files_ready ? "|files" : ""))
                              .toStdString());
        return out;
    }
};

}  // namespace

TEST_F(AndroidWindow, ReportFillsTheListTheSidebarAndThePick) {
    window->set_page("android");
    refresh_adb_panel(*window, running({phone("Pixel", ps::unauthorized, {pa::Usb}),
                                        phone("Galaxy", ps::ready, {pa::Tcp}), phone("Moto", ps::ready, {pa::Usb})}));
    EXPECT_EQ(window->adb_status().toStdString(), "3 device(s) seen through ADB.");
    EXPECT_FALSE(window->adb_missing());
    EXPECT_EQ(window->adb_list_state(), 3);
    ASSERT_EQ(window->adb_devices().size(), 3u);
    // No sidebar selection yet: the first Android row is selected, and the pick follows it.
    EXPECT_EQ(sidebar(),
              (std::vector<std::string>{"need|USB · Needs attention|Pixel|*", "ready|Wi-Fi · Ready|Galaxy|files",
                                        "ready|USB · Ready|Moto|files"}));
    EXPECT_EQ(window->selected_adb_row(), 0);
    EXPECT_TRUE(window->adb_devices()[0].selected);

    // Choosing another phone in the sidebar moves the pick with the next report.
    update_app_state([](AppState& s) { s.selected_device_id = "a:id-Moto"; });
    refresh_adb_panel(*window, running({phone("Pixel", ps::unauthorized, {pa::Usb}),
                                        phone("Galaxy", ps::ready, {pa::Tcp}), phone("Moto", ps::ready, {pa::Usb})}));
    EXPECT_EQ(window->selected_adb_row(), 2);
    EXPECT_FALSE(window->adb_devices()[0].selected);
    EXPECT_TRUE(window->adb_devices()[2].selected);

    // The streaming phone is "Live"; a phone with its own window needs attention.
    window->set_android_phase("streaming");
    window->set_android_device_name("Galaxy");
    update_app_state([](AppState& s) { s.windowed_devices = {"a:id-Moto"}; });
    refresh_adb_panel(*window, running({phone("Pixel", ps::unauthorized, {pa::Usb}),
                                        phone("Galaxy", ps::ready, {pa::Tcp}), phone("Moto", ps::ready, {pa::Usb})}));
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

// The mirrored phone over Wi-Fi goes offline (its properties cannot be read,
// so its identity changes) and comes back: the tick stays on it, its row
// says what to do on its link, and the failure line goes once it is ready.
// A server that ends gets advice about the server. Without a session the
// header names the ticked phone.
TEST_F(AndroidWindow, TheMirroredPhoneKeepsTheTickThroughAnOfflineSpell) {
    namespace ph = pavoret::android::phase;
    window->set_page("android");
    auto galaxy = phone("Galaxy", ps::ready, {pa::Tcp});
    galaxy.device.serial = galaxy.transports[0].serial = "192.168.1.20:5555";
    const auto moto = phone("Moto", ps::ready, {pa::Usb});
    refresh_adb_panel(*window, running({galaxy}));
    EXPECT_EQ(window->android_device_name().toStdString(), "Galaxy")
        << "one phone listed and ticked: the header names it";
    EXPECT_EQ(window->android_status().toStdString(), "Wi-Fi");
    update_app_state([](AppState& s) { s.selected_device_id = "a:id-Moto"; });
    refresh_adb_panel(*window, running({moto, galaxy}));
    EXPECT_EQ(window->android_device_name().toStdString(), "Moto") << "the header follows the tick";
    update_app_state([](AppState& s) { s.selected_device_id = "a:id-Galaxy"; });
    refresh_adb_panel(*window, running({moto, galaxy}));
    ASSERT_EQ(window->selected_adb_row(), 1);
    EXPECT_EQ(window->android_device_name().toStdString(), "Galaxy");

    // Its mirroring fails.
    auto session = std::make_shared<pavoret::android::AndroidShared>();
    update_app_state([&](AppState& s) {
        s.android_session = session;
        s.android_device = std::make_shared<AndroidPhone>(AndroidPhone{galaxy});
    });
    session->set_status([](pavoret::android::AndroidStatus& st) {
        st.phase = ph::error;
        st.device = "Galaxy";
        st.failure = failure_shown_as("adb: device offline");
    });
    android_pump(*window);
    // The sentence first, the adb's own words after it.
    EXPECT_TRUE(window->android_message().startsWith("Mirroring failed. "));
    EXPECT_TRUE(window->android_message().endsWith(" (adb: device offline)"))
        << window->android_message().toStdString();
    refresh_adb_panel(*window, running({moto, galaxy}));
    EXPECT_TRUE(window->android_message().startsWith("Mirroring failed"))
        << "a phone that never went away lost its failure line";
    EXPECT_TRUE(window->android_message().contains("same Wi-Fi")) << "a Wi-Fi phone is told of the cable";
    EXPECT_FALSE(window->android_message().contains("cable"));

    auto offline = galaxy;
    offline.status = ps::offline;
    offline.stable_id.id = "android-weak//wifi";
    offline.android_release.reset();
    refresh_adb_panel(*window, running({moto, offline}));
    EXPECT_EQ(window->selected_adb_row(), 1) << "the tick jumped to the other phone";
    EXPECT_EQ(window->adb_devices()[1].detail.toStdString(),
              "Wi-Fi · Offline, put the phone on the same Wi-Fi and turn Wireless debugging on");
    EXPECT_TRUE(window->android_message().startsWith("Mirroring failed"))
        << "the failure stays while the phone is away";

    EXPECT_EQ(window->android_phase().toStdString(), "error");
    refresh_adb_panel(*window, running({moto, galaxy}));
    EXPECT_EQ(window->selected_adb_row(), 1) << "the tick did not come back with the phone";
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.selected_device_id; }), "a:id-Galaxy");
    EXPECT_EQ(window->android_message().toStdString(), "") << "the old failure stays after the phone is ready";
    // The header's status follows the failure line: no action asked any more.
    EXPECT_EQ(window->android_phase().toStdString(), "idle");
    // Gone from the list for a while (disconnected): no other phone takes the
    // tick meanwhile, and it is back on the phone when the phone is.
    refresh_adb_panel(*window, running({moto}));
    EXPECT_EQ(window->selected_adb_row(), -1) << "another phone took the tick";
    refresh_adb_panel(*window, running({moto, galaxy}));
    EXPECT_EQ(window->selected_adb_row(), 1);

    // The list loses the phone before its session fails (adb noticed the
    // disconnect first): the failure line still goes once the phone is back,
    // though no report saw it away after the failure.
    session->set_status([](pavoret::android::AndroidStatus& st) {
        st = {};
        st.phase = ph::streaming;
    });
    android_pump(*window);
    refresh_adb_panel(*window, running({moto}));
    session->set_status([](pavoret::android::AndroidStatus& st) {
        st.phase = ph::error;
        st.failure = failure_shown_as("adb: device not found");
    });
    android_pump(*window);
    EXPECT_TRUE(window->android_message().endsWith("(adb: device not found)"));
    // Back by the monitor's next report.
    refresh_adb_panel(*window, running({moto, galaxy}));
    EXPECT_EQ(window->android_message().toStdString(), "") << "the old failure stays after the phone is back";
    EXPECT_EQ(window->android_phase().toStdString(), "idle");

    // The server ends while mirroring: the next failure speaks of the server,
    // whichever of the two is seen first, and the line stays once it answers
    // again, saying who started it and what the phone needs.
    pavoret::android::AdbMonitorReport starting, failed_start;
    starting.status = ms::starting;
    failed_start.status = ms::start_failed;
    struct ServerCase {
        const char* name;
        bool report_first;
        pavoret::android::AdbMonitorReport gone;
        std::vector<pavoret::android::AndroidDeviceInfo> back;
        const char* told;
    };
    const ServerCase server_cases[] = {
        {"started here, report first",
         true,
         starting,
         {moto, galaxy},
         "Mirroring stopped: the ADB server ended, and Quillet started it again. Press Start to mirror again. (adb: connection refused)"},
        {"started here, failure first",
         false,
         starting,
         {moto, galaxy},
         "Mirroring stopped: the ADB server ended, and Quillet started it again. Press Start to mirror again. (adb: connection reset)"},
        {"the Wi-Fi phone not known to the new server",
         false,
         starting,
         {moto},
         "Mirroring stopped: the ADB server ended, and Quillet started it again. The new server does not know this Wi-Fi "
         "phone: connect it again over Wi-Fi, then press Start. (adb: connection reset)"},
        {"started by another program",
         false,
         failed_start,
         {moto, galaxy},
         "Mirroring stopped: the ADB server ended, and another program started it again. Press Start to mirror again. "
         "(adb: connection reset)"},
    };
    for (const auto& c : server_cases) {
        SCOPED_TRACE(c.name);
        update_app_state([](AppState& s) {
            s.adb_server_gone_at.reset();
            s.adb_server_starting_at.reset();
            s.android_last_status.reset();
        });
        session->set_status([&](pavoret::android::AndroidStatus& st) {
            st = {};
            st.phase = ph::streaming;
        });
        android_pump(*window);
        if (c.report_first) refresh_adb_panel(*window, c.gone);
        session->set_status([&](pavoret::android::AndroidStatus& st) {
            st.phase = ph::error;
            st.failure = failure_shown_as(c.report_first ? "adb: connection refused" : "adb: connection reset");
        });
        android_pump(*window);
        if (!c.report_first) refresh_adb_panel(*window, c.gone);
        EXPECT_TRUE(window->android_message().startsWith("Mirroring stopped: the ADB server ended."))
            << window->android_message().toStdString();
        EXPECT_FALSE(window->android_message().contains("Reconnect the cable"));
        refresh_adb_panel(*window, running(c.back));
        EXPECT_EQ(window->android_message().toStdString(), c.told);
        refresh_adb_panel(*window, running(c.back));
        EXPECT_EQ(window->android_message().toStdString(), c.told) << "the next report cleared the line";
        if (c.back.size() == 2) {
            EXPECT_EQ(window->selected_adb_row(), 1) << "the tick did not survive the server's restart";
        }
    }
    update_app_state([](AppState& s) {
        s.android_session.reset();
        s.android_device.reset();
    });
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

// Every worker the system refuses to start is told in the window, and its
// control (or the pairing dialog) is left usable or closed.
TEST_F(AndroidWindow, RefusedWorkersAreToldAndLeaveTheirControlsUsable) {
    install_android_callbacks(*window);
    install_apple_callbacks(*window);
    std::vector<std::string> refused;
    set_ui_worker_starter([&](const std::string& name, std::function<void()>&) {
        refused.push_back(name);
        return false;
    });
    const QString told = QString::fromStdString(worker_refused_text());
    struct Case {
        const char* worker;
        std::function<void()> press;
        std::function<bool()> told_and_usable;
    };
    const Case cases[] = {
        {"qr-pairing", [&] { start_qr_pairing(*window); },
         [&] { return window->toast_text() == told && !window->qr_pairing_open(); }},
        {"adb-connect", [&] { window->invoke_adb_connect("192.168.1.20:37099"); },
         [&] { return window->toast_text() == told && !window->wifi_pairing_busy(); }},
        {"adb-install", [&] { window->invoke_install_adb(); },
         [&] { return window->adb_download_text().contains(told) && !adb_download_running.load(); }},
        {"adb-monitor", [&] { start_adb_monitor(main_window_weak()); }, [&] { return window->adb_status() == told; }},
        {"stop-casting",
         [&] {
             window->set_phase("streaming");
             window->invoke_toggle_mirroring();
         },
         [&] { return window->toast_text() == told; }},
        {"app-restart",
         [&] {
             update_app_state([](AppState& s) { s.dialog_id = "restart"; });
             dialog_choice(*window, true);
         },
         [&] { return window->toast_text() == told; }},
        {"pavoret-pinch", [&] { queue_pinch_gesture(0.5f, 0.5f, 1, [](std::uint8_t, float, float, float, float) {}); },
         [&] { return window->toast_text() == told; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.worker);
        window->set_toast_text("");
        c.press();
        EXPECT_TRUE(run_until(c.told_and_usable)) << window->toast_text().toStdString();
        EXPECT_NE(std::find(refused.begin(), refused.end(), c.worker), refused.end())
            << "not started through the helper";
    }
    set_ui_worker_starter({});
}

TEST_F(AndroidWindow, QrTestHookFiresOnce) {
    quillet::testing::ScopedSwitch qr("TQ_QR_TEST", "1");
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

TEST_F(AndroidWindow, PanelCallbacksCheckTheirInput) {
    install_android_callbacks(*window);
    struct Case {
        const char *address, *code, *toast;
    };
    const Case pairs[] = {
        {"192.168.1.20", "123456", "Enter the pairing address (IP:port) shown on the phone."},
        {"192.168.1.20:37099", "12345", "The pairing code has 6 digits."},
        {"192.168.1.20:37099", "1234567", "The pairing code has 6 digits."},
        {"192.168.1.20:37099", "12a456", "The pairing code has 6 digits."},
    };
    for (const auto& c : pairs) {
        window->set_toast_text("");
        window->invoke_adb_pair(c.address, c.code);
        EXPECT_EQ(window->toast_text().toStdString(), c.toast) << c.address << " " << c.code;
    }
    EXPECT_EQ(pairing_code(" 123456\t"), "123456");
    EXPECT_FALSE(pairing_code("12 456"));
    window->invoke_adb_connect("192.168.1.20");
    EXPECT_EQ(window->toast_text().toStdString(), "Invalid address. Example: 192.168.1.20:37099");

    // Cancel closes the QR dialog and outdates its worker.
    window->invoke_adb_pair_qr();
    EXPECT_TRUE(window->qr_pairing_open());
    const auto generation = ui_generation();
    window->invoke_cancel_pending();
    EXPECT_FALSE(window->qr_pairing_open());
    EXPECT_EQ(ui_generation(), generation + 1);

    // Choosing a phone of the Android list marks it and selects it in the sidebar.
    window->set_page("android");
    refresh_adb_panel(*window, running({phone("Pixel", ps::ready, {pa::Usb}), phone("Moto", ps::ready, {pa::Usb})}));
    EXPECT_EQ(window->selected_adb_row(), 0);
    window->invoke_select_device(1);
    EXPECT_EQ(window->selected_adb_row(), 1);
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.selected_device_id; }), "a:id-Moto");
    window->invoke_select_device(5);  // out of range: nothing
    EXPECT_EQ(window->selected_adb_row(), 1);

    // The transport choice of a start over a named link; "Wi-Fi" is not "wifi".
    window->invoke_start_android_mirroring_over(1, "Wi-Fi");
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.android_transport; }), AndroidTransport::cable);
    window->invoke_start_android_mirroring_over(1, "wifi");
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.android_transport; }), AndroidTransport::wifi);
    window->invoke_start_android_mirroring(1);
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.android_transport; }), AndroidTransport::automatic);
    window->invoke_stop_android_mirroring();
}

TEST_F(AndroidWindow, InstallAdbRunsOneDownloadAndShowsItsOutcome) {
    // This build has no digest for the archive, so the worker refuses at once without the network.
    pavoret::testing::ScopedEnv data("XDG_DATA_HOME", (runtime.path() / "data").c_str());
    pavoret::android::adb_rescan_requested = 0;
    install_android_callbacks(*window);
    window->set_adb_missing(true);
    window->set_adb_download_text("old failure");

    adb_download_running = true;
    window->invoke_install_adb();
    EXPECT_EQ(window->adb_download_text().toStdString(), "old failure") << "a second press while one runs is ignored";
    adb_download_running = false;

    window->invoke_install_adb();
    EXPECT_TRUE(window->adb_download_text().isEmpty());
    EXPECT_FLOAT_EQ(window->adb_download_progress(), 0.0f);
    ASSERT_TRUE(run_until([&] { return window->adb_download_progress() < 0; }));
    EXPECT_FALSE(adb_download_running);
    EXPECT_EQ(pavoret::android::adb_rescan_requested.load(), 1);
    EXPECT_TRUE(window->adb_missing());
    const std::string text = window->adb_download_text().toStdString();
    EXPECT_TRUE(text.starts_with("Could not install adb. Check the internet connection and try again. (")) << text;
    EXPECT_NE(text.find("no SHA-256 digest"), std::string::npos) << text;

    apply_adb_install_outcome(*window, std::filesystem::path("/x/platform-tools/adb"));
    EXPECT_FALSE(window->adb_missing());
    EXPECT_FLOAT_EQ(window->adb_download_progress(), -1.0f);
}

TEST_F(AndroidWindow, WirelessWorkersRunOneAtATime) {
    install_android_callbacks(*window);
    // A request while one runs is dropped without a word.
    window->set_wifi_pairing_busy(true);
    window->set_wifi_pairing_status("Pairing with the phone…");
    window->invoke_adb_connect("192.168.1.20:37099");
    window->invoke_adb_pair("192.168.1.20:37099", "123456");
    run_until([] { return false; }, 100);
    EXPECT_TRUE(window->wifi_pairing_busy());
    EXPECT_EQ(window->wifi_pairing_status().toStdString(), "Pairing with the phone…");
    EXPECT_TRUE(window->toast_text().isEmpty());

    // Once it ended a new one starts with an empty line; its end leaves the line empty and says it in a toast.
    window->set_wifi_pairing_busy(false);
    window->invoke_adb_connect("192.168.1.20:37099");
    EXPECT_TRUE(window->wifi_pairing_busy());
    EXPECT_TRUE(window->wifi_pairing_status().isEmpty());
    ASSERT_TRUE(run_until([&] { return !window->wifi_pairing_busy(); }));
    EXPECT_TRUE(window->wifi_pairing_status().isEmpty());
    EXPECT_TRUE(window->toast_text().startsWith("Couldn't connect (")) << window->toast_text().toStdString();
}

// The wireless workers post English titles; the window shows them in the
// user's language, and every built-in catalogue has them all.
TEST_F(AndroidWindow, WirelessTitlesAreTranslated) {
    const std::string source = pavoret::testing::read_file(std::filesystem::path(PAVORET_SOURCE_DIR) /
                                                           "libs/pavoret-android/src/wireless.cpp");
    std::set<std::string> titles{std::string(pavoret::android::pairing_unsupported_title)};
    const std::regex posted(R"(post_(?:final|progress)\(post,\s*"((?:[^"\\]|\\.)*)\")");
    for (std::sregex_iterator it(source.begin(), source.end(), posted), end; it != end; ++it)
        titles.insert((*it)[1].str());
    ASSERT_GE(titles.size(), 15u);
    for (const auto& b : builtin_catalogues()) {
        const auto entries = parse_po(b.text).entries;
        for (const auto& t : titles) EXPECT_TRUE(entries.contains(t)) << b.code << " misses: " << t;
    }

    select_catalogue("ja");
    show_wifi_status(*window, "Connecting to the phone over Wi-Fi…", "", false);
    EXPECT_EQ(window->wifi_pairing_status().toStdString(), tr("Connecting to the phone over Wi-Fi…"));
    EXPECT_NE(tr("Connecting to the phone over Wi-Fi…"), "Connecting to the phone over Wi-Fi…");
    window->set_qr_pairing_open(true);
    show_pairing_status(*window, {"Pairing failed", "wrong code", true, true});
    EXPECT_EQ(window->toast_text().toStdString(), tr("Pairing failed") + " (wrong code)");
    select_catalogue("en");
}

// The pump publishes a session's status only when it changed: phase, the
// retry or failure line, the codec note, the encoder-fallback toast and the
// input-blocked dialog once per rising edge.
TEST_F(AndroidWindow, PumpPublishesStatusChangesOnly) {
    namespace ph = pavoret::android::phase;
    using pavoret::android::AndroidStatus;
    auto session = std::make_shared<pavoret::android::AndroidShared>();
    update_app_state([&](AppState& s) {
        s.android_session = session;
        s.android_link_label = "USB";
        s.encoder_device_key = "id-Pixel";
    });
    const auto set = [&](std::function<void(AndroidStatus&)> f) {
        session->set_status([&](AndroidStatus& st) {
            st = AndroidStatus{};
            st.device = "Pixel";
            f(st);
        });
        android_pump(*window);
    };
    const std::string failed_head =
        "Mirroring failed. Reconnect the cable or tap Allow on the phone, then Start again. ";
    struct Case {
        std::uint8_t phase;
        const char* detail;
        std::string message;
    };
    const Case cases[] = {{ph::connecting, "", ""},
                          {ph::connecting, "adb: device offline", "Retrying… (adb: device offline)"},
                          {ph::error, "the server did not start", failed_head + "(the server did not start)"},
                          {ph::idle, "", ""}};
    for (const auto& c : cases) {
        set([&](AndroidStatus& st) { st.phase = c.phase, st.failure = failure_shown_as(c.detail); });
        EXPECT_EQ(window->android_phase().toStdString(), pavoret::android::phase_name(c.phase));
        EXPECT_EQ(window->android_message().toStdString(), c.message) << c.detail;
        EXPECT_EQ(window->android_device_name().toStdString(), "Pixel");
        EXPECT_EQ(window->android_status().toStdString(), "USB");
    }

    // An unchanged status touches nothing.
    window->set_android_phase("sentinel");
    android_pump(*window);
    EXPECT_EQ(window->android_phase().toStdString(), "sentinel");

    // First streaming status: the codec note and the fallback toast, once per session.
    set([](AndroidStatus& st) {
        st.phase = ph::streaming, st.codec = "h265", st.encoder = "c2.qti.hevc.encoder", st.encoder_fallback = true;
    });
    EXPECT_EQ(window->encoder_catalog().note().toStdString(), "H.265 · c2.qti.hevc.encoder");
    EXPECT_EQ(window->toast_text().toStdString(),
              "The chosen encoder failed; now using H.265 · c2.qti.hevc.encoder. Your choice is kept.");
    EXPECT_TRUE(read_app_state([](const AppState& s) { return s.android_stream_seen && s.android_streaming; }));
    window->set_toast_text("");

    // The phone ignores input: the dialog once, not again while the flag stays set.
    set([](AndroidStatus& st) { st.phase = ph::streaming, st.codec = "h264", st.input_blocked = true; });
    EXPECT_TRUE(window->dialog_open());
    EXPECT_EQ(window->dialog_title().toStdString(), "Turn on mouse control on this phone");
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.dialog_id; }), "mi-input");
    window->set_dialog_open(false);
    set([](AndroidStatus& st) { st.phase = ph::streaming, st.codec = "h265", st.input_blocked = true; });
    EXPECT_FALSE(window->dialog_open());
    EXPECT_TRUE(window->toast_text().isEmpty()) << "the fallback toast is for the first streaming status only";

    // A stop without a session closes the app list and leaves the phase alone.
    stop_android_casting(*window);
    EXPECT_EQ(window->android_phase().toStdString(), "idle");
    window->set_app_list_open(true);
    window->set_android_phase("error");
    stop_android_casting(*window);
    EXPECT_FALSE(window->app_list_open());
    EXPECT_EQ(window->android_phase().toStdString(), "error");
}

// This test's server file is missing: a start with a ready phone says so on
// the panel and starts nothing.
TEST_F(AndroidWindow, StartWithoutTheServerFileSaysSo) {
    refresh_adb_panel(*window, running({phone("Pixel", ps::ready, {pa::Usb})}));
    window->set_android_phase("idle");
    start_android_casting(*window, 0);
    // The error names the path that was tried (the first test's: the file is read once).
    const std::string message = window->android_message().toStdString();
    EXPECT_TRUE(message.starts_with("The scrcpy server file is missing (" +
                                    std::string(pavoret::android::scrcpy_server_name) +
                                    " not found at TQ_SCRCPY_SERVER=/"))
        << message;
    EXPECT_TRUE(message.ends_with("/no-server). Reinstall Quillet.")) << message;
    EXPECT_EQ(window->android_phase().toStdString(), "idle");
    EXPECT_FALSE(read_app_state([](const AppState& s) { return s.android_session || s.pending_source; }));
    EXPECT_TRUE(window->toast_text().isEmpty());
}

// ---- the Android panel on the window, driven by the pointer ----

namespace {

QQuickItem* find_named(QObject* object, const QString& name) {
    auto* from = qobject_cast<QQuickItem*>(object);
    if (!from) return nullptr;
    if (from->objectName() == name) return from;
    for (QQuickItem* child : from->childItems())
        if (QQuickItem* found = find_named(child, name)) return found;
    return nullptr;
}

class AndroidPanelOnWindow : public AndroidWindow {
protected:
    void SetUp() override {
        AndroidWindow::SetUp();
        fill_language_lists(*window, "en");
        window->set_settings_progress(0);
        window->set_sidebar_progress(0);
        window->set_page("android");
        window->handle()->resize(900, 900);
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window->handle()));
    }
    QQuickItem* named(const QString& name, QQuickItem* from = nullptr) const {
        return find_named(from ? from : window->handle()->contentItem(), name);
    }
    // The item a Loader of that name holds, or null.
    QQuickItem* loaded(const QString& name, QQuickItem* from = nullptr) const {
        QQuickItem* l = named(name, from);
        return l ? l->property("item").value<QQuickItem*>() : nullptr;
    }
    void click(QQuickItem* i) {
        window->handle()->grabWindow();  // lays out the frame first
        const QPoint at = i->mapToScene({i->width() / 2, i->height() / 2}).toPoint();
        QTest::mouseClick(window->handle(), Qt::LeftButton, Qt::NoModifier, at);
    }
};

// A stored (uncompressed) zip of the two files the install takes.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string zip, dir;
    const auto put = [](std::string& to, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) to += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    for (const auto& [name, data] : files) {
        const auto offset = static_cast<std::uint32_t>(zip.size());
        const auto size = static_cast<std::uint32_t>(data.size());
        put(zip, 0x04034b50, 4), put(zip, 20, 2), put(zip, 0, 2), put(zip, 0, 2), put(zip, 0, 4), put(zip, 0, 4);
        put(zip, size, 4), put(zip, size, 4), put(zip, static_cast<std::uint32_t>(name.size()), 2), put(zip, 0, 2);
        zip += name + data;
        put(dir, 0x02014b50, 4), put(dir, 20, 2), put(dir, 20, 2), put(dir, 0, 2), put(dir, 0, 2), put(dir, 0, 4);
        put(dir, 0, 4), put(dir, size, 4), put(dir, size, 4), put(dir, static_cast<std::uint32_t>(name.size()), 2);
        put(dir, 0, 2), put(dir, 0, 2), put(dir, 0, 2), put(dir, 0, 2), put(dir, 0, 4), put(dir, offset, 4);
        dir += name;
    }
    const auto dir_offset = static_cast<std::uint32_t>(zip.size());
    zip += dir;
    put(zip, 0x06054b50, 4), put(zip, 0, 2), put(zip, 0, 2), put(zip, static_cast<std::uint32_t>(files.size()), 2);
    put(zip, static_cast<std::uint32_t>(files.size()), 2), put(zip, static_cast<std::uint32_t>(dir.size()), 4);
    put(zip, dir_offset, 4), put(zip, 0, 2);
    return zip;
}

}  // namespace

// A phone on the cable alone offers the switch to Wi-Fi, which reaches the
// window's handler with its row (the switch does not pick the row); a phone
// on both links offers "USB" and "Wi-Fi"; a row click moves the check mark
// through the window's select handler.
TEST_F(AndroidPanelOnWindow, RowsAndStartOptionsReachTheHandlers) {
    install_android_callbacks(*window);
    std::vector<int> wifi_rows;
    window->on_setup_android_wifi([&](int row) { wifi_rows.push_back(row); });
    refresh_adb_panel(*window, running({phone("Galaxy", ps::ready, {pa::Tcp}), phone("Pixel", ps::ready, {pa::Usb}),
                                        phone("Moto", ps::ready, {pa::Usb, pa::Tcp})}));
    ASSERT_EQ(window->selected_adb_row(), 0);
    QQuickItem* pixel = named("deviceRow1");
    ASSERT_TRUE(pixel);
    EXPECT_FALSE(loaded("wifiSwitch", named("deviceRow0"))) << "already on Wi-Fi";
    EXPECT_FALSE(loaded("wifiSwitch", named("deviceRow2"))) << "on both links";
    QQuickItem* wifi = loaded("wifiSwitch", pixel);
    ASSERT_TRUE(wifi);
    click(wifi);
    EXPECT_EQ(wifi_rows, std::vector<int>{1});
    EXPECT_EQ(window->selected_adb_row(), 0);

    // Clicking the third row picks it: check mark and start options follow.
    EXPECT_TRUE(loaded("checkMark", named("deviceRow0")));
    EXPECT_TRUE(loaded("pickedStartButton"));
    click(named("rowName", named("deviceRow2")));
    EXPECT_EQ(window->selected_adb_row(), 2);
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.selected_device_id; }), "a:id-Moto");
    EXPECT_FALSE(loaded("checkMark", named("deviceRow0")));
    EXPECT_TRUE(loaded("checkMark", named("deviceRow2")));
    EXPECT_TRUE(loaded("usbStartButton"));
    EXPECT_TRUE(loaded("wifiStartButton"));
    EXPECT_FALSE(loaded("pickedStartButton"));
    EXPECT_EQ(loaded("usbStartButton")->property("label").toString(), "USB");
}

// Install adb from the panel against a local HTTPS server: the bar while the
// archive comes, then the card is gone and the host names the server.
TEST_F(AndroidPanelOnWindow, InstallAdbShowsTheBarThenNoCard) {
    pavoret::testing::ScopedEnv data("XDG_DATA_HOME", (runtime.path() / "data").c_str());
    const auto pki = pavoret::testbed::make_test_pki(runtime.path(), {"dl.test"});
    const std::string archive = stored_zip({{"platform-tools/adb", "#!/bin/sh\n"}, {"platform-tools/NOTICE.txt", "n"}});
    std::mutex gate;
    gate.lock();  // the server answers once the test has seen the bar
    pavoret::testbed::HttpsTestServer server(pki, [&](const pavoret::testbed::HttpsRequest&) {
        std::lock_guard held(gate);
        pavoret::testbed::HttpsReply r;
        r.body = archive;
        return r;
    });
    pavoret::core::set_download_test_overrides(pavoret::core::DownloadTestOverrides{
        pki.ca_file.string(), {"dl.test:443:127.0.0.1:" + std::to_string(server.port())}, std::chrono::seconds(5)});
    const auto saved = platform_tools_source_for_install;
    platform_tools_source_for_install = [&] {
        return pavoret::android::PlatformToolsSource{"https://dl.test/platform-tools.zip", archive.size(),
                                                     pavoret::testbed::sha256_hex(archive)};
    };
    install_android_callbacks(*window);
    EXPECT_EQ(window->adb_download_host().toStdString(), "dl.test");
    window->set_adb_missing(true);
    QQuickItem* card = loaded("adbInstallCard");
    ASSERT_TRUE(card);
    QQuickItem* button = loaded("adbInstallButton", card);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->property("tooltip").toString().toStdString(), "Download from dl.test, checked with SHA-256");
    click(button);
    EXPECT_TRUE(loaded("adbProgressBar", card));
    EXPECT_FALSE(loaded("adbInstallButton", card));
    EXPECT_EQ(loaded("adbPercentLine", card)->property("text").toString().toStdString(), "Downloading adb… 0%");
    gate.unlock();
    EXPECT_TRUE(run_until([&] { return !loaded("adbInstallCard"); }, 10000))
        << window->adb_download_text().toStdString();
    EXPECT_FALSE(window->adb_missing());
    EXPECT_TRUE(std::filesystem::exists(runtime.path() / "data" / "Quillet" / "platform-tools" / "adb"));
    pavoret::core::set_download_test_overrides(std::nullopt);
    platform_tools_source_for_install = saved;
}
