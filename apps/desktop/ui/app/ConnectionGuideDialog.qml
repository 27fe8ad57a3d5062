import QtQuick
import Quillet.Ui

// The connection guide dialog (not built yet); closing it clears guideOpen and calls root.focusMirrorView().
HostedScreen {
    id: screen

}
