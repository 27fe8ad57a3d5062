// Pictures of the real main window under X (Xvfb + Mesa in the test run):
// dark and light, wide and narrow, written into the build folder as PNG.
#include <QDir>
#include <QImage>
#include <QTimer>
#include <random>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

struct Shot {
    const char* file;
    bool dark;
    int width;
    bool narrow;
};

class OnX : public WindowTest {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
        WindowTest::SetUp();
    }
};

class ScreenshotTest : public OnX, public ::testing::WithParamInterface<Shot> {};

TEST_P(ScreenshotTest, WritesThePicture) {
    const Shot shot = GetParam();
    install_english();
    w->theme().set_dark(shot.dark);
    w->theme().sync_palette_scheme();
    w->set_prefs(QJsonObject{{"fit", "contain"}, {"dots", false}, {"stats", true}});
    if (shot.dark) {
        // Android streaming: sidebar, mirror area and device strip; statistics in the header.
        w->set_page("android");
        w->set_android_phase("streaming");
        w->set_android_device_name("Pixel 7");
        w->set_android_status(QString::fromUtf8("USB · Android 14"));
        w->set_stats_summary(QString::fromUtf8("1080×2400  ·  60 fps  ·  8.4 Mbps  ·  sound 42 ms"));
        w->set_settings_open(false);
        w->set_settings_progress(0);
    } else {
        // Apple page waiting for AirPlay: settings panel open, sidebar closed, a toast.
        w->set_page("apple");
        w->set_phase("connecting");
        w->set_airplay_connecting(true);
        w->set_apple_device_label("iPad Air");
        w->set_connection_label(QString::fromUtf8("Apple · Wi-Fi"));
        w->set_sidebar_open(false);
        w->set_sidebar_progress(0);
        w->set_settings_open(true);
        w->set_audio_muted(true);
        w->set_toast_text("Sound on the PC: off (Alt+M)");
    }
    w->set_narrow_window(shot.narrow);
    w->handle()->resize(shot.width, 640);
    ASSERT_TRUE(w->show().has_value());
    settle_frames(w->handle());

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.width(), shot.width * w->handle()->devicePixelRatio());
    // The frame's surface shows the theme: dark or light.
    const QColor frame = picture.pixelColor(4, picture.height() / 2);
    if (shot.dark)
        EXPECT_LT(frame.lightness(), 90);
    else
        EXPECT_GT(frame.lightness(), 150);

    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    const QString path = QString(QUILLET_SCREENSHOT_DIR) + "/" + shot.file;
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(MainWindow, ScreenshotTest,
                         ::testing::Values(Shot{"main-window-dark-wide.png", true, 1000, false},
                                           Shot{"main-window-dark-narrow.png", true, 700, true},
                                           Shot{"main-window-light-wide.png", false, 1000, false},
                                           Shot{"main-window-light-narrow.png", false, 700, true}),
                         [](const auto& info) {
                             return std::string(info.param.dark ? "Dark" : "Light") +
                                    (info.param.narrow ? "Narrow" : "Wide");
                         });

// The welcome screen with the page area above and below 546 px, both
// kinds of device detected and Android chosen.
struct WelcomeShot {
    const char* file;
    bool dark;
    int width;
};

class WelcomeScreenshotTest : public OnX, public ::testing::WithParamInterface<WelcomeShot> {};

TEST_P(WelcomeScreenshotTest, WritesThePicture) {
    const WelcomeShot shot = GetParam();
    install_english();
    w->theme().set_dark(shot.dark);
    w->theme().sync_palette_scheme();
    w->set_prefs(QJsonObject{{"dots", false}, {"platform", "android"}});
    w->set_page("platform");
    w->set_adb_list_state(2);
    w->set_apple_device_present(true);
    w->handle()->resize(shot.width, 820);
    ASSERT_TRUE(w->show().has_value());
    settle_frames(w->handle());
    QQuickItem* screen = loaded_item("deviceTypeScreen");
    ASSERT_TRUE(screen);
    ASSERT_TRUE(wait_until([&] { return screen->property("appear").toReal() == 1.0; }));
    settle_frames(w->handle());
    EXPECT_EQ(screen->property("wide").toBool(), screen->width() >= 546) << screen->width();

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    const QString path = QString(QUILLET_SCREENSHOT_DIR) + "/" + shot.file;
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Welcome, WelcomeScreenshotTest,
                         ::testing::Values(WelcomeShot{"welcome-dark-wide.png", true, 1180},
                                           WelcomeShot{"welcome-dark-narrow.png", true, 760},
                                           WelcomeShot{"welcome-light-wide.png", false, 1180},
                                           WelcomeShot{"welcome-light-narrow.png", false, 760}),
                         [](const auto& info) {
                             return std::string(info.param.dark ? "Dark" : "Light") +
                                    (info.param.width > 1000 ? "Wide" : "Narrow");
                         });

// The main window's dialogs over an idle window, as the application shows them.
struct DialogShot {
    const char* name;
    const char* file;
    bool dark;
    bool close_dialog;  // else the message dialog
    bool remember;
    const char* title;
    const char* text;
    const char* primary;
    const char* secondary;
};

class DialogScreenshotTest : public OnX, public ::testing::WithParamInterface<DialogShot> {};

TEST_P(DialogScreenshotTest, WritesThePicture) {
    const DialogShot shot = GetParam();
    install_english();
    w->theme().set_dark(shot.dark);
    w->theme().sync_palette_scheme();
    w->set_prefs(QJsonObject{{"fit", "contain"}, {"dots", false}});
    w->set_page("android");
    w->set_settings_open(false);
    w->set_settings_progress(0);
    w->handle()->resize(900, 640);
    ASSERT_TRUE(w->show().has_value());
    if (shot.close_dialog) {
        w->set_close_dialog_open(true);
    } else {
        w->set_dialog_title(QString::fromUtf8(shot.title));
        w->set_dialog_text(QString::fromUtf8(shot.text));
        w->set_dialog_primary(shot.primary);
        w->set_dialog_secondary(shot.secondary);
        w->set_dialog_open(true);
    }
    QQuickItem* dialog = loaded_item(shot.close_dialog ? "closeDialog" : "messageDialog");
    ASSERT_TRUE(dialog);
    if (shot.remember) dialog->setProperty("remember", true);
    ASSERT_TRUE(wait_until([&] { return dialog->property("appear").toReal() == 1.0; }, 5000));
    settle_frames(w->handle());

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    // The card's left padding shows its own fill over the dimmed window.
    QQuickItem* card_item = find_item(dialog, shot.close_dialog ? "closeCard" : "messageCard");
    const QPointF inside = card_item->mapToScene({8, card_item->height() / 2}) * w->handle()->devicePixelRatio();
    const QColor card = picture.pixelColor(inside.toPoint());
    if (shot.dark)
        EXPECT_LT(card.lightness(), 90);
    else
        EXPECT_GT(card.lightness(), 200);
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    const QString path = QString(QUILLET_SCREENSHOT_DIR) + "/" + shot.file;
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, DialogScreenshotTest,
    ::testing::Values(
        DialogShot{"CloseDark", "close-dialog-dark.png", true, true, false, "", "", "", ""},
        DialogShot{"CloseLight", "close-dialog-light.png", false, true, false, "", "", "", ""},
        DialogShot{"CloseDarkRemember", "close-dialog-dark-remember.png", true, true, true, "", "", "", ""},
        DialogShot{"MessageTwoButtons", "message-dialog-two-buttons.png", true, false, false, "Turn on mouse control on this phone",
                   "Xiaomi, Redmi and POCO phones ignore the mouse and the keyboard until \"USB debugging (Security "
                   "settings)\" is on in the phone's Developer options.",
                   "Open Developer options on the phone", "Later"},
        DialogShot{"MessageOkOnly", "message-dialog-ok-only.png", false, false, false, "Driver not changed",
                   "The device was busy. Unplug it, plug it in again and try once more.", "OK", ""},
        DialogShot{"MessageBusy", "message-dialog-busy.png", true, false, false, "Changing the device's driver…",
                   "Approve the system's permission prompt. Keep the cable plugged in until it finishes.", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The Android pairing section (with its form, or with the QR code dialog),
// the four guide step states beside it and the video card in the side panel
// with its explanation, encoder chooser, in-use row and preset note.
struct PairingShot {
    const char* file;
    bool dark;
    bool qr;
};

class PairingScreenshotTest : public OnX, public ::testing::WithParamInterface<PairingShot> {};

// A 29-module code picture: finder squares in three corners, the rest random,
// with the 4-module quiet zone, 6 px per module.
QImage sample_qr() {
    const int n = 29;
    std::mt19937 random(29);
    std::vector<bool> dark(n * n);
    for (auto&& d : dark) d = random() % 2;
    for (auto [ox, oy] : {std::pair{0, 0}, {n - 7, 0}, {0, n - 7}})
        for (int y = -1; y < 8; ++y)
            for (int x = -1; x < 8; ++x) {
                const int px = ox + x, py = oy + y;
                if (px < 0 || py < 0 || px >= n || py >= n) continue;
                const int ring = std::max(std::abs(x - 3), std::abs(y - 3));
                dark[py * n + px] = ring != 2 && ring != 4;
            }
    QImage image((n + 8) * 6, (n + 8) * 6, QImage::Format_RGBA8888);
    image.fill(Qt::white);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const int mx = x / 6 - 4, my = y / 6 - 4;
            if (mx >= 0 && my >= 0 && mx < n && my < n && dark[my * n + mx]) image.setPixelColor(x, y, Qt::black);
        }
    return image;
}

TEST_P(PairingScreenshotTest, WritesThePicture) {
    const PairingShot shot = GetParam();
    install_english();
    w->theme().set_dark(shot.dark);
    w->theme().sync_palette_scheme();
    w->set_prefs(QJsonObject{{"fit", "contain"}, {"dots", false}, {"androidProfile", "native-120"},
                             {"androidMaxSize", "0"}, {"androidFps", "120"}, {"androidBitrate", "40"},
                             {"androidCodec", "h264"}, {"androidEncoder", "c2.qti.avc.encoder"}});
    w->set_page("android");
    w->set_settings_open(false);
    w->set_settings_progress(0);
    w->set_hevc_available(true);
    w->info_state().set_show_info(true);
    EncoderCatalog& catalog = w->encoder_catalog();
    catalog.set_encoders({"h264", "h265"});
    catalog.set_summary(QString::fromUtf8("H.264: 2 (c2.qti.avc.encoder, OMX.google.h264.encoder) · H.265: 1"));
    catalog.set_choice_labels({"Auto", "c2.qti.avc.encoder", "OMX.google.h264.encoder"});
    catalog.set_choice_values({"", "c2.qti.avc.encoder", "OMX.google.h264.encoder"});
    catalog.set_note(QString::fromUtf8("H.264 · c2.qti.avc.encoder"));
    w->set_apps_panel_open(true);
    w->set_side_panel_progress(1.0f);
    w->set_pairing_qr_image(sample_qr());
    w->set_qr_pairing_status("Waiting for the phone to scan…");
    w->set_qr_pairing_open(shot.qr);
    w->handle()->resize(1400, 900);

    // The section as the Android screens host it, and a guide of four steps.
    QQmlComponent c(w->engine());
    c.setData(R"(import QtQuick
import Quillet.Ui
Item {
    required property var root
    WifiPairingSection {
        objectName: "section"
        width: 440
        height: implicitHeight
        codeFormOpen: true
        busy: root.wifiPairingBusy
        qrOpen: root.qrPairingOpen
        qrImage: root.pairingQrImage
        qrStatus: root.qrPairingStatus
    }
    Column {
        x: 460
        width: 230
        StepList { width: 230; uiState: "done"; title: "Turn on USB debugging"; detail: "Settings › Developer options." }
        StepList { width: 230; uiState: "active"; title: "Allow this computer"; detail: "Tap Allow on the phone." }
        StepList { width: 230; uiState: "failed"; title: "Start the server"; detail: "The server did not answer." }
        StepList { width: 230; uiState: "todo"; title: "Mirror"; detail: "Press Start."; last: true }
    }
})", QUrl("qrc:/test/PairingScene.qml"));
    std::unique_ptr<QQuickItem> host(qobject_cast<QQuickItem*>(
        c.createWithInitialProperties({{"root", QVariant::fromValue(w->root())}})));
    ASSERT_TRUE(host) << c.errorString().toStdString();
    host->setParentItem(w->handle()->contentItem());
    host->setPosition({w->mirror_x() + 16, w->mirror_y() + 16});
    ASSERT_TRUE(w->show().has_value());
    settle_frames(w->handle());

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    const QString path = QString(QUILLET_SCREENSHOT_DIR) + "/" + shot.file;
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Pairing, PairingScreenshotTest,
                         ::testing::Values(PairingShot{"pairing-form-dark.png", true, false},
                                           PairingShot{"pairing-qr-dark.png", true, true},
                                           PairingShot{"pairing-form-light.png", false, false},
                                           PairingShot{"pairing-qr-light.png", false, true}),
                         [](const auto& info) {
                             return std::string(info.param.dark ? "Dark" : "Light") + (info.param.qr ? "Qr" : "Form");
                         });

}  // namespace
}  // namespace quillet::ui::testing
