// The pairing screens' parts on the offscreen platform: the action button's
// disabled state, tooltip hand-over and press, one guide step per state, the
// code form's input rules, the section's option 2 and QR swap, and the QR
// code dialog's frame and picture.
#include <QQmlContext>
#include <QQmlProperty>
#include <QSignalSpy>
#include <random>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Base fixture for this file's tests. The window fixture is set up first, because the language and
// every helper here work on its window `w`. FormTest and SectionTest extend it and call its SetUp
// before they place their own component.
class PairingTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        install_english();
    }
    // A component of the module placed on the shown window, over its content.
    std::unique_ptr<QObject> place(const QByteArray& qml, QPointF at = {40, 80}) {
        // The returned pointer owns the component: setParentItem below gives it a visual parent
        // only, so the caller must keep the pointer as long as the test uses any of its items.
        // When the QML root is not an item, it comes back unplaced.
        auto o = make(qml);
        auto* item = qobject_cast<QQuickItem*>(o.get());
        if (!item) return o;
        item->setParentItem(w->handle()->contentItem());
        // The high z stacks the component over the window's own content, so pointer events reach
        // it before anything that lies under it.
        item->setZ(1000);
        item->setPosition(at);
        // Shown on the first call and left alone on later ones. The check is an EXPECT because a
        // gtest ASSERT returns without a value, which does not compile in a function with a
        // result.
        if (!w->handle()->isVisible()) {
            EXPECT_TRUE(w->show().has_value());
        }
        render();
        return o;
    }
    void move_to(QQuickItem* i) { QTest::mouseMove(w->handle(), centre(i)); }
    static QRgb rgba(QObject* o, const char* property) { return o->property(property).value<QColor>().rgba(); }
    // `border` is a grouped property, an object of its own, so the colour takes two reads. The
    // argument must have such a border: the inner object is used without a null check.
    static QRgb border_rgba(QObject* rect) {
        return rect->property("border").value<QObject*>()->property("color").value<QColor>().rgba();
    }
    static double border_width(QObject* rect) {
        return rect->property("border").value<QObject*>()->property("width").toDouble();
    }
    // Goes through real input: the click gives the field focus, then each character is sent as a
    // key. toLatin1 turns a character outside Latin-1 into 0, so text such as "€" cannot be typed
    // this way; the byte selection test sets its text through the accessibility action instead.
    void type_into(QQuickItem* field, const QString& text) {
        click(field);
        for (QChar c : text) QTest::keyClick(w->handle(), c.toLatin1());
    }
};

TEST_F(PairingTest, DisabledButtonIgnoresThePointer) {
    // `tipAtClick` starts as true, so finding it false later proves two things: the click handler
    // ran, and the tooltip was already closed when it did.
    auto o = place(R"(ActionButton {
        label: "Go"; icon: "\uE8D7"; tooltip: "Go tip"; enabled: false
        property bool tipAtClick: true
        onClicked: tipAtClick = PopupAnchor.tipOpen
    })");
    auto* button = qobject_cast<QQuickItem*>(o.get());
    QSignalSpy clicked(o.get(), SIGNAL(clicked()));
    EXPECT_DOUBLE_EQ(button->opacity(), 0.42);
    move_to(button);
    EXPECT_FALSE(button->property("hovered").toBool());
    EXPECT_FALSE(w->popup_anchor().tip_open);
    EXPECT_EQ(button->property("background").value<QColor>(), w->theme().control());
    // Press and release are sent apart so that `pressed` can be read while the button is held
    // down.
    QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(button));
    EXPECT_FALSE(button->property("pressed").toBool());
    QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(button));
    EXPECT_EQ(clicked.count(), 0);

    // Enabled again: the next pointer event brings hover and tooltip back; a
    // click works and closes the tooltip first.
    button->setProperty("enabled", true);
    EXPECT_DOUBLE_EQ(button->opacity(), 1.0);
    // The pointer already rests on the centre, so the move goes one pixel aside to be a real
    // change of position.
    QTest::mouseMove(w->handle(), centre(button) + QPoint(1, 0));
    EXPECT_TRUE(button->property("hovered").toBool());
    EXPECT_TRUE(w->popup_anchor().tip_open);
    EXPECT_EQ(w->popup_anchor().tip_text, "Go tip");
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(button));
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_FALSE(button->property("tipAtClick").toBool());

    // Disabled while hovered: no hover fill at once, and its tooltip closes.
    QTest::mouseMove(w->handle(), centre(button));
    // Set by hand, so the check below starts from an open tooltip whether or not the move after
    // the click brought it back.
    w->popup_anchor().tip_open = true;
    button->setProperty("enabled", false);
    EXPECT_FALSE(button->property("hovered").toBool());
    EXPECT_FALSE(w->popup_anchor().tip_open);
}

TEST_F(PairingTest, TooltipHandOverInEitherDirection) {
    auto o = place(R"(Row {
        ActionButton { objectName: "a"; label: "A"; tooltip: "Tip A" }
        ActionButton { objectName: "b"; label: "B"; tooltip: "Tip B" }
    })");
    QQuickItem* a = find_item(o.get(), "a");
    QQuickItem* b = find_item(o.get(), "b");
    PopupAnchor& anchor = w->popup_anchor();
    // Leaving the old button and entering the new one are two separate events. Running the move
    // both ways shows that the new tooltip survives whichever of them is handled first.
    for (auto [from, to, text] : {std::tuple{a, b, "Tip B"}, std::tuple{b, a, "Tip A"}}) {
        move_to(from);
        ASSERT_TRUE(anchor.tip_open);
        move_to(to);
        EXPECT_TRUE(anchor.tip_open) << text;
        EXPECT_EQ(anchor.tip_text, text);
        // The anchor is kept in scene coordinates: the middle of the button's bottom edge, not a
        // position inside the Row.
        const QPointF corner = to->mapToScene({0, 0});
        EXPECT_DOUBLE_EQ(anchor.anchor_x, corner.x() + to->width() / 2);
        EXPECT_DOUBLE_EQ(anchor.tip_y, corner.y() + to->height());
    }
    // A leave while another element's text is up leaves that tooltip open.
    anchor.tip_text = "Someone else";
    QTest::mouseMove(w->handle(), QPoint(600, 600));
    EXPECT_TRUE(anchor.tip_open);
    // Entering `a` again puts its own text into the anchor, so this time the leave finds the text
    // it set and closes the tooltip.
    move_to(a);
    QTest::mouseMove(w->handle(), QPoint(600, 600));
    EXPECT_FALSE(anchor.tip_open);
}

TEST_F(PairingTest, ButtonSizesFollowTheirCell) {
    auto icon_only = make(
        "import QtQuick.Layouts\n"
        R"(ActionButton { icon: "\uE711" })");
    EXPECT_EQ(icon_only->property("implicitWidth").toReal(), 34);
    EXPECT_EQ(icon_only->property("implicitHeight").toReal(), 32);
    // Attached properties such as Layout.minimumWidth are not reachable through property().
    // QQmlProperty resolves the dotted name in the object's QML context, which is why both
    // snippets import QtQuick.Layouts.
    auto layout = [](QObject* o, const char* name) { return QQmlProperty(o, name, qmlContext(o)).read().toReal(); };
    EXPECT_EQ(layout(icon_only.get(), "Layout.minimumHeight"), 32);
    EXPECT_EQ(layout(icon_only.get(), "Layout.minimumWidth"), 34);
    auto labelled = make(
        "import QtQuick.Layouts\n"
        R"(ActionButton { label: "Show" })");
    QQuickItem* caption = find_item(labelled.get(), "caption");
    // 11 and 12 px are added to the caption's own width, so a caption of 30 gives a button of 53.
    // Unlike the icon-only button, which holds 34, a labelled one has a minimum width of 0 and may
    // be squeezed by its layout.
    EXPECT_NEAR(labelled->property("implicitWidth").toReal(), 11 + caption->implicitWidth() + 12, 1e-6);
    EXPECT_EQ(layout(labelled.get(), "Layout.minimumWidth"), 0);
    // A taller cell: the face and the content take its height, the tooltip goes under it.
    auto tall = place(R"(ActionButton { label: "Tall"; tooltip: "Tall tip"; height: 44 })");
    auto* button = qobject_cast<QQuickItem*>(tall.get());
    EXPECT_EQ(find_item(button, "frame")->height(), 44);
    EXPECT_EQ(find_item(button, "caption")->height(), 44);
    move_to(button);
    EXPECT_DOUBLE_EQ(w->popup_anchor().tip_y, button->mapToScene({0, 0}).y() + 44);
}

TEST_F(PairingTest, PressReleasedOutsideShrinksButDoesNotClick) {
    auto o = place(R"(ActionButton { label: "Press" })");
    auto* button = qobject_cast<QQuickItem*>(o.get());
    QSignalSpy clicked(o.get(), SIGNAL(clicked()));
    // The scale sits in the item's `transform` list and is read by position: it has to stay the
    // first entry, or the checks below would look at another transform.
    QObject* scale = QQmlListReference(button, "transform").at(0);
    ASSERT_TRUE(scale);
    EXPECT_DOUBLE_EQ(scale->property("origin").value<QVector3D>().y(), button->height() / 2);
    // The origin must follow the height after creation too: 32 / 2 = 16. With a fixed origin a
    // button of another height would not shrink towards its middle.
    button->setHeight(32);
    EXPECT_DOUBLE_EQ(scale->property("origin").value<QVector3D>().y(), 16);
    QTest::mousePress(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(button));
    EXPECT_TRUE(button->property("pressed").toBool());
    // The scale reaches its value over time, so it is polled up to the exact end value instead of
    // being read right after the press.
    EXPECT_TRUE(wait_until([&] { return scale->property("xScale").toDouble() == 0.97; }));
    // The button still holds the mouse grab from the press, so it hears of the release out here.
    // It must drop `pressed` and grow back, but not count this as a click.
    QTest::mouseMove(w->handle(), QPoint(600, 600));
    QTest::mouseRelease(w->handle(), Qt::LeftButton, Qt::NoModifier, QPoint(600, 600));
    EXPECT_FALSE(button->property("pressed").toBool());
    EXPECT_TRUE(wait_until([&] { return scale->property("xScale").toDouble() == 1.0; }));
    EXPECT_EQ(clicked.count(), 0);
}

TEST_F(PairingTest, StepStatesColoursAndMarks) {
    auto o = make(R"(StepList { width: 320; title: "Turn on USB debugging"; detail: "Settings › About phone" })");
    auto* step = qobject_cast<QQuickItem*>(o.get());
    QQuickItem* badge = find_item(step, "badge");
    QQuickItem* title = find_item(step, "title");
    QQuickItem* detail = find_item(step, "detail");
    // One row per state, with colours as 0xAARRGGBB. The empty state has the same expectations as
    // "waiting", so a step without a known state looks like one that has not started.
    struct Case {
        const char* state;
        QRgb fill, outline;  // dark scheme; outline 0 = none
        char16_t mark;       // 0 = none
        bool spinner;
        QRgb title, detail;
    };
    const QRgb text = 0xFFEDF7FA, faint = 0xFF83A6B3;
    const Case cases[] = {
        {"done", 0xFF6CE4A8, 0, 0xE73E, false, text, faint},
        {"failed", 0xFFFF6961, 0, 0xE711, false, text, faint},
        {"active", 0x00000000, 0x59F0B43C, 0, true, 0xFFF0B43C, text},
        {"todo", 0x00000000, 0x7F83A6B3, 0, false, faint, faint},
        {"waiting", 0x00000000, 0x7F83A6B3, 0, false, text, faint},
        {"", 0x00000000, 0x7F83A6B3, 0, false, text, faint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // The same step object runs through all rows, so each row also checks that the last
        // state's parts are gone: from "failed" to "active" the glyph must vanish and the spinner
        // appear.
        step->setProperty("uiState", c.state);
        // Any fully transparent fill is reduced to 0 before comparing. A colour like 0x00FFFFFF is
        // just as invisible as 0x00000000, but would differ as a number.
        EXPECT_EQ(qAlpha(rgba(badge, "color")) == 0 ? 0u : rgba(badge, "color"), c.fill);
        EXPECT_DOUBLE_EQ(border_width(badge), c.outline ? 1.5 : 0.0);
        if (c.outline) {
            EXPECT_EQ(border_rgba(badge), c.outline);
        }
        QQuickItem* mark = find_item(step, "markGlyph");
        // The glyph must exist exactly in the states that have a mark; elsewhere the lookup has to
        // give null, not an item with empty text.
        EXPECT_EQ(mark != nullptr, c.mark != 0);
        if (mark) {
            EXPECT_EQ(mark->property("text").toString(), QString(QChar(c.mark)));
            EXPECT_EQ(rgba(mark, "color"), 0xFF091217u);
            // Centred by its real width in the 22 px badge: a glyph 12 wide starts at 5. The tiny
            // tolerance rules out rounding to whole pixels.
            EXPECT_NEAR(mark->x(), (22 - mark->width()) / 2, 1e-9);
        }
        EXPECT_EQ(find_item(step, "spinnerArc") != nullptr, c.spinner);
        EXPECT_EQ(rgba(title, "color"), c.title);
        EXPECT_EQ(rgba(detail, "color"), c.detail);
    }
    // The light scheme: done's own green, the mark and the active colours stay.
    w->theme().set_dark(false);
    step->setProperty("uiState", "done");
    EXPECT_EQ(rgba(badge, "color"), 0xFF116943u);
    EXPECT_EQ(rgba(find_item(step, "markGlyph"), "color"), 0xFF091217u);
    EXPECT_EQ(rgba(title, "color"), 0xFF132B37u);
    step->setProperty("uiState", "todo");
    EXPECT_EQ(border_rgba(badge), 0x7F50737Fu);
    step->setProperty("uiState", "active");
    EXPECT_EQ(border_rgba(badge), 0x59F0B43Cu);
    EXPECT_EQ(rgba(detail, "color"), 0xFF132B37u);
}

// The expected height is 20 px of padding plus the larger of the 22 px badge and the text column.
// A title 17 high and a detail 15 high would give 20 + (17 + 3 + 15) = 55. With `last` set the
// divider item is still found, and its `active` flag tells whether it is drawn.
TEST_F(PairingTest, StepSizeDividerAndLongTitle) {
    auto o = make(R"(StepList { width: 300; title: "Connect the phone" })");
    auto* step = qobject_cast<QQuickItem*>(o.get());
    QQuickItem* title = find_item(step, "title");
    QQuickItem* detail = find_item(step, "detail");
    // An empty detail still counts its empty line; the badge sets the floor.
    EXPECT_DOUBLE_EQ(step->implicitHeight(),
                     20 + std::max(22.0, title->implicitHeight() + 3 + detail->implicitHeight()));
    EXPECT_EQ(step->height(), step->implicitHeight());
    EXPECT_EQ(find_item(step, "textColumn")->x(), 34);
    EXPECT_EQ(find_item(step, "badge")->y(), 10);
    // The divider lies under the full width, in the bottom padding, unless last.
    QQuickItem* divider = find_item(step, "divider");
    EXPECT_TRUE(divider->property("active").toBool());
    EXPECT_EQ(divider->y(), step->height() - 1);
    EXPECT_EQ(divider->width(), 300);
    step->setProperty("last", true);
    EXPECT_FALSE(divider->property("active").toBool());
    // A long detail wraps and the step grows; narrower, it grows more.
    const double one_line = step->implicitHeight();
    // 40 words are far too many for the 300 - 34 = 266 px text column. Asking for more than 20 px
    // of growth makes sure that real lines were added.
    step->setProperty("detail", QString("word ").repeated(40));
    const double wrapped = step->implicitHeight();
    EXPECT_GT(wrapped, one_line + 20);
    step->setWidth(200);
    EXPECT_GT(step->implicitHeight(), wrapped);
    // A long title stays one line and is cut at the column's edge.
    step->setProperty("title", QString("Allow USB debugging on this computer ").repeated(4));
    EXPECT_EQ(title->property("lineCount").toInt(), 1);
    // Proves that the title does not fit the 166 px column, without which the checks on the cut
    // would mean nothing. The cut comes from the column's clipping, not from an ellipsis.
    EXPECT_GT(title->implicitWidth(), 200 - 34);
    EXPECT_EQ(title->property("elide").toInt(), Qt::ElideNone);
    EXPECT_TRUE(find_item(step, "textColumn")->clip());
    EXPECT_EQ(title->width(), 200 - 34);
}

// Places a code form 360 px wide, the number the geometry checks below are worked out from, and
// looks up its two fields and two buttons once for all tests.
class FormTest : public PairingTest {
protected:
    void SetUp() override {
        PairingTest::SetUp();
        form = place(R"(CodePairingForm { width: 360 })");
        address = find_item(form.get(), "addressField");
        code = find_item(form.get(), "codeField");
        pair = find_item(form.get(), "pairButton");
        connect = find_item(form.get(), "connectButton");
    }
    QString text(QQuickItem* field) const { return field->property("text").toString(); }
    void press_enter_in(QQuickItem* field) {
        click(field);
        QTest::keyClick(w->handle(), Qt::Key_Return);
    }
    std::unique_ptr<QObject> form;
    // Borrowed from `form`, which owns these items; they are invalid once it is reset.
    QQuickItem *address = nullptr, *code = nullptr, *pair = nullptr, *connect = nullptr;
};

TEST_F(FormTest, CodeFieldTakesDigitsOnlyAndNoLimit) {
    // Signals declared in QML have no C++ member to point at, so the spies name them by their
    // signature string.
    QSignalSpy pairs(form.get(), SIGNAL(adbPair(QString, QString)));
    EXPECT_DOUBLE_EQ(pair->opacity(), 0.42);
    EXPECT_DOUBLE_EQ(connect->opacity(), 0.42);
    EXPECT_TRUE(find_item(code, "placeholder")->property("active").toBool());
    // Letters, the hyphen and the space are dropped one key at a time and the digits are kept.
    // Seven digits remain, one more than a 6-digit code, which shows that the field sets no limit
    // at that length.
    type_into(code, "12ab34-5 67");
    EXPECT_EQ(text(code), "1234567");
    EXPECT_FALSE(find_item(code, "placeholder")->property("active").toBool());
    // Pair needs the code but not the address: the address is still empty here, and that keeps
    // Connect disabled.
    EXPECT_TRUE(pair->isEnabled());
    EXPECT_FALSE(connect->isEnabled());
    type_into(address, QString::fromUtf8("192.168.1.20:37099 "));
    EXPECT_TRUE(connect->isEnabled());
    click(pair);
    ASSERT_EQ(pairs.count(), 1);
    // As typed: no trimming, no length check.
    EXPECT_EQ(pairs.at(0).at(0).toString(), "192.168.1.20:37099 ");
    EXPECT_EQ(pairs.at(0).at(1).toString(), "1234567");
    // The texts stay after a request.
    EXPECT_EQ(text(code), "1234567");
    EXPECT_EQ(text(address), "192.168.1.20:37099 ");
    // Geometry: the code box is 96 wide at the right, the address takes the rest.
    EXPECT_EQ(code->width(), 96);
    // The code box starts at 264 and the address is 256 wide, which leaves 8 px between them.
    EXPECT_EQ(code->x(), 360 - 96);
    EXPECT_EQ(address->width(), 360 - 104);
    EXPECT_EQ(find_item(code, "textInput")->width(), 74);
}

TEST_F(FormTest, EnterActsAlsoOnEmptyFields) {
    QSignalSpy pairs(form.get(), SIGNAL(adbPair(QString, QString)));
    QSignalSpy connects(form.get(), SIGNAL(adbConnect(QString)));
    // Enter in the address field asks to connect, Enter in the code field to pair. Neither looks
    // at whether its button is enabled, so whoever handles these signals must expect empty
    // strings.
    press_enter_in(address);
    ASSERT_EQ(connects.count(), 1);
    EXPECT_EQ(connects.at(0).at(0).toString(), "");
    press_enter_in(code);
    ASSERT_EQ(pairs.count(), 1);
    EXPECT_EQ(pairs.at(0).at(0).toString(), "");
    EXPECT_EQ(pairs.at(0).at(1).toString(), "");
    // Clicks on dimmed buttons do nothing.
    click(pair);
    click(connect);
    EXPECT_EQ(pairs.count(), 1);
    EXPECT_EQ(connects.count(), 1);
}

TEST_F(FormTest, BusyBlocksButtonsAndEnterButNotTyping) {
    QSignalSpy pairs(form.get(), SIGNAL(adbPair(QString, QString)));
    QSignalSpy connects(form.get(), SIGNAL(adbConnect(QString)));
    type_into(address, "10.0.0.2:5555");
    type_into(code, "123456");
    form->setProperty("busy", true);
    EXPECT_DOUBLE_EQ(pair->opacity(), 0.42);
    EXPECT_DOUBLE_EQ(connect->opacity(), 0.42);
    type_into(code, "7");
    EXPECT_EQ(text(code), "1234567");
    press_enter_in(code);
    press_enter_in(address);
    click(pair);
    move_to(connect);
    EXPECT_FALSE(w->popup_anchor().tip_open);
    click(connect);
    // Counts cannot be negative, so a sum of 0 covers both signals for the two Enter presses and
    // the two clicks.
    EXPECT_EQ(pairs.count() + connects.count(), 0);
    form->setProperty("busy", false);
    EXPECT_TRUE(pair->isEnabled());
    // The address typed before the busy spell is still there and is sent as it was, so turning
    // `busy` off needs no other reset.
    press_enter_in(address);
    ASSERT_EQ(connects.count(), 1);
    EXPECT_EQ(connects.at(0).at(0).toString(), "10.0.0.2:5555");
}

TEST_F(FormTest, FocusedFieldChangesItsBox) {
    QQuickItem* box = find_item(address, "fieldBox");
    EXPECT_EQ(border_rgba(box), 0u);  // the sheen brush draws the resting border while glass is on
    EXPECT_EQ(find_item(address, "fieldSheen")->opacity(), 1.0);
    // A press in the box's margin focuses the input too.
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, address->mapToScene({4, 16}).toPoint());
    EXPECT_TRUE(find_item(address, "textInput")->hasActiveFocus());
    // The border and the fill have to match in the same poll, so a moment when only one has
    // changed does not pass.
    EXPECT_TRUE(wait_until(
        [&] { return border_rgba(box) == 0xFF69EBBBu && rgba(box, "color") == w->theme().control_raised().rgba(); }));
    EXPECT_TRUE(wait_until([&] { return find_item(address, "fieldSheen")->opacity() == 0.0; }));
    // With glass off the box itself draws the resting border, white at about a tenth of full
    // opacity (0x1A of 0xFF). The click on the other field takes the focus away, so the accent
    // border has to go as well.
    w->theme().set_glass(0);
    click(code);
    EXPECT_TRUE(wait_until([&] { return border_rgba(box) == 0x1AFFFFFFu; }));
}

TEST_F(FormTest, AccessibilityActionsSetValueAndSelectByBytes) {
    // Calls the form's QML function by name. Untyped QML functions take and return QVariant, so
    // every argument is wrapped as one, or the call would not find its match. If the call fails,
    // `done` stays empty and reads as false.
    auto act = [&](const char* target, const char* action, QVariant a, QVariant b = {}) {
        QVariant done;
        QMetaObject::invokeMethod(form.get(), "accessibilityAction", Q_RETURN_ARG(QVariant, done),
                                  Q_ARG(QVariant, target), Q_ARG(QVariant, action), Q_ARG(QVariant, a),
                                  Q_ARG(QVariant, b));
        return done.toBool();
    };
    EXPECT_TRUE(act("codeInput", "set-value", "98"));
    EXPECT_EQ(text(code), "98");
    EXPECT_TRUE(pair->isEnabled());  // the derived state follows as after typing
    EXPECT_TRUE(act("addressInput", "set-value", QString::fromUtf8("é€😀")));
    QQuickItem* input = find_item(address, "textInput");
    auto selection = [&] {
        return std::pair{input->property("selectionStart").toInt(), input->property("selectionEnd").toInt()};
    };
    // é is 2 bytes, € 3, 😀 4 (two UTF-16 units): 0,2,5,9 are the boundaries.
    struct Case {
        int start, end;
        std::pair<int, int> want;
    } cases[] = {{1, 4, {1, 2}}, {0, 5, {0, 2}}, {-3, 6, {0, 4}}, {2, 100, {1, 4}}, {9, 9, {4, 4}}, {5, 2, {1, 2}}};
    // Byte offsets are clamped to 0..9, one inside a character moves up to that character's end,
    // and the two ends are put in order. So 1..4 becomes bytes 2..5, which is UTF-16 positions
    // 1..2; -3..6 becomes 0..9, positions 0..4; and 5..2 gives the same as 2..5.
    for (const auto& c : cases) {
        EXPECT_TRUE(act("addressInput", "set-selection", c.start, c.end));
        EXPECT_EQ(selection(), c.want) << c.start << ".." << c.end;
    }
    // An action the target does not support returns false and leaves the texts alone, which the
    // last check confirms.
    EXPECT_FALSE(act("addressInput", "press", 0));
    EXPECT_FALSE(act("pairButton", "set-value", "x"));
    EXPECT_EQ(text(address), QString::fromUtf8("é€😀"));
}

TEST_F(FormTest, ButtonsTooltipsAndCatalogueTexts) {
    move_to(pair);
    EXPECT_EQ(w->popup_anchor().tip_text, "");  // dimmed: no tooltip
    // One character in each field is enough to enable the buttons; neither text has to look like a
    // code or an address.
    type_into(code, "1");
    type_into(address, "a");
    move_to(pair);
    EXPECT_EQ(w->popup_anchor().tip_text, "Step 2: pair once with the code from the phone");
    move_to(connect);
    EXPECT_EQ(w->popup_anchor().tip_text, "Step 3: connect to this address (adb connect)");
    EXPECT_TRUE(w->popup_anchor().tip_open);
    // Both buttons flush right, 8 apart.
    EXPECT_NEAR(connect->x() + connect->width(), 360, 1e-6);
    EXPECT_NEAR(connect->x() - (pair->x() + pair->width()), 8, 0.5);  // positions snap to pixels
    EXPECT_EQ(find_item(form.get(), "codeStep2")->property("text").toString(),
              "2.  Enter the IP:port and the 6-digit code shown in that window, press Pair.");
}

// Places the whole section, with its height bound to `implicitHeight` so that it grows and shrinks
// as the form and the dialog come and go.
class SectionTest : public PairingTest {
protected:
    void SetUp() override {
        PairingTest::SetUp();
        section = place(R"(WifiPairingSection { width: 420; height: implicitHeight })", {20, 20});
    }
    // Searches afresh on each call. The form's contents come and go with its `active` flag, so a
    // pointer kept across a Show/Hide click could dangle.
    QQuickItem* in_section(const char* name) const { return find_item(section.get(), QString::fromLatin1(name)); }
    QString show_hide_label() const { return in_section("showHideButton")->property("label").toString(); }
    std::unique_ptr<QObject> section;
};

TEST_F(SectionTest, ShowHideOpensAnEmptyFormEachTime) {
    EXPECT_TRUE(in_section("qrOption")->property("active").toBool());
    EXPECT_FALSE(in_section("qrDialog")->property("active").toBool());
    EXPECT_FALSE(in_section("codeForm")->property("active").toBool());
    EXPECT_EQ(show_hide_label(), "Show");
    const double closed_height = section->property("implicitHeight").toDouble();
    click(in_section("showHideButton"));
    EXPECT_EQ(show_hide_label(), "Hide");
    ASSERT_TRUE(in_section("codeForm")->property("active").toBool());
    render();
    EXPECT_GT(section->property("implicitHeight").toDouble(), closed_height + 100);
    type_into(in_section("codeField"), "123456");
    EXPECT_EQ(in_section("codeField")->property("text").toString(), "123456");
    click(in_section("showHideButton"));
    EXPECT_FALSE(in_section("codeForm")->property("active").toBool());
    render();
    EXPECT_DOUBLE_EQ(section->property("implicitHeight").toDouble(), closed_height);
    click(in_section("showHideButton"));
    // Empty again because closing threw the old form away with its text; hiding it alone would
    // have kept "123456".
    EXPECT_EQ(in_section("codeField")->property("text").toString(), "");
}

TEST_F(SectionTest, QrOpenSwapsOptionOneAndTheDialog) {
    QSignalSpy pair_qr(section.get(), SIGNAL(adbPairQr()));
    QSignalSpy cancel(section.get(), SIGNAL(cancelPending()));
    // The click raises a request and nothing more: option 1 stays until `qrOpen` is set from
    // outside, as the test does further down. Cancel works the same way and leaves closing the
    // dialog to whoever owns `qrOpen`.
    click(in_section("showQrButton"));
    EXPECT_EQ(pair_qr.count(), 1);
    // busy dims option 1's button only; Show/Hide still works.
    section->setProperty("busy", true);
    EXPECT_DOUBLE_EQ(in_section("showQrButton")->opacity(), 0.42);
    click(in_section("showQrButton"));
    EXPECT_EQ(pair_qr.count(), 1);
    click(in_section("showHideButton"));
    EXPECT_TRUE(in_section("codeForm")->property("active").toBool());
    // The button's tooltip goes with it when the dialog takes its place.
    section->setProperty("busy", false);
    // Hover opens the tooltip here, and the pointer then stays put while the dialog replaces the
    // button. The tooltip must close without the mouse moving away.
    move_to(in_section("showQrButton"));
    ASSERT_TRUE(w->popup_anchor().tip_open);
    section->setProperty("qrStatus", "Waiting for the phone to scan…");
    section->setProperty("qrOpen", true);
    EXPECT_FALSE(w->popup_anchor().tip_open);
    EXPECT_FALSE(in_section("qrOption")->property("active").toBool());
    EXPECT_EQ(in_section("qrStatus")->property("text").toString(), "Waiting for the phone to scan…");
    EXPECT_TRUE(in_section("codeForm")->property("active").toBool());
    render();
    // The dialog sits between the introduction and the hairline.
    EXPECT_LT(in_section("qrDialog")->y(), in_section("hairline")->y());
    EXPECT_GT(in_section("qrDialog")->y(), in_section("intro")->y());
    click(in_section("qrCancelButton"));
    EXPECT_EQ(cancel.count(), 1);
    section->setProperty("qrOpen", false);
    EXPECT_TRUE(in_section("qrOption")->property("active").toBool());
}

TEST_F(SectionTest, MinimumHeightAndLanguage) {
    for (bool form_open : {false, true}) {
        section->setProperty("codeFormOpen", form_open);
        render();
        const double preferred = section->property("implicitHeight").toDouble();
        EXPECT_DOUBLE_EQ(section->property("minimumHeight").toDouble(), preferred + 16);
        // 14 padding, the cells and 10 between them, 14 padding.
        double cells = 0;
        int count = 0;
        for (const char* name : {"intro", "qrOption", "hairline", "optionTwoRow", "codeForm"}) {
            QQuickItem* cell = in_section(name);
            // A hidden cell takes neither height nor a gap. Four visible cells give 28 + their
            // heights + 30, five give 28 + their heights + 40.
            if (!cell->isVisible()) continue;
            cells += cell->height();
            ++count;
        }
        EXPECT_NEAR(preferred, 28 + cells + 10 * (count - 1), 0.5);
    }
    // A narrower section wraps more and grows; the Show/Hide button keeps its width.
    const double wide = section->property("implicitHeight").toDouble();
    // Taken before narrowing, to show that the width is saved by wrapping the texts and not by
    // squeezing the button.
    const double button_width = in_section("showHideButton")->width();
    section->setProperty("width", 260);
    render();
    EXPECT_GT(section->property("implicitHeight").toDouble(), wide);
    EXPECT_EQ(in_section("showHideButton")->width(), button_width);

    // Stands in for the catalogue: "id" knows two words, and any other code gets an empty table,
    // with which "Show" comes back as it is. Labels already on screen must change as soon as
    // set_code is called.
    w->language().on_translate([](const QString& t, const QString& code, const QString& a) {
        if (code == "id") return translate_with({{"Show", "Tampilkan"}, {"Hide", "Sembunyikan"}}, t, a);
        return translate_with({}, t, a);
    });
    w->language().set_code("id");
    EXPECT_EQ(show_hide_label(), "Sembunyikan");  // the form is open
    click(in_section("showHideButton"));
    EXPECT_EQ(show_hide_label(), "Tampilkan");
    w->language().set_code("en");
    EXPECT_EQ(show_hide_label(), "Show");
}

// Roles and names for the toolkit's accessibility layer.
TEST_F(SectionTest, AccessibilityRolesAndNames) {
    // Both the form and the dialog are opened first, since the items looked up below are spread
    // over the two.
    click(in_section("showHideButton"));
    section->setProperty("qrOpen", true);
    auto read = [](QQuickItem* i, const char* attached) {
        return QQmlProperty(i, QString::fromLatin1(attached), qmlContext(i)).read();
    };
    struct Case {
        const char* item;
        int role;
        const char* name;  // nullptr: not checked
    } cases[] = {
        {"intro", QAccessible::StaticText, nullptr},
        {"optionTwoHeading", QAccessible::StaticText, "Option 2 · Pairing code or IP address"},
        {"codeStep1", QAccessible::StaticText, "1.  In Wireless debugging, tap \"Pair device with pairing code\"."},
        {"qrImage", QAccessible::Graphic, ""},
        {"qrStatus", QAccessible::StaticText, nullptr},
    };
    for (const Case& c : cases) {
        QQuickItem* i = in_section(c.item);
        ASSERT_TRUE(i) << c.item;
        EXPECT_EQ(read(i, "Accessible.role").toInt(), c.role) << c.item;
        // This tests the pointer, not the text: the "" given for qrImage is not null, so its name
        // is checked and must be empty.
        if (c.name) {
            EXPECT_EQ(read(i, "Accessible.name").toString(), QString::fromUtf8(c.name)) << c.item;
        }
    }
    QQuickItem* input = find_item(in_section("codeField"), "textInput");
    EXPECT_EQ(read(input, "Accessible.role").toInt(), QAccessible::EditableText);
    EXPECT_EQ(read(input, "Accessible.name").toString(), "");
    // The placeholder is a loader, and the accessible name sits on the text it loaded. That text
    // exists while the field is empty, so nothing may be typed before this.
    QQuickItem* placeholder = find_item(in_section("codeField"), "placeholder")->property("item").value<QQuickItem*>();
    EXPECT_EQ(read(placeholder, "Accessible.name").toString(), "6-digit code");
    // The button shows its glyph and label as texts and declares no role itself.
    QQuickItem* pair = in_section("pairButton");
    EXPECT_EQ(read(pair, "Accessible.role").toInt(), QAccessible::NoRole);
    EXPECT_EQ(read(find_item(pair, "caption"), "Accessible.name").toString(), "Pair");
    EXPECT_EQ(read(find_item(pair, "glyph"), "Accessible.name").toString(), QString(QChar(0xE8D7)));
}

// A square code picture of `modules` plus the 4-module quiet zone, 6 px each.
QImage qr_picture(int modules) {
    // For 29 modules the side is (29 + 8) * 6 = 222 px. The white fill supplies the quiet zone,
    // since the first module starts 4 * 6 = 24 px in.
    const int side = (modules + 8) * 6;
    QImage image(side, side, QImage::Format_RGBA8888);
    image.fill(Qt::white);
    // A fixed seed gives the same pattern on every run, and the standard defines this generator's
    // numbers exactly. The picture only resembles a code; it cannot be scanned.
    std::mt19937 random(7);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x)
            if (random() % 2)
                for (int dy = 0; dy < 6; ++dy)
                    for (int dx = 0; dx < 6; ++dx) image.setPixelColor((x + 4) * 6 + dx, (y + 4) * 6 + dy, Qt::black);
    return image;
}

TEST_F(PairingTest, QrDialogFrameAndHardEdges) {
    auto o = place(R"(QrCodeDialog { width: 300 })", {30, 30});
    auto* dialog = qobject_cast<QQuickItem*>(o.get());
    QQuickItem* frame = find_item(dialog, "qrFrame");
    // Centred in the dialog: (300 - 196) / 2 = 52.
    EXPECT_EQ(frame->x(), 52);
    EXPECT_EQ(rgba(frame, "color"), 0xFFFFFFFFu);
    // At 196 the frame just fits. At 150 centring would give -23, but the frame stays at 0, keeps
    // its full size and runs over on the right.
    for (auto [width, x] : {std::pair{196.0, 0.0}, std::pair{150.0, 0.0}}) {
        dialog->setWidth(width);
        EXPECT_EQ(frame->x(), x);
        EXPECT_EQ(frame->width(), 196);
    }
    w->theme().set_dark(false);
    EXPECT_EQ(rgba(frame, "color"), 0xFFFFFFFFu);
    // 29 modules: 222 px drawn into 180, every pixel stays black or white.
    dialog->setWidth(300);
    dialog->setProperty("qrImage", QVariant::fromValue(qr_picture(29)));
    const QImage shot = w->handle()->grabWindow();
    const QPointF at = find_item(dialog, "qrImage")->mapToScene({0, 0});
    const double dpr = w->handle()->devicePixelRatio();
    int black = 0;
    for (int y = 0; y < 180 * dpr; ++y)
        for (int x = 0; x < 180 * dpr; ++x) {
            const QRgb p = shot.pixel(static_cast<int>(at.x() * dpr) + x, static_cast<int>(at.y() * dpr) + y);
            // 222 px into 180 is not a whole ratio, so smooth scaling would leave grey along the
            // module edges; pure black and white proves that pixels are picked, not blended. The
            // mask drops alpha. An ASSERT stops at the first bad pixel instead of reporting
            // thousands.
            ASSERT_TRUE((p & 0xFFFFFF) == 0 || (p & 0xFFFFFF) == 0xFFFFFF) << x << "," << y << " " << std::hex << p;
            black += (p & 0xFFFFFF) == 0;
        }
    // A blank white picture would pass the loop above, so a fair share of black is required too.
    // Modules cover (29 / 37)² ≈ 61 % of the area and about half are black, roughly 9950 of 32400
    // pixels, well above the bound of 6480.
    EXPECT_GT(black, 180 * 180 / 5);
    // The quiet zone scales to 4 × 180 / 37 ≈ 19 px of white.
    EXPECT_EQ(shot.pixel(static_cast<int>(at.x() + 18), static_cast<int>(at.y() + 90)) & 0xFFFFFF, 0xFFFFFFu);
    // Cancel raises cancelPending once per click.
    QSignalSpy cancel(o.get(), SIGNAL(cancelPending()));
    click(find_item(dialog, "qrCancelButton"));
    click(find_item(dialog, "qrCancelButton"));
    EXPECT_EQ(cancel.count(), 2);
    // Height: 196, the two texts, 3 and the 32-high button, 8 apart.
    const double texts = find_item(dialog, "qrInstruction")->height() + find_item(dialog, "qrStatus")->height();
    // Five parts have four gaps of 8 between them: the frame, the two texts, a 3 px spacer and the
    // button. Without the texts that comes to 196 + 3 + 32 + 32 = 263.
    EXPECT_DOUBLE_EQ(dialog->implicitHeight(), 196 + texts + 3 + 32 + 4 * 8);
}

}  // namespace
}  // namespace quillet::ui::testing
