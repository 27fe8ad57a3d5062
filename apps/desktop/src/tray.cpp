/*
 * Defines the shared hidden flag and translates the menu labels, selecting the catalogue before
 * tr() runs.
 */
#include "tray.h"

#include "translations.h"

namespace quillet {

std::atomic<bool> hidden_to_tray{false};

std::pair<std::string, std::string> tray_menu_labels(const Prefs& prefs) {
    select_catalogue(prefs.lang);
    return {tr("Open Quillet"), tr("Quit")};
}

}  // namespace quillet
