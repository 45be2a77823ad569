import QtQuick
import Scribepad

// Stands in the Open-file dialog's list while the files folder has no entries.
Item {
    id: no_files_box
    objectName: "no_files_box"

    property real s: 1
    property real content_width: 0

    x: 4 * s
    y: 4 * s
    width: Math.max(0, content_width - 8 * s)
    height: 60 * s

    Text {
        id: no_files_label
        objectName: "no_files_label"
        x: (no_files_box.width - width) / 2
        y: (no_files_box.height - height) / 2
        text: "No files found"
        font.pixelSize: Math.round(13 * no_files_box.s)
        color: EditorTheme.light_theme ? "#9e9e9e" : "#888890"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
