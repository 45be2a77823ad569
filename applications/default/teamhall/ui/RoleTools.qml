import QtQuick
import Teamhall

// The loaded role's tools as chips in one row, 4 px apart, scrolling sideways when they
// do not fit; at least as wide as the tools area.
Flickable {
    id: chip_strip
    objectName: "chip_strip"

    property var crew
    readonly property real ui_scale: crew ? crew.ui_scale : 0

    height: 28 * ui_scale
    interactive: true
    clip: true
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    contentWidth: Math.max(width, chip_row.implicitWidth)
    contentHeight: Math.max(28 * ui_scale, 24 * ui_scale)

    Row {
        id: chip_row
        objectName: "chip_strip_content"
        x: 0
        y: 0
        height: chip_strip.contentHeight
        spacing: 4 * chip_strip.ui_scale

        Repeater {
            model: chip_strip.crew ? chip_strip.crew.role_tool_list : []
            delegate: ToolChip {
                crew: chip_strip.crew
                ui_scale: chip_strip.crew ? chip_strip.crew.ui_scale : 0
                row_index: index
                tool_name: model.text !== undefined ? model.text : modelData
            }
        }
    }
}
