import QtQuick
import Quillet.Ui

// The iPhone/iPad panel (not built yet).
HostedScreen {
    id: screen

}
