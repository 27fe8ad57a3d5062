import QtQuick
import Quillet.Ui

// The flow that connects a new device (not built yet).
HostedScreen {
    id: screen

}
