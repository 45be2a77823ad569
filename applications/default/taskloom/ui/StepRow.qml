import QtQuick
import Taskloom

// One step of the selected workflow: drag handle, position number, name, remove
// button, prompt and, while the step has a run status, its status strip.
Rectangle {
    id: row

    required property var step
    required property int row_index
    // Item's own scale is a transform; the row's length multiplier has its own name.
    property real scale_factor: 1.0

    signal remove_clicked()
    signal handle_pressed(int at)
    signal handle_released()
    signal step_edited(string name, string prompt)

    readonly property real s: scale_factor
    readonly property bool has_status: step.completed || step.running || step.failed
    readonly property real strip_preferred: indicator_loader.item ? indicator_loader.item.preferred_height : 0
    // The layout's preferred height plus 16; the extra goes to the strip when there is one.
    readonly property real layout_height: 24 * s + 32 * s + 8 * s + 80 * s
                                          + (has_status ? 8 * s + strip_preferred : 0)

    height: layout_height + 16 * s
    radius: 8 * s
    border.width: 1
    border.color: step.running ? "#2196f3" : step.failed ? "#f44336" : "#e0e0e0"
    color: step.highlighted ? "#e3f2fd" : step.shaded ? "#f5f5f5" : "#ffffff"

    Item {
        id: header_row
        objectName: "step_header_row"
        x: 12 * row.s
        y: 12 * row.s
        width: row.width - 24 * row.s
        height: 32 * row.s

        Rectangle {
            id: handle_box
            objectName: "handle_box"
            x: 0
            y: 0
            width: 24 * row.s
            height: 24 * row.s
            radius: 4 * row.s
            color: handle_touch.containsMouse ? "#e0e0e0" : "#00000000"

            Text {
                objectName: "handle_label"
                x: (24 * row.s - width) / 2
                y: (24 * row.s - height) / 2
                text: "⋮⋮"
                textFormat: Text.PlainText
                font.pixelSize: 14 * row.s
                color: "#757575"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            MouseArea {
                id: handle_touch
                objectName: "handle_touch"
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.AllButtons
                onPressed: row.handle_pressed(row.row_index)
                onReleased: row.handle_released()
                onWheel: (wheel) => { wheel.accepted = false }
            }
        }

        Rectangle {
            id: number_badge
            objectName: "number_badge"
            x: 24 * row.s + 8 * row.s
            y: 0
            width: 32 * row.s
            height: 32 * row.s
            radius: 16 * row.s
            color: row.step.completed ? "#4caf50" : row.step.running ? "#2196f3"
                 : row.step.failed ? "#f44336" : "#e0e0e0"

            Text {
                objectName: "number_label"
                x: (32 * row.s - width) / 2
                y: (32 * row.s - height) / 2
                text: String(row.row_index + 1)
                textFormat: Text.PlainText
                font.pixelSize: 14 * row.s
                font.weight: 600
                color: row.step.pending ? "#757575" : "#ffffff"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Rectangle {
            id: step_name_box
            objectName: "step_name_box"
            x: 72 * row.s
            y: 0
            width: Math.max(0, header_row.width - 112 * row.s)
            height: 32 * row.s
            radius: 4 * row.s
            color: "#fafafa"

            MouseArea {
                id: step_name_touch
                objectName: "step_name_touch"
                x: 8 * row.s
                y: 0
                width: Math.max(0, step_name_box.width - 16 * row.s)
                height: 32 * row.s
                acceptedButtons: Qt.NoButton
                onWheel: (wheel) => { wheel.accepted = false }

                TextInput {
                    id: step_name_input
                    objectName: "step_name_input"
                    anchors.fill: parent
                    text: row.step.name
                    font.pixelSize: 14 * row.s
                    horizontalAlignment: TextInput.AlignLeft
                    verticalAlignment: TextInput.AlignVCenter
                    color: StylePalette.foreground_color
                    selectedTextColor: StylePalette.selection_foreground_color
                    selectionColor: StylePalette.selection_background_color
                    selectByMouse: true
                    clip: true
                    cursorDelegate: Rectangle {
                        objectName: "step_name_cursor"
                        width: 1
                        color: step_name_input.color
                        visible: step_name_input.cursorVisible
                    }
                    Accessible.role: Accessible.EditableText
                    Accessible.name: text
                    Accessible.editable: true
                    onTextEdited: row.step_edited(text, row.step.prompt)
                    Keys.onReturnPressed: (event) => { event.accepted = true }
                    Keys.onEnterPressed: (event) => { event.accepted = true }
                }
            }
        }

        Rectangle {
            id: remove_box
            objectName: "remove_box"
            x: header_row.width - 32 * row.s
            y: 0
            width: 32 * row.s
            height: 32 * row.s
            radius: 4 * row.s
            color: remove_touch.containsMouse ? "#ffebee" : "#00000000"

            Text {
                objectName: "remove_label"
                x: (32 * row.s - width) / 2
                y: (32 * row.s - height) / 2
                text: "×"
                textFormat: Text.PlainText
                font.pixelSize: 20 * row.s
                color: "#f44336"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            MouseArea {
                id: remove_touch
                objectName: "remove_touch"
                anchors.fill: parent
                hoverEnabled: true
                onClicked: row.remove_clicked()
                onWheel: (wheel) => { wheel.accepted = false }
            }
        }
    }

    Rectangle {
        id: prompt_box
        objectName: "prompt_box"
        x: 12 * row.s
        y: 52 * row.s
        width: row.width - 24 * row.s
        height: 80 * row.s
        radius: 4 * row.s
        color: "#fafafa"

        MouseArea {
            id: prompt_touch
            objectName: "prompt_touch"
            x: 8 * row.s
            y: 8 * row.s
            width: Math.max(0, prompt_box.width - 16 * row.s)
            height: 64 * row.s
            acceptedButtons: Qt.NoButton
            onWheel: (wheel) => { wheel.accepted = false }

            TextInput {
                id: prompt_input
                objectName: "prompt_input"
                anchors.fill: parent
                text: row.step.prompt
                font.pixelSize: 13 * row.s
                horizontalAlignment: TextInput.AlignLeft
                verticalAlignment: TextInput.AlignTop
                wrapMode: TextInput.WordWrap
                color: StylePalette.foreground_color
                selectedTextColor: StylePalette.selection_foreground_color
                selectionColor: StylePalette.selection_background_color
                selectByMouse: true
                clip: true
                cursorDelegate: Rectangle {
                    objectName: "prompt_cursor"
                    width: 1
                    color: prompt_input.color
                    visible: prompt_input.cursorVisible
                }
                Accessible.role: Accessible.EditableText
                Accessible.name: text
                Accessible.editable: true
                onTextEdited: row.step_edited(row.step.name, text)
                Keys.onReturnPressed: (event) => { event.accepted = true }
                Keys.onEnterPressed: (event) => { event.accepted = true }
            }
        }
    }

    Loader {
        id: indicator_loader
        objectName: "step_indicator_loader"
        active: row.has_status
        x: 12 * row.s
        y: 140 * row.s
        width: row.width - 24 * row.s
        height: active && item ? item.preferred_height + 16 * row.s : 0
        sourceComponent: StepIndicator {
            step: row.step
            scale_factor: row.s
        }
    }
}
