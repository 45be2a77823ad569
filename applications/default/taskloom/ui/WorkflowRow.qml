import QtQuick

// One workflow of the list: the strip with name, description and step count, which a
// leftward drag slides open over the delete square.
Item {
    id: row

    required property Item window
    required property Item focus_area
    required property var workflow
    required property int row_index

    // Item's own scale is a transform; the row's length multiplier has its own name.
    property real scale_factor: window.ui_scale
    readonly property bool revealed: workflow.id === window.swiped_workflow_id
    property bool dragged: false

    function reveal_delete() { window.swiped_workflow_id = workflow.id }
    function hide_delete() { window.swiped_workflow_id = "" }
    function select_row() {
        focus_area.forceActiveFocus()
        window.select_workflow(workflow.id)
    }
    function request_delete() { window.delete_workflow(workflow.id) }

    // Its place follows the window's scale directly, the rest the row's own.
    x: 0
    y: row_index * (64 + 8) * window.ui_scale
    height: 64 * window.ui_scale
    clip: true

    Loader {
        objectName: "delete_loader"
        active: row.revealed
        x: row.width - 64 * row.scale_factor
        y: 0
        sourceComponent: DeleteWorkflowButton {
            scale_factor: row.scale_factor
            onActivated: {
                row.hide_delete()
                row.request_delete()
            }
        }
    }

    Rectangle {
        id: strip
        objectName: "workflow_strip"
        x: row.revealed ? -64 * row.scale_factor : 0
        y: 0
        width: row.width
        height: 64 * row.scale_factor
        radius: 8 * row.scale_factor
        color: row.workflow.selected ? "#e3f2fd" : strip_touch.containsMouse ? "#f5f5f5" : "#ffffff"
        Behavior on x {
            NumberAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
        }
        Behavior on color {
            ColorAnimation { duration: 100; easing.type: Easing.Linear }
        }

        MouseArea {
            id: strip_touch
            objectName: "workflow_touch"
            x: 0
            y: 0
            width: row.width
            height: 64 * row.scale_factor
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            property real pressed_x: 0
            onPressed: (mouse) => { pressed_x = mouse.x }
            onReleased: preventStealing = false
            onCanceled: preventStealing = false
            onPositionChanged: (mouse) => {
                if (!pressed) return
                if (pressed_x - mouse.x > 5) {
                    // The list keeps still while the row slides.
                    preventStealing = true
                    row.dragged = true
                    if (!row.revealed) row.reveal_delete()
                } else if (mouse.x - pressed_x > 5 && row.revealed) {
                    row.hide_delete()
                }
            }
            onClicked: {
                if (row.dragged) {
                    row.dragged = false
                } else if (row.revealed) {
                    row.hide_delete()
                } else {
                    row.select_row()
                }
            }
        }

        Item {
            id: text_column
            objectName: "workflow_text_column"
            x: 12 * row.scale_factor
            y: 12 * row.scale_factor
            width: row.width - 24 * row.scale_factor - 12 * row.scale_factor - 24 * row.scale_factor
            height: 64 * row.scale_factor - 24 * row.scale_factor

            Text {
                id: name_text
                objectName: "workflow_name"
                x: 0
                y: 0
                width: text_column.width
                text: row.workflow.name
                textFormat: Text.PlainText
                color: "#212121"
                font.pixelSize: 14 * row.scale_factor
                font.weight: 600
                maximumLineCount: 1
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "workflow_description"
                x: 0
                y: name_text.height + 4 * row.scale_factor
                width: text_column.width
                text: row.workflow.description === "" ? "No description" : row.workflow.description
                textFormat: Text.PlainText
                color: "#757575"
                font.pixelSize: 12 * row.scale_factor
                maximumLineCount: 1
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Rectangle {
            id: badge
            objectName: "workflow_badge"
            x: row.width - 12 * row.scale_factor - width
            y: 12 * row.scale_factor
            width: 24 * row.scale_factor
            height: 24 * row.scale_factor
            radius: 12 * row.scale_factor
            color: "#e0e0e0"

            Text {
                objectName: "workflow_count"
                x: (badge.width - width) / 2
                y: (badge.height - height) / 2
                text: String(row.workflow.step_count)
                textFormat: Text.PlainText
                color: "#616161"
                font.pixelSize: 11 * row.scale_factor
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
