import QtQuick

// One tool name in the tools box, with its dot; the two are centred together in the
// row, and a name too long for the row starts after the dot and runs past the edge.
Item {
    id: row
    objectName: "tool_chip_" + index

    property string tool_name: ""
    property int index: 0
    property real ui_scale: 1.0

    readonly property real s: ui_scale
    readonly property real name_width: Math.ceil(name.implicitWidth)
    readonly property real min_width: 8 * s + 10 * s + 5 * s + name_width
    readonly property bool fits: width - 8 * s > 15 * s + name_width
    readonly property real dot_x: fits ? 8 * s + (width - 8 * s - 15 * s - name_width) / 2 : 8 * s

    implicitHeight: 30 * s

    Rectangle {
        objectName: "tool_dot"
        x: row.dot_x
        y: (30 * row.s - 5 * row.s) * 0.5
        width: 5 * row.s
        height: 5 * row.s
        radius: 2.5 * row.s
        color: UiTheme.text_disabled
    }
    Text {
        id: name
        objectName: "tool_name"
        x: row.dot_x + 15 * row.s
        y: 0
        width: row.name_width
        height: 30 * row.s
        text: row.tool_name
        textFormat: Text.PlainText
        font.family: "Monospace"
        font.pixelSize: Math.round(12 * row.s)
        color: UiTheme.text_secondary
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
