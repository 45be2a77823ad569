import QtQuick
import Teamhall

// One directive of the tree: its line and, while the row is expanded, its roles and
// "+ Role". It shows its row and raises the window's callbacks; the flags are the
// application's to change.
Item {
    id: directive_row
    objectName: "directive_row"

    property var crew
    property int row_index: -1
    property string directive_id: ""
    property string name: ""
    property bool expanded: false
    property bool selected: false
    // False while the row lies outside the list's viewport: its contents then stay out
    // of the scene's render pass, so a long tree costs a frame no more than a short one.
    property bool in_view: true
    readonly property real ui_scale: crew ? crew.ui_scale : 0

    height: directive_header.height + (children_slot.item ? children_slot.item.height : 0)

    // Read at the moment of the click: a collapsed directive is selected and expanded,
    // an expanded one selected, the selected expanded one collapsed.
    function click() {
        if (!crew) return
        const id = directive_id
        const was_expanded = expanded
        const was_selected = selected
        if (!was_expanded) {
            crew.select_directive(id)
            crew.toggle_directive_expanded(id)
        } else if (!was_selected) {
            crew.select_directive(id)
        } else {
            crew.toggle_directive_expanded(id)
        }
    }

    Rectangle {
        id: directive_header
        objectName: "directive_header"
        x: 0
        y: 0
        width: directive_row.width
        height: 34 * directive_row.ui_scale
        radius: 6 * directive_row.ui_scale
        border.width: 0
        color: directive_row.selected ? CrewStyle.accent : "transparent"
        visible: directive_row.in_view

        Text {
            objectName: "expand_glyph"
            x: 10 * directive_row.ui_scale
            y: 0
            width: 14 * directive_row.ui_scale
            height: 34 * directive_row.ui_scale
            text: directive_row.expanded ? "▼" : "▶"
            font.pixelSize: 10 * directive_row.ui_scale
            color: directive_row.selected ? CrewStyle.text_on_accent : CrewStyle.text_muted
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            objectName: "directive_label"
            x: 28 * directive_row.ui_scale
            y: 0
            width: Math.max(0, directive_row.width - 28 * directive_row.ui_scale)
            height: 34 * directive_row.ui_scale
            text: directive_row.name
            elide: Text.ElideRight
            font.pixelSize: 13 * directive_row.ui_scale
            color: directive_row.selected ? CrewStyle.text_on_accent : CrewStyle.text_primary
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        MouseArea {
            objectName: "directive_header_touch"
            x: 0
            y: 0
            width: directive_header.width
            height: directive_header.height
            onClicked: directive_row.click()
        }
    }

    Loader {
        id: children_slot
        x: 0
        y: directive_header.height
        width: directive_row.width
        active: directive_row.expanded
        visible: directive_row.in_view
        sourceComponent: DirectiveChildren {
            crew: directive_row.crew
            directive_id: directive_row.directive_id
            width: directive_row.width
        }
    }
}
