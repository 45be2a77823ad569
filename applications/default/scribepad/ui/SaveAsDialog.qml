import QtQuick
import Scribepad

// Asks for the name under which the document is saved. The name field edits the
// face's save_as_name directly; "Save" hides the dialog and passes the name on as it
// is, "Cancel" and any click the box's controls do not take only hide it.
Rectangle {
    id: save_dialog_backdrop
    objectName: "save_dialog_backdrop"

    property Item editor
    readonly property real s: editor ? editor.ui_scale : 1
    readonly property bool light: EditorTheme.light_theme

    x: 0
    y: 0
    width: editor ? editor.width : 0
    height: editor ? editor.height : 0
    color: light ? "#40000000" : "#80000000"

    // The toolkit's own colour scheme, which picks the colour of selected text.
    SystemPalette { id: system_palette }
    readonly property bool platform_dark: system_palette.window.hslLightness < 0.5

    MouseArea {
        id: save_dialog_dismiss_touch
        objectName: "save_dialog_dismiss_touch"
        anchors.fill: parent
        // Takes the hover too: nothing beneath the dialog reacts to the pointer.
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onClicked: (mouse) => {
            if (mouse.button === Qt.LeftButton && save_dialog_backdrop.editor)
                save_dialog_backdrop.editor.face.show_save_dialog = false
        }
    }

    Rectangle {
        id: save_dialog_box
        objectName: "save_dialog_box"

        readonly property real s: save_dialog_backdrop.s
        // The title takes the height the fixed cells leave; it never shrinks below its
        // text, and then the cells below it move down instead.
        readonly property real title_height: Math.max(save_dialog_title.implicitHeight,
                                                      55 * s - 24)

        x: (save_dialog_backdrop.width - 400 * s) / 2
        y: (save_dialog_backdrop.height - 200 * s) / 2
        width: 400 * s
        height: 200 * s
        color: save_dialog_backdrop.light ? "#ffffff" : "#252528"
        border.width: 1 * s
        border.color: save_dialog_backdrop.light ? "#e0e0e0" : "#3a3a3e"
        radius: 8 * s

        Text {
            id: save_dialog_title
            objectName: "save_dialog_title"
            x: 20 * save_dialog_box.s
            y: 20 * save_dialog_box.s
            width: 360 * save_dialog_box.s
            height: save_dialog_box.title_height
            text: "Save As"
            font.pixelSize: Math.round(16 * save_dialog_box.s)
            font.weight: 600
            color: save_dialog_backdrop.light ? "#212121" : "#e8e8ea"
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignTop
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Rectangle {
            id: save_name_frame
            objectName: "save_name_frame"
            x: 20 * save_dialog_box.s
            y: 20 * save_dialog_box.s + save_dialog_box.title_height + 15 * save_dialog_box.s
            width: 360 * save_dialog_box.s
            height: 40 * save_dialog_box.s
            color: save_dialog_backdrop.light ? "#fafafa" : "#1c1c1e"
            border.width: 1 * save_dialog_box.s
            border.color: save_name_input.activeFocus
                          ? (save_dialog_backdrop.light ? "#2196f3" : "#4a9eff")
                          : (save_dialog_backdrop.light ? "#e0e0e0" : "#3a3a3e")
            radius: 4 * save_dialog_box.s

            TextInput {
                id: save_name_input
                objectName: "save_name_input"
                x: 10 * save_dialog_box.s
                y: 0
                width: Math.max(0, save_name_frame.width - 20 * save_dialog_box.s)
                height: 40 * save_dialog_box.s
                clip: true
                text: save_dialog_backdrop.editor ? save_dialog_backdrop.editor.save_as_name : ""
                onTextChanged: {
                    const editor = save_dialog_backdrop.editor
                    if (editor && editor.save_as_name !== text) editor.face.save_as_name = text
                }
                font.pixelSize: Math.round(14 * save_dialog_box.s)
                color: save_dialog_backdrop.light ? "#212121" : "#e8e8ea"
                horizontalAlignment: TextInput.AlignLeft
                verticalAlignment: TextInput.AlignVCenter
                selectByMouse: true
                selectionColor: "#80326ccf"
                selectedTextColor: save_dialog_backdrop.platform_dark ? "#f2f2f7" : "#1c1c1e"
                cursorDelegate: Rectangle {
                    width: 1
                    color: "#326ccf"
                    visible: save_name_input.activeFocus
                }
                // The input's accessible value is its text, which the toolkit reports itself.
                Accessible.role: Accessible.EditableText
                Accessible.editable: true
                Accessible.readOnly: false
            }
        }

        Item {
            id: save_dialog_buttons
            objectName: "save_dialog_buttons"
            x: 20 * save_dialog_box.s
            y: save_name_frame.y + 40 * save_dialog_box.s + 15 * save_dialog_box.s
            width: 360 * save_dialog_box.s
            height: 35 * save_dialog_box.s + 24

            Rectangle {
                id: save_dialog_cancel_button
                objectName: "save_dialog_cancel_button"
                x: save_dialog_save_button.x - 10 * save_dialog_box.s - width
                y: 12
                width: 100 * save_dialog_box.s
                height: 35 * save_dialog_box.s
                color: save_dialog_cancel_touch.containsMouse
                       ? (save_dialog_backdrop.light ? "#f0f0f0" : "#2e2e32")
                       : (save_dialog_backdrop.light ? "#ffffff" : "#252528")
                border.width: 1 * save_dialog_box.s
                border.color: save_dialog_backdrop.light ? "#e0e0e0" : "#3a3a3e"
                radius: 4 * save_dialog_box.s

                Text {
                    id: save_dialog_cancel_label
                    objectName: "save_dialog_cancel_label"
                    x: (parent.width - width) / 2
                    y: (parent.height - height) / 2
                    text: "Cancel"
                    font.pixelSize: Math.round(13 * save_dialog_box.s)
                    color: save_dialog_backdrop.light ? "#212121" : "#e8e8ea"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                MouseArea {
                    id: save_dialog_cancel_touch
                    objectName: "save_dialog_cancel_touch"
                    anchors.fill: parent
                    hoverEnabled: true
                    acceptedButtons: Qt.AllButtons
                    onClicked: (mouse) => {
                        if (mouse.button === Qt.LeftButton && save_dialog_backdrop.editor)
                            save_dialog_backdrop.editor.face.show_save_dialog = false
                    }
                }
            }

            Rectangle {
                id: save_dialog_save_button
                objectName: "save_dialog_save_button"
                x: save_dialog_buttons.width - 12 - width
                y: 12
                width: 100 * save_dialog_box.s
                height: 35 * save_dialog_box.s
                color: save_dialog_save_touch.containsMouse
                       ? (save_dialog_backdrop.light ? "#1976d2" : "#3a8aef")
                       : (save_dialog_backdrop.light ? "#2196f3" : "#4a9eff")
                radius: 4 * save_dialog_box.s

                Text {
                    id: save_dialog_save_label
                    objectName: "save_dialog_save_label"
                    x: (parent.width - width) / 2
                    y: (parent.height - height) / 2
                    text: "Save"
                    font.pixelSize: Math.round(13 * save_dialog_box.s)
                    font.weight: 600
                    color: "#ffffff"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                MouseArea {
                    id: save_dialog_save_touch
                    objectName: "save_dialog_save_touch"
                    anchors.fill: parent
                    hoverEnabled: true
                    acceptedButtons: Qt.AllButtons
                    onClicked: (mouse) => {
                        const editor = save_dialog_backdrop.editor
                        if (mouse.button !== Qt.LeftButton || !editor) return
                        editor.face.show_save_dialog = false
                        editor.save_file_as(editor.save_as_name)
                    }
                }
            }
        }
    }
}
