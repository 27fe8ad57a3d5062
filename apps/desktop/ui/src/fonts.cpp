#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

#include "quillet-ui/main_window.h"

namespace quillet::ui {

void install_ui_fonts() {
    static const bool installed = [] {
        if (QFontDatabase::addApplicationFont(QStringLiteral(":/quillet/fonts/QuilletIcons.ttf")) < 0)
            qWarning("quillet-ui: the icon font could not be loaded");
        for (const char* weight : {"Regular", "Bold"})
            if (QFontDatabase::addApplicationFont(
                    QStringLiteral(":/quillet/fonts/QuilletText-%1.otf").arg(QLatin1String(weight))) < 0)
                qWarning("quillet-ui: the text font (%s) could not be loaded", weight);
        // The markup names the Windows fonts; these are their stand-ins here.
        const QString icons = QStringLiteral("Quillet Icons");
        QFont::insertSubstitution(QStringLiteral("Segoe Fluent Icons"), icons);
        QFont::insertSubstitution(QStringLiteral("Segoe MDL2 Assets"), icons);
        // Each language names its own family, so the large CJK fonts are opened
        // only once a Japanese or Chinese text is drawn, not for a Latin UI
        // (drawn in the same Latin glyphs, built into the program).
        const QString latin = QStringLiteral("DejaVu Sans");
        QFont::insertSubstitutions(QStringLiteral("Segoe UI Variable Text"), {QStringLiteral("Quillet Text"), latin});
        QFont::insertSubstitutions(QStringLiteral("Segoe UI"), {QStringLiteral("Quillet Text"), latin});
        QFont::insertSubstitutions(QStringLiteral("Yu Gothic UI"), {QStringLiteral("Noto Sans CJK JP"), latin});
        QFont::insertSubstitutions(QStringLiteral("Microsoft YaHei UI"), {QStringLiteral("Noto Sans CJK SC"), latin});
        QFont::insertSubstitution(QStringLiteral("Cascadia Mono"), QStringLiteral("DejaVu Sans Mono"));
        return true;
    }();
    (void)installed;
}

}  // namespace quillet::ui
