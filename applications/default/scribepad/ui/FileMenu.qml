import QtQuick
import Scribepad
import ZorvanFramework

// The drop-down of the "File ▾" button. Every entry first closes the menu, then starts
// its action; "Save" takes clicks only while the document is modified.
Item {
    id: file_menu_shadow
    objectName: "file_menu_shadow"

    property Item editor
    readonly property real s: editor ? editor.ui_scale : 1
    readonly property bool light: EditorTheme.light_theme

    x: 10 * s
    y: 45 * s
    width: 140 * s
    height: 145 * s

    ShadowLayers {
        offset_y: 2 * file_menu_shadow.s
        blur: 8 * file_menu_shadow.s
        corner_radius: 6 * file_menu_shadow.s
        shadow_color: file_menu_shadow.light ? "#18000000" : "#66000000"
    }

    Rectangle {
        id: file_menu_box
        objectName: "file_menu_box"
        x: 0
        y: 0
        width: 140 * file_menu_shadow.s
        height: 145 * file_menu_shadow.s
        color: file_menu_shadow.light ? "#ffffff" : "#252528"
        border.width: 1 * file_menu_shadow.s
        border.color: file_menu_shadow.light ? "#e0e0e0" : "#3a3a3e"
        radius: 6 * file_menu_shadow.s

        MenuRow {
            id: file_new_row
            s: file_menu_shadow.s
            name_prefix: "file_new"
            label_text: "New"
            x: 4 * s; y: 4 * s; width: 132 * s; height: 32 * s
            onActivated: {
                const editor = file_menu_shadow.editor
                if (!editor) return
                editor.face.file_menu_open = false
                editor.new_file()
            }
        }
        MenuRow {
            id: file_open_row
            s: file_menu_shadow.s
            name_prefix: "file_open"
            label_text: "Open..."
            x: 4 * s; y: 38 * s; width: 132 * s; height: 32 * s
            onActivated: {
                const editor = file_menu_shadow.editor
                if (!editor) return
                editor.face.file_menu_open = false
                editor.list_files()
                editor.face.show_open_dialog = true
                editor.face.selected_file_index = -1
            }
        }
        Rectangle {
            id: file_menu_separator
            objectName: "file_menu_separator"
            x: 4 * file_menu_shadow.s
            y: 72 * file_menu_shadow.s
            width: 132 * file_menu_shadow.s
            height: 1 * file_menu_shadow.s
            color: file_menu_shadow.light ? "#e0e0e0" : "#3a3a3e"
        }
        MenuRow {
            id: file_save_row
            s: file_menu_shadow.s
            name_prefix: "file_save"
            label_text: "Save"
            entry_enabled: file_menu_shadow.editor ? file_menu_shadow.editor.is_modified : false
            x: 4 * s; y: 75 * s; width: 132 * s; height: 32 * s
            onActivated: {
                const editor = file_menu_shadow.editor
                if (!editor) return
                editor.face.file_menu_open = false
                editor.save_file()
            }
        }
        MenuRow {
            id: file_save_as_row
            s: file_menu_shadow.s
            name_prefix: "file_save_as"
            label_text: "Save As..."
            x: 4 * s; y: 109 * s; width: 132 * s; height: 32 * s
            onActivated: {
                const editor = file_menu_shadow.editor
                if (!editor) return
                editor.face.file_menu_open = false
                editor.face.show_save_dialog = true
                editor.face.save_as_name = editor.file_name !== "" ? editor.file_name : "document.txt"
            }
        }
    }
}
