import QtQuick
import Teamhall

// One row of the tool dropdown: its label on one line, grey while it is the highlighted
// row. A click picks its tool; pressing on it and moving highlights it.
Rectangle {
    id: option_frame
    objectName: "option_frame"

    property var editor
    property int row_index: -1
    property string label: ""
    readonly property real ui_scale: editor ? editor.ui_scale : 0

    width: editor ? editor.option_row_width : 0
    height: 32 * ui_scale
    radius: 6 * ui_scale
    border.width: 0
    color: editor && row_index === editor.highlighted_tool_index ? CrewStyle.hover : "transparent"

    Text {
        objectName: "option_text"
        x: 10 * option_frame.ui_scale
        y: 0
        width: Math.max(0, option_frame.width - 20 * option_frame.ui_scale)
        height: 32 * option_frame.ui_scale
        text: option_frame.label
        elide: Text.ElideRight
        font.pixelSize: 13 * option_frame.ui_scale
        font.weight: Font.Medium
        color: CrewStyle.text_primary
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseArea {
        objectName: "option_touch"
        x: 0
        y: 0
        width: option_frame.width
        height: 32 * option_frame.ui_scale
        enabled: true
        onPositionChanged: if (pressed && option_frame.editor) option_frame.editor.highlighted_tool_index = option_frame.row_index
        onClicked: if (option_frame.editor) option_frame.editor.pick_option(option_frame.row_index, option_frame.label)
    }
}
