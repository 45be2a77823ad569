import QtQuick
import Scribepad

// One entry of the Open-file dialog's list: a folder or document symbol and the name.
// A click selects the row; a double click on a file closes the dialog and opens it.
Rectangle {
    id: file_row_box
    objectName: "file_row_box"

    required property int index
    required property var modelData
    property Item editor
    property Item dialog
    property real content_width: 0
    readonly property var entry: modelData
    readonly property real s: editor ? editor.ui_scale : 1
    readonly property bool light: EditorTheme.light_theme
    readonly property bool selected: editor ? index === editor.selected_file_index : false

    x: 4 * s
    y: 4 * s + index * 34 * s
    width: Math.max(0, content_width - 8 * s)
    height: 32 * s
    radius: 4 * s
    color: selected ? (light ? "#bbdefb" : "#094771")
                    : file_row_touch.containsMouse ? (light ? "#f5f5f5" : "#2a2d2e")
                                                   : "transparent"

    // The symbol follows the toolkit's own palette, not the window's theme.
    SystemPalette { id: system_palette }

    Text {
        id: file_row_icon
        objectName: "file_row_icon"
        x: 10 * file_row_box.s
        y: 12
        height: Math.max(0, 32 * file_row_box.s - 24)
        text: file_row_box.entry && file_row_box.entry.is_dir ? "📁" : "📄"
        font.pixelSize: Math.round(14 * file_row_box.s)
        color: system_palette.window.hslLightness < 0.5 ? "#f2f2f7" : "#1c1c1e"
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    TextMetrics {
        id: ellipsis_metrics
        font: file_row_name.font
        text: "…"
    }

    Text {
        id: file_row_name
        objectName: "file_row_name"
        x: file_row_icon.x + file_row_icon.width + 8 * file_row_box.s
        y: 12
        width: Math.max(Math.min(implicitWidth, ellipsis_metrics.advanceWidth),
                        file_row_box.width - 10 * file_row_box.s - x)
        height: Math.max(0, 32 * file_row_box.s - 24)
        text: file_row_box.entry ? file_row_box.entry.name : ""
        elide: Text.ElideRight
        font.pixelSize: Math.round(13 * file_row_box.s)
        color: file_row_box.light ? "#212121" : "#e8e8ea"
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseArea {
        id: file_row_touch
        objectName: "file_row_touch"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onClicked: (mouse) => {
            if (mouse.button !== Qt.LeftButton || !file_row_box.editor) return
            file_row_box.editor.face.selected_file_index = file_row_box.index
        }
        // The toolkit reports no click for the second click of a double click: it selects
        // the row here, then a file opens.
        onDoubleClicked: (mouse) => {
            if (mouse.button !== Qt.LeftButton) return
            const editor = file_row_box.editor
            if (!editor) return
            editor.face.selected_file_index = file_row_box.index
            if (!file_row_box.entry || file_row_box.entry.is_dir) return
            editor.face.show_open_dialog = false
            if (!editor) return
            editor.open_file(file_row_box.entry.name)
        }
    }
}
