import QtQuick

// One score line of the status card: a disc in the side's colour and its count.
// Padding 12 on every side, spacing 0.3 unit.
Item {
    id: row
    property real unit: 16
    property string label: ""
    property color swatch_color
    property color swatch_border
    property color text_color

    height: Math.max(0.8 * unit, score_text.implicitHeight) + 24

    Rectangle {
        id: swatch
        x: 12; y: 12
        width: 0.8 * row.unit; height: 0.8 * row.unit
        radius: 0.4 * row.unit
        color: row.swatch_color
        border.width: 1
        border.color: row.swatch_border
    }
    Text {
        id: score_text
        x: 12 + swatch.width + 0.3 * row.unit; y: 12
        width: row.width - x - 12
        height: row.height - 24
        text: row.label
        font.pixelSize: Math.max(1, Math.round(0.85 * row.unit))
        color: row.text_color
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
