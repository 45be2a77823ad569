import QtQuick
import Teamhall

// The expanded part of a directive: one slot per role of this directive, in the order
// of the window's roles, then "+ Role". Only the directive's own rows are built, so
// opening one costs its roles and not the whole crew's.
Column {
    id: children_column
    objectName: "children_column"

    property var crew
    property string directive_id: ""
    readonly property real ui_scale: crew ? crew.ui_scale : 0

    spacing: 0

    Repeater {
        model: DirectiveRoles {
            source: children_column.crew ? children_column.crew.roles : null
            directive: children_column.directive_id
        }
        delegate: RoleSlot {
            crew: children_column.crew
            owner_id: children_column.directive_id
            width: children_column.width
            row_index: index
            role_directive: model.directive
            role_id: model.id
            name: model.name
            selected: model.selected
        }
    }

    Rectangle {
        id: add_role_button
        objectName: "add_role_button"
        width: children_column.width
        height: 28 * children_column.ui_scale
        radius: 6 * children_column.ui_scale
        border.width: 0
        color: add_role_touch.containsMouse ? CrewStyle.hover : "transparent"

        Text {
            objectName: "add_role_label"
            x: 28 * children_column.ui_scale
            y: 0
            width: Math.max(0, add_role_button.width - 28 * children_column.ui_scale)
            height: 28 * children_column.ui_scale
            text: "+ Role"
            font.pixelSize: 11 * children_column.ui_scale
            font.weight: Font.Medium
            color: CrewStyle.success
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        MouseArea {
            id: add_role_touch
            objectName: "add_role_touch"
            x: 0
            y: 0
            width: add_role_button.width
            height: add_role_button.height
            hoverEnabled: true
            onClicked: if (children_column.crew) children_column.crew.create_role(children_column.directive_id)
        }
    }
}
