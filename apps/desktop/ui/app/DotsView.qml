import QtQuick
import Quillet.Ui

// The dotted background that the application renders into root.dotsImage.
HostedScreen {
    id: screen
    ImageView {
        anchors.fill: parent
        image: screen.root.dotsImage
    }
}
