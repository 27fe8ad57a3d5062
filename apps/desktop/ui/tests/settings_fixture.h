#pragma once
// The settings page in a real window on the offscreen platform, opened; and
// the same with a record to edit, every settings-changed record and action kept.
#include <QJsonObject>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <vector>

#include "ui_fixture.h"

namespace quillet::ui::testing {

class SettingsPageTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        install_english();
        w->set_sidebar_progress(0);
        w->set_settings_progress(1);
        w->handle()->resize(900, 1000);
        ASSERT_TRUE(w->show().has_value());
        render();
    }
    QQuickItem* page() const { return loaded_item("settingsPage"); }
    QQuickItem* in_page(const char* name) const {
        return page() ? find_item(page(), QString::fromLatin1(name)) : nullptr;
    }
    // A card of the list: the item itself, or the item of its Loader.
    QQuickItem* card(const char* name) const {
        QQuickItem* i = in_page(name);
        if (i && i->inherits("QQuickLoader")) return i->property("item").value<QQuickItem*>();
        return i;
    }
    static QQuickItem* part(QQuickItem* from, const char* name) {
        return from ? find_item(from, QString::fromLatin1(name)) : nullptr;
    }
    // A conditional block of a card: present while its Loader holds an item.
    static bool present(QQuickItem* card, const char* loader) {
        QQuickItem* l = part(card, loader);
        return l && l->property("active").toBool() && l->isVisible();
    }
    QRectF in_panel(QQuickItem* i) const {
        return i->mapRectToItem(in_page("settingsPanel"), QRectF(0, 0, i->width(), i->height()));
    }
    QRectF in_list(QQuickItem* i) const {
        return i->mapRectToItem(in_page("settingsCards"), QRectF(0, 0, i->width(), i->height())).translated(12, 6);
    }
    // Scrolls the item into view first.
    void click(QQuickItem* i) {
        reveal(i);
        click_centre(w->handle(), i);
    }
    // Scrolls the card list so that the item shows.
    void reveal(QQuickItem* i) {
        QQuickItem* scroll = in_page("settingsScroll");
        if (!scroll || !i || !scroll->isAncestorOf(i)) return;
        const QRectF r = i->mapRectToItem(scroll, QRectF(0, 0, i->width(), i->height()));
        if (r.top() >= 0 && r.bottom() <= scroll->height()) return;
        const double y = scroll->property("contentY").toDouble() + r.top() - 20;
        const double most = scroll->property("contentHeight").toDouble() - scroll->height();
        scroll->setProperty("contentY", std::clamp(y, 0.0, std::max(0.0, most)));
        render();
    }
    void settle() {
        render();
        QTest::qWait(20);
        render();
    }
    // Names of the present entries of the card list, top to bottom.
    QStringList entries() const {
        QStringList out;
        for (QQuickItem* child : in_page("settingsCards")->childItems())
            if (child->isVisible() && child->height() > 0) out << child->objectName();
        return out;
    }
};

class SettingsEditTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        w->set_prefs(base());
        w->on_settings_changed([this](const QJsonObject& p) {
            records.push_back(p);
            // The window's record is already the new one when the handler runs.
            stored_first.push_back(w->prefs() == p);
        });
        w->on_settings_action([this](const QString& id) { actions << id; });
        settle();
    }
    static QJsonObject base() {
        return {{"theme", "system"},   {"glassOn", false},        {"glassThick", 75},     {"dots", false},
                {"fit", "contain"},    {"fitWindow", true},       {"rotation", "auto"},   {"lens", true},
                {"platform", "apple"}, {"updateChannel", "beta"}, {"closeAction", "ask"}, {"lang", "en"}};
    }
    // The keys in which two records differ.
    static QStringList changed(const QJsonObject& a, const QJsonObject& b) {
        QStringList out;
        QStringList keys = a.keys() + b.keys();
        keys.removeDuplicates();
        for (const QString& k : keys)
            if (a.value(k) != b.value(k)) out << k;
        return out;
    }
    static void choose(QQuickItem* chooser, const char* value) {
        QMetaObject::invokeMethod(chooser, "choose", Q_ARG(QVariant, QString::fromLatin1(value)));
    }
    std::vector<QJsonObject> records;
    std::vector<bool> stored_first;
    QStringList actions;
};

}  // namespace quillet::ui::testing
