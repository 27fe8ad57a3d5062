// Pictures of the real main window under X (Xvfb + Mesa in the test run):
// dark and light, wide and narrow, written into the build folder as PNG.
#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <QSGRendererInterface>
#include <QSurfaceFormat>
#include <QTimer>
#include <algorithm>
#include <random>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Puts the main window into preset states, draws it under X, grabs the finished frame and writes
// it as PNG into QUILLET_SCREENSHOT_DIR. Each picture test takes one parameter struct, sets
// language, theme, preferences and page state through the fixture's w, shows the window, lets
// frames settle and only then grabs; a grab before that could catch a half-drawn or moving scene.
// The pictures are not compared with stored ones: a test fails on a null grab, a failed save, or
// one of the few checks on size, lightness and layout. One further test looks at the window's
// surface format instead of its picture.
struct Shot {
    const char* file;
    bool dark;
    // In logical pixels; the saved picture is this times the device pixel ratio.
    int width;
    // Handed to the window as it stands, not worked out from width, so a new case must keep the
    // two in step: the cases below pair 700 with true and 1000 with false.
    bool narrow;
};

// Shared base that skips the test when there is no display to draw on. gtest does not run the test
// body after a skip in SetUp, so the bodies below can use the window without checking for this.
class OnX : public WindowTest {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the base set-up, which comes after it, is not reached
        // without a display. An empty DISPLAY counts the same as an unset one.
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
        WindowTest::SetUp();
    }
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one that OnX already has through WindowTest.
class ScreenshotTest : public OnX, public ::testing::WithParamInterface<Shot> {};

// The theme also picks the scene: dark cases show the Android page, light ones the Apple page. The
// four cases therefore cover two scenes at two widths, not each scene in both themes.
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
        // The open flag and the progress value are separate state, so a closed panel needs both
        // set; the sidebar in the other branch is closed the same way.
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
    // Set beside the resize because the width alone is not relied on to switch the layout.
    w->set_narrow_window(shot.narrow);
    w->handle()->resize(shot.width, 640);
    ASSERT_TRUE(w->show().has_value());
    settle_frames(w->handle());

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    // The grab is in device pixels: a width of 1000 gives 1000 at ratio 1 and 2000 at ratio 2.
    EXPECT_EQ(picture.width(), shot.width * w->handle()->devicePixelRatio());
    // The frame's surface shows the theme: dark or light.
    const QColor frame = picture.pixelColor(4, picture.height() / 2);
    // Lightness runs from 0 to 255, and the gap between 90 and 150 makes a mid-grey fail in both
    // themes. EXPECT rather than ASSERT lets the test go on, so the picture is still written when
    // the colour is wrong.
    if (shot.dark) EXPECT_LT(frame.lightness(), 90);
    else EXPECT_GT(frame.lightness(), 150);

    // Creates missing parent folders too and succeeds if the folder is already there. The result
    // is not looked at here; a folder that could not be made shows up as a failed save below.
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
                             // Becomes the end of the test's name, such as DarkNarrow. gtest wants
                             // these names unique within the suite and without dashes, so the file
                             // name would not do.
                             return std::string(info.param.dark ? "Dark" : "Light") +
                                    (info.param.narrow ? "Narrow" : "Wide");
                         });

// The window is drawn by OpenGL with neither a depth nor a stencil buffer
// (on a software renderer each costs the window's size in memory), and the
// pictures above come out the same.
TEST_F(OnX, TheWindowHasNoDepthOrStencilBuffer) {
    w->handle()->resize(1280, 720);
    ASSERT_TRUE(w->show().has_value());
    settle_frames(w->handle());
    // Stops here under another graphics API, because the depth and stencil sizes below describe an
    // OpenGL surface.
    ASSERT_EQ(w->handle()->rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL);
    // Read after the window is shown: a created window reports the format it really got, an
    // uncreated one only what was asked for.
    const QSurfaceFormat actual = w->handle()->format();
    // QSurfaceFormat gives -1 for a size that was not set and 0 for no buffer, so "at most 0"
    // accepts both.
    EXPECT_LE(actual.depthBufferSize(), 0);
    EXPECT_LE(actual.stencilBufferSize(), 0);
}

// The welcome screen with the page area above and below 546 px, both
// kinds of device detected and Android chosen.
struct WelcomeShot {
    const char* file;
    bool dark;
    // The page area is 16 less than this, which puts the cases on both sides of 546: 560 leaves
    // 544 (narrow) and 1180 leaves 1164 (wide).
    int width;
};

class WelcomeScreenshotTest : public OnX, public ::testing::WithParamInterface<WelcomeShot> {};

TEST_P(WelcomeScreenshotTest, WritesThePicture) {
    const WelcomeShot shot = GetParam();
    // Settings and device list closed: the page area is the window less 16.
    english_with_panels_closed();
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
    // "appear" climbs to 1 while the screen makes its entrance; a grab before the end would show
    // it part-way. The exact comparison works because the value ends on 1.0 itself. The frames
    // after the wait make sure that the final state has been drawn.
    ASSERT_TRUE(wait_until([&] { return screen->property("appear").toReal() == 1.0; }));
    settle_frames(w->handle());
    // Compares the layout choice with the item's own measured width rather than the case's, so the
    // check holds for whatever room the window really gives the screen. The width is printed on
    // failure.
    EXPECT_EQ(screen->property("wide").toBool(), screen->width() >= 546) << screen->width();

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    const QString path = QString(QUILLET_SCREENSHOT_DIR) + "/" + shot.file;
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Welcome, WelcomeScreenshotTest,
                         ::testing::Values(WelcomeShot{"welcome-dark-wide.png", true, 1180},
                                           WelcomeShot{"welcome-dark-narrow.png", true, 560},
                                           WelcomeShot{"welcome-light-wide.png", false, 1180},
                                           WelcomeShot{"welcome-light-narrow.png", false, 560}),
                         [](const auto& info) {
                             // The struct has no narrow flag, so the name comes from the width:
                             // 1180 gives Wide, 560 gives Narrow. A further width on the same side
                             // of 1000 in the same theme would repeat a name, which gtest rejects.
                             return std::string(info.param.dark ? "Dark" : "Light") +
                                    (info.param.width > 1000 ? "Wide" : "Narrow");
                         });

// The connection-mode chooser and the connect screen (Android, then iPhone /
// iPad) as the window hosts them, with the page area above and below 546 px.
struct FlowShot {
    // Ends the names of all four pictures of a case, so it must differ between cases or they
    // overwrite each other's files.
    const char* suffix;
    bool dark;
    int width;
};

class FlowScreenshotTest : public OnX, public ::testing::WithParamInterface<FlowShot> {
protected:
    // Grabs the window as it is now and writes name-suffix.png, for example
    // connect-apple-dark-wide.png. It settles frames first, so callers can change state and call
    // it at once. The ASSERT macros need a void function and leave only this one: after a failure
    // here the test carries on with its next picture.
    void save(const QString& name) {
        settle_frames(w->handle());
        const QImage picture = w->handle()->grabWindow();
        ASSERT_FALSE(picture.isNull());
        QDir().mkpath(QUILLET_SCREENSHOT_DIR);
        const QString path = QString(QUILLET_SCREENSHOT_DIR) + "/" + name + "-" + GetParam().suffix + ".png";
        ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
    }
};

// Walks one window through four pictures in a row. State is not reset between them, so each step
// builds on the ones before and their order matters.
TEST_P(FlowScreenshotTest, WritesThePictures) {
    const FlowShot shot = GetParam();
    english_with_panels_closed();
    w->theme().set_dark(shot.dark);
    w->theme().sync_palette_scheme();
    w->set_prefs(QJsonObject{{"dots", false}, {"lang", "en"}});
    w->handle()->resize(shot.width, 820);
    ASSERT_TRUE(w->show().has_value());
    // Exposed first: entrances only run on a shown window.
    settle_frames(w->handle());

    w->set_page("apple");
    w->set_connection_mode("apple");
    w->set_apple_link("wireless");
    // Opens the chooser after the mode and link are set, so that it comes up with them already
    // chosen.
    w->set_show_connection_mode(true);
    QQuickItem* chooser = loaded_item("connectionModeScreen");
    ASSERT_TRUE(chooser);
    ASSERT_TRUE(wait_until([&] { return chooser->property("appear").toReal() == 1.0; }, 10000));
    // Checks that the window's width puts the chooser on the expected side of 546. The 600 only
    // has to lie between the two window widths used: 560 gives 544 < 546, and 1180 gives 1164,
    // which is not.
    EXPECT_EQ(chooser->width() < 546, shot.width < 600) << chooser->width();
    save("connection-mode");

    // The chooser is closed before the connect screen is opened, so the next pictures show only
    // the latter.
    w->set_show_connection_mode(false);
    w->set_page("android");
    // Stays set to the end of the test, so the Wi-Fi and Apple pictures are taken with it too.
    w->set_adb_missing(true);
    w->set_show_connect_flow(true);
    QQuickItem* connect = loaded_item("connectDeviceScreen");
    ASSERT_TRUE(connect);
    save("connect-android");
    // Written on the QML item itself, not through w. The name must match a property that the
    // screen declares: for an unknown name setProperty merely attaches a dynamic property, and the
    // picture would keep the earlier method.
    connect->setProperty("androidMethod", "wifi");
    w->set_wifi_pairing_busy(true);
    w->set_wifi_pairing_status(QString::fromUtf8("Connecting to the phone over Wi-Fi…"));
    save("connect-android-wifi");
    // Switches the same screen over; the Wi-Fi method and the busy pairing state set above are
    // still in place underneath.
    connect->setProperty("platform", "apple");
    save("connect-apple");
}

INSTANTIATE_TEST_SUITE_P(Flow, FlowScreenshotTest,
                         ::testing::Values(FlowShot{"dark-wide", true, 1180}, FlowShot{"dark-narrow", true, 560},
                                           FlowShot{"light-wide", false, 1180}, FlowShot{"light-narrow", false, 560}),
                         [](const auto& info) {
                             return std::string(info.param.dark ? "Dark" : "Light") +
                                    (info.param.width > 1000 ? "Wide" : "Narrow");
                         });

// The main window's dialogs over an idle window, as the application shows them.
struct DialogShot {
    // The gtest case name, so letters and digits only and unique; the file name is kept apart
    // because it has dashes.
    const char* name;
    const char* file;
    bool dark;
    bool close_dialog;  // else the message dialog
    // Ticks the dialog's "remember" property before the picture; false leaves the property as the
    // dialog has it.
    bool remember;
    // This and the three texts after it are used only for the message dialog; the close dialog's
    // cases leave them empty.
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
    // The dialog is opened on a window already shown, so that its entrance runs. For the message
    // dialog the texts go in before the open flag, so it opens with its final content.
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
    // While the dialog is still coming in, its card is not at its final look, and the colour check
    // below would measure a mixture.
    ASSERT_TRUE(wait_until([&] { return dialog->property("appear").toReal() == 1.0; }, 5000));
    settle_frames(w->handle());

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    // The card's left padding shows its own fill over the dimmed window.
    QQuickItem* card_item = find_item(dialog, shot.close_dialog ? "closeCard" : "messageCard");
    // mapToScene gives logical coordinates but the picture is in device pixels, hence the factor:
    // a card whose left edge is at 200 is sampled at x = 208 at ratio 1 and at 416 at ratio 2.
    const QPointF inside = card_item->mapToScene({8, card_item->height() / 2}) * w->handle()->devicePixelRatio();
    const QColor card = picture.pixelColor(inside.toPoint());
    if (shot.dark) EXPECT_LT(card.lightness(), 90);
    else EXPECT_GT(card.lightness(), 200);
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
        DialogShot{"MessageTwoButtons", "message-dialog-two-buttons.png", true, false, false,
                   "Turn on mouse control on this phone",
                   "Xiaomi, Redmi and POCO phones ignore the mouse and the keyboard until \"USB debugging (Security "
                   "settings)\" is on in the phone's Developer options.",
                   "Open Developer options on the phone", "Later"},
        DialogShot{"MessageOkOnly", "message-dialog-ok-only.png", false, false, false, "Driver not changed",
                   "The device was busy. Unplug it, plug it in again and try once more.", "OK", ""},
        DialogShot{"MessageBusy", "message-dialog-busy.png", true, false, false, "Looking at the device…",
                   "Quillet reads the device and lists the steps to take. Nothing on this PC is changed.", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The Android pairing section (with its form, or with the QR code dialog),
// the four guide step states beside it and the video card in the side panel
// with its explanation, encoder chooser, in-use row and preset note.
struct PairingShot {
    const char* file;
    bool dark;
    // Opens the QR dialog. The scene keeps codeFormOpen true in both cases, so this is the only
    // difference between the Form and Qr pictures of a theme.
    bool qr;
};

class PairingScreenshotTest : public OnX, public ::testing::WithParamInterface<PairingShot> {};

// A 29-module code picture: finder squares in three corners, the rest random,
// with the 4-module quiet zone, 6 px per module.
QImage sample_qr() {
    const int n = 29;
    // The fixed seed and the generator's raw output, both laid down by the C++ standard, give the
    // same pattern on each run and platform; a distribution class could differ between standard
    // libraries.
    std::mt19937 random(29);
    // One flag per module, row by row: module (x, y) is at y * n + x.
    std::vector<bool> dark(n * n);
    // vector<bool> hands out temporary proxy objects, which auto& could not bind to; auto&& can,
    // and writing through it changes the stored bit.
    for (auto&& d : dark) d = random() % 2;
    // Top-left, top-right and bottom-left corners of the 7-module finder squares; n - 7 is 22. The
    // first pair is spelled out because the bare braces after it take their type from it.
    for (auto [ox, oy] : {std::pair{0, 0}, {n - 7, 0}, {0, n - 7}})
        for (int y = -1; y < 8; ++y)
            for (int x = -1; x < 8; ++x) {
                const int px = ox + x, py = oy + y;
                // The loops run one module beyond the square, from -1 to 7, to lay a light border
                // round it. Where the square touches the edge, that border falls outside the grid
                // and must be skipped, or the index would hit another row or leave the vector.
                if (px < 0 || py < 0 || px >= n || py >= n) continue;
                // Distance from the square's centre (3, 3), counted in square rings. On the middle
                // row x = 3 gives 0 and x = 2 gives 1 (dark core), x = 1 gives 2 (light), x = 0
                // gives 3 (dark frame) and x = -1 gives 4 (light border). This overwrites the
                // random modules there.
                const int ring = std::max(std::abs(x - 3), std::abs(y - 3));
                dark[py * n + px] = ring != 2 && ring != 4;
            }
    // 29 modules plus 4 quiet ones on both sides make 37, at 6 px each: a 222 px square.
    QImage image((n + 8) * 6, (n + 8) * 6, QImage::Format_RGBA8888);
    image.fill(Qt::white);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // Pixel to module, less the quiet zone: x = 23 gives 3 - 4 = -1, still quiet, and x =
            // 24 gives module 0. At the far side x = 198 gives 29, quiet again.
            const int mx = x / 6 - 4, my = y / 6 - 4;
            // The range tests come first and guard the index; pixels of the quiet zone fail them
            // and keep the white fill.
            if (mx >= 0 && my >= 0 && mx < n && my < n && dark[my * n + mx]) image.setPixelColor(x, y, Qt::black);
        }
    return image;
}

TEST_P(PairingScreenshotTest, WritesThePicture) {
    const PairingShot shot = GetParam();
    install_english();
    w->theme().set_dark(shot.dark);
    w->theme().sync_palette_scheme();
    // androidEncoder and androidCodec must name entries of the catalogue filled below for the
    // chooser to show a selected encoder.
    w->set_prefs(QJsonObject{{"fit", "contain"},
                             {"dots", false},
                             {"androidProfile", "native-120"},
                             {"androidMaxSize", "0"},
                             {"androidFps", "120"},
                             {"androidBitrate", "40"},
                             {"androidCodec", "h264"},
                             {"androidEncoder", "c2.qti.avc.encoder"}});
    w->set_page("android");
    w->set_settings_open(false);
    w->set_settings_progress(0);
    w->set_hevc_available(true);
    w->info_state().set_show_info(true);
    EncoderCatalog& catalog = w->encoder_catalog();
    catalog.set_encoders({"h264", "h265"});
    catalog.set_summary(QString::fromUtf8("H.264: 2 (c2.qti.avc.encoder, OMX.google.h264.encoder) · H.265: 1"));
    catalog.set_choice_labels({"Auto", "c2.qti.avc.encoder", "OMX.google.h264.encoder"});
    // Runs parallel to the labels above: the entry at an index is the value behind the label at
    // the same index, so both lists need the same length and order.
    catalog.set_choice_values({"", "c2.qti.avc.encoder", "OMX.google.h264.encoder"});
    catalog.set_note(QString::fromUtf8("H.264 · c2.qti.avc.encoder"));
    w->set_apps_panel_open(true);
    w->set_side_panel_progress(1.0f);
    // Set in both cases; whether the code is seen depends on the open flag alone.
    w->set_pairing_qr_image(sample_qr());
    w->set_qr_pairing_status("Waiting for the phone to scan…");
    w->set_qr_pairing_open(shot.qr);
    w->handle()->resize(1400, 900);

    // The section as the Android screens host it, and a guide of four steps.
    QQmlComponent c(w->engine());
    // Compiles the scene from this text in the window's own engine. The URL given at the end is
    // not loaded: it serves as the base for relative names and appears in error messages.
    c.setData(R"(import QtQuick
import Quillet.Ui
Item {
    required property var root
    WifiPairingSection {
        objectName: "section"
        width: 440
        height: implicitHeight
        codeFormOpen: true
        busy: root.mainState.wifiPairingBusy
        qrOpen: root.mainState.qrPairingOpen
        qrImage: root.mainState.pairingQrImage
        qrStatus: root.mainState.qrPairingStatus
    }
    Column {
        x: 460
        width: 230
        StepList { width: 230; uiState: "done"; title: "Turn on USB debugging"; detail: "Settings › Developer options." }
        StepList { width: 230; uiState: "active"; title: "Allow this computer"; detail: "Tap Allow on the phone." }
        StepList { width: 230; uiState: "failed"; title: "Start the server"; detail: "The server did not answer." }
        StepList { width: 230; uiState: "todo"; title: "Mirror"; detail: "Press Start."; last: true }
    }
})",
              QUrl("qrc:/test/PairingScene.qml"));
    // root is a required property, so it has to be passed at creation; setting it afterwards would
    // be too late and createWithInitialProperties would return null. The unique_ptr owns the item,
    // and being declared after the component it is destroyed first.
    std::unique_ptr<QQuickItem> host(
        qobject_cast<QQuickItem*>(c.createWithInitialProperties({{"root", QVariant::fromValue(w->root())}})));
    ASSERT_TRUE(host) << c.errorString().toStdString();
    // Makes the item part of the drawn scene; without a visual parent it would not appear. A
    // parent item does not take ownership, so the unique_ptr stays the owner.
    host->setParentItem(w->handle()->contentItem());
    // Places the scene 16 px inside the mirror area. The values are read once and not bound, so
    // the item does not follow a later change of that area.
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

// The Android panel as the main window shows it: two phones with one picked,
// adb missing (downloading, then failed), the pairing section with its form
// or the QR code, and the video card open (help, encoder chooser) or collapsed.
enum class PanelScene { Phones, Downloading, Failed, PairingForm, PairingQr, VideoOpen, VideoCollapsed };
struct PanelShot {
    // Used in the file name with its dashes and in the test name without them. Each name comes
    // twice, once per theme, and the theme suffix tells the two apart.
    const char* name;
    bool dark;
    PanelScene scene;
};

class PanelScreenshotTest : public OnX, public ::testing::WithParamInterface<PanelShot> {};

// Most scenes are prepared through w before the window is shown. The pairing form and the
// collapsed video card are reached through the panel's own items, so they can only be set once the
// panel exists.
TEST_P(PanelScreenshotTest, WritesThePicture) {
    const PanelShot shot = GetParam();
    install_english();
    w->theme().set_dark(shot.dark);
    w->theme().sync_palette_scheme();
    w->set_prefs(QJsonObject{{"fit", "contain"},
                             {"dots", false},
                             {"androidProfile", "balanced"},
                             {"androidMaxSize", "1920"},
                             {"androidFps", "60"},
                             {"androidBitrate", "16"},
                             {"androidCodec", "auto"},
                             {"androidEncoder", ""}});
    w->set_page("android");
    w->set_settings_open(false);
    w->set_settings_progress(0);
    w->set_hevc_available(true);
    w->set_adb_download_host("dl.google.com");
    const auto row = [](const char* name, const char* detail, bool ready, bool selected, bool both, bool can_switch) {
        AdbDeviceRow r;
        r.name = QString::fromUtf8(name);
        r.detail = QString::fromUtf8(detail);
        r.ready = ready, r.selected = selected, r.usb_and_wifi = both, r.can_switch_to_wifi = can_switch;
        return r;
    };
    // These two scenes show the missing-adb state; the other five all start from the same list of
    // two phones.
    const bool adb_missing = shot.scene == PanelScene::Downloading || shot.scene == PanelScene::Failed;
    if (adb_missing) {
        w->set_adb_missing(true);
        w->set_adb_status("adb is not installed yet.");
        w->set_adb_download_progress(shot.scene == PanelScene::Downloading ? 0.457f : -1.0f);
        if (shot.scene == PanelScene::Failed)
            w->set_adb_download_text(
                "Could not install adb. Check the internet connection and try again. (connection refused)");
    } else {
        w->set_adb_status("2 device(s) seen through ADB.");
        w->set_adb_devices({row("Pixel 8", "USB · Android 14 · Ready", true, true, false, true),
                            row("Galaxy S23", "Wi-Fi · Android 13 · Ready", true, false, false, false)});
        // The selection is stated twice, here by index and in the row's selected flag, and both
        // must point at the same phone: row 0, the Pixel 8.
        w->set_selected_adb_row(0);
    }
    if (shot.scene == PanelScene::PairingQr) {
        w->set_pairing_qr_image(sample_qr());
        w->set_qr_pairing_status("Waiting for the phone to scan…");
        w->set_qr_pairing_open(true);
    }
    if (shot.scene == PanelScene::VideoOpen) {
        w->info_state().set_show_info(true);
        EncoderCatalog& catalog = w->encoder_catalog();
        catalog.set_encoders({"h264", "h265"});
        catalog.set_summary(QString::fromUtf8("H.264: 2 (c2.qti.avc.encoder, OMX.google.h264.encoder) · H.265: 1"));
        catalog.set_choice_labels({"Auto", "c2.qti.avc.encoder", "OMX.google.h264.encoder"});
        catalog.set_choice_values({"", "c2.qti.avc.encoder", "OMX.google.h264.encoder"});
        catalog.set_note(QString::fromUtf8("H.264 · c2.qti.avc.encoder"));
    }
    w->handle()->resize(1000, 900);
    ASSERT_TRUE(w->show().has_value());
    QQuickItem* panel = loaded_item("androidPanel");
    ASSERT_TRUE(panel);
    // Searches below the panel rather than the whole window, so an item of the same name elsewhere
    // is not picked up.
    const auto in_panel = [&](const char* name) { return find_item(panel, QString::fromLatin1(name)); };
    if (shot.scene == PanelScene::PairingForm) {
        // Emits the button's signal directly, with no mouse event or position needed. Its handler
        // has run when the call returns, so the pairing section can be fetched from its host on
        // the next line; if the host has no item, the ASSERT ends the test.
        QMetaObject::invokeMethod(in_panel("wifiLinkButton"), "clicked");
        QQuickItem* section = in_panel("wifiPairingHost")->property("item").value<QQuickItem*>();
        ASSERT_TRUE(section);
        section->setProperty("codeFormOpen", true);
    }
    if (shot.scene == PanelScene::VideoCollapsed) in_panel("panelVideoCard")->setProperty("collapsed", true);
    // The layout must have taken in the opened form or collapsed card before the positions and
    // heights below are read.
    settle_frames(w->handle());
    // Scrolls the column so that the block of interest is near the card's top.
    const char* target = shot.scene == PanelScene::PairingForm || shot.scene == PanelScene::PairingQr ? "wifiLinkRow"
                         : shot.scene == PanelScene::VideoOpen || shot.scene == PanelScene::VideoCollapsed
                             ? "panelVideoCard"
                             : nullptr;
    // Null for the phone list and the adb scenes, which are pictured unscrolled.
    if (target) {
        auto* flick = in_panel("panelScroll")->property("contentItem").value<QQuickItem*>();
        ASSERT_TRUE(flick);
        const double wanted = in_panel(target)->y() + 18 - 10;
        // The furthest the column can scroll: content 1500 high in a 800 high view gives 700. It
        // is negative when the content is shorter than the view.
        const double most = flick->property("contentHeight").toDouble() - flick->height();
        // The upper limit goes first and 0 last, so 0 wins when most is negative: wanted 308 with
        // most -50 gives 0, while wanted 900 with most 700 gives 700. std::clamp is undefined when
        // its lower bound exceeds the upper one.
        flick->setProperty("contentY", std::max(0.0, std::min(wanted, most)));
        // The new scroll position needs a fresh frame before the grab.
        settle_frames(w->handle());
    }

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    // The card's fill shows the theme.
    QQuickItem* card = in_panel("panelCard");
    // Sampled 6 px inside the card's left edge at half height, then scaled from logical to device
    // pixels to match the picture.
    const QPointF inside = card->mapToScene({6, card->height() / 2}) * w->handle()->devicePixelRatio();
    const QColor fill = picture.pixelColor(inside.toPoint());
    if (shot.dark) EXPECT_LT(fill.lightness(), 90);
    else EXPECT_GT(fill.lightness(), 200);
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    // Gives, for example, android-panel-pairing-form-dark.png.
    const QString path =
        QString(QUILLET_SCREENSHOT_DIR) + "/android-panel-" + shot.name + (shot.dark ? "-dark" : "-light") + ".png";
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(AndroidPanel, PanelScreenshotTest,
                         ::testing::Values(PanelShot{"phones", true, PanelScene::Phones},
                                           PanelShot{"phones", false, PanelScene::Phones},
                                           PanelShot{"downloading", true, PanelScene::Downloading},
                                           PanelShot{"downloading", false, PanelScene::Downloading},
                                           PanelShot{"failed", true, PanelScene::Failed},
                                           PanelShot{"failed", false, PanelScene::Failed},
                                           PanelShot{"pairing-form", true, PanelScene::PairingForm},
                                           PanelShot{"pairing-form", false, PanelScene::PairingForm},
                                           PanelShot{"pairing-qr", true, PanelScene::PairingQr},
                                           PanelShot{"pairing-qr", false, PanelScene::PairingQr},
                                           PanelShot{"video-open", true, PanelScene::VideoOpen},
                                           PanelShot{"video-open", false, PanelScene::VideoOpen},
                                           PanelShot{"video-collapsed", true, PanelScene::VideoCollapsed},
                                           PanelShot{"video-collapsed", false, PanelScene::VideoCollapsed}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // gtest does not accept dashes in a case name: pairing-form becomes
                             // pairingformDark.
                             std::erase(n, '-');
                             return n + (info.param.dark ? "Dark" : "Light");
                         });

}  // namespace
}  // namespace quillet::ui::testing
