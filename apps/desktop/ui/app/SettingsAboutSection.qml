import QtQuick
import Quillet.Ui

// "About & credits": name and version, the log folder, what the device paths
// rest on and the trademark note.
SettingsSection {
    id: section
    signal action(string id)

    tile: "about"
    title: Ui.tr("About & credits")

    UiText {
        objectName: "aboutLine"
        width: section.rowWidth
        text: SettingsRules.aboutLine(AppInfo.version)
        textSize: 12.5
        font.weight: 700
    }
    ActionButton {
        objectName: "logFolderButton"
        width: Math.min(implicitWidth, section.rowWidth)
        height: 32
        icon: "\uE8B7"
        label: Ui.tr("Open log folder")
        tooltip: Ui.tr("Open the Quillet log folder")
        onClicked: section.action("logs")
    }
    UiText {
        objectName: "creditsText"
        width: section.rowWidth
        text: Ui.tr("Quillet builds on: for Android, the scrcpy server (Apache-2.0) and adb from Google's Android platform-tools (Apache-2.0); for iPhone and iPad, OpenSSL (Apache-2.0), lwIP (BSD-3-Clause), zlib (zlib licence), Asio (BSL-1.0) and libusb-0.1 (LGPL-2.1+, loaded when installed); for picture and AAC sound, FFmpeg (LGPL-2.1+) and PulseAudio (LGPL-2.1+); the window, Qt (LGPL-3.0). Also libcurl (curl licence), Tesseract (Apache-2.0) with Leptonica (BSD-2-Clause) and GCC's OpenMP runtime libgomp (GPL-3.0+ with the GCC Runtime Library Exception), libqrencode (LGPL-2.1+), libxcb and libX11 (MIT), spdlog, fmt and nlohmann/json (MIT). See the README and the NOTICES file beside the program.")
        textSize: 11
        color: Theme.textMuted
        wrapMode: Text.WordWrap
    }
    UiText {
        objectName: "trademarkNote"
        width: section.rowWidth
        text: Ui.tr("Android is a trademark of Google LLC. iPhone, iPad and AirPlay are trademarks of Apple Inc. Quillet is not affiliated with Google or Apple.")
        textSize: 10.5
        color: Theme.textFaint
        wrapMode: Text.WordWrap
    }
}
