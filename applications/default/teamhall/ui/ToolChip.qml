import QtQuick
import Teamhall

// One tool of the loaded role: its name and a "×" that removes it by its position in
// the list (two chips of one name go one at a time).
Rectangle {
    id: chip_frame
    objectName: "chip_frame"

    property var crew
    property int row_index: -1
    property string tool_name: ""
    property real ui_scale: 1.0

    // Padding 6 px, the name, 2 px, the 18 px remove square, 2 px.
    readonly property real name_width: Math.ceil(chip_name.implicitWidth)
    width: name_width + 28 * ui_scale
    height: 24 * ui_scale
    radius: 4 * ui_scale
    border.width: 0
    color: CrewStyle.selection_background

    Text {
        id: chip_name
        objectName: "chip_name"
        x: 6 * chip_frame.ui_scale
        y: 0
        width: chip_frame.name_width
        height: 24 * chip_frame.ui_scale
        text: chip_frame.tool_name
        font.pixelSize: 11 * chip_frame.ui_scale
        color: CrewStyle.text_primary
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Item {
        id: chip_remove
        objectName: "chip_remove"
        x: chip_name.x + chip_name.width + 2 * chip_frame.ui_scale
        y: 0
        width: 18 * chip_frame.ui_scale
        height: 18 * chip_frame.ui_scale

        Text {
            objectName: "chip_remove_glyph"
            width: Math.ceil(implicitWidth)
            height: Math.ceil(implicitHeight)
            x: (chip_remove.width - width) / 2
            y: (chip_remove.height - height) / 2
            text: "×"
            font.pixelSize: 14 * chip_frame.ui_scale
            color: CrewStyle.text_muted
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        MouseArea {
            objectName: "chip_remove_touch"
            x: 0
            y: 0
            width: chip_remove.width
            height: chip_remove.height
            enabled: true
            onClicked: if (chip_frame.crew) chip_frame.crew.remove_tool(chip_frame.row_index)
        }
    }
}
