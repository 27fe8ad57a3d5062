import QtQuick
import Quillet.Ui

// The open-where choice of the Android app list ("On the phone", "New window"; not built yet).
HostedScreen {
    id: screen

}
