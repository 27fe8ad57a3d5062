#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

#include "quillet-ui/main_window.h"

namespace quillet::ui {

void install_ui_fonts() {
    static const bool installed = [] {
        if (QFontDatabase::addApplicationFont(QStringLiteral(":/quillet/fonts/QuilletIcons.ttf")) < 0)
            qWarning("quillet-ui: the icon font could not be loaded");
        // The markup names the Windows fonts; these are their stand-ins here.
        const QString icons = QStringLiteral("Quillet Icons");
        QFont::insertSubstitution(QStringLiteral("Segoe Fluent Icons"), icons);
        QFont::insertSubstitution(QStringLiteral("Segoe MDL2 Assets"), icons);
        // Each language names its own family, so the large CJK fonts are opened
        // only once a Japanese or Chinese text is drawn, not for a Latin UI.
        const QString latin = QStringLiteral("DejaVu Sans");
        QFont::insertSubstitution(QStringLiteral("Segoe UI Variable Text"), latin);
        QFont::insertSubstitution(QStringLiteral("Segoe UI"), latin);
        QFont::insertSubstitutions(QStringLiteral("Yu Gothic UI"), {QStringLiteral("Noto Sans CJK JP"), latin});
        QFont::insertSubstitutions(QStringLiteral("Microsoft YaHei UI"), {QStringLiteral("Noto Sans CJK SC"), latin});
        QFont::insertSubstitution(QStringLiteral("Cascadia Mono"), QStringLiteral("DejaVu Sans Mono"));
        return true;
    }();
    (void)installed;
}

}  // namespace quillet::ui
