import QtQuick
import Scribepad

// One entry of a drop-down menu: the row that lights up under the pointer, its label
// and the pointer area that takes its clicks. A disabled entry takes no input at all,
// so a click on it reaches the dismiss area beneath the menu.
Rectangle {
    id: row

    property real s: 1
    property string name_prefix: ""
    property string label_text: ""
    property bool entry_enabled: true
    signal activated()

    readonly property bool light: EditorTheme.light_theme

    objectName: name_prefix + "_row"
    radius: 4 * s
    color: entry_enabled && row_touch.containsMouse ? (light ? "#f0f0f0" : "#2e2e32")
                                                     : "transparent"

    Text {
        id: row_label
        objectName: row.name_prefix + "_label"
        x: 10 * row.s
        y: (row.height - height) / 2
        text: row.label_text
        font.pixelSize: Math.round(13 * row.s)
        color: row.entry_enabled ? (row.light ? "#212121" : "#e8e8ea")
                                 : (row.light ? "#bdbdbd" : "#555558")
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseArea {
        id: row_touch
        objectName: row.name_prefix + "_touch"
        anchors.fill: parent
        enabled: row.entry_enabled
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onClicked: (mouse) => {
            if (mouse.button === Qt.LeftButton) row.activated()
        }
    }
}
