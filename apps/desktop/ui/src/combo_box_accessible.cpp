/*
 * Presents a Qt Quick combo box to assistive technology as a single element without children,
 * whose list can be opened by an action. The factory wraps matching objects when Qt asks for an
 * interface, and the wrapper keeps no state: each answer is read from the live item and its popup
 * at the time of the call. Installing the factory is what puts all this into effect.
 */
#include "combo_box_accessible.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace quillet::ui {
namespace {

class ComboBoxAccessible : public QAccessibleObject, public QAccessibleActionInterface {
public:
    explicit ComboBoxAccessible(QQuickItem* item) : QAccessibleObject(item) {}

    QWindow* window() const override { return item() ? item()->window() : nullptr; }
    // The nearest ancestor the accessibility tree shows, else the window.
    QAccessibleInterface* parent() const override {
        QQuickItem* i = item();
        if (!i) return nullptr;
        QQuickWindow* win = i->window();
        QQuickItem* top = win ? win->contentItem() : nullptr;
        // Stops below the content item, since the window itself stands for that level. Ancestors
        // without a role are skipped, as a reader would not find them in the tree. An item in no
        // window runs to the end of its parents and may get null.
        for (QQuickItem* p = i->parentItem(); p && p != top; p = p->parentItem())
            if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(p);
                a && a->role() != QAccessible::NoRole)
                return a;
        return win ? QAccessible::queryAccessibleInterface(win) : nullptr;
    }
    // The list and the shown text are the box itself to a reader.
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        // The chosen entry serves as both name and value; other kinds of text, such as a
        // description, come back empty.
        if (!item() || (t != QAccessible::Name && t != QAccessible::Value)) return {};
        return item()->property("displayText").toString();
    }
    QRect rect() const override {
        QQuickItem* i = item();
        if (!i || !i->window()) return {};
        // Goes from item to scene to screen, because readers expect global coordinates; mapping
        // the whole rectangle also takes in any scaling by the item's ancestors.
        const QRectF scene = i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
        return QRect(i->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
    }
    QAccessible::Role role() const override { return QAccessible::ComboBox; }
    QAccessible::State state() const override {
        QAccessible::State s;
        QQuickItem* i = item();
        if (!i) return s;
        s.invisible = !i->isVisible();
        s.disabled = !i->isEnabled();
        // Follows the Tab order: a box left out of it is reported as not focusable, even if a
        // click can focus it.
        s.focusable = i->activeFocusOnTab();
        s.focused = i->hasActiveFocus();
        s.expandable = true;
        s.expanded = list_open();
        s.collapsed = !s.expanded;
        s.hasPopup = true;
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType t) override {
        // Without this cast Qt would not find the action interface, and the show menu action could
        // not be reached.
        if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        return QAccessibleObject::interface_cast(t);
    }

    QStringList actionNames() const override { return {showMenuAction()}; }
    void doAction(const QString& name) override {
        // Unknown actions, a disabled box and a list that is already open are ignored, so
        // repeating the action does not close the list.
        if (name != showMenuAction() || !item() || !item()->isEnabled() || list_open()) return;
        if (QObject* popup = list()) QMetaObject::invokeMethod(popup, "open");
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    // Null once the item has been destroyed, which is why the callers check it. The static cast
    // relies on the factory accepting only combo boxes.
    QQuickItem* item() const { return static_cast<QQuickItem*>(object()); }
    QObject* list() const { return item() ? item()->property("popup").value<QObject*>() : nullptr; }
    bool list_open() const {
        QObject* popup = list();
        return popup && popup->property("opened").toBool();
    }
};

QAccessibleInterface* combo_box_factory(const QString&, QObject* object) {
    // Asked once per class of the object's chain, the QML type's first.
    if (!object || !object->inherits("QQuickComboBox")) return nullptr;
    return new ComboBoxAccessible(static_cast<QQuickItem*>(object));
}

}  // namespace

// Can be called repeatedly: Qt ignores the installation of a factory it already has, so only
// removing it first moves it back to the front.
void install_combo_box_accessibility() {
    // The factory installed last is asked first.
    QAccessible::removeFactory(combo_box_factory);
    QAccessible::installFactory(combo_box_factory);
}

}  // namespace quillet::ui
