import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// A floating panel over the mirror area with a phone's apps as a grid of
// tiles: the Android app list (searchable, with the open-mode chooser) or the
// iPhone/iPad app that receives dropped files. It is built once and fades in
// and out; the window binds the inputs and answers the signals.
Item {
    id: card

    property bool wanted: false
    property string title: ""
    property string status: ""
    property bool loading: false
    property bool searchable: false
    property bool showOpenMode: false
    property string openMode: "phone"
    property var apps: null
    signal closeRequested()
    signal search(string text)
    signal openApp(int index, string mode)
    signal openModeChosen(string mode)

    property real reveal: wanted ? 1 : 0
    Behavior on reveal { NumberAnimation { duration: 220; easing.type: Easing.Bezier; easing.bezierCurve: [0.2, 0.9, 0.3, 1, 1, 1] } }

    readonly property int appCount: apps ? apps.count : 0
    readonly property real contentWidth: width - 32
    readonly property int columns: Math.max(1, Math.floor(contentWidth / 96))
    readonly property real cellWidth: contentWidth / columns
    readonly property real gridHeight: Math.ceil(appCount / columns) * 100
    readonly property bool exists: reveal > 0.01

    visible: exists
    opacity: reveal

    // The blur compiles its shaders and keeps its textures from the moment
    // it is made: made on the first showing, then kept.
    property bool shadowMade: false
    onExistsChanged: if (exists) shadowMade = true
    Loader {
        objectName: "popupShadow"
        anchors.fill: body
        active: card.shadowMade
        sourceComponent: DropShadow {
            source: body
            verticalOffset: 8
            radius: 24
            samples: 49
            color: Theme.popupShadow
        }
    }
    Rectangle {
        id: body
        anchors.fill: parent
        radius: 22
        border.width: 0.75
        border.color: Theme.popupBorder
        color: Theme.popupFill
    }
    // Clicks on the panel never reach the mirror below.
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => wheel.accepted = true
    }

    ColumnLayout {
        x: 16
        y: 16 + (1 - card.reveal) * 14
        width: Math.max(0, card.contentWidth)
        height: Math.max(0, card.height - 16 - 8)
        spacing: 10

        // The open-where choice stands beside the title while the whole
        // title fits there, else on a line of its own under it: in a narrow
        // window it would push the close button off the card.
        GridLayout {
            objectName: "appListHeader"
            readonly property bool chooserInRow: !card.showOpenMode
                || card.contentWidth >= 22 + titleText.implicitWidth + 210 + closeButton.implicitWidth + 3 * 8
            columns: chooserInRow ? 4 : 3
            columnSpacing: 8
            rowSpacing: 10
            Layout.fillWidth: true
            Layout.fillHeight: false
            Image {
                source: "qrc:/Quillet/Ui/images/logo.png"
                sourceSize: Qt.size(44, 44)
                Layout.row: 0
                Layout.column: 0
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                Layout.alignment: Qt.AlignVCenter
                Accessible.role: Accessible.Graphic
            }
            UiText {
                id: titleText
                objectName: "appListTitle"
                // Tells the window's caption account that a cut here is read in the tooltip.
                readonly property bool wholeInTooltip: true
                text: card.title
                textSize: 14
                font.weight: 700
                // Between words where it can; a word wider than the cell breaks inside.
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                Layout.row: 0
                Layout.column: 1
                Layout.fillWidth: true

                MouseArea {
                    anchors.fill: parent
                    hoverEnabled: true
                    acceptedButtons: Qt.NoButton
                    onContainsMouseChanged: {
                        if (containsMouse && titleText.truncated)
                            Ui.openTooltip(titleText, titleText.text, titleText.width / 2, titleText.height + 10)
                        else
                            Ui.closeOwnTooltip(titleText.text)
                    }
                }
            }
            Loader {
                objectName: "openModeChooser"
                active: card.showOpenMode
                visible: active
                Layout.row: parent.chooserInRow ? 0 : 1
                Layout.column: parent.chooserInRow ? 2 : 0
                Layout.columnSpan: parent.chooserInRow ? 1 : 3
                Layout.preferredWidth: 210
                Layout.minimumWidth: 210
                Layout.maximumWidth: 210
                Layout.preferredHeight: 30
                Layout.alignment: Qt.AlignTop | Qt.AlignLeft
                sourceComponent: AppMenuPopup {
                    current: card.openMode
                    onChosen: (mode) => card.openModeChosen(mode)
                }
            }
            ActionButton {
                id: closeButton
                objectName: "closeButton"
                icon: "\uE711"
                tooltip: Ui.tr("Close")
                Layout.row: 0
                Layout.column: parent.chooserInRow ? 3 : 2
                Layout.fillHeight: true
                Layout.minimumHeight: 32
                onClicked: card.closeRequested()
            }
        }
        Loader {
            objectName: "searchField"
            active: card.searchable && !card.loading
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: 32
            sourceComponent: AppSearchField {
                onEdited: (text) => card.search(text)
            }
        }
        Loader {
            objectName: "busyBar"
            active: card.loading
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: 3
            sourceComponent: UiBusyIndicator {}
        }
        Loader {
            objectName: "statusLine"
            active: card.status !== ""
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: item ? item.implicitHeight : 0
            sourceComponent: UiText {
                width: parent ? parent.width : 0
                text: card.status
                textSize: 11
                color: card.loading ? Theme.accent : Theme.textFaint
                wrapMode: Text.WordWrap
            }
        }
        Flickable {
            objectName: "appGrid"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: card.gridHeight
            boundsBehavior: Flickable.StopAtBounds
            Repeater {
                model: card.apps
                AppRowCell {
                    required property int index
                    required property string initials
                    required property string name
                    required property color tileColor
                    tileIndex: index
                    initial: initials
                    appName: name
                    tint: tileColor
                    cellWidth: card.cellWidth
                    columns: card.columns
                    onActivated: (i) => card.openApp(i, card.showOpenMode ? card.openMode : "phone")
                }
            }
        }
    }
}
