import QtQuick
import Quillet.Ui

// Base of every screen, panel and popup that the main window hosts: it gets
// the window's root for the root's properties, callbacks (root.call) and
// globals. Screens that are not built yet stay this empty shell.
Item {
    required property var root
}
