/*
 * Selects the catalogue for a language code and then fills a window's Language global from it,
 * with codes and names kept in the same order so that one index serves both.
 */
#include "shell/language_lists.h"

#include <algorithm>

#include <QString>
#include <QStringList>
#include <quillet-ui/main_window.h>

#include "shell/translations.h"
#include "shell/qt_text.h"

namespace quillet {

void fill_language_lists(MainWindow& w, const std::string& wanted) { fill_language_lists(w.language(), wanted); }

void fill_language_lists(ui::Language& language, const std::string& wanted) {
    const auto& langs = available_languages();
    auto found = std::find_if(langs.begin(), langs.end(), [&](const Language& l) { return l.code == wanted; });
    // An unknown code falls back to "en"; should the list lack that too, the index below stays 0.
    const std::string code = found != langs.end() ? wanted : "en";
    select_catalogue(code);
    QStringList codes, names;
    int index = 0;
    for (std::size_t i = 0; i < langs.size(); ++i) {
        codes << qs(langs[i].code);
        names << qs(langs[i].name);
        if (langs[i].code == code) index = static_cast<int>(i);
    }
    language.set_codes(codes);
    language.set_names(names);
    // Captures nothing and calls tr on each use, so it follows whichever catalogue is selected at
    // that moment.
    language.on_translate([](const QString& text, const QString&, const QString& arg) {
        return QString::fromStdString(fill_placeholder(tr(text.toStdString()), arg.toStdString()));
    });
    language.set_selected_index(index);
    language.set_code(qs(code));
    language.mark_catalogue_changed();
}

}  // namespace quillet
