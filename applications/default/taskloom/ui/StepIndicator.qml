import QtQuick

// A step's status strip: its output, red while it failed, green otherwise.
Rectangle {
    id: indicator
    objectName: "step_indicator"

    required property var step
    required property real scale_factor
    readonly property real preferred_height: Math.max(40 * scale_factor,
                                                      16 * scale_factor + output_text.implicitHeight)

    radius: 4 * scale_factor
    color: step.failed ? "#ffebee" : "#e8f5e9"

    Text {
        id: output_text
        objectName: "output_text"
        x: 8 * indicator.scale_factor
        y: 8 * indicator.scale_factor
        width: Math.max(0, indicator.width - 16 * indicator.scale_factor)
        height: Math.max(0, indicator.height - 16 * indicator.scale_factor)
        text: indicator.step.output
        // A step's output is the AI's text: shown as characters, never as markup.
        textFormat: Text.PlainText
        font.pixelSize: 12 * indicator.scale_factor
        color: indicator.step.failed ? "#c62828" : "#2e7d32"
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignTop
        wrapMode: Text.WordWrap
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
