// Row records, tile colours, key events and the callback slots.
#include <gtest/gtest.h>

#include "quillet-ui/callback.h"
#include "quillet-ui/keys.h"
#include "quillet-ui/rows.h"

namespace quillet::ui {
namespace {

// The colour depends only on the id: its hash modulo 12 picks a palette slot, so different ids may
// share a colour, as the two ids in slot 10 do. Reordering the palette or changing the hash would
// recolour existing tiles and fail here.
TEST(TileColor, HashPicksOneOfTwelve) {
    struct Case {
        const char* id;
        QRgb color;
    } cases[] = {
        {"", 0xFFF97316},                        // empty id: colour 1
        {"com.android.chrome", 0xFFF97316},      // hash % 12 == 1
        {"com.whatsapp", 0xFFD946EF},            // 10
        {"org.videolan.vlc", 0xFFD946EF},        // 10
        {"a", 0xFF22C55E},                       // 4
        {"com.apple.mobilesafari", 0xFF22C55E},  // 4
    };
    // rgba() includes the alpha byte, which is why each expected literal starts with 0xFF: a
    // translucent tile colour would fail too.
    for (const auto& c : cases) EXPECT_EQ(tile_color(QString::fromUtf8(c.id)).rgba(), c.color) << c.id;
}

// The model is built with the role table of one record type, and the records passed to set_records
// must be of that type. Role ids start at Qt::UserRole, so UserRole + 1 is the second role,
// "name".
TEST(RowModel, ReplacesRowsAndExposesRoles) {
    RowModel model(PhoneAppRow::roles());
    EXPECT_EQ(model.count(), 0);
    model.set_records(std::vector<PhoneAppRow>{{"VL", "VLC", "org.videolan.vlc", tile_color("org.videolan.vlc")},
                                               {"CH", "Chrome", "system · com.android.chrome", QColor(Qt::red)}});
    EXPECT_EQ(model.rowCount(), 2);
    const auto roles = model.roleNames();
    EXPECT_EQ(roles.value(Qt::UserRole + 1), "name");
    EXPECT_EQ(model.data(model.index(1), Qt::UserRole + 1).toString(), "Chrome");
    // QML reads rows through get(), which is keyed by role name and not by role id. The colour
    // here is the one tile_color gave for VLC when the record was built.
    EXPECT_EQ(model.get(0).value("tileColor").value<QColor>().rgba(), 0xFFD946EFu);
    // With two rows, index 5 is past the end and gives an empty map; an unknown role id likewise
    // gives an invalid QVariant.
    EXPECT_TRUE(model.get(5).isEmpty());
    EXPECT_FALSE(model.data(model.index(0), Qt::UserRole + 40).isValid());
}

// A new list updates rows in place (only the roles that changed), adds or
// removes the tail, never resets, and moves `revision` once per change.
TEST(RowModel, UpdatesRowsInPlace) {
    RowModel model(AdbDeviceRow::roles());
    // All signals write to one list, so the final comparison checks their order as well as their
    // content. A reset would show up as an extra entry and fail it.
    std::vector<std::string> events;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { events.push_back("reset"); });
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& a, const QModelIndex& b, const QList<int>& roles) {
                         std::string e = "changed " + std::to_string(a.row()) + "-" + std::to_string(b.row());
                         // Roles are logged by name in the order the signal carries them, so
                         // "detail" must come before "usbAndWifi" in the expected text.
                         for (int r : roles) e += " " + model.roleNames().value(r).toStdString();
                         events.push_back(e);
                     });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int f, int l) {
        events.push_back("inserted " + std::to_string(f) + "-" + std::to_string(l));
    });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int f, int l) {
        events.push_back("removed " + std::to_string(f) + "-" + std::to_string(l));
    });
    // Counted apart from the events because countChanged must fire only when the number of rows
    // changes, not when a row is updated in place.
    int counts = 0;
    QObject::connect(&model, &RowModel::countChanged, [&] { ++counts; });
    const AdbDeviceRow pixel{"USB", "Pixel", true, true, false, true};
    const AdbDeviceRow moto{"Wi-Fi", "Moto", true, false, false, false};
    AdbDeviceRow moto_both = moto;
    // Two fields differ from moto, so a single dataChanged has to carry both roles and no others.
    moto_both.usb_and_wifi = true;
    moto_both.detail = "USB + Wi-Fi";

    model.set_records(std::vector{pixel, moto});
    model.set_records(std::vector{pixel, moto});  // the same list: nothing
    model.set_records(std::vector{pixel, moto_both});
    model.set_records(std::vector{pixel});
    EXPECT_EQ(events, (std::vector<std::string>{"inserted 0-1", "changed 1-1 detail usbAndWifi", "removed 1-1"}));
    // The count goes 0 to 2, stays at 2 for the repeated list and the in-place update, then drops
    // to 1: two changes.
    EXPECT_EQ(counts, 2);
    // The insertion, the update and the removal each add one to the revision; the identical list
    // adds nothing.
    EXPECT_EQ(model.revision(), 3);
    EXPECT_EQ(model.count(), 1);
    EXPECT_EQ(model.get(0).value("name").toString(), "Pixel");
}

// With Ctrl held, Qt delivers letters as control characters (3 for C, 22 for V), so the letter has
// to come from the key code, and Shift decides its case: Ctrl+V gives "v", Ctrl+Shift+V gives "V".
// Keys without usable text map to fixed code points from 0xF700 up, and a key Qt does not know
// keeps the text it came with.
TEST(KeyEvents, QtKeysBecomeTheTextTheShortcutsExpect) {
    struct Case {
        int key;
        QString text;
        Qt::KeyboardModifiers mods;
        QString expected;
        bool control, shift, alt;
    } cases[] = {
        {Qt::Key_M, "m", Qt::AltModifier, "m", false, false, true},
        {Qt::Key_C, QString(QChar(3)), Qt::ControlModifier, "c", true, false, false},
        {Qt::Key_V, QString(QChar(22)), Qt::ControlModifier | Qt::ShiftModifier, "V", true, true, false},
        {Qt::Key_Comma, "", Qt::ControlModifier, ",", true, false, false},
        {Qt::Key_A, "A", Qt::ShiftModifier, "A", false, true, false},
        {Qt::Key_Up, "", Qt::AltModifier, QString(QChar(0xF700)), false, false, true},
        {Qt::Key_Left, "", Qt::NoModifier, QString(QChar(0xF702)), false, false, false},
        {Qt::Key_F4, "", Qt::NoModifier, QString(QChar(0xF707)), false, false, false},
        {Qt::Key_F11, "", Qt::NoModifier, QString(QChar(0xF70E)), false, false, false},
        {Qt::Key_PageDown, "", Qt::NoModifier, QString(QChar(0xF72D)), false, false, false},
        {Qt::Key_Return, "\r", Qt::NoModifier, "\n", false, false, false},
        {Qt::Key_Escape, QString(QChar(0x1B)), Qt::NoModifier, QString(QChar(0x1B)), false, false, false},
        {Qt::Key_Backspace, QString(QChar(8)), Qt::NoModifier, QString(QChar(8)), false, false, false},
        {Qt::Key_Delete, QString(QChar(0x7F)), Qt::NoModifier, QString(QChar(0x7F)), false, false, false},
        {Qt::Key_unknown, "é", Qt::NoModifier, "é", false, false, false},
        // The navigation keys arrive without text.
        {Qt::Key_Down, "", Qt::NoModifier, QString(QChar(0xF701)), false, false, false},
        {Qt::Key_Right, "", Qt::NoModifier, QString(QChar(0xF703)), false, false, false},
        {Qt::Key_Left, "", Qt::ControlModifier, QString(QChar(0xF702)), true, false, false},
        {Qt::Key_Home, "", Qt::NoModifier, QString(QChar(0xF729)), false, false, false},
        {Qt::Key_End, "", Qt::NoModifier, QString(QChar(0xF72B)), false, false, false},
        {Qt::Key_PageUp, "", Qt::NoModifier, QString(QChar(0xF72C)), false, false, false},
        {Qt::Key_Tab, "\t", Qt::NoModifier, "\t", false, false, false},
        // Shift+Tab is Tab with Shift for the phone, not a key of its own.
        {Qt::Key_Backtab, "", Qt::ShiftModifier, "\t", false, true, false},
        {Qt::Key_Enter, "\r", Qt::KeypadModifier, "\n", false, false, false},
        {Qt::Key_V, QString(QChar(22)), Qt::ControlModifier, "v", true, false, false},
        {Qt::Key_C, "C", Qt::ShiftModifier, "C", false, true, false},
        {Qt::Key_Eacute, "é", Qt::NoModifier, "é", false, false, false},
        {Qt::Key_1, "1", Qt::ControlModifier, "1", true, false, false},
    };
    for (const auto& c : cases) {
        const KeyEvent e = key_event_from_qt(c.key, c.text, c.mods, false);
        // The key code is printed on failure because many of the expected texts are unprintable
        // characters.
        EXPECT_EQ(e.text, c.expected) << c.key;
        EXPECT_EQ(e.control, c.control) << c.key;
        EXPECT_EQ(e.shift, c.shift) << c.key;
        EXPECT_EQ(e.alt, c.alt) << c.key;
    }
    EXPECT_TRUE(key_event_from_qt(Qt::Key_A, "a", Qt::NoModifier, true).repeat);
    // Function keys count from 1 and run consecutively: F4 is 0xF707, so F9 is five further,
    // 0xF70C.
    EXPECT_EQ(key_text::function_key(9), QString(QChar(0xF70C)));
}

TEST(Callback, WithoutHandlerReturnsTheDefault) {
    Callback<bool(const KeyEvent&)> quick;
    Callback<QString(const QString&)> translate;
    Callback<int()> number;
    Callback<void(int)> plain;
    EXPECT_FALSE(quick(KeyEvent{"x"}));
    EXPECT_EQ(translate("Start"), QString());
    EXPECT_EQ(number(), 0);
    // A void callback without a handler is simply a no-op; reaching the next line is the check.
    plain(3);
    EXPECT_FALSE(plain.installed());
    // From QML the result is still a QVariant holding an empty QString, not an invalid one, so a
    // script gets a string and not undefined.
    EXPECT_EQ(translate.invoke_from_qml({"Start"}), QVariant(QString()));
}

TEST(Callback, QmlArgumentsAreConverted) {
    Callback<void(int, const QString&)> open;
    // Starts at a value that neither call below passes, so a handler that never ran would be
    // noticed.
    int row = -2;
    QString mode;
    open.set([&](int r, const QString& m) {
        row = r;
        mode = m;
    });
    open.invoke_from_qml({3.0, "window"});  // JS numbers arrive as double
    EXPECT_EQ(row, 3);
    EXPECT_EQ(mode, "window");
    // The first call left 3 and "window" behind, so 0 and "" prove that the handler ran again with
    // defaults and was not skipped.
    open.invoke_from_qml({});  // missing arguments take defaults
    EXPECT_EQ(row, 0);
    EXPECT_EQ(mode, "");

    Callback<void(const QJsonObject&)> changed;
    QJsonObject got;
    changed.set([&](const QJsonObject& p) { got = p; });
    // The outer braces are the argument list and the map is its single argument, converted to the
    // QJsonObject the handler takes.
    changed.invoke_from_qml({QVariantMap{{"fit", "cover"}, {"dots", true}}});
    EXPECT_EQ(got.value("fit").toString(), "cover");
    EXPECT_TRUE(got.value("dots").toBool());
}

TEST(CallbackDeathTest, ReplacingAHandlerFromInsideItsCallAborts) {
    // The threadsafe style starts the test binary again for the child process instead of only
    // forking, which matters when other threads may already be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Replacing the handler would destroy the lambda that is still executing, so set() must abort.
    // The block runs in a child process, and its error output has to contain the message below.
    EXPECT_DEATH(
        {
            Callback<void()> cb;
            cb.set([&] { cb.set([] {}); });
            cb();
        },
        "replaced while it was running");
}

}  // namespace
}  // namespace quillet::ui
