import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The two device-type cards side by side, equally tall. Every value comes
// from the welcome screen; a card writes the selection back into it.
Item {
    id: cards
    property var host
    implicitWidth: layout.implicitWidth
    implicitHeight: layout.implicitHeight

    RowLayout {
        id: layout
        anchors.fill: parent
        spacing: 12
        DeviceTypeCard {
            objectName: "appleCard"
            readonly property bool apple: true
            platform: "apple"
            title: apple ? "iPhone / iPad" : cards.host.androidTitle
            description: apple ? cards.host.appleDescription : cards.host.androidDescription
            badge: apple ? cards.host.appleDetectedText : cards.host.androidDetectedText
            lines: apple ? cards.host.appleFeatures : cards.host.androidFeatures
            accent: apple ? Theme.info : Theme.accent
            selected: cards.host.selectedType === platform
            onSelect: cards.host.selectedType = platform
            onActivate: cards.host.choose(platform, cards.host.remember)
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: contentHeight
        }
        DeviceTypeCard {
            objectName: "androidCard"
            readonly property bool apple: false
            platform: "android"
            title: apple ? "iPhone / iPad" : cards.host.androidTitle
            description: apple ? cards.host.appleDescription : cards.host.androidDescription
            badge: apple ? cards.host.appleDetectedText : cards.host.androidDetectedText
            lines: apple ? cards.host.appleFeatures : cards.host.androidFeatures
            accent: apple ? Theme.info : Theme.accent
            selected: cards.host.selectedType === platform
            onSelect: cards.host.selectedType = platform
            onActivate: cards.host.choose(platform, cards.host.remember)
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: contentHeight
        }
    }
}
