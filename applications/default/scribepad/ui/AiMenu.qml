import QtQuick
import Scribepad
import ZorvanFramework

// The drop-down of the "AI" button: the seven writing actions in four groups. Every
// entry first closes the menu, then asks the application for its action.
Item {
    id: ai_menu_shadow
    objectName: "ai_menu_shadow"

    property Item editor
    readonly property real s: editor ? editor.ui_scale : 1
    readonly property bool light: EditorTheme.light_theme

    // Closes the menu, then invokes the entry's callback.
    function choose(callback_name) {
        const editor = ai_menu_shadow.editor
        if (!editor) return
        editor.face.ai_menu_open = false
        editor[callback_name]()
    }

    x: 78 * s
    y: 45 * s
    width: 160 * s
    height: 253 * s

    ShadowLayers {
        offset_y: 2 * ai_menu_shadow.s
        blur: 8 * ai_menu_shadow.s
        corner_radius: 6 * ai_menu_shadow.s
        shadow_color: ai_menu_shadow.light ? "#18000000" : "#66000000"
    }

    Rectangle {
        id: ai_menu_box
        objectName: "ai_menu_box"
        x: 0
        y: 0
        width: 160 * ai_menu_shadow.s
        height: 253 * ai_menu_shadow.s
        color: ai_menu_shadow.light ? "#ffffff" : "#252528"
        border.width: 1 * ai_menu_shadow.s
        border.color: ai_menu_shadow.light ? "#e0e0e0" : "#3a3a3e"
        radius: 6 * ai_menu_shadow.s

        MenuRow {
            id: ai_rewrite_row
            s: ai_menu_shadow.s
            name_prefix: "ai_rewrite"
            label_text: "Rewrite"
            x: 4 * s; y: 4 * s; width: 152 * s; height: 32 * s
            onActivated: ai_menu_shadow.choose("ai_rewrite")
        }
        MenuRow {
            id: ai_improve_row
            s: ai_menu_shadow.s
            name_prefix: "ai_improve"
            label_text: "Improve"
            x: 4 * s; y: 38 * s; width: 152 * s; height: 32 * s
            onActivated: ai_menu_shadow.choose("ai_improve")
        }
        Rectangle {
            id: ai_menu_separator_1
            objectName: "ai_menu_separator_1"
            x: 4 * ai_menu_shadow.s
            y: 72 * ai_menu_shadow.s
            width: 152 * ai_menu_shadow.s
            height: 1 * ai_menu_shadow.s
            color: ai_menu_shadow.light ? "#e0e0e0" : "#3a3a3e"
        }
        MenuRow {
            id: ai_make_formal_row
            s: ai_menu_shadow.s
            name_prefix: "ai_make_formal"
            label_text: "Make Formal"
            x: 4 * s; y: 75 * s; width: 152 * s; height: 32 * s
            onActivated: ai_menu_shadow.choose("ai_make_formal")
        }
        MenuRow {
            id: ai_make_casual_row
            s: ai_menu_shadow.s
            name_prefix: "ai_make_casual"
            label_text: "Make Casual"
            x: 4 * s; y: 109 * s; width: 152 * s; height: 32 * s
            onActivated: ai_menu_shadow.choose("ai_make_casual")
        }
        Rectangle {
            id: ai_menu_separator_2
            objectName: "ai_menu_separator_2"
            x: 4 * ai_menu_shadow.s
            y: 143 * ai_menu_shadow.s
            width: 152 * ai_menu_shadow.s
            height: 1 * ai_menu_shadow.s
            color: ai_menu_shadow.light ? "#e0e0e0" : "#3a3a3e"
        }
        MenuRow {
            id: ai_expand_row
            s: ai_menu_shadow.s
            name_prefix: "ai_expand"
            label_text: "Expand"
            x: 4 * s; y: 146 * s; width: 152 * s; height: 32 * s
            onActivated: ai_menu_shadow.choose("ai_expand")
        }
        MenuRow {
            id: ai_condense_row
            s: ai_menu_shadow.s
            name_prefix: "ai_condense"
            label_text: "Condense"
            x: 4 * s; y: 180 * s; width: 152 * s; height: 32 * s
            onActivated: ai_menu_shadow.choose("ai_condense")
        }
        Rectangle {
            id: ai_menu_separator_3
            objectName: "ai_menu_separator_3"
            x: 4 * ai_menu_shadow.s
            y: 214 * ai_menu_shadow.s
            width: 152 * ai_menu_shadow.s
            height: 1 * ai_menu_shadow.s
            color: ai_menu_shadow.light ? "#e0e0e0" : "#3a3a3e"
        }
        MenuRow {
            id: ai_continue_row
            s: ai_menu_shadow.s
            name_prefix: "ai_continue"
            label_text: "Continue"
            x: 4 * s; y: 217 * s; width: 152 * s; height: 32 * s
            onActivated: ai_menu_shadow.choose("ai_continue")
        }
    }
}
