import QtQuick
import QtQuick.Layouts
import Quillet.Ui

// The Android video settings card: profile presets, resolution, frame-rate
// cap, bitrate, codec and encoder, with an explanation behind the info button.
// It shows `prefs` as its host gives it and keeps no copy: a choice raises
// applyPrefs with a copy of `prefs` in which one field changed; the host
// stores the record and hands it to the application, and the card follows.
Item {
    id: videoCard

    property var prefs: ({})
    // The PC can decode H.265.
    property bool pcHevcOk: false
    property bool collapsed: false
    // Follows InfoState.showInfo until the info button is clicked.
    property bool infoOpen: InfoState.showInfo
    signal applyPrefs(var record)

    readonly property string infoText: Ui.tr("A profile fills in resolution, FPS, bitrate and codec; change one value and the profile becomes Custom. Each phone keeps its own settings (the same over USB and Wi-Fi). Encoders are read from the phone on the first mirroring; if the chosen encoder fails, Quillet tries another hardware encoder, then H.264, at most 4 times, and keeps your choice.")
    readonly property var phoneCodecs: EncoderCatalog.encoders
    // Until the phone's encoders are known, H.265 is offered when the PC can decode it.
    readonly property bool hasH265: phoneCodecs.length >= 1 ? phoneCodecs.length >= 2 && phoneCodecs[1] === "h265"
                                                            : pcHevcOk
    readonly property string codecHint: !pcHevcOk ? Ui.tr("H.265 needs an HEVC decoder in the system's FFmpeg libraries.")
                                      : phoneCodecs.length === 1 ? Ui.tr("This phone has no H.265 encoder.")
                                      : Ui.tr("Auto = H.264, the lowest latency.")
    readonly property string encoderNote: EncoderCatalog.summary !== "" ? EncoderCatalog.summary
                                                                        : Ui.tr("Detected on the first mirroring.")
    readonly property string profile: field("androidProfile")
    // Rows are the card's width less its 14 px side paddings.
    readonly property real contentWidth: Math.max(0, width - 28)

    function field(name) {
        return prefs && prefs[name] !== undefined && prefs[name] !== null ? String(prefs[name]) : ""
    }
    function choose(name, value) {
        const record = Object.assign({}, prefs || {})
        record[name] = value
        applyPrefs(record)
    }

    width: 440
    // 12 above, the column, 14 below. The column skips the collapsed body
    // (0 px tall) and its spacing; the card keeps that spacing.
    implicitHeight: 12 + outer.implicitHeight + (collapsed ? 10 : 0) + 14
    clip: true
    Layout.minimumWidth: 50
    Layout.minimumHeight: 50
    Layout.preferredWidth: 0
    Layout.preferredHeight: 0
    Layout.fillWidth: true
    Layout.fillHeight: true

    Rectangle {
        objectName: "cardPanel"
        anchors.fill: parent
        radius: 14
        color: Theme.card
    }
    SheenBorder {
        anchors.fill: parent
        radius: 14
    }

    Column {
        id: outer
        objectName: "cardColumn"
        x: 14
        y: 12
        width: videoCard.contentWidth
        spacing: 10

        RowLayout {
            objectName: "cardHeader"
            width: videoCard.contentWidth
            height: Math.max(26, videoTitle.implicitHeight)
            spacing: 9
            VideoCardBadge {
                objectName: "videoBadge"
                Layout.preferredWidth: 26
                Layout.preferredHeight: 26
                Layout.alignment: Qt.AlignTop
            }
            UiText {
                id: videoTitle
                objectName: "cardTitle"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumWidth: 0
                Layout.preferredWidth: 0
                text: Ui.tr("Android video")
                textSize: 13.5
                font.weight: 650
                color: Theme.text
                verticalAlignment: Text.AlignVCenter
                // Two lines in the smallest window rather than "Android vi…".
                wrapMode: Text.WordWrap
                MouseArea {
                    objectName: "titleTouch"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: videoCard.collapsed = !videoCard.collapsed
                }
            }
            Loader {
                objectName: "infoToggle"
                active: videoCard.infoText !== "" && !videoCard.collapsed
                visible: active
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                Layout.alignment: Qt.AlignTop
                sourceComponent: InfoToggleButton {
                    open: videoCard.infoOpen
                    // A plain value from here on: the global flag no longer moves it.
                    onToggled: videoCard.infoOpen = !videoCard.infoOpen
                }
            }
            Rectangle {
                objectName: "chevronButton"
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                Layout.alignment: Qt.AlignTop
                radius: 12
                color: chevronArea.containsMouse ? Theme.edgeLight : "transparent"
                IconGlyph {
                    objectName: "chevronGlyph"
                    text: videoCard.collapsed ? "\uE70D" : "\uE70E"
                    textSize: 11
                    color: Theme.textFaint
                    width: implicitWidth
                    height: implicitHeight
                    x: (24 - implicitWidth) / 2
                    y: (24 - implicitHeight) / 2
                }
                MouseArea {
                    id: chevronArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: videoCard.collapsed = !videoCard.collapsed
                }
            }
        }
        Loader {
            objectName: "infoParagraph"
            // An absent row takes no space in the column.
            visible: active
            active: videoCard.infoOpen && !videoCard.collapsed
            width: videoCard.contentWidth
            sourceComponent: UiText {
                text: videoCard.infoText
                textSize: 11.5
                color: Theme.textMuted
                wrapMode: Text.WordWrap
            }
        }
        Loader {
            objectName: "infoDivider"
            visible: active
            active: videoCard.infoOpen && !videoCard.collapsed
            width: videoCard.contentWidth
            height: active ? 1 : 0
            sourceComponent: Rectangle { color: Theme.hoverTint }
        }
        Item {
            objectName: "cardBody"
            width: videoCard.contentWidth
            height: videoCard.collapsed ? 0 : body.implicitHeight
            clip: true

            Column {
                id: body
                width: videoCard.contentWidth
                spacing: 10

                ChipRow {
                    objectName: "profileCaption"
                    width: videoCard.contentWidth
                    title: Ui.tr("Profile")
                }
                Card {
                    objectName: "profileChooser"
                    width: videoCard.contentWidth
                    labels: [Ui.tr("Low Latency"), Ui.tr("Balanced"), Ui.tr("High Quality"), Ui.tr("Streaming"), Ui.tr("Custom")]
                    options: ["low-latency", "balanced", "high-quality", "streaming", "custom"]
                    current: videoCard.profile
                    onUiChanged: (value) => videoCard.choose("androidProfile", value)
                }
                Card {
                    objectName: "fastProfileChooser"
                    width: videoCard.contentWidth
                    labels: [Ui.tr("Native · 120"), Ui.tr("Game · 120")]
                    options: ["native-120", "fast-120"]
                    current: videoCard.profile
                    onUiChanged: (value) => videoCard.choose("androidProfile", value)
                }
                Loader {
                    objectName: "presetNote"
                    visible: active
                    active: videoCard.profile === "native-120" || videoCard.profile === "fast-120"
                    width: videoCard.contentWidth
                    sourceComponent: UiText {
                        text: videoCard.profile === "native-120"
                              ? Ui.tr("Native resolution, H.264, 40 Mbps. For best results use USB. The phone sets the actual frame rate.")
                              : Ui.tr("Long edge up to 1920 px, H.264, 24 Mbps. The PC shows the newest frame when frames arrive together.")
                        textSize: 12
                        color: Theme.textMuted
                        wrapMode: Text.WordWrap
                    }
                }
                ChipRow {
                    objectName: "resolutionCaption"
                    width: videoCard.contentWidth
                    title: Ui.tr("Resolution")
                    hint: Ui.tr("Longest side.")
                }
                Card {
                    objectName: "resolutionChooser"
                    width: videoCard.contentWidth
                    labels: ["1280", "1920", "2560", Ui.tr("Native")]
                    options: ["1280", "1920", "2560", "0"]
                    current: videoCard.field("androidMaxSize")
                    onUiChanged: (value) => videoCard.choose("androidMaxSize", value)
                }
                ChipRow {
                    objectName: "fpsCaption"
                    width: videoCard.contentWidth
                    title: Ui.tr("FPS")
                    hint: Ui.tr("A cap; the phone never goes above its refresh rate.")
                }
                Card {
                    objectName: "fpsChooser"
                    width: videoCard.contentWidth
                    labels: ["30", "60", "90", "120", "144"]
                    options: ["30", "60", "90", "120", "144"]
                    current: videoCard.field("androidFps")
                    onUiChanged: (value) => videoCard.choose("androidFps", value)
                }
                ChipRow {
                    objectName: "bitrateCaption"
                    width: videoCard.contentWidth
                    title: Ui.tr("Bitrate")
                }
                Card {
                    objectName: "bitrateChooser"
                    width: videoCard.contentWidth
                    labels: ["4", "8", "16", "24", "40 Mbps"]
                    options: ["4", "8", "16", "24", "40"]
                    current: videoCard.field("androidBitrate")
                    onUiChanged: (value) => videoCard.choose("androidBitrate", value)
                }
                ChipRow {
                    objectName: "codecCaption"
                    width: videoCard.contentWidth
                    title: Ui.tr("Codec")
                    hint: videoCard.codecHint
                }
                Card {
                    objectName: "codecChooser"
                    width: videoCard.contentWidth
                    labels: videoCard.hasH265 ? [Ui.tr("Auto"), "H.264", "H.265 (HEVC)"] : [Ui.tr("Auto"), "H.264"]
                    options: videoCard.hasH265 ? ["auto", "h264", "h265"] : ["auto", "h264"]
                    current: videoCard.field("androidCodec")
                    onUiChanged: (value) => videoCard.choose("androidCodec", value)
                }
                ChipRow {
                    objectName: "encoderCaption"
                    width: videoCard.contentWidth
                    title: Ui.tr("Encoder")
                    hint: videoCard.encoderNote
                }
                Loader {
                    objectName: "encoderChooserRow"
                    visible: active
                    active: EncoderCatalog.choiceValues.length >= 2
                    width: videoCard.contentWidth
                    sourceComponent: Card {
                        objectName: "encoderChooser"
                        labels: EncoderCatalog.choiceLabels
                        options: EncoderCatalog.choiceValues
                        current: videoCard.field("androidEncoder")
                        onUiChanged: (value) => videoCard.choose("androidEncoder", value)
                    }
                }
                Loader {
                    objectName: "encoderInUseRow"
                    visible: active
                    active: EncoderCatalog.note !== ""
                    width: videoCard.contentWidth
                    sourceComponent: ChipRow {
                        title: Ui.tr("In use")
                        hint: EncoderCatalog.note
                    }
                }
            }
        }
    }
}
