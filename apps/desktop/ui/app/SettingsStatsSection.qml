import QtQuick
import Quillet.Ui

// "Stats (measured)": the graph of recent frame rates while there are
// measurements, and the application's statistics line.
SettingsSection {
    id: section
    property var samples: []
    property string detail: ""

    tile: "stats"
    title: Ui.tr("Stats (measured)")
    info: Ui.tr("All numbers are measured: decoded fps, presented fps, skipped frames (replaced by a newer frame before display), last frame decode time.")

    Loader {
        objectName: "statsGraph"
        active: !!section.samples && section.samples.length > 0
        visible: active
        width: section.rowWidth
        sourceComponent: SettingsStatsGraph {
            width: section.rowWidth
            samples: section.samples
        }
    }
    UiText {
        objectName: "statsText"
        width: section.rowWidth
        text: section.detail
        textSize: 12
        wrapMode: Text.WordWrap
    }
}
