import QtQuick
import Quillet.Ui

// The badge at the start of the Android video card's header.
SectionIconTile {
    section: "android-video"
}
