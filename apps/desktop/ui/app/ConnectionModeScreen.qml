import QtQuick
import Quillet.Ui

// The Apple connection-mode chooser (not built yet): chooseConnectionMode.
HostedScreen {
    id: screen

}
