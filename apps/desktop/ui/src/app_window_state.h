// The app window's state: one typed property with its own change signal per
// entry of the tables in app_window.h, made the same way as the main
// window's (main_window_state.h). The markup makes the one instance (the
// root's `appState`) and binds the constant lengths inside that declaration.
//
// UI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "quillet-ui/app_window.h"
#include "main_window_state.h"

namespace quillet::ui {

class AppWindowState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QUILLET_APP_WINDOW_PROPERTIES(QUILLET_STATE_PROPERTY_)
    QUILLET_APP_WINDOW_UI_PROPERTIES(QUILLET_STATE_PROPERTY_)

public:
    explicit AppWindowState(QObject* parent = nullptr) : QObject(parent) {}

    QUILLET_APP_WINDOW_PROPERTIES(QUILLET_STATE_ACCESSORS_)
    QUILLET_APP_WINDOW_UI_PROPERTIES(QUILLET_STATE_ACCESSORS_)

signals:
    QUILLET_APP_WINDOW_PROPERTIES(QUILLET_STATE_SIGNAL_)
    QUILLET_APP_WINDOW_UI_PROPERTIES(QUILLET_STATE_SIGNAL_)

private:
    QUILLET_APP_WINDOW_PROPERTIES(QUILLET_STATE_MEMBER_)
    QUILLET_APP_WINDOW_UI_PROPERTIES(QUILLET_STATE_UI_MEMBER_)
};

}  // namespace quillet::ui
