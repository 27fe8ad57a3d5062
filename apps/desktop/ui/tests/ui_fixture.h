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
#include <map>
#include <memory>

#include "quillet-ui/main_window.h"

namespace quillet::ui::testing {

inline QGuiApplication& ui_app() {
    static int argc = 1;
    static char name[] = "quillet-ui-tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    return app;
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
        return w->handle()->contentItem()->findChild<QQuickItem*>(QString::fromLatin1(name));
    }
    QVariant prop(const char* item_name, const char* property) const {
        QQuickItem* i = item(item_name);
        return i ? i->property(property) : QVariant();
    }
    bool loaded(const char* loader_name) const { return prop(loader_name, "active").toBool(); }
    // The item a Loader holds, or null.
    QQuickItem* loaded_item(const char* loader_name) const {
        QQuickItem* l = item(loader_name);
        return l ? l->property("item").value<QQuickItem*>() : nullptr;
    }
    void install_english() {
        w->language().on_translate([](const QString& t, const QString&, const QString& a) {
            return translate_with({}, t, a);
        });
        w->language().mark_catalogue_changed();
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

}  // namespace quillet::ui::testing
