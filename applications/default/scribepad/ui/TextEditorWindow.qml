import QtQuick
import Scribepad

// The editor's window: the tool bar with the two menu buttons and the file name, the
// document input and the status bar; above them the menus, dialogs, overlay and panel,
// each existing only while its flag is true. The window keeps no document logic: file
// and AI work leave it as signals forwarded to the application's face, which writes
// the outcome back into the properties.
Rectangle {
    id: editor_window
    objectName: "editor_window"

    // The application's typed face of this window, given at creation.
    required property EditorWindow face

    // The whole document: the text of the document input itself.
    property alias document_text: document_input.text
    // Public properties: each follows the face, with the component's defaults should
    // the face be gone. The window's own writes go to the face.
    property string file_name: face ? face.file_name : ""
    property bool is_modified: face ? face.is_modified : false
    property int char_count: face ? face.char_count : 0
    property int line_count: face ? face.line_count : 1
    property bool ai_busy: face ? face.ai_busy : false
    property string ai_result: face ? face.ai_result : ""
    property bool show_ai_result: face ? face.show_ai_result : false
    // True only while ai_result holds a reply of the AI service; status and error
    // texts cannot be accepted into the document.
    property bool ai_result_acceptable: face ? face.ai_result_acceptable : false
    // Rows of the Open-file dialog: objects with is_dir and name, in list order.
    property var files: face ? face.files : []
    property int selected_file_index: face ? face.selected_file_index : -1
    property string save_as_name: face ? face.save_as_name : "document.txt"
    property bool file_menu_open: face ? face.file_menu_open : false
    property bool ai_menu_open: face ? face.ai_menu_open : false
    property bool show_open_dialog: face ? face.show_open_dialog : false
    property bool show_save_dialog: face ? face.show_save_dialog : false
    // The guest window keeps this one; the face's ui_scale follows it and back.
    property real ui_scale: 1.0
    // The outcome of a failed file action, shown in the status bar until the next
    // file action succeeds.
    property string status_message: face ? face.status_message : ""
    readonly property string title: "Text Editor"

    // The face reads the edited document from the input itself.
    signal text_edited()
    signal new_file()
    signal list_files()
    signal open_file(string name)
    signal save_file()
    signal save_file_as(string name)
    signal ai_rewrite()
    signal ai_improve()
    signal ai_make_formal()
    signal ai_make_casual()
    signal ai_expand()
    signal ai_condense()
    signal ai_continue()
    signal accept_suggestion()
    signal discard_suggestion()

    onText_edited: { if (face) face.text_edited() }
    onNew_file: { if (face) face.new_file() }
    onList_files: { if (face) face.list_files() }
    onOpen_file: (name) => { if (face) face.open_file(name) }
    onSave_file: { if (face) face.save_file() }
    onSave_file_as: (name) => { if (face) face.save_file_as(name) }
    onAi_rewrite: { if (face) face.ai_rewrite() }
    onAi_improve: { if (face) face.ai_improve() }
    onAi_make_formal: { if (face) face.ai_make_formal() }
    onAi_make_casual: { if (face) face.ai_make_casual() }
    onAi_expand: { if (face) face.ai_expand() }
    onAi_condense: { if (face) face.ai_condense() }
    onAi_continue: { if (face) face.ai_continue() }
    onAccept_suggestion: { if (face) face.accept_suggestion() }
    onDiscard_suggestion: { if (face) face.discard_suggestion() }

    onUi_scaleChanged: if (face) face.ui_scale = ui_scale
    Component.onCompleted: EditorTheme.light_theme = face.light_theme
    Connections {
        target: editor_window.face
        function onUi_scale_changed() { editor_window.ui_scale = editor_window.face.ui_scale }
        function onLight_theme_changed() { EditorTheme.light_theme = editor_window.face.light_theme }
        // The application replaces the document this way.
        function onDocument_replaced(text) { editor_window.apply_document_text(text) }
    }

    // The application's replacements of the document are not taken for user edits.
    property bool applying_document_text: false
    function apply_document_text(text) {
        applying_document_text = true
        document_input.text = text
        applying_document_text = false
    }

    readonly property real s: ui_scale
    readonly property bool light: EditorTheme.light_theme

    // When the element that had the keyboard focus goes away with its dialog, the focus
    // falls back to the dialog's place (or the window); typing then goes on in the
    // document rather than nowhere.
    readonly property Item focused_item: Window.activeFocusItem
    onFocused_itemChanged: {
        if (focused_item === null || focused_item === parent || focused_item === editor_window
                || focused_item instanceof Loader)
            document_input.forceActiveFocus()
    }

    implicitWidth: 800
    implicitHeight: 600
    color: light ? "#fafafa" : "#1c1c1e"

    Rectangle {
        id: tool_bar
        objectName: "tool_bar"
        x: 0
        y: 0
        width: editor_window.width
        height: 40 * editor_window.s
        color: editor_window.light ? "#f5f5f5" : "#252526"

        Rectangle {
            id: file_button
            objectName: "file_button"
            x: 10 * editor_window.s
            y: 12
            width: 60 * editor_window.s
            height: 30 * editor_window.s
            radius: 3 * editor_window.s
            color: editor_window.file_menu_open || file_button_touch.containsMouse
                   ? (editor_window.light ? "#f0f0f0" : "#2e2e32")
                   : (editor_window.light ? "#ffffff" : "#252528")

            Text {
                id: file_button_label
                objectName: "file_button_label"
                x: (parent.width - width) / 2
                y: (parent.height - height) / 2
                text: "File ▾"
                font.pixelSize: Math.round(13 * editor_window.s)
                color: editor_window.light ? "#212121" : "#e8e8ea"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            MouseArea {
                id: file_button_touch
                objectName: "file_button_touch"
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.AllButtons
                onClicked: (mouse) => {
                    if (mouse.button !== Qt.LeftButton) return
                    editor_window.face.file_menu_open = !editor_window.file_menu_open
                    editor_window.face.ai_menu_open = false
                }
            }
        }

        Rectangle {
            id: ai_button
            objectName: "ai_button"
            x: 78 * editor_window.s
            y: 12
            width: 60 * editor_window.s
            height: 30 * editor_window.s
            radius: 3 * editor_window.s
            color: editor_window.ai_menu_open || ai_button_touch.containsMouse
                   ? (editor_window.light ? "#9575cd" : "#4a3a6a")
                   : (editor_window.light ? "#7e57c2" : "#3d2d5a")

            Text {
                id: ai_button_label
                objectName: "ai_button_label"
                x: (parent.width - width) / 2
                y: (parent.height - height) / 2
                text: "AI"
                font.pixelSize: Math.round(13 * editor_window.s)
                color: editor_window.light ? "#ffffff" : "#e0d0ff"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            MouseArea {
                id: ai_button_touch
                objectName: "ai_button_touch"
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.AllButtons
                onClicked: (mouse) => {
                    if (mouse.button !== Qt.LeftButton) return
                    editor_window.face.ai_menu_open = !editor_window.ai_menu_open
                    editor_window.face.file_menu_open = false
                }
            }
        }

        Item {
            id: title_box
            objectName: "title_box"
            x: 146 * editor_window.s
            y: 12
            width: Math.max(0, editor_window.width - 156 * editor_window.s)
            height: Math.max(0, 40 * editor_window.s - 24)

            Text {
                id: title_label
                objectName: "title_label"
                x: (parent.width - width) / 2
                y: (parent.height - height) / 2
                visible: editor_window.file_name !== ""
                text: editor_window.is_modified ? "● " + editor_window.file_name
                                                : editor_window.file_name
                font.pixelSize: Math.round(13 * editor_window.s)
                color: editor_window.is_modified
                       ? (editor_window.light ? "#757575" : "#a0a0a8")
                       : (editor_window.light ? "#9e9e9e" : "#888890")
                horizontalAlignment: Text.AlignRight
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    Rectangle {
        id: document_area
        objectName: "document_area"
        x: 0
        y: 40 * editor_window.s
        width: editor_window.width
        height: Math.max(0, editor_window.height - 65 * editor_window.s)
        color: editor_window.light ? "#fafafa" : "#1c1c1e"

        // Clips the input and keeps its text cursor in sight; the content is moved by
        // the cursor and the mouse wheel only, never by dragging, so a drag selects.
        Flickable {
            id: document_view
            objectName: "document_view"
            x: 16 * editor_window.s
            y: 12 * editor_window.s
            width: Math.max(0, editor_window.width - 32 * editor_window.s)
            height: Math.max(0, document_area.height - 24 * editor_window.s)
            clip: true
            interactive: false
            contentWidth: width
            contentHeight: document_input.height
            onContentHeightChanged: clamp_content_y()
            onHeightChanged: clamp_content_y()

            function clamp_content_y() {
                contentY = Math.max(0, Math.min(contentY, contentHeight - height))
            }
            function ensure_visible(r) {
                if (r.y < contentY)
                    contentY = r.y
                else if (r.y + r.height > contentY + height)
                    contentY = r.y + r.height - height
                clamp_content_y()
            }

            TextEdit {
                id: document_input
                objectName: "document_input"
                width: document_view.width
                height: Math.max(document_view.height, contentHeight)
                focus: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                horizontalAlignment: TextEdit.AlignLeft
                verticalAlignment: TextEdit.AlignTop
                selectByMouse: true
                persistentSelection: false
                font.family: "monospace"
                font.pixelSize: Math.round(14 * editor_window.s)
                color: editor_window.light ? "#212121" : "#e8e8ea"
                selectedTextColor: "#ffffff"
                selectionColor: editor_window.light ? "#bbdefb" : "#264f78"
                // The input's accessible value is its text, which the toolkit reports itself.
                Accessible.role: Accessible.EditableText
                Accessible.editable: true
                Accessible.readOnly: false
                Accessible.multiLine: true

                onCursorRectangleChanged: document_view.ensure_visible(cursorRectangle)
                onTextChanged: {
                    if (editor_window.applying_document_text) return
                    editor_window.face.is_modified = true
                    // Not `text`: reading it would copy the whole document on every key.
                    editor_window.text_edited()
                }
            }

            WheelHandler {
                id: document_wheel
                target: null
                acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
                onWheel: (event) => {
                    const step = event.pixelDelta.y !== 0 ? event.pixelDelta.y
                                                          : event.angleDelta.y / 120 * 60
                    document_view.contentY -= step
                    document_view.clamp_content_y()
                }
            }
        }
    }

    Rectangle {
        id: status_bar
        objectName: "status_bar"
        x: 0
        y: editor_window.height - 25 * editor_window.s
        width: editor_window.width
        height: 25 * editor_window.s
        color: editor_window.light ? "#2196f3" : "#007acc"

        readonly property real cell_height: Math.max(0, 25 * editor_window.s - 24)

        Text {
            id: lines_label
            objectName: "lines_label"
            x: 10 * editor_window.s
            y: 12
            height: status_bar.cell_height
            text: "Lines: " + editor_window.line_count
            font.pixelSize: Math.round(11 * editor_window.s)
            color: "#ffffff"
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            id: chars_label
            objectName: "chars_label"
            x: lines_label.x + lines_label.width + 20 * editor_window.s
            y: 12
            height: status_bar.cell_height
            text: "Characters: " + editor_window.char_count
            font.pixelSize: Math.round(11 * editor_window.s)
            color: "#ffffff"
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item {
            id: status_spacer
            objectName: "status_spacer"
            x: chars_label.x + chars_label.width + 20 * editor_window.s
            y: 12
            width: Math.max(0, brand_label.x - 20 * editor_window.s - x)
            height: status_bar.cell_height

            Text {
                id: status_message_label
                objectName: "status_message_label"
                anchors.fill: parent
                visible: editor_window.status_message !== ""
                text: editor_window.status_message
                elide: Text.ElideRight
                font.pixelSize: Math.round(11 * editor_window.s)
                color: "#ffffff"
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Text {
            id: brand_label
            objectName: "brand_label"
            x: editor_window.width - 10 * editor_window.s - width
            y: 12
            height: status_bar.cell_height
            text: "Zorvan Text Editor"
            font.pixelSize: Math.round(11 * editor_window.s)
            color: "#ffffff"
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    // The eight sub-trees, in painting order: each is created when its flag turns true
    // and destroyed when it turns false, so every showing starts afresh.
    Loader {
        objectName: "save_as_dialog_place"
        active: editor_window.show_save_dialog
        sourceComponent: Component { SaveAsDialog { editor: editor_window } }
    }
    Loader {
        objectName: "open_file_dialog_place"
        active: editor_window.show_open_dialog
        sourceComponent: Component { OpenFileDialog { editor: editor_window } }
    }
    Loader {
        objectName: "file_menu_dismiss_place"
        active: editor_window.file_menu_open
        sourceComponent: Component {
            MenuDismissArea {
                editor: editor_window
                objectName: "file_menu_dismiss_touch"
                onDismissed: editor_window.face.file_menu_open = false
            }
        }
    }
    Loader {
        objectName: "file_menu_place"
        active: editor_window.file_menu_open
        sourceComponent: Component { FileMenu { editor: editor_window } }
    }
    Loader {
        objectName: "ai_menu_dismiss_place"
        active: editor_window.ai_menu_open
        sourceComponent: Component {
            MenuDismissArea {
                editor: editor_window
                objectName: "ai_menu_dismiss_touch"
                onDismissed: editor_window.face.ai_menu_open = false
            }
        }
    }
    Loader {
        objectName: "ai_menu_place"
        active: editor_window.ai_menu_open
        sourceComponent: Component { AiMenu { editor: editor_window } }
    }
    Loader {
        objectName: "thinking_overlay_place"
        active: editor_window.ai_busy
        sourceComponent: Component { ThinkingOverlay { editor: editor_window } }
    }
    Loader {
        objectName: "suggestion_panel_place"
        active: editor_window.show_ai_result
        sourceComponent: Component { SuggestionPanel { editor: editor_window } }
    }
}
