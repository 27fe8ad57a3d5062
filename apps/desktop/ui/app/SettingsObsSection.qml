import QtQuick
import Quillet.Ui

// "Record / stream in OBS": how to capture the mirrored picture in OBS.
SettingsSection {
    id: section

    tile: "obs"
    title: Ui.tr("Record / stream in OBS")
    info: Ui.tr("Window Capture (Xcomposite) takes the picture of the Quillet window itself: sharp, with no window frame, and it keeps working when Quillet is behind other windows.")

    UiText {
        objectName: "obsHowTo"
        width: section.rowWidth
        text: Ui.tr("In OBS, add a Window Capture (Xcomposite) source → Window: pick Quillet. Then select it and press Ctrl+F (Fit to screen): portrait / landscape stays centred automatically.")
        textSize: 11.5
        color: Theme.textMuted
        wrapMode: Text.WordWrap
    }
}
