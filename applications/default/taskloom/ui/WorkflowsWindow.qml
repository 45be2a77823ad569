import QtQuick
import Taskloom

// The workflows window: the sidebar with the workflow list, a 1-px divider and the
// editor area with the panel of the selected workflow or the placeholder. It keeps no
// application logic: every user action leaves it as one of its ten signals, which the
// root hands to the application's face at once.
Rectangle {
    id: window_root
    objectName: "workflows_window"

    required property QmlWorkflowsWindow face

    property var workflows: []
    property var steps: []
    property string selected_workflow_id: ""
    property string selected_workflow_name: ""
    property string selected_workflow_slug: ""
    property bool is_running: false
    property real ui_scale: 1.0
    property string swiped_workflow_id: ""
    property int drag_source_index: -1

    signal add_step()
    signal delete_step(string step_id)
    signal delete_workflow(string workflow_id)
    signal create_workflow()
    signal move_step(int from_order, int to_order)
    signal start_run()
    signal stop_run()
    signal edit_step(string step_id, string name, string prompt)
    signal rename_workflow(string name)
    signal select_workflow(string workflow_id)

    onAdd_step: if (face) face.add_step()
    onDelete_step: (step_id) => { if (face) face.delete_step(step_id) }
    onDelete_workflow: (workflow_id) => { if (face) face.delete_workflow(workflow_id) }
    onCreate_workflow: if (face) face.create_workflow()
    onMove_step: (from_order, to_order) => { if (face) face.move_step(from_order, to_order) }
    onStart_run: if (face) face.start_run()
    onStop_run: if (face) face.stop_run()
    onEdit_step: (step_id, name, prompt) => { if (face) face.edit_step(step_id, name, prompt) }
    onRename_workflow: (name) => { if (face) face.rename_workflow(name) }
    onSelect_workflow: (workflow_id) => { if (face) face.select_workflow(workflow_id) }

    // The indicator text goes through the root: the singleton belongs to this engine.
    function set_indicator_text(text) { RunStatus.indicator_text = text }
    function indicator_text() { return RunStatus.indicator_text }
    function set_color_scheme(scheme) { StylePalette.color_scheme = scheme }

    readonly property real s: ui_scale
    readonly property real header_height: Math.max(32 * s, title.implicitHeight)

    implicitWidth: 900
    implicitHeight: 500
    color: "#fafafa"

    Rectangle {
        id: sidebar
        objectName: "sidebar"
        x: 0
        y: 0
        width: 280 * window_root.s
        height: window_root.height
        color: "#ffffff"

        Item {
            id: header_row
            objectName: "sidebar_header"
            x: 16 * window_root.s
            y: 16 * window_root.s
            width: 248 * window_root.s
            height: window_root.header_height

            Text {
                id: title
                objectName: "sidebar_title"
                x: 0
                y: 0
                width: parent.width - 8 * window_root.s - 32 * window_root.s
                height: parent.height
                text: "Workflows"
                textFormat: Text.PlainText
                font.pixelSize: 18 * window_root.s
                font.weight: 700
                color: "#212121"
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignTop
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Rectangle {
                id: create_button
                objectName: "create_button"
                x: parent.width - width
                y: 0
                width: 32 * window_root.s
                height: 32 * window_root.s
                radius: 4 * window_root.s
                color: create_touch.containsMouse ? "#e3f2fd" : "#f5f5f5"

                Text {
                    objectName: "create_label"
                    x: (parent.width - width) / 2
                    y: (parent.height - height) / 2
                    text: "+"
                    textFormat: Text.PlainText
                    font.pixelSize: 20 * window_root.s
                    color: "#2196f3"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                MouseArea {
                    id: create_touch
                    objectName: "create_touch"
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: window_root.create_workflow()
                    onWheel: (wheel) => { wheel.accepted = false }
                }
            }
        }

        Item {
            id: workflow_list
            objectName: "workflow_list"
            x: 16 * window_root.s
            y: header_row.y + header_row.height + 16 * window_root.s
            width: 248 * window_root.s
            height: Math.max(0, sidebar.height - y - 16 * window_root.s)
            clip: true

            FocusScope {
                id: list_focus
                objectName: "list_focus"
                anchors.fill: parent
                activeFocusOnTab: true

                Flickable {
                    id: list_view
                    objectName: "workflow_list_view"
                    anchors.fill: parent
                    interactive: true
                    flickableDirection: Flickable.VerticalFlick
                    boundsBehavior: Flickable.StopAtBounds
                    contentWidth: width
                    contentHeight: Math.max(height + 100,
                                            workflow_repeater.count * (64 + 8) * window_root.s)

                    Item {
                        id: row_container
                        objectName: "row_container"
                        width: list_view.contentWidth
                        height: list_view.contentHeight

                        Repeater {
                            id: workflow_repeater
                            model: window_root.workflows
                            delegate: WorkflowRow {
                                required property var model
                                required property int index
                                objectName: "workflow_row_" + index
                                window: window_root
                                focus_area: list_focus
                                workflow: model
                                row_index: index
                                width: row_container.width
                            }
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        id: divider
        objectName: "divider"
        x: sidebar.width
        y: 0
        width: 1
        height: window_root.height
        color: "#e0e0e0"
    }

    Rectangle {
        id: editor_area
        objectName: "editor_area"
        x: divider.x + divider.width
        y: 0
        width: Math.max(0, window_root.width - x)
        height: window_root.height
        color: "#fafafa"

        Loader {
            objectName: "placeholder_loader"
            active: window_root.selected_workflow_id === ""
            x: 0
            y: 0
            width: editor_area.width
            height: window_root.height
            sourceComponent: NoSelectionPlaceholder {
                window: window_root
            }
        }
        Loader {
            objectName: "panel_loader"
            active: window_root.selected_workflow_id !== ""
            x: 0
            y: 0
            width: editor_area.width
            height: window_root.height
            sourceComponent: WorkflowEditorPanel {
                window: window_root
            }
        }
    }
}
