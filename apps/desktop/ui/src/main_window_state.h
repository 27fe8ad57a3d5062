// The main window's state: one typed property with its own change signal per
// entry of the tables in main_window.h, and the list models. The markup makes
// the one instance (the root's `mainState`) and binds the values it computes
// itself inside that declaration; MainWindow reads and writes the rest.
//
// moc runs the preprocessor, so the tables expand into real Q_PROPERTY lines
// and a name is written once. A setter stores and signals only a changed value.
//
// UI thread only.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "quillet-ui/main_window.h"
#include "quillet-ui/rows.h"

#define QUILLET_STATE_PROPERTY_(type, name, qml, ...) \
    Q_PROPERTY(type qml READ name WRITE set_##name NOTIFY qml##Changed FINAL)
#define QUILLET_STATE_MODEL_PROPERTY_(Row, name, qml) \
    Q_PROPERTY(quillet::ui::RowModel* qml READ name##_model CONSTANT FINAL)
#define QUILLET_STATE_ACCESSORS_(type, name, qml, ...) \
    const type& name() const { return name##_; }       \
    void set_##name(const type& value) {               \
        if (name##_ == value) return;                  \
        name##_ = value;                               \
        emit qml##Changed();                           \
    }
#define QUILLET_STATE_MODEL_ACCESSORS_(Row, name, qml)            \
    RowModel* name##_model() { return &name##_model_; }           \
    const std::vector<Row>& name() const { return name##_rows_; } \
    void set_##name(std::vector<Row> rows) {                      \
        name##_rows_ = std::move(rows);                           \
        name##_model_.set_records(name##_rows_);                  \
    }
#define QUILLET_STATE_SIGNAL_(type, name, qml, ...) void qml##Changed();
#define QUILLET_STATE_MEMBER_(type, name, qml, initial) type name##_ = initial;
#define QUILLET_STATE_UI_MEMBER_(type, name, qml) type name##_{};
#define QUILLET_STATE_MODEL_MEMBER_(Row, name, qml) \
    std::vector<Row> name##_rows_;                  \
    RowModel name##_model_{Row::roles()};

namespace quillet::ui {

class MainWindowState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QUILLET_MAIN_WINDOW_PROPERTIES(QUILLET_STATE_PROPERTY_)
    QUILLET_MAIN_WINDOW_UI_PROPERTIES(QUILLET_STATE_PROPERTY_)
    QUILLET_MAIN_WINDOW_MODELS(QUILLET_STATE_MODEL_PROPERTY_)

public:
    explicit MainWindowState(QObject* parent = nullptr) : QObject(parent) {}

    QUILLET_MAIN_WINDOW_PROPERTIES(QUILLET_STATE_ACCESSORS_)
    QUILLET_MAIN_WINDOW_UI_PROPERTIES(QUILLET_STATE_ACCESSORS_)
    QUILLET_MAIN_WINDOW_MODELS(QUILLET_STATE_MODEL_ACCESSORS_)

signals:
    QUILLET_MAIN_WINDOW_PROPERTIES(QUILLET_STATE_SIGNAL_)
    QUILLET_MAIN_WINDOW_UI_PROPERTIES(QUILLET_STATE_SIGNAL_)

private:
    QUILLET_MAIN_WINDOW_PROPERTIES(QUILLET_STATE_MEMBER_)
    QUILLET_MAIN_WINDOW_UI_PROPERTIES(QUILLET_STATE_UI_MEMBER_)
    QUILLET_MAIN_WINDOW_MODELS(QUILLET_STATE_MODEL_MEMBER_)
};

}  // namespace quillet::ui
