import QtQuick

// The editor area while nothing is selected: the hint and the "New Workflow" button,
// centred as a pair.
Item {
    id: placeholder
    objectName: "no_selection_placeholder"

    required property Item window
    readonly property real s: window.ui_scale
    readonly property real pair_height: hint.implicitHeight + 16 * s + 40 * s

    Text {
        id: hint
        objectName: "placeholder_hint"
        x: 0
        y: (placeholder.height - placeholder.pair_height) / 2
        width: placeholder.width
        height: implicitHeight
        text: "Select or create a workflow"
        textFormat: Text.PlainText
        font.pixelSize: 16 * placeholder.s
        color: "#757575"
        horizontalAlignment: Text.AlignHCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Item {
        id: button_row
        objectName: "placeholder_button_row"
        x: 0
        y: hint.y + hint.height + 16 * placeholder.s
        width: placeholder.width
        height: 40 * placeholder.s

        Rectangle {
            id: new_button
            objectName: "new_workflow_button"
            x: (button_row.width - width) / 2
            y: 0
            width: 160 * placeholder.s
            height: 40 * placeholder.s
            radius: 20 * placeholder.s
            color: new_touch.containsMouse ? "#1976d2" : "#2196f3"

            Text {
                objectName: "new_workflow_label"
                x: (parent.width - width) / 2
                y: (parent.height - height) / 2
                text: "New Workflow"
                textFormat: Text.PlainText
                font.pixelSize: 14 * placeholder.s
                color: "#ffffff"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            MouseArea {
                id: new_touch
                objectName: "new_workflow_touch"
                x: 0
                y: 0
                width: 160 * placeholder.s
                height: 40 * placeholder.s
                hoverEnabled: true
                onClicked: placeholder.window.create_workflow()
                onWheel: (wheel) => { wheel.accepted = false }
            }
        }
    }
}
