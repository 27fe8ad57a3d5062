import QtQuick
import Quillet.Ui

// The animated background: one picture per row of root.mainState.dotsTiles at the
// row's rectangle. The application moves them; this only places them.
Item {
    id: dots

    property var tiles: null

    Repeater {
        model: dots.tiles
        ImageView {
            required property var model
            objectName: "dotTile"
            image: model.image
            x: model.x
            y: model.y
            width: model.width
            height: model.height
            Accessible.role: Accessible.Graphic
        }
    }
}
