import QtQuick
import QtQuick.Controls
import Quillet.Ui

// The one language drop-down: the toolkit's combo box over the languages'
// display names. A pick moves `Language.selectedIndex` and reports the code
// ("" when the index lies beyond the codes). Box and list are drawn in the
// theme's colours, like the program's other pop-up lists: the toolkit's own
// list put the current entry in white on near white in the light theme and
// lay pure black in the dark one.
ComboBox {
    id: box

    signal selected(string code)

    model: Language.names
    currentIndex: Language.selectedIndex
    font.family: Ui.fontFamily
    font.pixelSize: 12
    implicitHeight: 30
    // Also without an accessibility bridge (Controls attach theirs only then).
    Accessible.role: Accessible.ComboBox
    Accessible.name: displayText

    onActivated: (index) => {
        Language.selectedIndex = index
        box.currentIndex = Qt.binding(() => Language.selectedIndex)
        box.selected(index >= 0 && index < Language.codes.length ? Language.codes[index] : "")
    }

    background: Rectangle {
        objectName: "languageBoxFace"
        implicitWidth: 120
        implicitHeight: 30
        radius: 6
        color: box.pressed || box.popup.visible ? Theme.accentSoft : box.hovered ? Theme.controlRaised : Theme.control
        SheenBorder {
            anchors.fill: parent
            radius: 6
            borderWidth: 0.75
        }
    }
    contentItem: UiText {
        leftPadding: 10
        rightPadding: box.indicator.width + 4
        text: box.displayText
        textSize: 12
        color: Theme.text
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    indicator: IconGlyph {
        x: box.width - width - 8
        y: (box.height - height) / 2
        width: 14
        height: box.height
        text: "\uE70D"
        textSize: 10
        color: Theme.textMuted
    }
    delegate: ItemDelegate {
        id: entry
        required property int index
        required property var modelData
        readonly property bool current: box.currentIndex === index
        width: ListView.view ? ListView.view.width : box.width
        implicitHeight: 28
        padding: 0
        highlighted: box.highlightedIndex === index
        hoverEnabled: box.hoverEnabled
        contentItem: UiText {
            objectName: "languageEntry"
            leftPadding: 10
            rightPadding: 10
            text: entry.modelData
            textSize: 12
            font.weight: entry.current ? 600 : 400
            color: Theme.text
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            x: 3
            y: 1
            width: entry.width - 6
            height: entry.height - 2
            radius: 6
            color: entry.current ? Theme.accentSoft : entry.highlighted || entry.hovered ? Theme.controlRaised : "transparent"
        }
    }
    popup.topPadding: 3
    popup.bottomPadding: 3
    // The entries and the padding: the toolkit's height leaves the padding out,
    // and the list then scrolls its first entry half away.
    popup.height: Math.min(popup.contentItem.implicitHeight + 6, box.Window.height - popup.topMargin - popup.bottomMargin)
    popup.contentItem: ListView {
        clip: true
        implicitHeight: contentHeight
        model: box.delegateModel
        currentIndex: box.highlightedIndex
        highlightMoveDuration: 0
        ScrollIndicator.vertical: ScrollIndicator { }
    }
    popup.background: Rectangle {
        objectName: "languageList"
        radius: 8
        color: Theme.popupFill
        border.width: 0.75
        border.color: Theme.popupBorder
    }
}
