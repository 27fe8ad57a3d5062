import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Quillet.Ui

// "Settings & controls": the 360 px panel in its 368 × progress slot, with its
// title bar, a rule and the scrolling column of section cards. The page keeps
// no copy of the preferences: every control shows root.mainState.prefs and every edit
// starts from root.mainState.prefs, so a change the application made meanwhile (the
// close dialog's remembered choice, a phone profile) is never written back.
HostedScreen {
    id: page

    readonly property real progress: root.mainState.settingsProgress
    readonly property var prefs: root.mainState.prefs
    readonly property string currentPage: root.mainState.page
    readonly property bool studioMode: SettingsRules.studioMode(root.mainState.page, root.mainState.connectionMode)
    // Content width W: the viewport's 360, or more when some card cannot be
    // made that narrow; then every card widens alike and the list scrolls
    // sideways.
    readonly property real contentWidth: Math.max(360, 24 + widestCard())
    readonly property real cardWidth: contentWidth - 24
    readonly property real rowWidth: contentWidth - 52

    // One edit: the window's record with one key changed, stored before the
    // application hears of it.
    function edit(key, value) {
        const record = Object.assign({}, root.mainState.prefs || {})
        record[key] = value
        root.storePrefs(record)
    }
    // Several keys in one edit: one record reaches the application.
    function editAll(changes) {
        root.storePrefs(Object.assign({}, root.mainState.prefs || {}, changes))
    }
    function action(id) { root.call("settingsAction", [id]) }
    function widestCard() {
        let widest = 0
        for (let i = 0; i < cardList.children.length; ++i) {
            const child = cardList.children[i]
            const card = child.sourceComponent !== undefined ? child.item : child
            if (card && child.visible && card.minimumWidth !== undefined) widest = Math.max(widest, card.minimumWidth)
        }
        return widest
    }
    function close() {
        root.mainState.settingsOpen = false
        root.call("toggleSettings", [false])
    }

    Item {
        id: panel
        objectName: "settingsPanel"
        x: 8 + 28 * (1 - page.progress)
        width: 360
        height: page.height
        opacity: Math.min(1, 1.6 * page.progress)

        RectangularGlow {
            x: 0
            y: 5
            width: panel.width
            height: panel.height
            glowRadius: 7
            spread: 0
            cornerRadius: Theme.radius + glowRadius
            color: Theme.shadow
        }
        // In a window too narrow for the panel beside the device list's room
        // (and the file panel) it lies over them: opaque there, so their
        // texts do not show through its glass.
        Rectangle {
            objectName: "panelBacking"
            anchors.fill: parent
            radius: Theme.radius
            color: Theme.windowBase
            visible: root.width - 8 - root.settingsWidth + panel.x < 8 + 216 + root.sidePanelWidth
        }
        Rectangle {
            objectName: "panelFill"
            anchors.fill: parent
            radius: Theme.radius
            color: Theme.border
        }
        SheenBorder {
            anchors.fill: parent
            radius: Theme.radius
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            RowLayout {
                id: titleBar
                objectName: "settingsTitleBar"
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 12
                Layout.bottomMargin: 10
                spacing: 10

                Image {
                    objectName: "settingsLogo"
                    Layout.preferredWidth: 30
                    Layout.preferredHeight: 30
                    Layout.alignment: Qt.AlignTop
                    source: "qrc:/Quillet/Ui/images/logo.png"
                    sourceSize: Qt.size(60, 60)
                    smooth: true
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "Quillet"
                }
                Column {
                    id: titleBlock
                    objectName: "settingsTitleBlock"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    Layout.minimumWidth: 0
                    UiText {
                        objectName: "productName"
                        width: parent.width
                        text: "Quillet"
                        textSize: 15
                        font.weight: 800
                        elide: Text.ElideRight
                    }
                    UiText {
                        objectName: "settingsSubtitle"
                        width: parent.width
                        text: Ui.tr("Settings & controls")
                        textSize: 11
                        font.weight: 600
                        color: Theme.accent
                        elide: Text.ElideRight
                    }
                }
                ActionButton {
                    objectName: "guideButton"
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredHeight: Math.max(titleBlock.implicitHeight, 32)
                    icon: "\uE82D"
                    tooltip: Ui.tr("Connection guide")
                    onClicked: root.mainState.guideOpen = true
                }
                ActionButton {
                    objectName: "closeButton"
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredHeight: Math.max(titleBlock.implicitHeight, 32)
                    icon: "\uE711"
                    onClicked: page.close()
                }
            }
            Rectangle {
                objectName: "settingsRule"
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: Theme.hoverTint
            }
            Flickable {
                id: scroller
                objectName: "settingsScroll"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 50
                clip: true
                contentWidth: page.contentWidth
                contentHeight: Math.max(height, cardList.height + 6 + 12)
                boundsBehavior: Flickable.StopAtBounds
                flickableDirection: Flickable.AutoFlickIfNeeded
                ScrollBar.vertical: ScrollBar {
                    objectName: "settingsScrollBar"
                    width: 14
                    policy: ScrollBar.AsNeeded
                }
                ScrollBar.horizontal: ScrollBar {
                    objectName: "settingsSideScrollBar"
                    height: 14
                    policy: ScrollBar.AsNeeded
                }

                // Entries 12 from each side, 6 above the first, 10 apart; an
                // absent entry leaves no gap.
                Column {
                    id: cardList
                    objectName: "settingsCards"
                    x: 12
                    y: 6
                    width: page.cardWidth
                    spacing: 10

                    SettingsSnapshotSection {
                        objectName: "snapshotSection"
                        width: page.cardWidth
                        onAction: (id) => page.action(id)
                    }
                    SettingsAppearanceSection {
                        objectName: "appearanceSection"
                        width: page.cardWidth
                        prefs: page.prefs
                        onEdit: (key, value) => page.edit(key, value)
                    }
                    SettingsDisplaySection {
                        objectName: "displaySection"
                        width: page.cardWidth
                        prefs: page.prefs
                        onEdit: (key, value) => page.edit(key, value)
                    }
                    SettingsObsSection {
                        objectName: "obsSection"
                        width: page.cardWidth
                    }
                    SettingsAudioSection {
                        objectName: "audioSection"
                        width: page.cardWidth
                        prefs: page.prefs
                        currentPage: page.currentPage
                        studioMode: page.studioMode
                        onEdit: (key, value) => page.edit(key, value)
                    }
                    Loader {
                        objectName: "controlSection"
                        active: !page.studioMode
                        visible: active
                        width: page.cardWidth
                        sourceComponent: SettingsControlSection {
                            prefs: page.prefs
                            currentPage: page.currentPage
                            onEdit: (key, value) => page.edit(key, value)
                        }
                    }
                    SettingsShortcutsSection {
                        objectName: "shortcutsSection"
                        width: page.cardWidth
                        currentPage: page.currentPage
                        studioMode: page.studioMode
                    }
                    SettingsDeviceTypeSection {
                        objectName: "deviceTypeSection"
                        width: page.cardWidth
                        prefs: page.prefs
                        currentPage: page.currentPage
                        onEdit: (key, value) => page.edit(key, value)
                        onAction: (id) => page.action(id)
                    }
                    Loader {
                        objectName: "androidVideoSection"
                        // Not while the Screen column beside the page shows the card.
                        active: page.currentPage === "android" && !root.mainState.appsPanelOpen
                        visible: active
                        width: page.cardWidth
                        sourceComponent: AndroidVideoCard {
                            prefs: page.prefs
                            pcHevcOk: root.mainState.hevcAvailable
                            // Its record is root.mainState.prefs with one choice changed.
                            onApplyPrefs: (record) => root.storePrefs(record)
                        }
                    }
                    Loader {
                        objectName: "autoUnlockSection"
                        active: page.currentPage !== "android" && !page.studioMode
                        visible: active
                        width: page.cardWidth
                        sourceComponent: SettingsAutoUnlockSection {
                            prefs: page.prefs
                            passcodeSaved: root.mainState.passcodeSaved
                            onEdit: (key, value) => page.edit(key, value)
                            onSavePasscode: (passcode) => root.call("savePasscode", [passcode])
                        }
                    }
                    Loader {
                        objectName: "connectionSection"
                        active: page.currentPage !== "android"
                        visible: active
                        width: page.cardWidth
                        sourceComponent: SettingsConnectionSection {
                            studioMode: page.studioMode
                            connectionMode: root.mainState.connectionMode
                            appleLink: root.mainState.appleLink
                            modeLabel: root.mainState.driverModeLabel
                            driverText: root.mainState.nativeAudioText
                            filterUnsafe: root.mainState.driverFilterUnsafe
                            driverReplaced: root.mainState.driverReplaced
                            driverInstallable: root.mainState.appleDriverActive
                            onAction: (id) => page.action(id)
                            onSwitchTransport: (link) => root.call("switchTransport", [link])
                        }
                    }
                    SettingsEditionSection {
                        objectName: "veskEditionSection"
                        width: page.cardWidth
                    }
                    SettingsStartupSection {
                        objectName: "startupSection"
                        width: page.cardWidth
                        prefs: page.prefs
                        onEdit: (key, value) => page.edit(key, value)
                    }
                    SettingsAdvancedSection {
                        objectName: "advancedSection"
                        width: page.cardWidth
                        prefs: page.prefs
                        onEdit: (key, value) => page.edit(key, value)
                    }
                    SettingsStatsSection {
                        objectName: "statsSection"
                        width: page.cardWidth
                        samples: root.mainState.statsGraph
                        detail: root.mainState.statsDetail
                    }
                    SettingsEdgeCropSection {
                        objectName: "edgeCropSection"
                        width: page.cardWidth
                        prefs: page.prefs
                        onEdit: (key, value) => page.edit(key, value)
                        onEditAll: (changes) => page.editAll(changes)
                    }
                    SettingsAboutSection {
                        objectName: "aboutSection"
                        width: page.cardWidth
                        onAction: (id) => page.action(id)
                    }
                }
            }
        }
    }

}
