import QtQuick
import Teamhall

// Shown while nothing is selected: one line in the middle of the editor area.
Item {
    id: empty_hint
    objectName: "empty_hint"

    property var crew
    readonly property real ui_scale: crew ? crew.ui_scale : 0

    x: 0
    y: 0
    width: crew ? crew.editor_area_width : 0
    height: crew ? crew.editor_area_height : 0

    Text {
        id: hint_text
        objectName: "hint_text"
        x: 0
        width: empty_hint.width
        height: Math.ceil(implicitHeight)
        y: (empty_hint.height - height) / 2
        text: "Select a directive or role to edit."
        font.pixelSize: 14 * empty_hint.ui_scale
        color: CrewStyle.text_muted
        horizontalAlignment: Text.AlignHCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
