import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// "Auto unlock": store the device's passcode on this PC (or remove it) and
// choose when the program unlocks the device by itself. The typed passcode
// only passes through: it is handed to savePasscode and the field empties at
// once; it is never shown elsewhere, stored in the record or kept.
SettingsSection {
    id: section
    property var prefs: ({})
    property bool passcodeSaved: false
    signal edit(string key, var value)
    signal savePasscode(string passcode)

    tile: "auto-unlock"
    title: Ui.tr("Auto unlock")
    info: Ui.tr("Apple Driver mode only (not Vesk Studio). Quillet wakes the iPhone/iPad, swipes up and types your passcode or password. It is stored encrypted for your user account on this PC only and never sent anywhere. Alt+U unlocks at any time.")

    function save() {
        const typed = input.text
        // Enter on an empty field does nothing, as the disabled Save does.
        if (typed === "") return
        input.text = ""
        section.savePasscode(typed)
    }

    UiText {
        objectName: "passcodeState"
        width: section.rowWidth
        text: section.passcodeSaved ? Ui.tr("A passcode is saved on this PC.") : Ui.tr("No passcode saved yet.")
        textSize: 12.5
        font.weight: 600
        color: section.passcodeSaved ? Theme.success : Theme.textMuted
        wrapMode: Text.WordWrap
    }
    RowLayout {
        objectName: "passcodeRow"
        width: section.rowWidth
        spacing: 8

        Rectangle {
            id: fieldBox
            objectName: "passcodeField"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 0
            Layout.preferredHeight: 32
            Layout.alignment: Qt.AlignTop
            radius: 10
            // A long hint stays inside the box.
            clip: true
            border.width: 0.75
            color: input.activeFocus ? Theme.controlRaised : Theme.control
            border.color: input.activeFocus ? Theme.accent : Theme.sheenColor
            Behavior on color { ColorAnimation { duration: 180; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }
            Behavior on border.color { ColorAnimation { duration: 180; easing.type: Easing.Bezier; easing.bezierCurve: Ui.easeOut } }

            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.IBeamCursor
                onClicked: input.forceActiveFocus()
            }
            UiText {
                objectName: "passcodePlaceholder"
                visible: input.text === ""
                x: 11
                height: 32
                text: Ui.tr("Device passcode or password")
                textSize: 12
                color: Theme.textFaint
                verticalAlignment: Text.AlignVCenter
                Accessible.name: text
            }
            TextInput {
                id: input
                objectName: "passcodeInput"
                x: 11
                width: Math.max(0, fieldBox.width - 22)
                height: 32
                echoMode: TextInput.Password
                verticalAlignment: TextInput.AlignVCenter
                font.family: Ui.fontFamily
                font.pointSize: 12 * 0.75
                color: Theme.text
                selectionColor: Theme.accentSoft
                selectByMouse: true
                clip: true
                Accessible.role: Accessible.EditableText
                Accessible.passwordEdit: true
                Accessible.name: Ui.tr("Device passcode or password")
                Keys.onReturnPressed: section.save()
                Keys.onEnterPressed: section.save()
            }
        }
        ActionButton {
            objectName: "passcodeSaveButton"
            Layout.preferredHeight: 32
            Layout.alignment: Qt.AlignTop
            primary: true
            enabled: input.text !== ""
            label: Ui.tr("Save")
            onClicked: section.save()
        }
        Loader {
            objectName: "passcodeRemoveButton"
            active: section.passcodeSaved
            visible: active
            Layout.preferredHeight: 32
            Layout.preferredWidth: item ? item.implicitWidth : 0
            Layout.alignment: Qt.AlignTop
            sourceComponent: ActionButton {
                label: Ui.tr("Remove")
                onClicked: section.savePasscode("")
            }
        }
    }
    SettingsSwitchRow {
        objectName: "autoUnlockRow"
        width: section.rowWidth
        title: Ui.tr("Unlock when mirroring starts")
        hint: Ui.tr("Also Alt+U at any time")
        checked: !!section.prefs.autoUnlock
        onToggled: (state) => section.edit("autoUnlock", state)
    }
    SettingsSwitchRow {
        objectName: "unlockOnLockRow"
        width: section.rowWidth
        title: Ui.tr("Unlock again when the screen locks")
        hint: Ui.tr("Apple Driver mode, uses the saved passcode")
        checked: !!section.prefs.unlockOnLock
        onToggled: (state) => section.edit("unlockOnLock", state)
    }
    Loader {
        objectName: "unlockLimitRow"
        active: !!section.prefs.unlockOnLock
        visible: active
        width: section.rowWidth
        sourceComponent: SettingsSwitchRow {
            title: Ui.tr("Limit automatic unlocks")
            hint: Ui.tr("At most 3 times in 30 seconds, so a wrong passcode cannot repeat")
            checked: !!section.prefs.unlockLimit
            onToggled: (state) => section.edit("unlockLimit", state)
        }
    }
}
