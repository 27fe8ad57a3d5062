import QtQuick
import Quillet.Ui

// The device-type (welcome) chooser (not built yet): chooseDeviceType with "apple" or "android".
HostedScreen {
    id: screen

}
