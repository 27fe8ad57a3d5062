// Accessibility of the toolkit's combo boxes: the role combo box and one
// action, expand (the toolkit's "show menu"), which opens the list. Qt Quick
// itself offers no such action for a combo box.
#pragma once

namespace quillet::ui {

// Puts the combo box factory ahead of the toolkit's own; call once the QML
// engine has loaded Qt Quick, and again after a window is built.
void install_combo_box_accessibility();

}  // namespace quillet::ui
