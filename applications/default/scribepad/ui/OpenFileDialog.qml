import QtQuick
import Scribepad

// Lists the files folder and opens the selected entry. The selection is the root's
// selected_file_index; "Open" takes clicks only while something is selected and opens
// files only, never folders or positions the list no longer has.
Rectangle {
    id: open_dialog_backdrop
    objectName: "open_dialog_backdrop"

    property Item editor
    readonly property real s: editor ? editor.ui_scale : 1
    readonly property bool light: EditorTheme.light_theme
    readonly property var files: editor && editor.files ? editor.files : []
    readonly property int file_count: files.length !== undefined ? files.length : 0
    readonly property bool has_selection: editor ? editor.selected_file_index >= 0 : false

    x: 0
    y: 0
    width: editor ? editor.width : 0
    height: editor ? editor.height : 0
    color: light ? "#40000000" : "#80000000"

    // The Open sequence, with the values current at the click.
    function open_selected() {
        const editor = open_dialog_backdrop.editor
        if (!editor) return
        const index = editor.selected_file_index
        const model = editor.files
        if (index < 0 || !model || index >= model.length) return
        if (model[index].is_dir) return
        editor.face.show_open_dialog = false
        if (!editor) return
        editor.open_file(model[index].name)
    }

    MouseArea {
        id: open_dialog_dismiss_touch
        objectName: "open_dialog_dismiss_touch"
        anchors.fill: parent
        // Takes the hover too: nothing beneath the dialog reacts to the pointer.
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onClicked: (mouse) => {
            if (mouse.button === Qt.LeftButton && open_dialog_backdrop.editor)
                open_dialog_backdrop.editor.face.show_open_dialog = false
        }
    }

    Rectangle {
        id: open_dialog_box
        objectName: "open_dialog_box"

        readonly property real s: open_dialog_backdrop.s
        readonly property real row_height: 35 * s + 24
        // Only the list frame stretches, down to the scroll view's minimum of 50.
        readonly property real frame_height: Math.max(
            50, 350 * s - 40 * s - 30 * s - open_dialog_title.height - row_height)

        x: (open_dialog_backdrop.width - 450 * s) / 2
        y: (open_dialog_backdrop.height - 350 * s) / 2
        width: 450 * s
        height: 350 * s
        color: open_dialog_backdrop.light ? "#ffffff" : "#252528"
        border.width: 1 * s
        border.color: open_dialog_backdrop.light ? "#e0e0e0" : "#3a3a3e"
        radius: 8 * s

        Text {
            id: open_dialog_title
            objectName: "open_dialog_title"
            x: 20 * open_dialog_box.s
            y: 20 * open_dialog_box.s
            width: 410 * open_dialog_box.s
            text: "Open File"
            font.pixelSize: Math.round(16 * open_dialog_box.s)
            font.weight: 600
            color: open_dialog_backdrop.light ? "#212121" : "#e8e8ea"
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignTop
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Rectangle {
            id: open_dialog_list_frame
            objectName: "open_dialog_list_frame"
            x: 20 * open_dialog_box.s
            y: open_dialog_title.y + open_dialog_title.height + 15 * open_dialog_box.s
            width: 410 * open_dialog_box.s
            height: open_dialog_box.frame_height
            color: open_dialog_backdrop.light ? "#fafafa" : "#1c1c1e"
            border.width: 1 * open_dialog_box.s
            border.color: open_dialog_backdrop.light ? "#e0e0e0" : "#3a3a3e"
            radius: 4 * open_dialog_box.s

            ScrollArea {
                id: open_dialog_list_view
                objectName: "open_dialog_list_view"
                anchors.fill: parent
                contentWidth: width
                contentHeight: open_dialog_list_stack.height

                Item {
                    id: open_dialog_list_stack
                    objectName: "open_dialog_list_stack"

                    readonly property real s: open_dialog_box.s
                    readonly property int count: open_dialog_backdrop.file_count
                    // 4·s padding above and below, 32·s rows 2·s apart, or the 60·s hint.
                    readonly property real minimum_height: count > 0
                        ? 8 * s + count * 32 * s + (count - 1) * 2 * s
                        : 8 * s + 60 * s

                    width: open_dialog_list_view.width
                    height: Math.max(open_dialog_list_view.height, minimum_height)

                    Repeater {
                        model: open_dialog_backdrop.files
                        delegate: FileRow {
                            editor: open_dialog_backdrop.editor
                            dialog: open_dialog_backdrop
                            content_width: open_dialog_list_stack.width
                        }
                    }

                    Loader {
                        active: open_dialog_backdrop.file_count === 0
                        sourceComponent: Component {
                            NoFilesHint {
                                s: open_dialog_list_stack.s
                                content_width: open_dialog_list_stack.width
                            }
                        }
                    }
                }
            }
        }

        Item {
            id: open_dialog_buttons
            objectName: "open_dialog_buttons"
            x: 20 * open_dialog_box.s
            y: open_dialog_list_frame.y + open_dialog_list_frame.height + 15 * open_dialog_box.s
            width: 410 * open_dialog_box.s
            height: open_dialog_box.row_height

            Rectangle {
                id: open_dialog_cancel_button
                objectName: "open_dialog_cancel_button"
                x: open_dialog_open_button.x - 10 * open_dialog_box.s - width
                y: 12
                width: 100 * open_dialog_box.s
                height: 35 * open_dialog_box.s
                color: open_dialog_cancel_touch.containsMouse
                       ? (open_dialog_backdrop.light ? "#f0f0f0" : "#2e2e32")
                       : (open_dialog_backdrop.light ? "#ffffff" : "#252528")
                border.width: 1 * open_dialog_box.s
                border.color: open_dialog_backdrop.light ? "#e0e0e0" : "#3a3a3e"
                radius: 4 * open_dialog_box.s

                Text {
                    id: open_dialog_cancel_label
                    objectName: "open_dialog_cancel_label"
                    x: (parent.width - width) / 2
                    y: (parent.height - height) / 2
                    text: "Cancel"
                    font.pixelSize: Math.round(13 * open_dialog_box.s)
                    color: open_dialog_backdrop.light ? "#212121" : "#e8e8ea"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                MouseArea {
                    id: open_dialog_cancel_touch
                    objectName: "open_dialog_cancel_touch"
                    anchors.fill: parent
                    hoverEnabled: true
                    acceptedButtons: Qt.AllButtons
                    onClicked: (mouse) => {
                        if (mouse.button === Qt.LeftButton && open_dialog_backdrop.editor)
                            open_dialog_backdrop.editor.face.show_open_dialog = false
                    }
                }
            }

            Rectangle {
                id: open_dialog_open_button
                objectName: "open_dialog_open_button"
                x: open_dialog_buttons.width - 12 - width
                y: 12
                width: 100 * open_dialog_box.s
                height: 35 * open_dialog_box.s
                color: !open_dialog_backdrop.has_selection
                       ? (open_dialog_backdrop.light ? "#e0e0e0" : "#3a3a3e")
                       : open_dialog_open_touch.containsMouse
                         ? (open_dialog_backdrop.light ? "#1976d2" : "#3a8aef")
                         : (open_dialog_backdrop.light ? "#2196f3" : "#4a9eff")
                radius: 4 * open_dialog_box.s

                Text {
                    id: open_dialog_open_label
                    objectName: "open_dialog_open_label"
                    x: (parent.width - width) / 2
                    y: (parent.height - height) / 2
                    text: "Open"
                    font.pixelSize: Math.round(13 * open_dialog_box.s)
                    font.weight: 600
                    color: open_dialog_backdrop.has_selection
                           ? "#ffffff"
                           : (open_dialog_backdrop.light ? "#9e9e9e" : "#888890")
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                MouseArea {
                    id: open_dialog_open_touch
                    objectName: "open_dialog_open_touch"
                    anchors.fill: parent
                    enabled: open_dialog_backdrop.has_selection
                    hoverEnabled: true
                    acceptedButtons: Qt.AllButtons
                    onClicked: (mouse) => {
                        if (mouse.button === Qt.LeftButton) open_dialog_backdrop.open_selected()
                    }
                }
            }
        }
    }
}
