// The Android panel as the main window hosts it (offscreen): the card's size
// rules, which blocks show for which window state, the start options and the
// device rows' Wi-Fi switch, the adb install card's percentages, the link
// buttons, the pairing section's host and the video card inside the panel.
#include <QJsonObject>
#include <QQmlContext>
#include <QQmlProperty>
#include <cmath>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Builds one row for set_adb_devices. The detail text depends on usb_and_wifi alone and reads
// "Ready" even when `ready` is false, so the tests tell rows apart by their flags and names, not
// by this text.
AdbDeviceRow phone_row(const char* name, bool ready, bool selected, bool usb_and_wifi = false,
                       bool can_switch = false) {
    AdbDeviceRow r;
    r.name = name;
    // fromUtf8 because the middle dots are not ASCII.
    r.detail = QString::fromUtf8(usb_and_wifi ? "USB + Wi-Fi · Android 14 · Ready" : "USB · Android 14 · Ready");
    r.ready = ready;
    r.selected = selected;
    r.usb_and_wifi = usb_and_wifi;
    r.can_switch_to_wifi = can_switch;
    return r;
}

// Each test drives the window through its setters and reads the result back from the QML items by
// object name. What the panel asks of the application is recorded as short strings in `calls`, in
// the order it arrives, so a test can compare whole sequences. The handlers only record: a click
// changes no device or phase by itself, the test has to set the new state.
class AndroidPanelTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        english_with_panels_closed();
        w->set_page("android");
        w->handle()->resize(900, 900);
        w->on_select_device([this](int row) { calls.push_back("select " + QString::number(row)); });
        w->on_setup_android_wifi([this](int row) { calls.push_back("wifi " + QString::number(row)); });
        w->on_start_android_mirroring([this](int row) { calls.push_back("start " + QString::number(row)); });
        w->on_start_android_mirroring_over(
            [this](int row, const QString& t) { calls.push_back("start " + QString::number(row) + " " + t); });
        w->on_toggle_mirroring([this] { calls.push_back("device type"); });
        w->on_install_adb([this] { calls.push_back("install"); });
        // Only androidMaxSize is recorded; other changed settings show up as "settings " with
        // whatever that one key holds.
        w->on_settings_changed(
            [this](const QJsonObject& p) { calls.push_back("settings " + p.value("androidMaxSize").toString()); });
        // A fatal failure here makes googletest skip the test body, so no test runs against a
        // window that did not open.
        ASSERT_TRUE(w->show().has_value());
        render();
    }
    QQuickItem* panel() const { return loaded_item("androidPanel"); }
    // Looks the panel up afresh on each call and gives null when either the panel or the item is
    // absent.
    QQuickItem* in_panel(const char* name) const {
        return panel() ? find_item(panel(), QString::fromLatin1(name)) : nullptr;
    }
    // Reads the Loader's `active` flag, not the item it holds. A Loader that is not found counts
    // as not shown, so the name has to match the markup for a negative check to mean anything.
    bool shown(const char* loader) const {
        QQuickItem* l = in_panel(loader);
        return l && l->property("active").toBool();
    }
    // Null both when the Loader is absent and when it holds nothing. The pointer is only good
    // while the Loader keeps its item; after a state change that may unload it, ask again.
    QQuickItem* loaded(const char* loader) const {
        QQuickItem* l = in_panel(loader);
        return l ? l->property("item").value<QQuickItem*>() : nullptr;
    }
    QString text_of(const char* loader) const {
        QQuickItem* i = loaded(loader);
        return i ? i->property("text").toString() : QString();
    }
    // The temporary string lives until the whole expression ends, so c_str() stays valid for the
    // lookup.
    QQuickItem* row(int i) const { return in_panel(("deviceRow" + std::to_string(i)).c_str()); }
    // The loaded item of a Loader inside `from`.
    static QQuickItem* inner(QQuickItem* from, const char* loader) {
        // A null `from` is passed through as null, so lookups can be chained without a check at
        // each step.
        QQuickItem* l = from ? find_item(from, QString::fromLatin1(loader)) : nullptr;
        return l ? l->property("item").value<QQuickItem*>() : nullptr;
    }
    // Runs the event loop for 20 ms between two renders, so that layout work which the first one
    // queues is done before sizes are read or items are clicked. Plain property and Loader checks
    // mostly do without it.
    void settle() {
        render();
        QTest::qWait(20);
        render();
    }
    // Returns the recorded calls and empties the list, so each comparison sees only what came
    // after the previous take.
    QStringList take_calls() { return std::exchange(calls, {}); }

    QStringList calls;
};

// The width is the available width less 32, at most 460; the height is the column plus 2, at most
// the available height less 32.
TEST_F(AndroidPanelTest, CardWidthAndHeightRules) {
    QQuickItem* p = panel();
    ASSERT_TRUE(p);
    struct Case {
        double available;
        double card;
    };
    // 491 and 492 sit on either side of the cap: 491 - 32 = 459 is still below it, 492 - 32 = 460
    // just reaches it. At 900 the cap holds and cardX becomes (900 - 460) / 2 = 220.
    for (auto [available, card] : {Case{491, 459}, Case{492, 460}, Case{900, 460}, Case{300, 268}}) {
        p->setProperty("availableWidth", available);
        EXPECT_DOUBLE_EQ(p->property("cardWidth").toDouble(), card) << available;
        EXPECT_DOUBLE_EQ(p->property("cardX").toDouble(), (available - card) / 2);
        EXPECT_DOUBLE_EQ(p->property("contentWidth").toDouble(), card);
    }
    p->setProperty("availableWidth", 600);
    // The column's height comes from laid-out content, so it has to settle at the new width before
    // it is read and used in the checks below.
    settle();
    const double column = p->property("columnHeight").toDouble();
    EXPECT_DOUBLE_EQ(column, in_panel("panelColumn")->implicitHeight() + 36);
    // Short content: the card is as tall as the column and centred.
    p->setProperty("availableHeight", column + 200);
    EXPECT_DOUBLE_EQ(p->property("cardHeight").toDouble(), column + 2);
    // The free space is column + 200 less a card of column + 2, that is 198, and half of it, 99,
    // lies above the card.
    EXPECT_DOUBLE_EQ(p->property("cardY").toDouble(), (200 - 2) / 2.0);
    // Too tall: the card keeps a 16 px margin and the column scrolls.
    p->setProperty("availableHeight", 400);
    // 400 - 2 * 16 = 368. The check relies on the column being taller than that; the scroll area
    // still reports the full column.
    EXPECT_DOUBLE_EQ(p->property("cardHeight").toDouble(), 368);
    EXPECT_DOUBLE_EQ(in_panel("panelScroll")->property("contentHeight").toDouble(), column);
    // No number for the height: the column's height decides.
    p->setProperty("availableHeight", std::nan(""));
    // NaN compares false with everything, so a plain minimum or comparison could let it through
    // into the card's size.
    EXPECT_DOUBLE_EQ(p->property("cardHeight").toDouble(), column + 2);

    // The video card is the inner width; its rows 28 less.
    p->setProperty("availableWidth", 491);
    settle();
    QQuickItem* video = in_panel("panelVideoCard");
    // At 491 the card is 459 wide: 459 - 36 = 423 for the video card and 423 - 28 = 395 for its
    // rows.
    EXPECT_DOUBLE_EQ(video->width(), 459 - 36);
    EXPECT_DOUBLE_EQ(video->property("contentWidth").toDouble(), 459 - 64);
}

TEST_F(AndroidPanelTest, BlocksFollowTheWindowState) {
    // The install card depends on this flag and not on the phase, so both blocks show together
    // here.
    w->set_adb_missing(true);
    w->set_android_phase("connecting");
    settle();
    EXPECT_TRUE(shown("adbInstallCard"));
    EXPECT_TRUE(shown("connectingHint"));
    EXPECT_FALSE(shown("startOptions"));
    EXPECT_EQ(text_of("connectingHint"), QString::fromUtf8("Connecting… the phone starts the scrcpy server."));

    // Only "connecting" itself shows the line; the start options take turns with it.
    for (const char* phase : {"Connecting", "connecting ", "idle", "error"}) {
        w->set_android_phase(phase);
        EXPECT_FALSE(shown("connectingHint")) << phase;
        EXPECT_TRUE(shown("startOptions")) << phase;
    }
    // A status of one blank is a status; an empty one is none.
    w->set_android_message(" ");
    EXPECT_TRUE(shown("statusMessageNote"));
    EXPECT_EQ(text_of("statusMessageNote"), " ");
    w->set_android_message("");
    EXPECT_FALSE(shown("statusMessageNote"));

    // The busy row: "Working…" until the job says more, the same row after.
    w->set_wifi_pairing_status("ignored while idle");
    EXPECT_FALSE(shown("pairingWorkingRow"));
    // Clears the text set above; otherwise the row would open with it instead of the "Working…"
    // fallback.
    w->set_wifi_pairing_status("");
    w->set_wifi_pairing_busy(true);
    QQuickItem* working = loaded("pairingWorkingRow");
    ASSERT_TRUE(working);
    QQuickItem* line = find_item(working, "workingText");
    EXPECT_EQ(line->property("text").toString(), QString::fromUtf8("Working…"));
    w->set_wifi_pairing_status("Pairing with the phone…");
    // The same item means the row was updated and not rebuilt when the text changed.
    EXPECT_EQ(loaded("pairingWorkingRow"), working);
    EXPECT_EQ(line->property("text").toString(), QString::fromUtf8("Pairing with the phone…"));

    // The steps never leave "todo".
    w->set_adb_devices({phone_row("Pixel", true, true)});
    w->set_selected_adb_row(0);
    // A ready, picked device and a start under way are the state in which progress would be
    // expected to show, so the steps are checked here.
    w->set_android_phase("connecting");
    for (const char* step : {"usbStep1", "usbStep2", "usbStep3"})
        EXPECT_EQ(in_panel(step)->property("uiState").toString(), "todo") << step;
    EXPECT_TRUE(in_panel("usbStep3")->property("last").toBool());
    EXPECT_FALSE(in_panel("usbStep2")->property("last").toBool());
}

// Two things decide the buttons, independently: usb_and_wifi of the picked row chooses between one
// button and a pair, and `ready` chooses whether the single button is filled. A selection outside
// the list counts as a row with neither.
TEST_F(AndroidPanelTest, StartOptionsFollowThePickedRow) {
    struct Case {
        const char* name;
        std::vector<AdbDeviceRow> rows;
        int selected;
        bool two_way;
        bool filled;
    };
    const Case cases[] = {
        {"nothing picked", {phone_row("A", true, false)}, -1, false, false},
        {"past the end", {phone_row("A", true, false)}, 3, false, false},
        {"not ready", {phone_row("A", false, true)}, 0, false, false},
        {"ready on one link", {phone_row("A", true, true)}, 0, false, true},
        {"ready on both links", {phone_row("A", true, false), phone_row("B", true, true, true)}, 1, true, true},
        {"both links, not ready", {phone_row("A", false, true, true)}, 0, true, false},
    };
    // The panel does not check the index it sends. With one row and selection 3 the single button
    // still reports "start 3", and with nothing picked "start -1", so the receiver has to cope
    // with both.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w->set_adb_devices(c.rows);
        w->set_selected_adb_row(c.selected);
        settle();
        EXPECT_EQ(shown("usbStartButton"), c.two_way);
        EXPECT_EQ(shown("wifiStartButton"), c.two_way);
        EXPECT_EQ(shown("pickedStartButton"), !c.two_way);
        // Drops anything recorded while the rows were being set, so the comparison holds the
        // clicks alone.
        take_calls();
        if (c.two_way) {
            click(loaded("usbStartButton"));
            click(loaded("wifiStartButton"));
            const QString i = QString::number(c.selected);
            // Each button of the pair names its link and the order follows the clicks: for row 1,
            // "start 1 usb" and then "start 1 wifi".
            EXPECT_EQ(take_calls(), (QStringList{"start " + i + " usb", "start " + i + " wifi"}));
        } else {
            EXPECT_EQ(loaded("pickedStartButton")->property("primary").toBool(), c.filled);
            click(loaded("pickedStartButton"));
            EXPECT_EQ(take_calls(), QStringList{"start " + QString::number(c.selected)});
        }
    }

    // A refresh that changes only the picked row's flags updates the row in
    // place and switches the buttons.
    w->set_adb_devices({phone_row("A", true, false), phone_row("B", true, true)});
    w->set_selected_adb_row(1);
    settle();
    // Kept to compare by address after the refresh: an equal pointer shows that the row's item was
    // reused.
    QQuickItem* before = row(1);
    ASSERT_TRUE(before);
    EXPECT_TRUE(shown("pickedStartButton"));
    w->set_adb_devices({phone_row("A", true, false), phone_row("B", true, true, true)});
    EXPECT_EQ(row(1), before);
    EXPECT_TRUE(shown("usbStartButton"));
    w->set_adb_devices({phone_row("A", true, false), phone_row("B", false, true)});
    EXPECT_TRUE(shown("pickedStartButton"));
    // The link flag is gone, so the single button returns, and it is unfilled because the row is
    // no longer ready.
    EXPECT_FALSE(loaded("pickedStartButton")->property("primary").toBool());
}

TEST_F(AndroidPanelTest, DeviceRowsPickAndSwitchToWifi) {
    // Pixel is ready, picked and can switch to Wi-Fi; Moto is none of these, so each mark below
    // must show on one row and be absent from the other.
    w->set_adb_devices({phone_row("Pixel", true, true, false, true), phone_row("Moto", false, false)});
    w->set_selected_adb_row(0);
    settle();
    QQuickItem* first = row(0);
    QQuickItem* second = row(1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(find_item(first, "rowName")->property("text").toString(), "Pixel");
    EXPECT_TRUE(inner(first, "checkMark"));
    EXPECT_FALSE(inner(second, "checkMark"));
    EXPECT_EQ(find_item(second, "statusDot")->property("color").value<QColor>(), w->theme().colors().warning);
    // rgba() packs the colour as 0xAARRGGBB, so the leading B2 is the alpha: the picked row's
    // border is partly transparent.
    EXPECT_EQ(
        find_item(first, "rowSurface")->property("border").value<QObject*>()->property("color").value<QColor>().rgba(),
        0xB269EBBBu);

    // The switch sends its own row and does not pick it.
    QQuickItem* wifi = inner(first, "wifiSwitch");
    ASSERT_TRUE(wifi);
    click(wifi);
    // Comparing the whole list also rules out a "select 0" from the row under the switch.
    EXPECT_EQ(take_calls(), QStringList{"wifi 0"});
    click(find_item(second, "rowName"));
    EXPECT_EQ(take_calls(), QStringList{"select 1"});

    // Inert while a Wi-Fi job runs: no request, no hint.
    w->set_wifi_pairing_busy(true);
    EXPECT_DOUBLE_EQ(wifi->opacity(), 0.42);
    QTest::mouseMove(w->handle(), centre(wifi));
    EXPECT_FALSE(w->popup_anchor().tip_open);
    click(wifi);
    // Only the Wi-Fi request is ruled out; the click may still reach the row underneath and record
    // something else, which take_calls clears.
    EXPECT_FALSE(take_calls().contains("wifi 0"));
    w->set_wifi_pairing_busy(false);
    // Gone while a start is under way, back after it.
    w->set_android_phase("connecting");
    // The switch is unloaded here, so `wifi` must not be used from now on; the checks look it up
    // again through `first`, which stays.
    EXPECT_FALSE(inner(first, "wifiSwitch"));
    w->set_android_phase("idle");
    EXPECT_TRUE(inner(first, "wifiSwitch"));

    // Hover survives a refresh that changes the row.
    QTest::mouseMove(w->handle(), centre(find_item(second, "rowName")));
    ASSERT_TRUE(second->property("hovered").toBool());
    // Changes both the name and the ready flag of the hovered row while the pointer stays still. A
    // rebuilt row would lose `hovered`, as no new mouse move follows.
    w->set_adb_devices({phone_row("Pixel", true, true, false, true), phone_row("Moto G", true, false)});
    EXPECT_EQ(row(1), second);
    EXPECT_TRUE(second->property("hovered").toBool());
    EXPECT_EQ(find_item(second, "rowName")->property("text").toString(), "Moto G");
    QQuickItem* surface = find_item(second, "rowSurface");
    // Polled, since the surface need not have its hover colour at once.
    EXPECT_TRUE(wait_until([&] { return surface->property("color").value<QColor>() == w->theme().row_hover(); }));

    // An empty list: no rows.
    w->set_adb_devices({});
    EXPECT_FALSE(row(0));
}

TEST_F(AndroidPanelTest, InstallCardProgressAndFailure) {
    w->set_adb_missing(true);
    w->set_adb_download_host("dl.example.test");
    settle();
    ASSERT_TRUE(loaded("adbInstallCard"));
    QQuickItem* card = loaded("adbInstallCard");
    QQuickItem* button = inner(card, "adbInstallButton");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->property("tooltip").toString(), "Download from dl.example.test, checked with SHA-256");
    // No download starts: the handler only records the request, and the progress is set by hand
    // below.
    click(button);
    EXPECT_EQ(take_calls(), QStringList{"install"});

    struct Case {
        float progress;
        const char* line;  // empty: no bar and no line
    };
    // 0.125 and 0.375 are exact in binary, so 12.5 and 37.5 are true halves and show that halves
    // round up, to 13 and 38. Zero already counts as running, and only a negative value means no
    // download. Above 1 the text goes on to 150 % while the bar stops at full width.
    for (auto [progress, line] : {Case{0.125f, "13"}, Case{0.375f, "38"}, Case{0.457f, "46"}, Case{0.999f, "100"},
                                  Case{0.0f, "0"}, Case{1.5f, "150"}, Case{-0.5f, ""}}) {
        w->set_adb_download_progress(progress);
        const bool running = line[0] != 0;
        // The bar and the install button replace each other, so exactly one of them is loaded in
        // each case.
        EXPECT_EQ(inner(card, "adbProgressBar") != nullptr, running) << progress;
        EXPECT_EQ(inner(card, "adbInstallButton") == nullptr, running) << progress;
        if (!running) continue;
        EXPECT_EQ(inner(card, "adbPercentLine")->property("text").toString(),
                  QString::fromUtf8("Downloading adb… ") + line + "%");
        QQuickItem* track = inner(card, "adbProgressBar");
        QQuickItem* fill = find_item(track, "adbProgressFill");
        // The fill's share is limited to 0..1: at 0.125 it is an eighth of the track, at 1.5 the
        // whole track. The width is polled below because it need not get there at once.
        const double want = track->width() * std::clamp(double(progress), 0.0, 1.0);
        EXPECT_TRUE(wait_until([&] { return std::abs(fill->width() - want) < 0.01; }))
            << progress << " " << fill->width();
    }

    // A failure text is shown as it comes, even when it is a message id.
    w->language().on_translate([](const QString& t, const QString&, const QString& a) {
        return translate_with({{"Install adb", "Pasang adb"}}, t, a);
    });
    // The button has been loaded since the -0.5 case, before the new translator was set, so its
    // label has to change in place.
    w->language().mark_catalogue_changed();
    w->set_adb_download_progress(-1);
    w->set_adb_download_text("Install adb");
    // The failure line and the button's label start from the same string; only the label passes
    // through the translator and becomes "Pasang adb".
    EXPECT_EQ(inner(card, "adbFailureLine")->property("text").toString(), "Install adb");
    EXPECT_EQ(inner(card, "adbInstallButton")->property("label").toString(), "Pasang adb");
    // adb found: no card whatever the rest says.
    w->set_adb_missing(false);
    EXPECT_FALSE(loaded("adbInstallCard"));
}

TEST_F(AndroidPanelTest, LinkButtonsAndThePairingSection) {
    // Tall enough for the whole column: the device-type button is its last row.
    w->handle()->resize(900, 1700);
    settle();
    QQuickItem* wifi = in_panel("wifiLinkButton");
    QQuickItem* type = in_panel("deviceTypeButton");
    ASSERT_TRUE(wifi && type);
    PopupAnchor& anchor = w->popup_anchor();
    // Hint hand-over: the device-type button has none and closes the Wi-Fi one.
    QTest::mouseMove(w->handle(), centre(wifi));
    EXPECT_TRUE(anchor.tip_open);
    EXPECT_EQ(anchor.tip_text, "Scan a QR code, a pairing code or an IP:port address");
    QTest::mouseMove(w->handle(), centre(type));
    EXPECT_FALSE(anchor.tip_open);
    anchor.tip_text = "someone else's";
    anchor.tip_open = true;
    // A point 40 px left of the card, outside every button. The pointer has to leave the
    // device-type button first, or the next move would not be a new entry.
    const QPointF beside = in_panel("panelCard")->mapToScene({-40, 100});
    QTest::mouseMove(w->handle(), beside.toPoint());
    QTest::mouseMove(w->handle(), centre(type) + QPoint(1, 0));
    EXPECT_TRUE(anchor.tip_open) << "hovering a button without a hint leaves another's open";
    // Unlike hovering, a click closes whatever hint is open, even one this button did not open.
    click(type);
    EXPECT_FALSE(anchor.tip_open);
    EXPECT_EQ(take_calls(), QStringList{"device type"});

    // The button opens the section (active look); the QR dialog keeps it.
    click(wifi);
    QQuickItem* section = loaded("wifiPairingHost");
    ASSERT_TRUE(section);
    EXPECT_TRUE(wifi->property("active").toBool());
    // Marks this instance of the section, so that a rebuilt one can be told apart by the flag
    // being false again.
    section->setProperty("codeFormOpen", true);
    w->set_qr_pairing_open(true);
    click(wifi);
    // The section is loaded while the button is active or the QR dialog is open. This click ends
    // the first reason and the dialog still holds the second; closing the dialog ends that too,
    // and the section goes.
    EXPECT_FALSE(wifi->property("active").toBool());
    EXPECT_EQ(loaded("wifiPairingHost"), section) << "the QR code keeps the section";
    w->set_qr_pairing_open(false);
    EXPECT_FALSE(loaded("wifiPairingHost"));
    // The earlier `section` pointer is dead by now, hence the fresh lookups.
    click(wifi);
    ASSERT_TRUE(loaded("wifiPairingHost"));
    EXPECT_FALSE(loaded("wifiPairingHost")->property("codeFormOpen").toBool()) << "a reopened section starts afresh";
    // Opened by hand, the section stays when the QR dialog closes.
    w->set_qr_pairing_open(true);
    w->set_qr_pairing_open(false);
    EXPECT_TRUE(loaded("wifiPairingHost"));

    // Empty translations: icon-only buttons of at least 34 px.
    w->language().on_translate([](const QString& t, const QString&, const QString& a) {
        if (t == "Connect over Wi-Fi" || t == "Change device type") return QString();
        return translate_with({}, t, a);
    });
    w->language().mark_catalogue_changed();
    // The widths follow from the new, empty labels and need a layout pass.
    settle();
    for (QQuickItem* b : {wifi, type}) {
        EXPECT_TRUE(b->property("label").toString().isEmpty());
        const double glyph = b->property("glyphWidth").toDouble();
        // 8 px on each side of the glyph, but no less than 34: a glyph of 16 would give 32 and so
        // 34, one of 20 gives 36.
        EXPECT_DOUBLE_EQ(b->width(), std::max(34.0, 8 + glyph + 8));
        EXPECT_GE(b->width(), 34);
    }
}

// H.265 is offered only when it is available and the encoder catalogue does not leave it out;
// "auto" and "h264" stay in each list checked here.
TEST_F(AndroidPanelTest, VideoCardInThePanel) {
    w->set_prefs(QJsonObject{{"androidProfile", "balanced"}, {"androidMaxSize", "1920"}, {"androidCodec", "auto"}});
    w->set_hevc_available(false);
    settle();
    QQuickItem* card = in_panel("panelVideoCard");
    ASSERT_TRUE(card);
    QQuickItem* codec = find_item(card, "codecChooser");
    EXPECT_EQ(codec->property("options").toStringList(), (QStringList{"auto", "h264"}));
    w->set_hevc_available(true);
    EXPECT_EQ(codec->property("options").toStringList(), (QStringList{"auto", "h264", "h265"}));
    // HEVC is still available at this point, so it is the catalogue alone that removes "h265".
    w->encoder_catalog().set_encoders({"h264"});
    EXPECT_EQ(codec->property("options").toStringList(), (QStringList{"auto", "h264"}));
    w->encoder_catalog().set_encoders({"h264", "h265"});
    EXPECT_EQ(codec->property("options").toStringList(), (QStringList{"auto", "h264", "h265"}));

    // A choice goes to the window's prefs, then to settingsChanged; the card follows.
    QMetaObject::invokeMethod(find_item(card, "resolutionChooser"), "choose", Q_ARG(QVariant, "1280"));
    EXPECT_EQ(take_calls(), QStringList{"settings 1280"});
    EXPECT_EQ(w->prefs().value("androidMaxSize").toString(), "1280");
    // The choice replaces one key and leaves the others as they were.
    EXPECT_EQ(w->prefs().value("androidProfile").toString(), "balanced");

    // Help toggle, note and divider; the high-rate note.
    EXPECT_TRUE(inner(card, "infoToggle"));
    EXPECT_FALSE(inner(card, "infoParagraph"));
    QMetaObject::invokeMethod(inner(card, "infoToggle"), "toggled");
    EXPECT_TRUE(inner(card, "infoParagraph") && inner(card, "infoDivider"));
    EXPECT_FALSE(inner(card, "presetNote"));
    w->set_prefs(QJsonObject{{"androidProfile", "fast-120"}});
    ASSERT_TRUE(inner(card, "presetNote"));
    EXPECT_TRUE(inner(card, "presetNote")->property("text").toString().startsWith("Long edge up to 1920 px"));

    // Collapsed: header and 36 px, no body, no help.
    settle();
    // Taken after settling, with the help paragraph and the preset note open, so the height
    // compared after reopening includes both.
    const double open_height = card->height();
    QQuickItem* chevron = find_item(card, "chevronButton");
    click(chevron);
    settle();
    // 62 px in all. The header, with the chevron, remains, so the `chevron` pointer can be clicked
    // again.
    EXPECT_DOUBLE_EQ(card->height(), 26 + 36);
    EXPECT_DOUBLE_EQ(find_item(card, "cardBody")->height(), 0);
    EXPECT_FALSE(inner(card, "infoToggle"));
    EXPECT_FALSE(inner(card, "infoParagraph"));
    click(chevron);
    settle();
    EXPECT_DOUBLE_EQ(card->height(), open_height);
    // The open state of the help outlives the paragraph, which was unloaded while the card was
    // collapsed.
    EXPECT_TRUE(inner(card, "infoParagraph")) << "the help comes back open";
}

}  // namespace
}  // namespace quillet::ui::testing
