import QtQuick
import Quillet.Ui

// The close dialog (not built yet): closeChoice with "tray" or "quit" and the remember flag.
HostedScreen {
    id: screen

}
