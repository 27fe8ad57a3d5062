// The UI globals of one window. Each window owns one SharedGlobals record; its
// QML engine hands these objects out as the module's singletons, so every
// window has its own Theme, Language, ... and setting one window's globals
// leaves another window's alone.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <vector>

#include "quillet-ui/callback.h"
#include "quillet-ui/rows.h"
#include "quillet-ui/theme.h"

class QQmlEngine;
class QJSEngine;

namespace quillet::ui {

// Stores a property value and tells bindings through the owner's `updated`
// signal, only when the value changes.
template <class Owner, class T>
void assign_and_notify(Owner* owner, T& field, const T& value) {
    if (field == value) return;
    field = value;
    emit owner->updated();
}

// The Android phone's video encoders for the encoder choosers.
class EncoderCatalog : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QStringList encoders READ encoders WRITE set_encoders NOTIFY updated)
    Q_PROPERTY(QString summary READ summary WRITE set_summary NOTIFY updated)
    Q_PROPERTY(QStringList choiceLabels READ choice_labels WRITE set_choice_labels NOTIFY updated)
    Q_PROPERTY(QStringList choiceValues READ choice_values WRITE set_choice_values NOTIFY updated)
    Q_PROPERTY(QString note READ note WRITE set_note NOTIFY updated)
public:
    // No default constructor: QML must take the window's object from create().
    explicit EncoderCatalog(QObject* parent) : QObject(parent) {}
    static EncoderCatalog* create(QQmlEngine* engine, QJSEngine*);
    QStringList encoders() const { return encoders_; }
    void set_encoders(const QStringList& v) { assign_and_notify(this, encoders_, v); }
    QString summary() const { return summary_; }
    void set_summary(const QString& v) { assign_and_notify(this, summary_, v); }
    QStringList choice_labels() const { return choice_labels_; }
    void set_choice_labels(const QStringList& v) { assign_and_notify(this, choice_labels_, v); }
    QStringList choice_values() const { return choice_values_; }
    void set_choice_values(const QStringList& v) { assign_and_notify(this, choice_values_, v); }
    QString note() const { return note_; }
    void set_note(const QString& v) { assign_and_notify(this, note_, v); }
signals:
    void updated();

private:
    QStringList encoders_;
    QString summary_;
    QStringList choice_labels_{QStringLiteral("Auto")};
    QStringList choice_values_{QString()};
    QString note_;
};

// Program version and edition.
class AppInfo : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool storeEdition READ store_edition WRITE set_store_edition NOTIFY updated)
    Q_PROPERTY(QString version READ version WRITE set_version NOTIFY updated)
public:
    // No default constructor: QML must take the window's object from create().
    explicit AppInfo(QObject* parent) : QObject(parent) {}
    static AppInfo* create(QQmlEngine* engine, QJSEngine*);
    bool store_edition() const { return store_edition_; }
    void set_store_edition(bool v) { assign_and_notify(this, store_edition_, v); }
    QString version() const { return version_; }
    void set_version(const QString& v) { assign_and_notify(this, version_, v); }
signals:
    void updated();

private:
    bool store_edition_ = false;
    QString version_;
};

// State and actions of the phone file browser.
class FileBrowser : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool transferBusy READ transfer_busy WRITE set_transfer_busy NOTIFY updated)
    Q_PROPERTY(QString deviceName READ device_name WRITE set_device_name NOTIFY updated)
    Q_PROPERTY(bool showHidden READ show_hidden WRITE set_show_hidden NOTIFY updated)
    Q_PROPERTY(QString transferText READ transfer_text WRITE set_transfer_text NOTIFY updated)
    Q_PROPERTY(double transferProgress READ transfer_progress WRITE set_transfer_progress NOTIFY updated)
    Q_PROPERTY(QString errorText READ error_text WRITE set_error_text NOTIFY updated)
    Q_PROPERTY(QString notice READ notice WRITE set_notice NOTIFY updated)
    Q_PROPERTY(QString currentPath READ current_path WRITE set_current_path NOTIFY updated)
    // "state" of the file browser; renamed because `state` clashes in QML.
    Q_PROPERTY(QString uiState READ ui_state WRITE set_ui_state NOTIFY updated)
    Q_PROPERTY(QObject* places READ places_model CONSTANT)
    Q_PROPERTY(int transferCount READ transfer_count WRITE set_transfer_count NOTIFY updated)
    Q_PROPERTY(QObject* rows READ rows_model CONSTANT)
    Q_PROPERTY(int selectedRow READ selected_row WRITE set_selected_row NOTIFY updated)
public:
    // No default constructor: QML must take the window's object from create().
    explicit FileBrowser(QObject* parent);
    static FileBrowser* create(QQmlEngine* engine, QJSEngine*);

    bool transfer_busy() const { return transfer_busy_; }
    void set_transfer_busy(bool v) { assign_and_notify(this, transfer_busy_, v); }
    QString device_name() const { return device_name_; }
    void set_device_name(const QString& v) { assign_and_notify(this, device_name_, v); }
    bool show_hidden() const { return show_hidden_; }
    void set_show_hidden(bool v) { assign_and_notify(this, show_hidden_, v); }
    QString transfer_text() const { return transfer_text_; }
    void set_transfer_text(const QString& v) { assign_and_notify(this, transfer_text_, v); }
    double transfer_progress() const { return transfer_progress_; }
    void set_transfer_progress(double v) { assign_and_notify(this, transfer_progress_, v); }
    QString error_text() const { return error_text_; }
    void set_error_text(const QString& v) { assign_and_notify(this, error_text_, v); }
    QString notice() const { return notice_; }
    void set_notice(const QString& v) { assign_and_notify(this, notice_, v); }
    QString current_path() const { return current_path_; }
    void set_current_path(const QString& v) { assign_and_notify(this, current_path_, v); }
    QString ui_state() const { return ui_state_; }
    void set_ui_state(const QString& v) { assign_and_notify(this, ui_state_, v); }
    int transfer_count() const { return transfer_count_; }
    void set_transfer_count(int v) { assign_and_notify(this, transfer_count_, v); }
    int selected_row() const { return selected_row_; }
    void set_selected_row(int v) { assign_and_notify(this, selected_row_, v); }

    const std::vector<FolderShortcut>& places() const { return places_; }
    void set_places(std::vector<FolderShortcut> rows);
    const std::vector<FileRow>& rows() const { return rows_; }
    void set_rows(std::vector<FileRow> rows);
    QObject* places_model() { return &places_model_; }
    QObject* rows_model() { return &rows_model_; }

    // Handlers, installed by the application once at start; the UI invokes
    // them through the QML-named methods below.
    void on_cancel_transfer(std::function<void()> f) { cancel_transfer_.set(std::move(f)); }
    void on_copy_to_pc(std::function<void(int row)> f) { copy_to_pc_.set(std::move(f)); }
    void on_delete_row(std::function<void(int row)> f) { delete_row_.set(std::move(f)); }
    void on_open_folder(std::function<void(const QString& path)> f) { open_folder_.set(std::move(f)); }
    void on_create_folder(std::function<void(const QString& name)> f) { create_folder_.set(std::move(f)); }
    void on_open_download_folder(std::function<void()> f) { open_download_folder_.set(std::move(f)); }
    void on_open_row(std::function<void(int row)> f) { open_row_.set(std::move(f)); }
    void on_refresh(std::function<void()> f) { refresh_.set(std::move(f)); }
    void on_set_show_hidden(std::function<void(bool show)> f) { set_show_hidden_.set(std::move(f)); }
    void on_go_up(std::function<void()> f) { go_up_.set(std::move(f)); }

    Q_INVOKABLE void cancelTransfer() { cancel_transfer_(); }
    Q_INVOKABLE void copyToPc(int row) { copy_to_pc_(row); }
    Q_INVOKABLE void deleteRow(int row) { delete_row_(row); }
    Q_INVOKABLE void openFolder(const QString& path) { open_folder_(path); }
    Q_INVOKABLE void createFolder(const QString& name) { create_folder_(name); }
    Q_INVOKABLE void openDownloadFolder() { open_download_folder_(); }
    Q_INVOKABLE void openRow(int row) { open_row_(row); }
    Q_INVOKABLE void refresh() { refresh_(); }
    Q_INVOKABLE void setShowHidden(bool show) { set_show_hidden_(show); }
    Q_INVOKABLE void goUp() { go_up_(); }

signals:
    void updated();

private:
    bool transfer_busy_ = false;
    QString device_name_;
    bool show_hidden_ = false;
    QString transfer_text_;
    double transfer_progress_ = -1;
    QString error_text_;
    QString notice_;
    QString current_path_;
    QString ui_state_ = QStringLiteral("loading");
    int transfer_count_ = 0;  // jobs waiting behind the running one
    int selected_row_ = -1;
    std::vector<FolderShortcut> places_;
    std::vector<FileRow> rows_;
    RowModel places_model_;
    RowModel rows_model_;
    Callback<void()> cancel_transfer_;
    Callback<void(int)> copy_to_pc_;
    Callback<void(int)> delete_row_;
    Callback<void(const QString&)> open_folder_;
    Callback<void(const QString&)> create_folder_;
    Callback<void()> open_download_folder_;
    Callback<void(int)> open_row_;
    Callback<void()> refresh_;
    Callback<void(bool)> set_show_hidden_;
    Callback<void()> go_up_;
};

// Language lists, the chosen language and the translation hook.
class Language : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QStringList codes READ codes WRITE set_codes NOTIFY listsChanged)
    Q_PROPERTY(int selectedIndex READ selected_index WRITE set_selected_index NOTIFY listsChanged)
    Q_PROPERTY(QString code READ code WRITE set_code NOTIFY codeChanged)
    Q_PROPERTY(QStringList names READ names WRITE set_names NOTIFY listsChanged)
    // The "catalogue changed" marker: every translated text reads it.
    Q_PROPERTY(int catalogueRevision READ catalogue_revision NOTIFY catalogueRevisionChanged)
public:
    // No default constructor: QML must take the window's object from create().
    explicit Language(QObject* parent) : QObject(parent) {}
    static Language* create(QQmlEngine* engine, QJSEngine*);

    QStringList codes() const { return codes_; }
    void set_codes(const QStringList& v);
    int selected_index() const { return selected_index_; }
    void set_selected_index(int v);
    QString code() const { return code_; }
    void set_code(const QString& v);
    QStringList names() const { return names_; }
    void set_names(const QStringList& v);
    int catalogue_revision() const { return revision_; }
    // Every translated text is evaluated again.
    void mark_catalogue_changed();

    // The translation hook: (English text, language code, argument) -> shown
    // text. With no handler every text is empty.
    using TranslateHandler = std::function<QString(const QString& text, const QString& code, const QString& arg)>;
    void on_translate(TranslateHandler f) { translate_.set(std::move(f)); }
    Q_INVOKABLE QString translate(const QString& text, const QString& code, const QString& arg) const {
        return translate_(text, code, arg);
    }

signals:
    void listsChanged();
    void codeChanged();
    void catalogueRevisionChanged();

private:
    QStringList codes_{QStringLiteral("en")};
    int selected_index_ = 0;
    QString code_ = QStringLiteral("zh_CN");
    QStringList names_{QStringLiteral("English")};
    int revision_ = 0;
    Callback<QString(const QString&, const QString&, const QString&)> translate_;
};

// Every visible text passes through these: the text binding depends on the
// chosen language and the catalogue marker (QML: Ui.tr and Ui.trArg).
QString translate_ui_text(const Language& language, const QString& text);
QString translate_ui_text_with_arg(const Language& language, const QString& text, const QString& arg);

// Whether the explanatory info texts are open.
class InfoState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool showInfo READ show_info WRITE set_show_info NOTIFY updated)
public:
    // No default constructor: QML must take the window's object from create().
    explicit InfoState(QObject* parent) : QObject(parent) {}
    static InfoState* create(QQmlEngine* engine, QJSEngine*);
    bool show_info() const { return show_info_; }
    void set_show_info(bool v) { assign_and_notify(this, show_info_, v); }
signals:
    void updated();

private:
    bool show_info_ = false;
};

// The window's single tooltip: the hovered element writes its text and anchor,
// the root draws one bubble from them. Only the UI writes it.
class PopupAnchor : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double tipY MEMBER tip_y NOTIFY updated)
    Q_PROPERTY(bool tipOpen MEMBER tip_open NOTIFY updated)
    Q_PROPERTY(QString tipText MEMBER tip_text NOTIFY updated)
    Q_PROPERTY(double anchorY MEMBER anchor_y NOTIFY updated)
    Q_PROPERTY(double anchorX MEMBER anchor_x NOTIFY updated)
public:
    // No default constructor: QML must take the window's object from create().
    explicit PopupAnchor(QObject* parent) : QObject(parent) {}
    static PopupAnchor* create(QQmlEngine* engine, QJSEngine*);
    double tip_y = 0;  // bottom of the anchor: the bubble goes below it
    bool tip_open = false;
    QString tip_text;
    double anchor_y = 0;  // top of the hovered element
    double anchor_x = 0;  // horizontal centre of the hovered element
signals:
    void updated();
};

// The per-window record of globals. The toolkit palette's colour scheme lives
// in Theme (paletteScheme).
class SharedGlobals : public QObject {
    Q_OBJECT
public:
    SharedGlobals();
    ~SharedGlobals() override;

    EncoderCatalog encoder_catalog{nullptr};
    AppInfo app_info{nullptr};
    FileBrowser file_browser{nullptr};
    Language language{nullptr};
    Theme theme{nullptr};
    InfoState info_state{nullptr};
    PopupAnchor popup_anchor{nullptr};

    // Makes this record the source of the module's singletons in `engine`.
    void attach(QQmlEngine* engine);
    static SharedGlobals* of(QQmlEngine* engine);

    // For the singletons' factories: the window's own object, or a fresh one
    // owned by the engine when no record is attached (tools, previews).
    template <class T>
    static T* singleton(QQmlEngine* engine);
};

}  // namespace quillet::ui
