import QtQuick
import Quillet.Ui

// The Android device panel (not built yet).
HostedScreen {
    id: screen

}
