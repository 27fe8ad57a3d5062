// Shared set-up of the UI tests: one application object per test binary and a
// fresh main window per test.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QQuickItemGrabResult>
#include <QTest>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>

#include "quillet-ui/main_window.h"

namespace quillet::ui::testing {

inline QGuiApplication& ui_app() {
    static int argc = 1;
    static char name[] = "quillet-ui-tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: tearing Qt down during static destruction crashes.
    static auto* app = [] {
        prepare_quick_buffers();  // the windows are drawn as the program draws them
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}

// Waits until the window is exposed and its animations are over (`wait_ms`),
// then lets it draw a few frames with the final state.
inline void settle_frames(QQuickWindow* window, int wait_ms = 400) {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    QTest::qWait(wait_ms);
    for (int i = 0; i < 3; ++i) {
        QEventLoop loop;
        QObject::connect(window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        window->requestUpdate();
        loop.exec();
    }
}

// A tiny catalogue: English -> Indonesian, with the first "{...}" filled.
inline QString translate_with(const std::map<QString, QString>& catalogue, const QString& text, const QString& arg) {
    const auto it = catalogue.find(text);
    QString out = it == catalogue.end() ? text : it->second;
    if (!arg.isEmpty()) {
        const int open = out.indexOf('{');
        const int close = open < 0 ? -1 : out.indexOf('}', open);
        if (close > open) out.replace(open, close - open + 1, arg);
    }
    return out;
}

#ifdef QUILLET_UI_SOURCE_DIR
// The program's own catalogue of `lang` (msgid -> msgstr), read from the source tree.
inline std::map<QString, QString> read_po_catalogue(const char* lang) {
    std::map<QString, QString> catalogue;
    QFile po(QString(QUILLET_UI_SOURCE_DIR) + "/../src/shell/lang/" + QString::fromLatin1(lang) + ".po");
    EXPECT_TRUE(po.open(QIODevice::ReadOnly)) << lang;
    const QString text = QString::fromUtf8(po.readAll());
    static const QRegularExpression entry(R"re(msgid "((?:[^"\\]|\\.)*)"\nmsgstr "((?:[^"\\]|\\.)*)")re");
    for (auto it = entry.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        if (!m.captured(1).isEmpty()) catalogue[m.captured(1)] = m.captured(2).replace("\\\"", "\"");
    }
    return catalogue;
}
#endif

// The centre of an item in its window's coordinates, and a left click there.
inline QPoint centre(QQuickItem* i) { return i->mapToScene({i->width() / 2, i->height() / 2}).toPoint(); }
inline void click_centre(QQuickWindow* window, QQuickItem* i) {
    ASSERT_TRUE(i);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre(i));
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui_app();
        auto created = MainWindow::create();
        ASSERT_TRUE(created.has_value()) << created.error();
        w = *created;
    }
    void TearDown() override { w.reset(); }

    // An item of the window by objectName (loaded items included).
    QQuickItem* item(const char* name) const {
        return find_item(w->handle()->contentItem(), QString::fromLatin1(name));
    }
    // Searches the visual tree, which holds loaded items too.
    static QQuickItem* find_item(QObject* object, const QString& name) {
        auto* from = qobject_cast<QQuickItem*>(object);
        if (!from) return nullptr;
        if (from->objectName() == name) return from;
        for (QQuickItem* child : from->childItems())
            if (QQuickItem* found = find_item(child, name)) return found;
        return nullptr;
    }
    // An item by objectName under `scope`.
    static QQuickItem* in(QObject* scope, const char* name) { return find_item(scope, QString::fromLatin1(name)); }
    // A left click on the item's centre.
    void click(QQuickItem* i) { click_centre(w->handle(), i); }
    QVariant prop(const char* item_name, const char* property) const {
        QQuickItem* i = item(item_name);
        return i ? i->property(property) : QVariant();
    }
    // Every item under `from` in the visual tree.
    static std::vector<QQuickItem*> descendants(QObject* object) {
        std::vector<QQuickItem*> out;
        auto* from = qobject_cast<QQuickItem*>(object);
        if (!from) return out;
        for (QQuickItem* child : from->childItems()) {
            out.push_back(child);
            auto more = descendants(child);
            out.insert(out.end(), more.begin(), more.end());
        }
        return out;
    }
    // Lays out and draws one frame, so that positions are final.
    void render() {
        if (w->handle()->isVisible()) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(w->handle()));
        }
        w->handle()->grabWindow();
    }
    // Runs the event loop (animations included) until `done` or the timeout.
    static bool wait_until(const std::function<bool()>& done, int timeout_ms = 2000) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > timeout_ms) return false;
            QTest::qWait(10);
        }
        return true;
    }
    bool loaded(const char* loader_name) const { return prop(loader_name, "active").toBool(); }
    // The item a Loader holds, or null.
    QQuickItem* loaded_item(const char* loader_name) const {
        QQuickItem* l = item(loader_name);
        return l ? l->property("item").value<QQuickItem*>() : nullptr;
    }
    void install_english() {
        w->language().on_translate(
            [](const QString& t, const QString&, const QString& a) { return translate_with({}, t, a); });
        w->language().mark_catalogue_changed();
    }
    // Every shown text item under `root` with a text that is not an icon glyph.
    static std::vector<QQuickItem*> shown_texts(QObject* root) {
        std::vector<QQuickItem*> out;
        for (QQuickItem* i : descendants(root)) {
            const QString t = i->property("text").toString();
            if (i->metaObject()->indexOfProperty("textFormat") >= 0 && i->isVisible() && !t.isEmpty() &&
                t.at(0).unicode() < 0xE000)
                out.push_back(i);
        }
        return out;
    }
    // Switches the window's texts to `catalogue` and draws the result.
    void use_catalogue(const std::map<QString, QString>& catalogue) {
        w->language().on_translate([catalogue](const QString& t, const QString&, const QString& a) {
            return translate_with(catalogue, t, a);
        });
        w->language().mark_catalogue_changed();
        render();
    }
    // English texts, settings and device list closed: the page area as wide as it gets.
    void english_with_panels_closed() {
        install_english();
        w->set_settings_progress(0);
        w->set_sidebar_progress(0);
    }
    // Builds a component of the module in the window's engine.
    std::unique_ptr<QObject> make(const QByteArray& qml) {
        QQmlComponent c(w->engine());
        c.setData("import QtQuick\nimport Quillet.Ui\n" + qml, QUrl("qrc:/test/Inline.qml"));
        std::unique_ptr<QObject> o(c.create());
        EXPECT_TRUE(o) << c.errorString().toStdString();
        return o;
    }

    std::shared_ptr<MainWindow> w;
};

// An item's own picture (its whole height, also the part scrolled out of
// view) laid on `fill` over `base`, as the item shows in the window; null
// when it cannot be grabbed.
inline QImage grab_item_on(QQuickItem* item, QQuickWindow* window, const QColor& base, const QColor& fill) {
    auto grab = item->grabToImage();
    if (!grab) return {};
    QEventLoop loop;
    QObject::connect(grab.data(), &QQuickItemGrabResult::ready, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);  // a window that never draws: an empty picture, not a hang
    window->update();
    loop.exec();
    if (grab->image().isNull()) return {};
    QImage whole(grab->image().size(), QImage::Format_ARGB32_Premultiplied);
    whole.fill(base);
    QPainter painter(&whole);
    painter.fillRect(whole.rect(), fill);
    painter.drawImage(0, 0, grab->image());
    return whole;
}

}  // namespace quillet::ui::testing
