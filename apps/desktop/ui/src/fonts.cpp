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
        QFont::insertSubstitutions(QStringLiteral("Segoe UI Variable Text"),
                                   {QStringLiteral("Noto Sans CJK JP"), QStringLiteral("DejaVu Sans")});
        QFont::insertSubstitutions(QStringLiteral("Segoe UI"),
                                   {QStringLiteral("Noto Sans CJK JP"), QStringLiteral("DejaVu Sans")});
        QFont::insertSubstitutions(QStringLiteral("Microsoft YaHei UI"),
                                   {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("DejaVu Sans")});
        QFont::insertSubstitution(QStringLiteral("Cascadia Mono"), QStringLiteral("DejaVu Sans Mono"));
        return true;
    }();
    (void)installed;
}

}  // namespace quillet::ui
