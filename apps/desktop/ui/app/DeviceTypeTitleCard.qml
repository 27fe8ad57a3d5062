import QtQuick
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// The welcome screen's title card: a teal card with the product name and an
// invitation, and the monitor-and-phone art when wider than 410. It looks the
// same in both themes, so its colours are its own fixed palette (below), not
// theme tokens.
Item {
    id: titleCard

    property real appear: 1
    readonly property bool artShown: width > 410
    readonly property real artWidth: Math.min(0.38 * width, 222)
    readonly property real textWidth: width - 44 - (artShown ? artWidth : 0)
    // The three texts' heights at the column width plus the two 5 px gaps.
    readonly property real preferredTextHeight: label.implicitHeight + heading.implicitHeight
                                                + invitation.implicitHeight + 10

    readonly property var palette: ({
        fillStart: "#F5142B42", fillMiddle: "#F2194250", fillEnd: "#EB326E73", border: "#6086DACB",
        label: "#A6F5D7", heading: "#F6FFFD", invitation: "#D0E7E8"
    })
    readonly property var line: Theme.cssGradientLine(106, width, height)

    Rectangle {
        id: shape
        anchors.fill: parent
        radius: 16
        color: titleCard.palette.fillMiddle  // seen where the shaded gradient is not drawn
    }
    LinearGradient {
        anchors.fill: parent
        source: shape
        start: Qt.point(titleCard.line.x1, titleCard.line.y1)
        end: Qt.point(titleCard.line.x2, titleCard.line.y2)
        gradient: Gradient {
            GradientStop { position: 0; color: titleCard.palette.fillStart }
            GradientStop { position: 0.6; color: titleCard.palette.fillMiddle }
            GradientStop { position: 1; color: titleCard.palette.fillEnd }
        }
    }
    // Rectangular clip inside the border: the art only reaches past the
    // right edge, where the corners are far below and above it.
    Item {
        objectName: "titleClip"
        x: 1
        y: 1
        width: titleCard.width - 2
        height: titleCard.height - 2
        clip: true
        Loader {
            objectName: "titleArt"
            active: titleCard.artShown
            x: titleCard.width - titleCard.artWidth - 6 + 10 * (1 - titleCard.appear) - 1
            y: (titleCard.height - 0.618 * titleCard.artWidth) / 2 - 1
            width: titleCard.artWidth
            height: 0.618 * titleCard.artWidth
            sourceComponent: DeviceTypeTitleArt { appear: titleCard.appear }
        }
        Column {
            objectName: "titleText"
            x: 21
            y: (titleCard.height - titleCard.preferredTextHeight) / 2 - 1
            width: titleCard.textWidth
            spacing: 5
            UiText {
                id: label
                objectName: "productLabel"
                text: "QUILLET"
                textSize: 11
                font.weight: 700
                font.letterSpacing: 2.3
                color: titleCard.palette.label
            }
            UiText {
                id: heading
                objectName: "heading"
                width: parent.width
                text: Ui.tr("Mirroring studio")
                textSize: titleCard.artShown ? 29 : 24
                font.weight: 700
                wrapMode: Text.WordWrap
                color: titleCard.palette.heading
            }
            UiText {
                id: invitation
                objectName: "invitation"
                width: parent.width
                text: Ui.tr("Choose a device to connect to this PC.")
                textSize: 13
                wrapMode: Text.WordWrap
                color: titleCard.palette.invitation
            }
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: 16
        color: "transparent"
        border.width: 1
        border.color: titleCard.palette.border
    }
}
