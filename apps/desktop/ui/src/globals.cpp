/*
 * Connects the QML singletons to objects owned by C++, so that markup and application share the
 * same instances. attach() stores the SharedGlobals on the engine as a dynamic property; when the
 * engine first needs a singleton, the type's create() finds it there and returns the matching
 * member. Attach before loading markup: an engine keeps the singletons it has already made. The
 * setters then notify the bindings.
 */
#include "quillet-ui/globals.h"

#include <QJSEngine>
#include <QQmlEngine>

namespace quillet::ui {

namespace {
constexpr const char* globals_property = "_quillet_shared_globals";
}

EncoderCatalog* EncoderCatalog::create(QQmlEngine* e, QJSEngine*) {
    return SharedGlobals::singleton<EncoderCatalog>(e);
}
AppInfo* AppInfo::create(QQmlEngine* e, QJSEngine*) { return SharedGlobals::singleton<AppInfo>(e); }
FileBrowser* FileBrowser::create(QQmlEngine* e, QJSEngine*) { return SharedGlobals::singleton<FileBrowser>(e); }
Language* Language::create(QQmlEngine* e, QJSEngine*) { return SharedGlobals::singleton<Language>(e); }
InfoState* InfoState::create(QQmlEngine* e, QJSEngine*) { return SharedGlobals::singleton<InfoState>(e); }
PopupAnchor* PopupAnchor::create(QQmlEngine* e, QJSEngine*) { return SharedGlobals::singleton<PopupAnchor>(e); }

FileBrowser::FileBrowser(QObject* parent)
    : QObject(parent), places_model_(FolderShortcut::roles()), rows_model_(FileRow::roles()) {}

void FileBrowser::set_places(std::vector<FolderShortcut> rows) {
    // The argument is moved into the member first, so the model must be filled from the member,
    // not from the emptied argument.
    places_ = std::move(rows);
    places_model_.set_records(places_);
}

void FileBrowser::set_rows(std::vector<FileRow> rows) {
    rows_ = std::move(rows);
    rows_model_.set_records(rows_);
}

void Language::set_codes(const QStringList& v) {
    // An equal value returns without a signal, so bindings do not run again for nothing. Codes,
    // names and selected index share listsChanged, so a change to one notifies the users of all
    // three.
    if (codes_ == v) return;
    codes_ = v;
    emit listsChanged();
}

void Language::set_selected_index(int v) {
    if (selected_index_ == v) return;
    selected_index_ = v;
    emit listsChanged();
}

void Language::set_code(const QString& v) {
    if (code_ == v) return;
    code_ = v;
    emit codeChanged();
}

void Language::set_names(const QStringList& v) {
    if (names_ == v) return;
    names_ = v;
    emit listsChanged();
}

// Raises the revision on every call, so texts can be refreshed even when the language code stays
// the same.
void Language::mark_catalogue_changed() {
    ++revision_;
    emit catalogueRevisionChanged();
}

QString translate_ui_text(const Language& language, const QString& text) {
    return language.translate(text, language.code(), QString());
}

QString translate_ui_text_with_arg(const Language& language, const QString& text, const QString& arg) {
    return language.translate(text, language.code(), arg);
}

SharedGlobals::SharedGlobals() = default;
SharedGlobals::~SharedGlobals() = default;

void SharedGlobals::attach(QQmlEngine* engine) {
    // The engine holds a plain pointer and does not own the globals, so they must outlive its use
    // of them.
    engine->setProperty(globals_property, QVariant::fromValue(static_cast<QObject*>(this)));
}

SharedGlobals* SharedGlobals::of(QQmlEngine* engine) {
    if (!engine) return nullptr;
    return qobject_cast<SharedGlobals*>(engine->property(globals_property).value<QObject*>());
}

template <class T>
T* SharedGlobals::singleton(QQmlEngine* engine) {
    SharedGlobals* g = of(engine);
    // An engine without attached globals gets a fresh object of its own, which it then owns.
    if (!g) return new T(nullptr);
    T* object = nullptr;
    if constexpr (std::is_same_v<T, EncoderCatalog>) object = &g->encoder_catalog;
    if constexpr (std::is_same_v<T, AppInfo>) object = &g->app_info;
    if constexpr (std::is_same_v<T, FileBrowser>) object = &g->file_browser;
    if constexpr (std::is_same_v<T, Language>) object = &g->language;
    if constexpr (std::is_same_v<T, Theme>) object = &g->theme;
    if constexpr (std::is_same_v<T, InfoState>) object = &g->info_state;
    if constexpr (std::is_same_v<T, PopupAnchor>) object = &g->popup_anchor;
    // The object is a member of SharedGlobals, not a heap allocation of its own; without this the
    // engine would take ownership and try to delete it.
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
}

// The template's body is visible only in this source file, so other files can link only to the
// instances listed here. A new shared type needs a branch above as well.
template EncoderCatalog* SharedGlobals::singleton<EncoderCatalog>(QQmlEngine*);
template AppInfo* SharedGlobals::singleton<AppInfo>(QQmlEngine*);
template FileBrowser* SharedGlobals::singleton<FileBrowser>(QQmlEngine*);
template Language* SharedGlobals::singleton<Language>(QQmlEngine*);
template Theme* SharedGlobals::singleton<Theme>(QQmlEngine*);
template InfoState* SharedGlobals::singleton<InfoState>(QQmlEngine*);
template PopupAnchor* SharedGlobals::singleton<PopupAnchor>(QQmlEngine*);

}  // namespace quillet::ui
