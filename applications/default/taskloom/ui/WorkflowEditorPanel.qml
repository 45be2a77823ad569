import QtQuick
import Taskloom

// The editor of the selected workflow: its name, the Run / Stop button, the run
// indicator while a run is in progress and the scrolling list of its steps.
Item {
    id: panel
    objectName: "workflow_editor_panel"

    required property Item window
    readonly property real s: window.ui_scale
    readonly property real content_width: Math.max(0, width - 48 * s)

    Item {
        id: header_row
        objectName: "panel_header_row"
        x: 24 * panel.s
        y: 24 * panel.s
        width: panel.content_width
        height: 40 * panel.s

        Rectangle {
            id: name_box
            objectName: "name_box"
            x: 0
            y: 0
            width: Math.max(0, header_row.width - 16 * panel.s - run_button.width)
            height: 36 * panel.s
            radius: 4 * panel.s
            color: name_touch.containsMouse ? "#f5f5f5" : "#00000000"

            MouseArea {
                id: name_touch
                objectName: "name_touch"
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.NoButton
                onWheel: (wheel) => { wheel.accepted = false }

                TextInput {
                    id: name_input
                    objectName: "name_input"
                    anchors.fill: parent
                    text: panel.window.selected_workflow_name
                    font.pixelSize: 24 * panel.s
                    font.weight: 700
                    color: "#212121"
                    horizontalAlignment: TextInput.AlignLeft
                    verticalAlignment: TextInput.AlignVCenter
                    cursorDelegate: Rectangle {
                        objectName: "name_cursor"
                        width: 1
                        color: name_input.color
                        visible: name_input.cursorVisible
                    }
                    clip: true
                    selectByMouse: true
                    selectedTextColor: StylePalette.selection_foreground_color
                    selectionColor: StylePalette.selection_background_color
                    Accessible.role: Accessible.EditableText
                    Accessible.name: text
                    Accessible.editable: true
                    // Only the user's edits: the application's writes come through the
                    // binding, which a user edit replaces by the write-back below.
                    onTextEdited: {
                        panel.window.selected_workflow_name = text
                        panel.window.rename_workflow(text)
                    }
                    Connections {
                        target: panel.window
                        function onSelected_workflow_nameChanged() {
                            if (name_input.text !== panel.window.selected_workflow_name)
                                name_input.text = panel.window.selected_workflow_name
                        }
                    }
                }
            }
        }

        Rectangle {
            id: run_button
            objectName: "run_button"
            x: header_row.width - width
            y: 0
            width: 100 * panel.s
            height: 40 * panel.s
            radius: 20 * panel.s
            color: panel.window.is_running ? (run_touch.containsMouse ? "#d32f2f" : "#f44336")
                                           : (run_touch.containsMouse ? "#388e3c" : "#4caf50")

            Text {
                objectName: "run_label"
                x: (run_button.width - width) / 2
                y: (run_button.height - height) / 2
                text: panel.window.is_running ? "Stop" : "Run"
                textFormat: Text.PlainText
                font.pixelSize: 14 * panel.s
                font.weight: 600
                color: "#ffffff"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            MouseArea {
                id: run_touch
                objectName: "run_touch"
                anchors.fill: parent
                hoverEnabled: true
                onClicked: {
                    if (panel.window.is_running) panel.window.stop_run()
                    else panel.window.start_run()
                }
                onWheel: (wheel) => { wheel.accepted = false }
            }
        }
    }

    Loader {
        id: indicator_loader
        objectName: "indicator_loader"
        active: panel.window.is_running
        x: 24 * panel.s
        y: header_row.y + header_row.height + 16 * panel.s
        width: panel.content_width
        height: active ? 32 * panel.s : 0
        sourceComponent: Rectangle {
            objectName: "run_indicator"
            width: panel.content_width
            height: 32 * panel.s
            radius: 8 * panel.s
            color: "#e3f2fd"

            Text {
                objectName: "run_indicator_text"
                x: 12 * panel.s
                y: 0
                height: 32 * panel.s
                text: RunStatus.indicator_text
                textFormat: Text.PlainText
                font.pixelSize: 14 * panel.s
                color: "#1976d2"
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    Item {
        id: step_list_area
        objectName: "step_list_area"
        x: 24 * panel.s
        y: indicator_loader.active ? indicator_loader.y + 32 * panel.s + 16 * panel.s
                                   : header_row.y + header_row.height + 16 * panel.s
        width: panel.content_width
        height: Math.max(0, panel.height - y - 24 * panel.s)

        Item {
            id: step_list
            objectName: "step_list"
            anchors.fill: parent
            clip: true

            Flickable {
                id: step_view
                objectName: "step_list_view"
                anchors.fill: parent
                interactive: true
                flickableDirection: Flickable.VerticalFlick
                boundsBehavior: Flickable.StopAtBounds
                contentWidth: width
                contentHeight: Math.max(height, step_column.implicitHeight)

                Column {
                    id: step_column
                    objectName: "step_column"
                    width: panel.content_width
                    spacing: 12 * panel.s

                    Repeater {
                        id: step_repeater
                        model: panel.window.steps
                        delegate: StepRow {
                            required property var model
                            required property int index
                            objectName: "step_row_" + index
                            step: model
                            row_index: index
                            scale_factor: panel.s
                            width: panel.content_width
                            onRemove_clicked: panel.window.delete_step(model.id)
                            onHandle_pressed: (at) => { panel.window.drag_source_index = at }
                            onHandle_released: panel.window.drag_source_index = -1
                            onStep_edited: (name, prompt) => panel.window.edit_step(model.id, name, prompt)
                        }
                    }

                    Rectangle {
                        id: add_step_button
                        objectName: "add_step_button"
                        width: panel.content_width
                        height: 48 * panel.s
                        radius: 8 * panel.s
                        border.width: 2
                        border.color: "#e0e0e0"
                        color: add_step_touch.containsMouse ? "#e3f2fd" : "#ffffff"

                        Row {
                            objectName: "add_step_content"
                            x: (add_step_button.width - width) / 2
                            y: (add_step_button.height - height) / 2
                            spacing: 8 * panel.s
                            Text {
                                objectName: "add_step_plus"
                                text: "+"
                                textFormat: Text.PlainText
                                font.pixelSize: 20 * panel.s
                                color: "#2196f3"
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                            Text {
                                objectName: "add_step_label"
                                text: "Add Step"
                                textFormat: Text.PlainText
                                font.pixelSize: 14 * panel.s
                                color: "#2196f3"
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                        }
                        MouseArea {
                            id: add_step_touch
                            objectName: "add_step_touch"
                            anchors.fill: parent
                            hoverEnabled: true
                            onClicked: panel.window.add_step()
                            onWheel: (wheel) => { wheel.accepted = false }
                        }
                    }
                }
            }
        }
    }
}
