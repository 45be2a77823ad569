import QtQuick
import Scribepad

// Dims the window while an AI request runs. It takes no input, so everything beneath
// it stays usable.
Rectangle {
    id: thinking_backdrop
    objectName: "thinking_backdrop"

    property Item editor
    readonly property real s: editor ? editor.ui_scale : 1
    readonly property bool light: EditorTheme.light_theme

    x: 0
    y: 0
    width: editor ? editor.width : 0
    height: editor ? editor.height : 0
    color: light ? "#40000000" : "#80000000"

    Rectangle {
        id: thinking_box
        objectName: "thinking_box"
        x: (thinking_backdrop.width - 200 * thinking_backdrop.s) / 2
        y: (thinking_backdrop.height - 80 * thinking_backdrop.s) / 2
        width: 200 * thinking_backdrop.s
        height: 80 * thinking_backdrop.s
        color: thinking_backdrop.light ? "#ffffff" : "#252528"
        radius: 8 * thinking_backdrop.s

        Text {
            id: thinking_label
            objectName: "thinking_label"
            x: 20 * thinking_backdrop.s
            y: 20 * thinking_backdrop.s + (40 * thinking_backdrop.s - height) / 2
            width: 160 * thinking_backdrop.s
            text: "AI is thinking..."
            font.pixelSize: Math.round(14 * thinking_backdrop.s)
            // Deep purple on white, the light counterpart of the dark theme's lilac.
            color: thinking_backdrop.light ? "#5e35b1" : "#e0d0ff"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignTop
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
