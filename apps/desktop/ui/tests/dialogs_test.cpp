// The close dialog and the message dialog: every answer and what it carries,
// keys that pass on, clicks that do nothing, card geometry at the width where
// the card stops growing, short windows, square corners, theme colours and the
// message dialog's in-place replacement.
#include <QAccessible>
#include <QKeyEvent>
#include <QSignalSpy>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

class DialogTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        install_english();
    }

public:
    // Clicks the centre of `target` (or a point of it) in the shown window.
    void click(QQuickItem* target, QPointF local = {-1, -1}) {
        ASSERT_TRUE(target);
        if (local.x() < 0) local = {target->width() / 2, target->height() / 2};
        QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, target->mapToScene(local).toPoint());
    }
    // Sends a key straight to the window; true when some item accepted it.
    bool key(int code, const QString& text = {}) {
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
        QCoreApplication::sendEvent(w->handle(), &press);
        QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
        QCoreApplication::sendEvent(w->handle(), &release);
        return press.isAccepted();
    }

protected:
    // Opens a dialog through its window flag and waits for the entrance to end.
    QQuickItem* open(const char* loader, const std::function<void()>& set_flag) {
        set_flag();
        QQuickItem* dialog = loaded_item(loader);
        if (!dialog) return nullptr;
        EXPECT_LT(dialog->property("appear").toReal(), 1.0);  // a fresh instance starts its entrance
        EXPECT_TRUE(wait_until([&] { return dialog->property("appear").toReal() == 1.0; }));
        render();
        return dialog;
    }
    // A dialog on its own at any size (the window cannot get narrower than
    // 510), in the window so that it is laid out and drawn.
    std::unique_ptr<QObject> standalone(const QByteArray& type, int width, int height) {
        auto dialog =
            make(type + " { width: " + QByteArray::number(width) + "; height: " + QByteArray::number(height) + R"(
            root: QtObject {
                property bool squareCorners: false
                property bool translucent: true
                property QtObject mainState: QtObject {
                    property string dialogTitle: "Driver changed"
                    property string dialogText: "Restart the Quillet service so that the new driver is used."
                    property string dialogPrimary: "Restart now"
                    property string dialogSecondary: "Later"
                }
            }
        })");
        if (dialog) qobject_cast<QQuickItem*>(dialog.get())->setParentItem(w->handle()->contentItem());
        return dialog;
    }
    static QRectF card_rect(QObject* dialog, const char* card) {
        QQuickItem* c = find_item(dialog, card);
        return c ? QRectF(c->x(), c->y(), c->width(), c->height()) : QRectF();
    }
    static QRgb color_of(QQuickItem* i) { return i->property("color").value<QColor>().rgba(); }
};

// ---- close dialog

TEST_F(DialogTest, CloseDialogAnswersCarryTheBoxOnlyForQuitAndTray) {
    ASSERT_TRUE(w->show().has_value());
    render();
    std::vector<std::pair<QString, bool>> answers;
    w->on_close_choice([&](const QString& action, bool remember) { answers.emplace_back(action, remember); });
    struct Case {
        const char* trigger;
        std::function<void(DialogTest&, QQuickItem*)> answer;
        const char* action;
        bool passes_box;
    };
    const std::vector<Case> cases{
        {"Cancel button", [](DialogTest& t, QQuickItem* d) { t.click(find_item(d, "cancelButton")); }, "", false},
        {"scrim",
         [](DialogTest& t, QQuickItem* d) {
             t.click(d, {30, 300});
         },
         "", false},
        {"Escape", [](DialogTest& t, QQuickItem*) { EXPECT_TRUE(t.key(Qt::Key_Escape, "\x1b")); }, "", false},
        {"Quit Quillet button", [](DialogTest& t, QQuickItem* d) { t.click(find_item(d, "quitButton")); }, "quit",
         true},
        {"Minimize to tray button", [](DialogTest& t, QQuickItem* d) { t.click(find_item(d, "trayButton")); }, "tray",
         true},
        {"Return", [](DialogTest& t, QQuickItem*) { EXPECT_TRUE(t.key(Qt::Key_Return, "\r")); }, "tray", true},
    };
    for (const Case& c : cases) {
        for (bool ticked : {false, true}) {
            SCOPED_TRACE(std::string(c.trigger) + (ticked ? ", ticked" : ", clear"));
            QQuickItem* dialog = open("closeDialog", [&] { w->set_close_dialog_open(true); });
            ASSERT_TRUE(dialog);
            // Every opening starts clear, without the hint, with the keys.
            EXPECT_FALSE(dialog->property("remember").toBool());
            EXPECT_FALSE(find_item(dialog, "rememberHint")->isVisible());
            EXPECT_EQ(w->handle()->activeFocusItem(), find_item(dialog, "closeDialogKeys"));
            if (ticked) {
                click(find_item(dialog, "rememberRow"));
                EXPECT_TRUE(dialog->property("remember").toBool());
                EXPECT_TRUE(find_item(dialog, "rememberHint")->isVisible());
            }
            answers.clear();
            c.answer(*this, dialog);
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].first, c.action);
            EXPECT_EQ(answers[0].second, c.passes_box && ticked);
            // The dialog never hides itself: the handler decides.
            EXPECT_EQ(loaded_item("closeDialog"), dialog);
            w->set_close_dialog_open(false);
            EXPECT_FALSE(loaded_item("closeDialog"));
        }
    }
}

// Escape and Return reach the dialog once each, through the window's own key
// path, whether the dialog's key handler still has the focus or a late
// hand-over gave it to the mirror's key catcher; such a hand-over while the
// dialog is up leaves the keys with the dialog.
TEST_F(DialogTest, CloseDialogKeepsEscapeAndReturnWhereverTheFocusWent) {
    ASSERT_TRUE(w->show().has_value());
    render();
    std::vector<QString> answers;
    w->on_close_choice([&](const QString& action, bool) {
        answers.push_back(action);
        w->set_close_dialog_open(false);
    });
    QQuickItem* catcher = find_item(w->handle()->contentItem(), "keyCatcher");
    ASSERT_TRUE(catcher);
    for (const auto& [key, want] : {std::pair{Qt::Key_Escape, ""}, std::pair{Qt::Key_Return, "tray"}}) {
        for (const bool moved : {false, true}) {
            SCOPED_TRACE(std::string(want) + (moved ? ", focus moved away" : ""));
            QQuickItem* dialog = open("closeDialog", [&] { w->set_close_dialog_open(true); });
            ASSERT_TRUE(dialog);
            w->focus_mirror_view();
            EXPECT_EQ(w->handle()->activeFocusItem(), find_item(dialog, "closeDialogKeys"));
            if (moved) {
                catcher->forceActiveFocus();
                ASSERT_EQ(w->handle()->activeFocusItem(), catcher);
            }
            answers.clear();
            QTest::keyClick(w->handle(), key);
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0], want);
            EXPECT_FALSE(loaded_item("closeDialog"));
            // Closed: the keys go back to the mirror.
            EXPECT_EQ(w->handle()->activeFocusItem(), catcher);
        }
    }
}

TEST_F(DialogTest, CloseDialogLetsOtherKeysPassAndIgnoresCardClicks) {
    ASSERT_TRUE(w->show().has_value());
    render();
    int answers = 0;
    w->on_close_choice([&](const QString&, bool) { ++answers; });
    QQuickItem* dialog = open("closeDialog", [&] { w->set_close_dialog_open(true); });
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(key(Qt::Key_Tab, "\t"));
    EXPECT_FALSE(key(Qt::Key_A, "a"));
    EXPECT_FALSE(key(Qt::Key_Space, " "));
    // Empty parts of the card: a corner, the gap between the body and the box.
    QQuickItem* card = find_item(dialog, "closeCard");
    click(card, {card->width() - 8, 8});
    QQuickItem* row = find_item(dialog, "rememberRow");
    click(card, {card->width() / 2, row->y() + 20 - 6});
    EXPECT_EQ(answers, 0);
    EXPECT_FALSE(dialog->property("remember").toBool());
    // A second close request while shown keeps the same instance.
    w->set_close_dialog_open(true);
    EXPECT_EQ(loaded_item("closeDialog"), dialog);
    // Closed, the keys go back to the mirror view.
    w->set_close_dialog_open(false);
    EXPECT_EQ(w->handle()->activeFocusItem(), item("keyCatcher"));
}

TEST_F(DialogTest, CloseCardWidthStopsAt420AndShortWindowsCapTheHeight) {
    struct Case {
        int width, height;
        double card_width;
    } cases[] = {{443, 600, 419}, {444, 600, 420}, {1000, 600, 420}, {300, 600, 276}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        auto dialog = standalone("CloseDialog", c.width, c.height);
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(wait_until([&] { return dialog->property("appear").toReal() == 1.0; }));
        render();
        const QRectF card = card_rect(dialog.get(), "closeCard");
        EXPECT_EQ(card.width(), c.card_width);
        EXPECT_EQ(card.x(), (c.width - c.card_width) / 2);
        QQuickItem* body = find_item(dialog.get(), "closeBody");
        EXPECT_EQ(body->width(), c.card_width - 40);
        // Content height: padding 20 + rows + 12 between them + padding 20, plus the border.
        QQuickItem* hint = find_item(dialog.get(), "rememberHint");
        const double rows = body->y() + body->height();  // header row and body, from the column's top
        EXPECT_GT(rows, 36 + 12);
        EXPECT_NEAR(card.height(), find_item(dialog.get(), "cancelButton")->parentItem()->y() + 32 + 42, 1e-6);
        EXPECT_EQ(find_item(dialog.get(), "cancelButton")->height(), 32) << "the dialog buttons are 32 high";
        EXPECT_EQ(card.y(), (c.height - card.height()) / 2);
        // The hint adds its height and one gap at once.
        const double without = card.height();
        dialog->setProperty("remember", true);
        render();
        EXPECT_NEAR(card_rect(dialog.get(), "closeCard").height(), without + hint->height() + 12, 1e-6);
    }
    // The narrow card wraps the body; a short window caps the card at H - 24.
    auto narrow = standalone("CloseDialog", 443, 150);
    ASSERT_TRUE(wait_until([&] { return narrow->property("appear").toReal() == 1.0; }));
    render();
    EXPECT_GE(find_item(narrow.get(), "closeBody")->property("lineCount").toInt(), 2);
    EXPECT_EQ(card_rect(narrow.get(), "closeCard"), QRectF(12, 12, 419, 126));
}

TEST_F(DialogTest, CloseDialogEntranceRisesTwentyPixels) {
    auto dialog = standalone("CloseDialog", 600, 600);
    ASSERT_TRUE(dialog);
    QQuickItem* card = find_item(dialog.get(), "closeCard");
    QQuickItem* scrim = find_item(dialog.get(), "scrim");
    for (double appear : {0.0, 0.5}) {
        dialog->setProperty("appear", appear);
        EXPECT_NEAR(card->y(), (600 - card->height()) / 2 + (1 - appear) * 20, 1e-6);
        EXPECT_EQ(card->opacity(), appear);
        // Black at alpha 0.5 x appear.
        EXPECT_EQ(color_of(scrim), 0x80000000u);
        EXPECT_EQ(scrim->opacity(), appear);
    }
}

TEST_F(DialogTest, CloseDialogColoursFollowTheTheme) {
    w->set_close_dialog_open(true);
    QQuickItem* dialog = loaded_item("closeDialog");
    ASSERT_TRUE(dialog);
    QQuickItem* box = find_item(dialog, "rememberBox");
    QQuickItem* mark = find_item(dialog, "rememberMark");
    struct Case {
        bool dark;
        QRgb title, body, hint, checked;
    } cases[] = {{true, 0xFFEDF7FA, 0xFFAFC8D1, 0xFF83A6B3, 0xFF69EBBB},
                 {false, 0xFF132B37, 0xFF395865, 0xFF50737F, 0xFF006451}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dark);
        w->theme().set_dark(c.dark);
        dialog->setProperty("remember", false);
        EXPECT_EQ(color_of(find_item(dialog, "closeTitle")), c.title);
        EXPECT_EQ(color_of(find_item(dialog, "closeBody")), c.body);
        EXPECT_EQ(color_of(find_item(dialog, "rememberHint")), c.hint);
        EXPECT_EQ(qAlpha(color_of(box)), 0);
        EXPECT_EQ(box->property("border").value<QObject*>()->property("width").toReal(), 1.5);
        EXPECT_EQ(box->property("border").value<QObject*>()->property("color").value<QColor>().rgba(), c.hint);
        EXPECT_FALSE(mark->isVisible());
        dialog->setProperty("remember", true);
        EXPECT_EQ(color_of(box), c.checked);
        EXPECT_EQ(box->property("border").value<QObject*>()->property("width").toReal(), 0);
        EXPECT_TRUE(mark->isVisible());
        EXPECT_EQ(mark->property("text").toString(), QString(QChar(0xE73E)));
        EXPECT_EQ(color_of(mark), 0xFFFFFFFFu);
    }
    // Card fill and shadow are theme tokens too.
    EXPECT_EQ(w->theme().dialog_card().rgba(), 0xF2F6F7F9u);
    EXPECT_EQ(w->theme().shadow().rgba(), 0x1A000000u);
}

TEST_F(DialogTest, CloseDialogAccessibility) {
    ASSERT_TRUE(w->show().has_value());
    w->set_close_dialog_open(true);
    render();
    QQuickItem* dialog = loaded_item("closeDialog");
    ASSERT_TRUE(dialog);
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(find_item(dialog, "rememberRow"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->role(), QAccessible::CheckBox);
    EXPECT_EQ(row->text(QAccessible::Name), "Remember my choice");
    EXPECT_FALSE(row->state().checked);
    dialog->setProperty("remember", true);
    EXPECT_TRUE(row->state().checked);
    QAccessibleInterface* title = QAccessible::queryAccessibleInterface(find_item(dialog, "closeTitle"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->role(), QAccessible::StaticText);
    EXPECT_EQ(title->text(QAccessible::Name), "Close Quillet?");
}

// ---- scrims of both dialogs

TEST_F(DialogTest, ScrimCornersFollowMaximisedAndFullScreen) {
    w->set_close_dialog_open(true);
    w->set_dialog_open(true);
    for (const char* loader : {"closeDialog", "messageDialog"}) {
        SCOPED_TRACE(loader);
        QQuickItem* scrim = find_item(loaded_item(loader), "scrim");
        ASSERT_TRUE(scrim);
        // Without a compositor the window is square, and so is the scrim.
        w->handle()->setProperty("translucent", false);
        EXPECT_EQ(scrim->property("radius").toReal(), 0);
        w->handle()->setProperty("translucent", true);
        w->set_maximized(false);
        w->set_fullscreen(false);
        EXPECT_EQ(scrim->property("radius").toReal(), 12);
        w->set_maximized(true);
        EXPECT_EQ(scrim->property("radius").toReal(), 0);
        w->set_maximized(false);
        w->set_fullscreen(true);
        EXPECT_EQ(scrim->property("radius").toReal(), 0);
    }
}

// ---- message dialog

TEST_F(DialogTest, MessageDialogButtonsFollowTheirLabels) {
    ASSERT_TRUE(w->show().has_value());
    render();
    std::vector<bool> answers;
    w->on_dialog_choice([&](bool primary) { answers.push_back(primary); });
    struct Case {
        const char* primary;
        const char* secondary;
    } cases[] = {{"", ""}, {"OK", ""}, {"", "Later"}, {"Restart now", "Later"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.primary) + "/" + c.secondary);
        QQuickItem* dialog = open("messageDialog", [&] {
            w->set_dialog_title("Driver changed");
            w->set_dialog_text("Restart the Quillet service so that the new driver is used.");
            w->set_dialog_primary(c.primary);
            w->set_dialog_secondary(c.secondary);
            w->set_dialog_open(true);
        });
        ASSERT_TRUE(dialog);
        QQuickItem* card = find_item(dialog, "messageCard");
        QQuickItem* row = find_item(dialog, "messageButtons");
        QQuickItem* primary = find_item(dialog, "primaryButton");
        QQuickItem* secondary = find_item(dialog, "secondaryButton");
        const bool has_primary = *c.primary, has_secondary = *c.secondary;
        EXPECT_EQ(row->isVisible(), has_primary || has_secondary);
        EXPECT_EQ(primary->isVisible(), has_primary);
        EXPECT_EQ(secondary->isVisible(), has_secondary);
        QQuickItem* body = find_item(dialog, "messageBody");
        if (!has_primary && !has_secondary) {
            // Only as tall as the title and the body need.
            EXPECT_NEAR(card->height(), body->y() + body->height() + 42, 1e-6);
        } else {
            EXPECT_NEAR(card->height(), row->y() + 32 + 42, 1e-6);
            EXPECT_EQ((has_primary ? primary : secondary)->height(), 32) << "the dialog buttons are 32 high";
        }
        // Packed to the right edge of the content: the last button ends 20 px inside the card.
        QQuickItem* last = has_primary ? primary : secondary;
        if (has_primary || has_secondary) {
            EXPECT_NEAR(last->mapToItem(card, {last->width(), 0}).x(), card->width() - 20, 1e-6);
        }
        if (has_primary && has_secondary) {
            EXPECT_NEAR(secondary->mapToItem(card, {secondary->width() + 8, 0}).x(),
                        primary->mapToItem(card, {0, 0}).x(), 1e-6);
        }
        answers.clear();
        if (has_secondary) click(secondary);
        if (has_primary) click(primary);
        std::vector<bool> expected;
        if (has_secondary) expected.push_back(false);
        if (has_primary) expected.push_back(true);
        EXPECT_EQ(answers, expected);
        // The dialog never clears its own flag.
        EXPECT_TRUE(w->dialog_open());
        EXPECT_EQ(loaded_item("messageDialog"), dialog);
        w->set_dialog_open(false);
    }
}

TEST_F(DialogTest, MessageDialogReplacesItsContentInPlace) {
    ASSERT_TRUE(w->show().has_value());
    render();
    QQuickItem* dialog = open("messageDialog", [&] {
        w->set_dialog_title(QString::fromUtf8("Looking at the device…"));
        w->set_dialog_open(true);
    });
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(find_item(dialog, "messageButtons")->isVisible());
    QSignalSpy replays(dialog, SIGNAL(appearChanged()));
    w->set_dialog_title("Driver not changed");
    w->set_dialog_text("The device was busy.");
    w->set_dialog_primary("OK");
    QTest::qWait(50);
    render();
    EXPECT_EQ(loaded_item("messageDialog"), dialog);
    EXPECT_EQ(replays.count(), 0);
    EXPECT_EQ(dialog->property("appear").toReal(), 1.0);
    EXPECT_EQ(find_item(dialog, "messageTitle")->property("text").toString(), "Driver not changed");
    EXPECT_EQ(find_item(dialog, "messageBody")->property("text").toString(), "The device was busy.");
    EXPECT_TRUE(find_item(dialog, "primaryButton")->isVisible());
    EXPECT_FALSE(find_item(dialog, "secondaryButton")->isVisible());
    // Closing and opening again is a new instance with a new entrance.
    w->set_dialog_open(false);
    w->set_dialog_open(true);
    EXPECT_LT(loaded_item("messageDialog")->property("appear").toReal(), 1.0);
}

TEST_F(DialogTest, MessageDialogIgnoresKeysScrimAndCard) {
    ASSERT_TRUE(w->show().has_value());
    render();
    int answers = 0;
    std::vector<QString> window_actions;
    w->on_dialog_choice([&](bool) { ++answers; });
    w->on_window_action([&](const QString& action) { window_actions.push_back(action); });
    QQuickItem* dialog = open("messageDialog", [&] {
        w->set_dialog_title("Driver changed");
        w->set_dialog_primary("Restart now");
        w->set_dialog_secondary("Later");
        w->set_dialog_open(true);
    });
    ASSERT_TRUE(dialog);
    EXPECT_NE(w->handle()->activeFocusItem(), nullptr);
    EXPECT_FALSE(dialog->hasActiveFocus());
    key(Qt::Key_Escape, "\x1b");
    key(Qt::Key_Return, "\r");
    key(Qt::Key_Space, " ");
    // The scrim in the middle of the left edge covers the resize edge there,
    // and the empty top of the card takes clicks without an answer.
    click(dialog, {2, dialog->height() / 2});
    click(dialog, {dialog->width() / 2, 30});
    QQuickItem* card = find_item(dialog, "messageCard");
    click(card, {card->width() - 8, 8});
    EXPECT_EQ(answers, 0);
    EXPECT_TRUE(window_actions.empty());
    EXPECT_TRUE(w->dialog_open());
}

TEST_F(DialogTest, MessageCardWidthStopsAt440AndShortWindowsCapTheHeight) {
    struct Case {
        int width, height;
        QRectF card;
    } cases[] = {{463, 140, {12, 12, 439, 116}}, {464, 140, {12, 12, 440, 116}}, {900, 140, {230, 12, 440, 116}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        auto dialog = standalone("MessageDialog", c.width, c.height);
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(wait_until([&] { return dialog->property("appear").toReal() == 1.0; }));
        render();
        EXPECT_EQ(card_rect(dialog.get(), "messageCard"), c.card);
        EXPECT_EQ(find_item(dialog.get(), "messageBody")->width(), c.card.width() - 40);
    }
    // Tall enough: centred, as tall as the content.
    auto tall = standalone("MessageDialog", 463, 600);
    ASSERT_TRUE(wait_until([&] { return tall->property("appear").toReal() == 1.0; }));
    render();
    const QRectF card = card_rect(tall.get(), "messageCard");
    EXPECT_LT(card.height(), 600 - 24);
    EXPECT_EQ(card.y(), (600 - card.height()) / 2);
}

}  // namespace
}  // namespace quillet::ui::testing
