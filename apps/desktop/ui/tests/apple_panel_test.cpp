// The iPhone/iPad panel (offscreen): the texts, guide, steps, tone and
// progress it derives from the window's Apple properties; which rows the
// waiting card shows; the connection toast's geometry, title, percentage and
// step states; the device rows; and the window callback every control raises.
#include <QQmlListReference>
#include <QQmlProperty>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// The detail line says "ready" whatever state is passed, so a test that needs a real reason in the
// row has to overwrite detail afterwards, as the cut-text test does.
AppleDeviceRow apple_row(const char* id, const char* state, bool selected, const char* name = "iPhone") {
    AppleDeviceRow r;
    r.device_id = id;
    r.state_word = state;
    r.detail = QString::fromUtf8("USB · iOS 17.2 · ready");
    r.name = name;
    r.selected = selected;
    return r;
}

// Gives each test a shown window whose callbacks only write down that they ran, plus a separate
// panel bound to that window. Tests change the window's properties through w and read the result
// back from the panel's QML properties and items. Because the callbacks merely record, a click
// changes no connection state by itself.
class ApplePanelTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        english_with_panels_closed();
        w->handle()->resize(1000, 900);
        // The recorded words are the test's own vocabulary and differ in places from the callback
        // they stand for: closing the picker is noted as "dismiss-connect-toast" and selecting by
        // id as "forget". Expected call lists must use these words.
        w->on_allow_firewall([this] { record("allow-firewall"); });
        w->on_settings_action([this](const QString& a) { record("settings-action " + a); });
        w->on_close_apple_picker([this] { record("dismiss-connect-toast"); });
        w->on_run_driver_action([this] { record("run-driver-action"); });
        w->on_select_device_by_id([this](const QString& id) { record("forget " + id); });
        w->on_select_apple_device([this](const QString& id) { record("select " + id); });
        w->on_switch_transport([this](const QString& l) { record("transport " + l); });
        w->on_start_apple_mirroring([this] { record("start"); });
        w->on_stop_all_sessions([this] { record("stop"); });
        // A fatal failure here leaves SetUp before the panel exists. GoogleTest then skips the
        // test body but still runs TearDown, which copes with an empty panel_.
        ASSERT_TRUE(w->show().has_value());
        render();
        // The usual panel is 400 wide. With a margin of 24 on both sides that leaves 400 − 48 =
        // 352 for the rows, the number many expectations below repeat.
        panel_ = make_panel(400, 800);
    }
    void TearDown() override {
        // The panel was created by the window's engine and hangs under its content item, so it is
        // destroyed before the base class tears down its own part.
        panel_.reset();
        WindowTest::TearDown();
    }
    // Notes the tooltip flag at the very moment a callback runs. Checking it after the click could
    // not tell whether the popover closed before the action or only after it.
    void record(const QString& call) {
        calls.push_back(call);
        tooltip_open_at_call.push_back(w->popup_anchor().tip_open);
    }
    // A panel of its own size on the window's root (the hosted one fills the page).
    std::unique_ptr<QQuickItem> make_panel(double width, double height) {
        QQmlComponent c(w->engine(), QUrl("qrc:/Quillet/Ui/app/ApplePanel.qml"));
        // The window is handed over as an initial property, so root is already set when the
        // panel's bindings are first evaluated. Setting it after create() would let them run once
        // against no window.
        QObject* o = c.createWithInitialProperties({{"root", QVariant::fromValue<QObject*>(w->handle())}});
        EXPECT_TRUE(o) << c.errorString().toStdString();
        auto* item = qobject_cast<QQuickItem*>(o);
        // This sets only the visual parent, which is needed for drawing and mouse input. Ownership
        // stays with the returned unique_ptr, so an extra panel disappears when its variable goes
        // out of scope.
        item->setParentItem(w->handle()->contentItem());
        // The size is set by hand and nothing ties it to the window, so a narrow and a wide panel
        // can exist side by side in one test and follow the same window properties.
        item->setSize({width, height});
        return std::unique_ptr<QQuickItem>(item);
    }
    QQuickItem* panel() const { return panel_.get(); }
    QVariant p(const char* name) const { return panel()->property(name); }
    QString text(const char* name) const { return p(name).toString(); }
    QStringList list(const char* name) const { return p(name).toStringList(); }
    QQuickItem* in_panel(const char* name) const { return find_item(panel(), QString::fromLatin1(name)); }
    // Asks the loader whether it is active, not whether anything is visible on screen. A loader
    // that cannot be found counts as not shown, so a renamed row has to be renamed in the tests
    // too.
    bool shown(const char* loader) const {
        QQuickItem* l = in_panel(loader);
        return l && l->property("active").toBool();
    }
    // Returns the loader's current item, or null while the loader is inactive or absent. A Loader
    // destroys its item when it is deactivated, so fetch the pointer again after any state change
    // that may hide the row.
    QQuickItem* loaded(const char* loader) const {
        QQuickItem* l = in_panel(loader);
        return l ? l->property("item").value<QQuickItem*>() : nullptr;
    }
    // Accepts a null start item, so it can be chained straight onto loaded() for a loader nested
    // inside another loader's item, such as the actions block inside the toast.
    static QQuickItem* loaded_in(QQuickItem* from, const char* loader) {
        QQuickItem* l = from ? find_item(from, QString::fromLatin1(loader)) : nullptr;
        return l ? l->property("item").value<QQuickItem*>() : nullptr;
    }
    // QObject::property cannot follow a dotted path into a grouped property. QQmlProperty resolves
    // "border.color", and rgba() keeps the alpha that the border expectations include.
    static QRgb border_of(QQuickItem* i) { return QQmlProperty::read(i, "border.color").value<QColor>().rgba(); }
    // Renders, lets the event loop run for 20 ms, then renders again, so that layout work
    // triggered by the first pass is finished before positions and heights are read.
    void settle() {
        render();
        QTest::qWait(20);
        render();
    }
    // Returns the calls so far and empties both records together. Clearing only one of them would
    // shift the tooltip flags against the calls they belong to.
    QStringList take_calls() {
        tooltip_open_at_call.clear();
        return std::exchange(calls, {});
    }
    // Writes all four properties each time, so the defaults also clear an AirPlay wait or an error
    // left by an earlier case. Link, connection mode, Wi-Fi readiness, picker stage and device
    // rows are not touched and must be reset separately.
    void set_state(const QString& device, const QString& need, bool airplay = false, const QString& error = "") {
        w->set_apple_device_label(device);
        w->set_driver_action(need);
        w->set_airplay_connecting(airplay);
        w->set_apple_error(error);
    }

    std::unique_ptr<QQuickItem> panel_;
    QStringList calls;
    // Runs parallel to calls: entry i is the tooltip state when calls[i] was raised.
    std::vector<bool> tooltip_open_at_call;
};

TEST_F(ApplePanelTest, NeedTextsAndTone) {
    struct Case {
        const char* need;
        const char* title;
        const char* label;
        const char* detail_start;
    };
    // The last three rows pin the fallback. An unknown need, a wrongly cased "Trust" and an empty
    // one all take the title and detail of "trust", yet the label falls back to "Needs a driver"
    // and not to "Needs Trust". Matching is therefore exact and case-sensitive.
    const Case cases[] = {
        {"restore", "Restore the Apple driver", "Needs a driver", "This device uses the Vesk Studio driver"},
        {"bind", "Install the Vesk Studio driver", "Needs a driver", "Vesk Studio uses the libusb0 driver"},
        {"package", "libusb 0.1 is not installed", "Needs a driver", "Install libusb 0.1"},
        {"removefilter", "Remove the libusb0 filter first", "Needs a driver", "A libusb0 filter is stacked"},
        {"mode", "Choose a connection mode", "Choose a mode", "Pick Apple Driver or Vesk Studio"},
        {"wifi", "Wi-Fi is not set up yet", "Wi-Fi not set up", "Plug in the cable once"},
        {"service", "Start the usbmuxd service", "Needs usbmuxd", "Linux sees the device"},
        {"trust", "Unlock it and tap Trust", "Needs Trust", "Unlock the device, tap Trust"},
        {"airplay", "Mirroring is not in this build", "Not in this build", "This iPhone/iPad runs iOS 26 or earlier"},
        {"secure", "The device could not be reached securely", "Not reached securely",
         "Unplug the cable, unlock the device"},
        {"unanswered", "The device did not answer", "No answer", "It has not told its model and iOS version."},
        {"xyz", "Unlock it and tap Trust", "Needs a driver", "Unlock the device, tap Trust"},
        {"Trust", "Unlock it and tap Trust", "Needs a driver", "Unlock the device, tap Trust"},
        {"", "Unlock it and tap Trust", "Needs a driver", "Unlock the device, tap Trust"},
    };
    Theme& theme = w->theme();
    // The texts must be the same in both themes while the tone changes, so the whole table runs
    // once in dark and once in light.
    for (bool dark : {true, false}) {
        theme.set_dark(dark);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.need);
            set_state("iPad", c.need);
            EXPECT_EQ(text("needTitle"), c.title);
            EXPECT_EQ(text("needLabel"), c.label);
            EXPECT_TRUE(text("needDetail").startsWith(c.detail_start)) << text("needDetail").toStdString();
            const QRgb tone = p("statusTone").value<QColor>().rgba();
            // The tone ignores which need it is: with a device present, an empty need gives green
            // and any other word in the table, even the unknown "xyz", gives amber.
            if (*c.need == 0) EXPECT_EQ(tone, dark ? 0xFF6CE4A8u : 0xFF116943u);
            else EXPECT_EQ(tone, dark ? 0xFFFFD08Au : 0xFF8A5106u);
        }
        // Without a device the tone is grey-blue although the need still says "trust", so the
        // missing device is judged before the need.
        set_state("", "trust");
        EXPECT_EQ(p("statusTone").value<QColor>().rgba(), dark ? 0xFF83A6B3u : 0xFF50737Fu);
    }
}

TEST_F(ApplePanelTest, GuideRulesAndWhenItShows) {
    const QString airplay_first = "Connect the iPhone/iPad and the PC to the same Wi-Fi.";
    struct Case {
        const char* name;
        const char* device;
        const char* need;
        bool airplay;
        const char* link;
        const char* active;
        const char* error;
        int lines;
        const char* first;
        bool show;
    };
    // The order of the rules shows in the line counts. An AirPlay wait gives 4 lines even with a
    // device; otherwise a device gives none; otherwise wireless gives 5 for "usbdirect" and 3 for
    // "apple", and any other link counts as wired with 5. The trust and error rows show that a
    // filled guide can still be hidden.
    const Case cases[] = {
        {"airplay with a device", "iPad", "", true, "wired", "apple", "", 4, "Connect the iPhone/iPad", true},
        {"airplay, device needs trust", "iPad", "trust", true, "wired", "apple", "", 4, "Connect the iPhone/iPad",
         false},
        {"a device", "iPad", "", false, "wired", "apple", "", 0, "", false},
        {"vesk studio over wi-fi", "", "", false, "wireless", "usbdirect", "", 5, "Press Start below.", true},
        {"apple over wi-fi", "", "", false, "wireless", "apple", "", 3, "Connect the iPhone/iPad", true},
        {"wired", "", "", false, "wired", "apple", "", 5, "Plug the iPhone/iPad", true},
        {"unknown link is wired", "", "", false, "Wireless", "usbdirect", "", 5, "Plug the iPhone/iPad", true},
        {"an error hides it", "", "", false, "wired", "apple", "boom", 5, "Plug the iPhone/iPad", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_state(c.device, c.need, c.airplay, c.error);
        w->set_apple_link(c.link);
        w->set_connection_mode(c.active);
        const QStringList guide = list("guide");
        // Stops the test on a wrong count, because the next check reads guide[0] and would run
        // past the end of a list that came back empty.
        ASSERT_EQ(guide.size(), c.lines);
        if (c.lines) {
            EXPECT_TRUE(guide[0].startsWith(c.first)) << guide[0].toStdString();
        }
        EXPECT_EQ(p("showGuide").toBool(), c.show);
        EXPECT_EQ(shown("guideBlock"), c.show);
        // The guide and the hint line take turns: in each of these cases exactly one of the two is
        // loaded.
        EXPECT_EQ(shown("unlockHint"), !c.show);
    }
    // The Vesk Studio Wi-Fi guide is "Press Start below." and then the AirPlay lines.
    set_state("", "");
    w->set_apple_link("wireless");
    w->set_connection_mode("usbdirect");
    // Kept before the AirPlay wait is switched on, because the same property then returns the 4
    // AirPlay lines. Dropping the first of the 5 must leave exactly those.
    const QStringList five = list("guide");
    set_state("", "", true);
    EXPECT_EQ(five.mid(1), list("guide"));
    EXPECT_EQ(five[1], airplay_first);
    // The wired guide in numbered rows, 9 apart.
    set_state("", "");
    w->set_apple_link("wired");
    // Row positions are known only after layout, unlike the derived texts above, which can be read
    // at once.
    settle();
    QQuickItem* guide = loaded("guideBlock");
    ASSERT_TRUE(guide);
    QQuickItem* first = find_item(guide, "numberedStep0");
    QQuickItem* second = find_item(guide, "numberedStep1");
    ASSERT_TRUE(first && second);
    EXPECT_DOUBLE_EQ(second->y(), first->y() + first->height() + 9);
    EXPECT_DOUBLE_EQ(guide->width(), 352);  // 400 − 48: below 420 the guide takes the row
}

TEST_F(ApplePanelTest, StepsFollowModeAndWifi) {
    // The steps are driven by the active mode, whereas the guide and the mode badge are tested
    // through set_connection_mode. Setting the wrong one of the two leaves the property under test
    // unchanged.
    w->set_active_mode("usbdirect");
    QVariantList steps = p("steps").toList();
    ASSERT_EQ(steps.size(), 4);
    // Each step is a pair of strings: index 0 is its title, index 1 the sentence below it.
    EXPECT_EQ(steps[0].toStringList(), (QStringList{"Detect device", "Found on USB through the libusb0 driver"}));
    EXPECT_EQ(steps[3].toStringList()[1], "Receiving the screen over Vesk Studio");
    // Only the exact word "usbdirect" selects the Vesk Studio sentences. An empty mode and the
    // differently cased "UsbDirect" get the same usbmuxd texts as "apple".
    for (const char* mode : {"apple", "", "UsbDirect"}) {
        w->set_active_mode(mode);
        // Wi-Fi readiness changes the tunnel sentence of the second step, while the first and the
        // last step must read the same either way.
        for (bool wifi : {false, true}) {
            w->set_apple_wifi_ready(wifi);
            steps = p("steps").toList();
            ASSERT_EQ(steps.size(), 4);
            EXPECT_EQ(steps[0].toStringList(), (QStringList{"Detect device", "Found through usbmuxd"}));
            EXPECT_EQ(steps[1].toStringList()[1], wifi ? "Opening an encrypted Wi-Fi tunnel to the device"
                                                       : "Opening an encrypted USB tunnel to the device");
            EXPECT_EQ(steps[3].toStringList(), (QStringList{"Start stream", "Receiving the screen in HEVC"}));
        }
    }
}

TEST_F(ApplePanelTest, ProgressAndItsAnimation) {
    // The target is stage / 4 held between 0 and 1: stage 1 gives 0.25, stage 6 would give 1.5 and
    // stops at 1.0, and stages −1 and −7 stop at 0.
    for (auto [stage, want] : {std::pair{-1, 0.0}, {0, 0.0}, {1, 0.25}, {2, 0.5}, {4, 1.0}, {6, 1.0}, {-7, 0.0}}) {
        w->set_apple_picker_index(stage);
        EXPECT_DOUBLE_EQ(p("progressTarget").toDouble(), want) << stage;
        // Comparing doubles with == works here because quarters are exact in binary and the
        // animation must finish on the target itself. Waiting also keeps one stage's movement from
        // running into the next.
        ASSERT_TRUE(wait_until([&] { return p("connectProgress").toDouble() == want; })) << stage;
    }
    // Stage 0 → 1: the bar moves over 420 ms, not at once.
    w->set_apple_picker_index(0);
    ASSERT_TRUE(wait_until([&] { return p("connectProgress").toDouble() == 0; }));
    QElapsedTimer t;
    // Started before the stage changes, so the measured time cannot come out shorter than the
    // animation.
    t.start();
    w->set_apple_picker_index(1);
    // After about 100 of the 420 ms the bar has to be strictly between its ends. A value of 0
    // would mean it has not started, 0.25 that it jumped.
    QTest::qWait(100);
    const double early = p("connectProgress").toDouble();
    EXPECT_GT(early, 0);
    EXPECT_LT(early, 0.25);
    ASSERT_TRUE(wait_until([&] { return p("connectProgress").toDouble() == 0.25; }));
    // The bound is 20 ms below the nominal 420, which leaves room for timer granularity.
    EXPECT_GE(t.elapsed(), 400);
}

TEST_F(ApplePanelTest, WaitingCardRows) {
    // Each row in this list is checked in each case: those a case names must be loaded and the
    // rest must not. A new row of the card has to be added here, or its absence is never tested.
    const std::vector<const char*> all = {"readyBadge",   "unlockHint",  "guideBlock",        "firewallCard",
                                          "deviceList",   "modeBadge",   "stopWaitingButton", "startButton",
                                          "mirrorButton", "driverButton"};
    struct Case {
        const char* name;
        const char* device;
        const char* need;
        bool airplay;
        bool rows;
        const char* title;
        std::vector<const char*> present;
        const char* error = "";
    };
    // Pairs of cases isolate one rule each. Device rows replace the ready badge, a need removes
    // the mode badge, and an AirPlay wait swaps the start buttons for the stop button and hides
    // the device list even when rows exist.
    const Case cases[] = {
        {"no device", "", "", false, false, "Plug in an iPhone or iPad", {"guideBlock", "modeBadge", "startButton"}},
        {"ready",
         "Ann's iPhone",
         "",
         false,
         false,
         "Ann's iPhone ready",
         {"readyBadge", "unlockHint", "modeBadge", "mirrorButton"}},
        {"ready with rows",
         "Ann's iPhone",
         "",
         false,
         true,
         "Ann's iPhone ready",
         {"unlockHint", "deviceList", "modeBadge", "mirrorButton"}},
        {"trust",
         "iPad",
         "trust",
         false,
         false,
         "Unlock it and tap Trust",
         {"readyBadge", "unlockHint", "mirrorButton"}},
        {"restore",
         "iPad",
         "restore",
         false,
         false,
         "Restore the Apple driver",
         {"readyBadge", "unlockHint", "driverButton"}},
        // A device this build cannot mirror keeps Start: the attempt says why.
        {"needs the receiver",
         "iPad",
         "airplay",
         false,
         false,
         "Mirroring is not in this build",
         {"readyBadge", "unlockHint", "mirrorButton"}},
        // Once it did, no button offers to try again.
        {"needs the receiver, Start refused",
         "iPad",
         "airplay",
         false,
         false,
         "Mirroring is not in this build",
         {"readyBadge", "unlockHint"},
         "This iPhone/iPad runs iOS 26 or earlier."},
        // A device that did not answer can be asked again at once.
        {"did not answer",
         "iPad",
         "unanswered",
         false,
         false,
         "The device did not answer",
         {"readyBadge", "unlockHint", "mirrorButton"}},
        {"airplay wait",
         "iPad",
         "",
         true,
         true,
         "Waiting for the iPhone / iPad",
         {"guideBlock", "modeBadge", "stopWaitingButton"}},
        {"airplay wait, no device",
         "",
         "",
         true,
         false,
         "Waiting for the iPhone / iPad",
         {"guideBlock", "modeBadge", "stopWaitingButton"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_state(c.device, c.need, c.airplay, c.error);
        w->set_apple_devices(c.rows ? std::vector<AppleDeviceRow>{apple_row("i:1", "ready", true)}
                                    : std::vector<AppleDeviceRow>{});
        EXPECT_EQ(in_panel("waitingTitle")->property("text").toString(), c.title);
        for (const char* row : all) {
            // The string_view makes the comparison go by text. With two plain const char* values,
            // find would compare addresses.
            const bool want = std::find(c.present.begin(), c.present.end(), std::string_view(row)) != c.present.end();
            EXPECT_EQ(shown(row), want) << row;
        }
    }
    // The cable: only on the wire; grey-blue at half alpha without a device.
    set_state("", "");
    w->set_apple_devices({});
    // Alpha 0x7F is about half of 0xFF. The colour part, 83A6B3, is the dark theme's tone for no
    // device, and with a device the cable takes the opaque green of the ready tone.
    EXPECT_EQ(loaded("cable")->property("color").value<QColor>().rgba(), 0x7F83A6B3u);
    set_state("iPad", "");
    EXPECT_EQ(loaded("cable")->property("color").value<QColor>().rgba(), 0xFF6CE4A8u);
    w->set_apple_link("wireless");
    EXPECT_FALSE(shown("cable"));
    w->set_apple_link("wired");
    // Wi-Fi readiness alone hides the cable, even though the link is still set to "wired".
    w->set_apple_wifi_ready(true);
    EXPECT_FALSE(shown("cable"));
    w->set_apple_wifi_ready(false);
    // The hint: the error in red first, then the need's sentence, then the unlock line.
    set_state("iPad", "trust", false, "Device went away");
    QQuickItem* hint = loaded("unlockHint");
    EXPECT_EQ(hint->property("text").toString(), "Device went away");
    EXPECT_EQ(hint->property("color").value<QColor>().rgba(), 0xFFFF8A80u);
    // Same device and need, but the error is now cleared by set_state's default, so the need's
    // sentence comes through.
    set_state("iPad", "trust");
    EXPECT_EQ(loaded("unlockHint")->property("text").toString(),
              "Unlock the device, tap Trust if it asks, then try again.");
    set_state("iPad", "");
    EXPECT_EQ(loaded("unlockHint")->property("text").toString(), "Unlock it, then press Start mirroring.");
    // The column is centred in the panel, rows at x 24 and 352 wide.
    settle();
    QQuickItem* column = in_panel("waitingColumn");
    EXPECT_DOUBLE_EQ(column->x(), 24);
    EXPECT_DOUBLE_EQ(column->width(), 352);
    // The expected top is half of the height left over: a column 500 high would start at (800 −
    // 500) / 2 = 150. Half a pixel of tolerance allows for rounding.
    EXPECT_NEAR(column->y(), (800 - column->implicitHeight()) / 2, 0.5);
    QQuickItem* outline = in_panel("phoneOutline");
    // The outline is 86 wide and centred in the 352 of the column, so it starts at 133.
    EXPECT_DOUBLE_EQ(outline->x(), (352 - 86) / 2.0);
    EXPECT_DOUBLE_EQ(outline->height(), 160);
}

// In the smallest window (the panel about 278 × 330 beside the sidebar) the
// waiting card's rows are taller than the panel: the wheel scrolls them until
// "Start mirroring" stands whole inside the panel, drawn in the accent fill.
TEST_F(ApplePanelTest, TheWheelReachesStartInTheSmallestWindow) {
    // Replaces the fixture's panel, which destroys the 400 × 800 one. Only this panel is left to
    // receive the wheel events.
    panel_ = make_panel(278, 330);
    set_state("Ann's iPhone", "");
    w->set_apple_devices({apple_row("i:1", "ready", true)});
    render();
    QQuickItem* button = loaded("mirrorButton");
    ASSERT_TRUE(button);
    // Maps the button's lower edge into the panel on each call, so it follows the scrolling. A
    // value stored once would never change.
    const auto bottom = [&] { return button->mapToItem(panel(), {0, button->height()}).y(); };
    // Guards the premise: if everything fitted at the start, the loop below would not run and the
    // test would pass without scrolling.
    ASSERT_GT(bottom(), panel()->height()) << "the rows fit: this case needs a lower panel";
    // Notch by notch, as a hand turns it, until Start is in (at most 20).
    for (int i = 0; i < 20 && bottom() > panel()->height(); ++i) {
        // Over the rows (a device row among them), not the card's margin.
        const QPointF at = panel()->mapToScene({panel()->width() / 2, panel()->height() * 0.6});
        // An angle delta of −120 is one notch of an ordinary wheel turned towards the user. The
        // pixel delta stays empty, as with a mouse that reports notches only.
        QWheelEvent wheel(at, w->handle()->mapToGlobal(at.toPoint()), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(w->handle(), &wheel);
        const qreal before = bottom();
        // Waits for this notch to take effect before sending the next. The result is ignored on
        // purpose: a notch that moves nothing costs 500 ms, and the limit of 20 still ends the
        // loop.
        wait_until([&] { return bottom() < before; }, 500);
    }
    wait_until([&] { return bottom() <= panel()->height(); });
    render();
    ASSERT_LE(bottom(), panel()->height()) << "the wheel does not bring Start into the panel";
    // The lower edge alone is not enough, since scrolling too far would push the button's top out
    // of the panel.
    EXPECT_GE(button->mapToItem(panel(), {0, 0}).y(), 0);
    const QImage shot = w->handle()->grabWindow();
    // Samples 4 px below the button's top edge, in the middle of its width, to hit the fill and
    // stay clear of the label. At 32 px high that is 12 px above the centre.
    const QPoint middle = centre(button) + QPoint(0, -button->height() / 2 + 4);
    const QColor fill = shot.pixelColor(middle);
    const QColor accent = w->theme().accent_alt();
    // Adds up the differences of the three channels. Being off by 10 in each gives 30 and passes,
    // while 20, 10 and 10 give 40 and fail, so slight blending is tolerated but a missing button
    // is not.
    EXPECT_LT(std::abs(fill.red() - accent.red()) + std::abs(fill.green() - accent.green()) +
                  std::abs(fill.blue() - accent.blue()),
              40)
        << "no Start drawn at its place: " << fill.name().toStdString();
}

TEST_F(ApplePanelTest, BadgeModeAndDriverTexts) {
    set_state("Ann's iPhone", "");
    // The ready badge appears only while there are no device rows, so the list has to be empty
    // before the badge is fetched.
    w->set_apple_devices({});
    settle();
    QQuickItem* badge = loaded("readyBadge");
    EXPECT_EQ(find_item(badge, "badgeState")->property("text").toString(), "Ready");
    w->set_apple_wifi_ready(true);
    // The badge's loader stays active here, so the pointer fetched before is still good and its
    // text changes in place.
    EXPECT_EQ(find_item(badge, "badgeState")->property("text").toString(), QString::fromUtf8("Ready · Wi-Fi"));
    EXPECT_EQ(find_item(badge, "badgeName")->property("text").toString(), "Ann's iPhone");
    EXPECT_EQ(border_of(find_item(badge, "pill")), 0x736CE4A8u);
    set_state("Ann's iPhone", "trust");
    EXPECT_EQ(find_item(loaded("readyBadge"), "badgeState")->property("text").toString(), "Needs Trust");
    // A long name: the pill never leaves the row and stays centred.
    set_state(QString(200, 'W'), "");
    settle();
    QQuickItem* pill = find_item(loaded("readyBadge"), "pill");
    EXPECT_DOUBLE_EQ(pill->width(), 352);
    EXPECT_DOUBLE_EQ(pill->x(), 0);

    set_state("", "");
    // The badge names "Apple Driver" for an empty mode as well, the same default the steps use.
    for (auto [active, want] : {std::pair{"usbdirect", "Vesk Studio · Change"},
                                {"apple", "Apple Driver · Change"},
                                {"", "Apple Driver · Change"}}) {
        w->set_connection_mode(active);
        EXPECT_EQ(find_item(loaded("modeBadge"), "modeButton")->property("label").toString(), QString::fromUtf8(want));
    }
    settle();
    QQuickItem* choice = find_item(loaded("modeBadge"), "linkChoice");
    EXPECT_DOUBLE_EQ(choice->width(), 190);
    EXPECT_DOUBLE_EQ(choice->height(), 32);
    w->set_apple_link("wireless");
    // The selector must follow the window's link even though nobody clicked it, so the value shown
    // comes from the window and not from the control's own last choice.
    EXPECT_EQ(choice->property("shownValue").toString(), "wireless");

    // Needs without an action word of their own, "wifi", "package" and the unknown "xyz", share
    // "Open settings". All of them hide the mode badge while the driver button is up.
    for (auto [need, label] : {std::pair{"restore", "Restore Apple driver"},
                               {"bind", "Install driver"},
                               {"removefilter", "Remove filter"},
                               {"mode", "Choose mode"},
                               {"service", "Get usbmuxd"},
                               {"wifi", "Open settings"},
                               {"package", "Open settings"},
                               {"xyz", "Open settings"}}) {
        set_state("iPad", need);
        ASSERT_TRUE(shown("driverButton")) << need;
        EXPECT_EQ(loaded("driverButton")->property("label").toString(), label);
        EXPECT_FALSE(shown("modeBadge")) << need;
    }
    set_state("iPad", "airplay");
    EXPECT_EQ(loaded("mirrorButton")->property("label").toString(), "Start mirroring");
    set_state("iPad", "trust");
    EXPECT_EQ(loaded("mirrorButton")->property("label").toString(), "Try again");
    QQuickItem* mirror = loaded("mirrorButton");
    set_state("iPad", "");
    // Comparing pointers catches a button that is rebuilt on a state change, since a rebuilt one
    // would lose a press or hover in progress.
    EXPECT_EQ(loaded("mirrorButton"), mirror) << "the same button, only its label changes";
    EXPECT_EQ(mirror->property("label").toString(), "Start mirroring");
}

TEST_F(ApplePanelTest, DeviceRows) {
    set_state("iPhone", "");
    // One row for each known state and one with an unknown state. Only the fourth, the saved
    // offline one, is selected, which lets the checks below separate selection from state.
    w->set_apple_devices({apple_row("i:1", "live", false, "Live"), apple_row("i:2", "ready", false),
                          apple_row("i:3", "need", false), apple_row("i:4", "offline", true, "Saved"),
                          apple_row("i:5", "weird", false)});
    settle();
    QQuickItem* list = loaded("deviceList");
    ASSERT_TRUE(list);
    std::vector<QQuickItem*> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(find_item(list, "appleRow" + QString::number(i)));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(rows[i]);
        EXPECT_DOUBLE_EQ(rows[i]->height(), 44);
        EXPECT_DOUBLE_EQ(rows[i]->width(), 352);
        if (i) {
            // Rows are 44 high with 6 between them, so each one starts 50 below the one before.
            EXPECT_DOUBLE_EQ(rows[i]->y(), rows[i - 1]->y() + 50);
        }
    }
    // In row order: live, ready, need, offline, unknown. The unknown state borrows the faded dot
    // of offline, but the checks below show that it gets neither the forget button nor the greyed
    // name.
    const QRgb dots[] = {0xFF69EBBB, 0xFF6CE4A8, 0xFFFFD08A, 0x9983A6B3, 0x9983A6B3};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(find_item(rows[i], "statusDot")->property("color").value<QColor>().rgba(), dots[i]) << i;
    auto has = [&](int i, const char* loader) { return find_item(rows[i], loader)->property("active").toBool(); };
    EXPECT_TRUE(has(3, "checkMark"));
    EXPECT_TRUE(has(3, "forgetButton"));
    EXPECT_FALSE(has(4, "forgetButton")) << "an unknown state is no saved device";
    EXPECT_FALSE(has(0, "checkMark"));
    EXPECT_EQ(find_item(rows[3], "rowName")->property("color").value<QColor>().rgba(), 0xFFAFC8D1u);
    EXPECT_EQ(find_item(rows[4], "rowName")->property("color").value<QColor>().rgba(), 0xFFEDF7FAu);
    EXPECT_EQ(border_of(find_item(rows[3], "rowSurface")), 0xB269EBBBu);

    take_calls();
    click(find_item(rows[3], "forgetTouch"));
    // Comparing the whole list also proves that the click on the forget button did not reach the
    // row underneath and select it.
    EXPECT_EQ(take_calls(), QStringList{"forget i:4"});
    QQuickItem* name = find_item(rows[3], "rowName");
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, name->mapToScene({4, 4}).toPoint());
    EXPECT_EQ(take_calls(), QStringList{"select i:4"});

    // Wide panel: rows stay 360 and centred.
    auto wide = make_panel(1000, 800);
    settle();
    QQuickItem* wide_row = find_item(wide.get(), "appleRow0");
    ASSERT_TRUE(wide_row);
    EXPECT_DOUBLE_EQ(wide_row->width(), 360);
    // The rows area starts at 24 and is 1000 − 48 = 952 wide. A row of 360 leaves 592, half of it
    // on each side, so it begins at 24 + 296 = 320.
    EXPECT_DOUBLE_EQ(wide_row->mapToItem(wide.get(), {0, 0}).x(), 24 + (952 - 360) / 2.0);

    // An AirPlay wait hides the list; no rows: no list at all.
    w->set_airplay_connecting(true);
    EXPECT_FALSE(shown("deviceList"));
    w->set_airplay_connecting(false);
    w->set_apple_devices({});
    EXPECT_FALSE(shown("deviceList"));
}

// A reason too long for the row is cut with "…" and shows whole in the shared
// tooltip over the row; a row whose texts fit opens none.
TEST_F(ApplePanelTest, CutRowTextsShowWholeInTheTooltip) {
    set_state("iPhone", "");
    AppleDeviceRow need = apple_row("i:2", "need", false);
    need.detail =
        QString::fromUtf8("USB · iOS 26.1 · needs the AirPlay receiver, not in this build, to show its screen");
    w->set_apple_devices({apple_row("i:1", "ready", false), need});
    settle();
    QQuickItem* list = loaded("deviceList");
    ASSERT_TRUE(list);
    QQuickItem* fits = find_item(list, "appleRow0");
    QQuickItem* cut = find_item(list, "appleRow1");
    ASSERT_TRUE(fits && cut);
    // A premise, not the result: if a wider font setup or a shorter text let the reason fit, no
    // tooltip would be due and the rest would say nothing.
    EXPECT_TRUE(find_item(cut, "rowDetail")->property("truncated").toBool()) << "the case needs a cut reason";
    // Held by reference, so each later read sees the current state of the shared tooltip instead
    // of a copy from before the mouse moved.
    const PopupAnchor& tip = w->popup_anchor();
    // The pointer goes onto the name, not onto the cut detail, because hovering anywhere on the
    // row's texts should be enough.
    QTest::mouseMove(w->handle(), find_item(cut, "rowName")->mapToScene({4, 4}).toPoint());
    EXPECT_TRUE(tip.tip_open);
    EXPECT_EQ(tip.tip_text, need.detail);
    // The tooltip is placed by the row's lower edge in scene coordinates, 44 being the row height.
    EXPECT_EQ(tip.tip_y, cut->mapToScene({0, 44}).y());
    QTest::mouseMove(w->handle(), find_item(fits, "rowName")->mapToScene({4, 4}).toPoint());
    EXPECT_FALSE(tip.tip_open);

    // A wide panel gives the rows the width the reason needs: whole, all rows
    // alike and centred.
    auto wide = make_panel(1000, 800);
    settle();
    QQuickItem* wide_cut = find_item(wide.get(), "appleRow1");
    QQuickItem* wide_fits = find_item(wide.get(), "appleRow0");
    ASSERT_TRUE(wide_cut && wide_fits);
    EXPECT_FALSE(find_item(wide_cut, "rowDetail")->property("truncated").toBool())
        << "the reason is cut in a wide panel";
    EXPECT_GT(wide_cut->width(), 360);
    EXPECT_LE(wide_cut->width(), 952);
    // The row with the short text must widen along with the long one, or the left edges in the
    // list would no longer line up.
    EXPECT_DOUBLE_EQ(wide_fits->width(), wide_cut->width());
    EXPECT_DOUBLE_EQ(wide_cut->mapToItem(wide.get(), {0, 0}).x(), 24 + (952 - wide_cut->width()) / 2.0);
}

TEST_F(ApplePanelTest, FirewallCard) {
    w->set_firewall_blocked(true);
    // The blocked flag is already set here, so this shows that the flag alone does not bring up
    // the card.
    EXPECT_FALSE(shown("firewallCard")) << "only during an AirPlay wait";
    set_state("", "", true);
    settle();
    QQuickItem* box = find_item(loaded("firewallCard"), "firewallBox");
    ASSERT_TRUE(box);
    EXPECT_DOUBLE_EQ(box->width(), 352);
    EXPECT_EQ(box->property("color").value<QColor>().rgba(), 0x19FFD08Au);
    EXPECT_EQ(border_of(box), 0x7FFFD08Au);
    // Measured before a status text exists, so the later check sees just what the status line
    // adds: its own height and a gap of 8.
    const double without = box->height();
    EXPECT_FALSE(find_item(box, "firewallStatus")->property("active").toBool());
    w->set_firewall_status("Reading the firewall's rules again…");
    settle();
    QQuickItem* status = find_item(box, "firewallStatus");
    ASSERT_TRUE(status->property("active").toBool());
    EXPECT_DOUBLE_EQ(box->height(), without + 8 + status->height());
    auto wide = make_panel(1000, 800);
    settle();
    QQuickItem* wide_box = find_item(wide.get(), "firewallBox");
    // The card stops growing at 420. Its x counts from the column, not from the panel, so the
    // outer margin of 24 does not appear in (952 − 420) / 2 = 266.
    EXPECT_DOUBLE_EQ(wide_box->width(), 420);
    EXPECT_DOUBLE_EQ(wide_box->x(), (952 - 420) / 2.0);
    // The button shows what to allow: nothing asks for permission or changes a rule.
    EXPECT_EQ(find_item(box, "firewallButton")->property("label").toString(), "Show what to allow");
    take_calls();
    click(find_item(box, "firewallButton"));
    EXPECT_EQ(take_calls(), QStringList{"allow-firewall"});
}

TEST_F(ApplePanelTest, ToastGeometryTitleAndSteps) {
    set_state("iPad", "");
    // Stage 0 already counts as connecting: it swaps the waiting card for the toast. Only a
    // negative stage brings the card back, as the end of this test checks.
    w->set_apple_picker_index(0);
    settle();
    ASSERT_FALSE(shown("appleWaitingCard"));
    ASSERT_TRUE(shown("connectToast"));
    QQuickItem* toast = loaded("connectToast");
    QQuickItem* card = find_item(toast, "toastCard");
    // The card keeps 16 free on both sides, 400 − 32 = 368, and its column another 20 inside each
    // edge, 368 − 40 = 328. In a wide panel it stops at 440 and starts at (1000 − 440) / 2 = 280.
    EXPECT_DOUBLE_EQ(card->width(), 368);
    EXPECT_DOUBLE_EQ(card->x(), 16);
    EXPECT_DOUBLE_EQ(find_item(toast, "toastColumn")->width(), 328);
    EXPECT_NEAR(card->y(), (800 - card->height()) / 2, 0.01);
    auto wide = make_panel(1000, 800);
    settle();
    QQuickItem* wide_card = find_item(wide.get(), "toastCard");
    EXPECT_DOUBLE_EQ(wide_card->width(), 440);
    EXPECT_DOUBLE_EQ(wide_card->x(), 280);
    wide.reset();

    struct Case {
        int stage;
        bool failed;
        const char* device;
        const char* title;
        const char* percent;
        std::array<const char*, 4> states;
    };
    // Steps before the stage are done, the step at the stage is active or failed, and later ones
    // are still to do. At stage 6 all four lie before it, so a failure changes the title but marks
    // no step as failed.
    const Case cases[] = {
        {0, false, "iPad", "Connecting to iPad", "0%", {"active", "todo", "todo", "todo"}},
        {2, false, "iPad", "Connecting to iPad", "50%", {"done", "done", "active", "todo"}},
        {1, true, "iPad", "Couldn't connect", "25%", {"done", "failed", "todo", "todo"}},
        {0, true, "iPad", "Couldn't connect", "0%", {"failed", "todo", "todo", "todo"}},
        {6, false, "iPad", "Connected", "100%", {"done", "done", "done", "done"}},
        {6, true, "iPad", "Couldn't connect", "100%", {"done", "done", "done", "done"}},
        {1, false, "", "Connecting", "25%", {"done", "active", "todo", "todo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stage) + (c.failed ? " failed" : ""));
        w->set_apple_device_label(c.device);
        w->set_apple_picker_index(c.stage);
        // The picker's open flag is what the toast reads as failure; the stage alone only says how
        // far the attempt got.
        w->set_apple_picker_open(c.failed);
        // The percentage and the bar's width follow the animated value, so they match the table
        // only once it has reached the target.
        ASSERT_TRUE(wait_until([&] { return p("connectProgress").toDouble() == p("progressTarget").toDouble(); }));
        toast = loaded("connectToast");
        EXPECT_EQ(find_item(toast, "toastTitle")->property("text").toString(), c.title);
        EXPECT_EQ(find_item(toast, "toastPercent")->property("text").toString(), c.percent);
        for (int i = 0; i < 4; ++i) {
            QQuickItem* step = find_item(toast, "toastStep" + QString::number(i));
            EXPECT_EQ(step->property("uiState").toString(), c.states[i]) << i;
            EXPECT_EQ(step->property("last").toBool(), i == 3);
        }
        EXPECT_EQ(find_item(toast, "toastActions")->property("active").toBool(), c.failed);
        const QRgb fill = find_item(toast, "progressFill")->property("color").value<QColor>().rgba();
        EXPECT_EQ(fill, c.failed ? 0xFFFF6961u : 0xFFEDF7FAu);
        // The full track is 328 wide, the same as the column, so 25% is a fill of 82.
        EXPECT_NEAR(find_item(toast, "progressFill")->width(), 328 * p("progressTarget").toDouble(), 0.01);
    }
    // A failure grows the card by the actions block and keeps it centred.
    w->set_apple_picker_index(1);
    w->set_apple_picker_open(false);
    settle();
    // The plain height is taken at the same stage that fails next, so the difference between the
    // two heights is the actions block and nothing else.
    const double plain = find_item(loaded("connectToast"), "toastCard")->height();
    w->set_apple_error("No route to the device");
    w->set_apple_picker_open(true);
    settle();
    toast = loaded("connectToast");
    QQuickItem* actions = loaded_in(toast, "toastActions");
    card = find_item(toast, "toastCard");
    EXPECT_DOUBLE_EQ(card->height(), plain + 6 + actions->height());
    EXPECT_NEAR(card->y(), (800 - card->height()) / 2, 0.01);
    // The buttons at the right end, "Try again" flush, "Close" 8 to its left.
    QQuickItem* again = find_item(actions, "tryAgainButton");
    QQuickItem* close = find_item(actions, "closeButton");
    // Compares right edges: mapping the button's own width gives its right end in the block, which
    // must meet the column's 328.
    EXPECT_NEAR(again->mapToItem(actions, {again->width(), 0}).x(), 328, 0.5);
    EXPECT_NEAR(close->mapToItem(actions, {close->width(), 0}).x() + 8, again->mapToItem(actions, {0, 0}).x(), 1);
    EXPECT_DOUBLE_EQ(again->height(), 32);
    // A long error stops at 96 px.
    QStringList words;
    for (int i = 0; i < 200; ++i) words << "failure";
    w->set_apple_error(words.join(' '));
    settle();
    QQuickItem* error = find_item(actions, "toastError");
    EXPECT_DOUBLE_EQ(error->height(), 96);
    // The block is 6 above the error, the error at its limit of 96, a gap of 12 and the buttons at
    // 32, 146 in all, however long the message is.
    EXPECT_DOUBLE_EQ(actions->height(), 6 + 96 + 12 + 32);
    // Stage −1: the waiting card, whatever the failure flag holds.
    w->set_apple_picker_index(-1);
    EXPECT_TRUE(shown("appleWaitingCard"));
    EXPECT_FALSE(shown("connectToast"));
}

TEST_F(ApplePanelTest, EveryControlRaisesItsCallbackOnceWithTheTooltipClosed) {
    auto click_with_tooltip = [&](QQuickItem* target) {
        ASSERT_TRUE(target);
        // Opens the tooltip by hand before each click, so a flag found closed inside the callback
        // can only have been closed by the button itself.
        w->popup_anchor().tip_open = true;
        click(target);
    };
    set_state("", "");
    w->set_apple_devices({});
    settle();
    // Drops whatever was recorded so far, because the check at the end addresses calls by
    // position, counted from 0.
    take_calls();
    click_with_tooltip(loaded("startButton"));
    click_with_tooltip(find_item(loaded("modeBadge"), "modeButton"));
    settle();
    QQuickItem* choice = find_item(loaded("modeBadge"), "linkChoice");
    // The selector is 190 wide, so x = 150 falls on the right segment, wireless, and x = 40 on the
    // left one, wired. The repeated click on wired must be reported again, which gives the third
    // transport entry.
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, choice->mapToScene({150, 16}).toPoint());
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, choice->mapToScene({40, 16}).toPoint());
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, choice->mapToScene({40, 16}).toPoint());
    set_state("iPad", "");
    settle();
    click_with_tooltip(loaded("mirrorButton"));
    set_state("iPad", "restore");
    settle();
    click_with_tooltip(loaded("driverButton"));
    set_state("iPad", "", true);
    settle();
    click_with_tooltip(loaded("stopWaitingButton"));
    set_state("iPad", "");
    // A failed attempt at stage 1 is needed to load the actions block, where Close and Try again
    // live.
    w->set_apple_picker_index(1);
    w->set_apple_picker_open(true);
    settle();
    QQuickItem* actions = loaded_in(loaded("connectToast"), "toastActions");
    click_with_tooltip(find_item(actions, "closeButton"));
    click_with_tooltip(find_item(actions, "tryAgainButton"));
    // Reads calls directly instead of through take_calls, which would also clear the tooltip flags
    // that the next check needs. Start, Start mirroring and Try again all arrive as the same
    // "start".
    EXPECT_EQ(calls,
              (QStringList{"start", "settings-action mode", "transport wireless", "transport wired", "transport wired",
                           "start", "run-driver-action", "stop", "dismiss-connect-toast", "start"}));
    // Buttons close the shared popover before their action; the segments have no popover.
    for (int i : {0, 1, 5, 6, 7, 8, 9}) EXPECT_FALSE(tooltip_open_at_call[i]) << calls[i].toStdString();
}

TEST_F(ApplePanelTest, LanguageSwitchRetranslatesEveryDerivedText) {
    set_state("iPad", "trust");
    w->set_apple_link("wired");
    // Collects 3 need texts and 4 steps of 2 strings each, 11 in a fixed order, so both languages
    // can be compared entry by entry.
    auto snapshot = [&] {
        QStringList all{text("needTitle"), text("needLabel"), text("needDetail")};
        for (const QVariant& s : p("steps").toList()) all += s.toStringList();
        return all;
    };
    const QStringList english = snapshot();
    // The guide has lines only without a device, so the label is cleared for it and set again
    // before the second snapshot.
    w->set_apple_device_label("");
    const QStringList english_guide = list("guide");
    w->language().on_translate(
        [](const QString& t, const QString&, const QString& a) { return "ID:" + translate_with({}, t, a); });
    w->language().mark_catalogue_changed();
    // Since the English guide was read, only the translator has changed. New texts here prove that
    // the bindings react to the catalogue change itself.
    for (const QString& s : list("guide")) EXPECT_TRUE(s.startsWith("ID:")) << s.toStdString();
    EXPECT_EQ(list("guide").size(), english_guide.size());
    w->set_apple_device_label("iPad");
    const QStringList translated = snapshot();
    ASSERT_EQ(translated.size(), english.size());
    for (int i = 0; i < english.size(); ++i) EXPECT_EQ(translated[i], "ID:" + english[i]);
    EXPECT_EQ(in_panel("waitingTitle")->property("text").toString(), "ID:Unlock it and tap Trust");
    set_state("iPad", "");
    // One prefix in front of the whole sentence: the device name is filled in as an argument and
    // is not translated separately.
    EXPECT_EQ(in_panel("waitingTitle")->property("text").toString(), "ID:iPad ready");
}

// The panel's buttons: at least 32 high, shrunk to 0.97 while held, and a
// release outside the face does nothing.
TEST_F(ApplePanelTest, ButtonsPressAndMinimumHeight) {
    set_state("", "");
    settle();
    QQuickItem* start = loaded("startButton");
    ASSERT_TRUE(start);
    EXPECT_DOUBLE_EQ(start->height(), 32);
    EXPECT_DOUBLE_EQ(start->property("faceHeight").toDouble(), 32);
    // The item's transform is a QML list property, which a plain property read does not unpack.
    // Exactly one entry is expected, so index 0 is the scale the press animates.
    QQmlListReference transforms(start, "transform");
    ASSERT_EQ(transforms.count(), 1);
    QObject* scale = transforms.at(0);
    take_calls();
    QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(start));
    EXPECT_TRUE(wait_until([&] { return scale->property("xScale").toDouble() == 0.97; }));
    // Moves away with the button still held, so the release that follows lands 40 px outside the
    // face and must count as a cancelled press.
    QTest::mouseMove(w->handle(), start->mapToScene({-40, -40}).toPoint());
    QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, start->mapToScene({-40, -40}).toPoint());
    EXPECT_TRUE(wait_until([&] { return scale->property("xScale").toDouble() == 1.0; }));
    EXPECT_TRUE(take_calls().isEmpty());
}

// Phone-supplied names are plain text: markup is shown, not rendered or fetched.
TEST_F(ApplePanelTest, DeviceNamesArePlainText) {
    // With Qt's automatic text format this name would be taken for rich text, shown in bold and
    // with an image to load.
    const QString name = R"(<img src="http://127.0.0.1:9/x.png"><b>iPad</b>)";
    set_state(name, "");
    w->set_apple_devices({apple_row("i:1", "ready", true, name.toUtf8().constData())});
    settle();
    EXPECT_EQ(in_panel("waitingTitle")->property("textFormat").toInt(), Qt::PlainText);
    QQuickItem* row_name = find_item(loaded("deviceList"), "rowName");
    EXPECT_EQ(row_name->property("text").toString(), name);
    EXPECT_EQ(row_name->property("textFormat").toInt(), Qt::PlainText);
    // The badge gives way to device rows, so the list is emptied to check the third place that
    // shows the name.
    w->set_apple_devices({});
    EXPECT_EQ(find_item(loaded("readyBadge"), "badgeName")->property("textFormat").toInt(), Qt::PlainText);
}

TEST_F(ApplePanelTest, NumberedStepRows) {
    // Eleven steps: the tenth is empty and the eleventh is long enough to wrap. The repeat(6)
    // belongs to the QML expression and is evaluated by the engine, not by C++.
    auto list = make(R"(NumberedStepList { width: 300; steps: ["a","b","c","d","e","f","g","h","i","", "long "
        + "words wrap at the width that the circle leaves ".repeat(6)] })");
    auto* root = qobject_cast<QQuickItem*>(list.get());
    root->setParentItem(w->handle()->contentItem());
    settle();
    QQuickItem* ten = find_item(root, "numberedStep9");
    ASSERT_TRUE(ten);
    QQuickItem* number = find_item(ten, "number");
    EXPECT_EQ(number->property("text").toString(), "10");
    // The circle is 22 across, so its middle is at 11. The two-digit number must be centred there
    // just as a single digit would be.
    EXPECT_NEAR(number->x() + number->width() / 2, 11, 0.01);
    EXPECT_DOUBLE_EQ(ten->height(), 22) << "an empty line keeps its numbered circle";
    QQuickItem* long_row = find_item(root, "numberedStep10");
    EXPECT_GT(long_row->height(), 40);
    // When the text wraps, the circle stays level with the first line instead of moving to the
    // middle of the tall row.
    EXPECT_DOUBLE_EQ(find_item(long_row, "numberBadge")->y(), 0);
    // Of the 300, 32 go to the circle and the space beside it, which leaves 268 for the text.
    EXPECT_DOUBLE_EQ(find_item(long_row, "stepText")->width(), 268);
    EXPECT_DOUBLE_EQ(long_row->y(), ten->y() + 22 + 9);
    EXPECT_EQ(find_item(ten, "numberBadge")->property("color").value<QColor>().rgba(), 0x2969EBBBu);
    EXPECT_EQ(border_of(find_item(ten, "numberBadge")), 0x8C69EBBBu);
    // Ten single rows of 22 and ten gaps of 9 make 220 + 90 = 310, plus the wrapped row. There is
    // no gap after the last row.
    EXPECT_DOUBLE_EQ(root->implicitHeight(), 10 * 22 + 10 * 9 + long_row->height());
}

}  // namespace
}  // namespace quillet::ui::testing
