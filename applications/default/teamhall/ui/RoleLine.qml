import QtQuick
import Teamhall

// The visible line of one role: bullet and name, highlighted while selected.
Rectangle {
    id: role_entry
    objectName: "role_entry"

    property var crew
    property string role_directive: ""
    property string role_id: ""
    property string name: ""
    property bool selected: false
    readonly property real ui_scale: crew ? crew.ui_scale : 0

    height: 30 * ui_scale
    radius: 6 * ui_scale
    border.width: 0
    color: selected ? CrewStyle.accent : "transparent"

    Text {
        objectName: "role_bullet"
        x: 28 * role_entry.ui_scale
        y: 0
        width: 12 * role_entry.ui_scale
        height: 30 * role_entry.ui_scale
        text: "●"
        font.pixelSize: 8 * role_entry.ui_scale
        color: role_entry.selected ? CrewStyle.text_on_accent : CrewStyle.text_muted
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        objectName: "role_label"
        x: 46 * role_entry.ui_scale
        y: 0
        width: Math.max(0, role_entry.width - 46 * role_entry.ui_scale)
        height: 30 * role_entry.ui_scale
        text: role_entry.name
        elide: Text.ElideRight
        font.pixelSize: 12 * role_entry.ui_scale
        color: role_entry.selected ? CrewStyle.text_on_accent : CrewStyle.text_primary
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseArea {
        objectName: "role_touch"
        x: 0
        y: 0
        width: role_entry.width
        height: role_entry.height
        onClicked: if (role_entry.crew) role_entry.crew.select_role(role_entry.role_directive, role_entry.role_id)
    }
}
