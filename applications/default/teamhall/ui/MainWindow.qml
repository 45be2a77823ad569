import QtQuick
import Teamhall

// The crew window: the sidebar with the heading, the prime directive entry and the
// directive tree; a 1 px divider; the editor area with the editor that selected_kind
// names and, above it, the delete dialog. The window keeps no logic of its own: the
// application writes the properties and models and answers the signals, which its face
// (CrewWindow) forwards. Every length is in logical pixels times ui_scale, except the
// 1 px lines and the gaps between directives.
Rectangle {
    id: main_window
    objectName: "main_window"

    // What the editor area shows: "prime", "directive", "role" or "none".
    property string selected_kind: "none"
    property string selected_directive_id: ""
    property string selected_role_id: ""
    property bool delete_dialog_visible: false
    property string delete_target_name: ""
    property string delete_warning: ""
    property string directive_id: ""
    property string directive_name: ""
    property string directive_description: ""
    property string directive_body: ""
    property real directive_body_height: 0
    property string role_id: ""
    property string role_directive_id: ""
    property string role_name: ""
    property string role_description: ""
    property string role_autonomy: ""
    property int role_autonomy_index: 0
    // The loaded role's tools joined with ","; the chips read role_tool_list.
    property string role_tools: ""
    property string role_body: ""
    property real role_body_height: 0
    property string role_tasks: ""
    property real tasks_height: 0
    property string role_learnings: ""
    property real learnings_height: 0
    property string prime_directive: ""
    property real prime_directive_height: 0
    property bool instructions_expanded: false
    property bool tasks_expanded: false
    property bool learnings_expanded: false
    property string tool_search_text: ""
    property bool tool_picker_open: false
    // The guest window keeps it at the host's scale factor.
    property real ui_scale: 1.0
    // The selected item's record is on its way: its editor keeps what it showed, dimmed,
    // and takes no input until the record arrives and would replace what was typed. The
    // role's tasks and learnings arrive after the role, each on its own.
    property bool editor_loading: false
    property bool tasks_loading: false
    property bool learnings_loading: false
    // List models: the application sets its own once and changes their rows in place.
    property var autonomy_options: ["low", "medium", "high"]
    property var tool_option_ids: []
    property var tool_options: []
    property var tool_option_descriptions: []
    property var role_tool_list: []
    property var directives: []
    property var roles: []

    // Computed for the editors and the dialog.
    readonly property real editor_area_width: Math.max(0, width - 220 * ui_scale - 1)
    readonly property real editor_area_height: height
    // The window's size limits: the sidebar and the divider, and the sidebar's column.
    readonly property real minimum_width: 220 * ui_scale + 1
    readonly property real minimum_height: 92 * ui_scale

    signal create_directive()
    signal create_role(string directive_id)
    signal cancel_delete()
    signal confirm_delete()
    signal directive_body_edited(string text)
    signal directive_description_edited(string text)
    signal directive_name_edited(string text)
    signal select_directive(string directive_id)
    signal learnings_edited(string text)
    signal prime_directive_edited(string text)
    signal select_prime()
    signal request_delete()
    signal autonomy_selected(int index)
    signal role_body_edited(string text)
    signal role_description_edited(string text)
    signal role_name_edited(string text)
    signal select_role(string directive_id, string role_id)
    signal add_tool(string tool)
    signal remove_tool(int index)
    signal tasks_edited(string text)
    signal toggle_instructions()
    signal toggle_directive_expanded(string directive_id)
    signal toggle_learnings()
    signal toggle_tasks()
    signal tools_search_changed(string text)

    // Where popups show: over everything, in window coordinates.
    readonly property Item popup_layer: popup_layer_item

    // Row count and row text of a list property, whether it holds the application's
    // model or the array a property starts with. A binding that uses them follows every
    // change of the rows (the model's revision), not only of their number.
    function list_count(list) {
        if (!list) return 0
        if (list.count !== undefined) return list.count
        return list.length !== undefined ? list.length : 0
    }
    function list_at(list, index) {
        if (!list || index < 0) return ""
        if (list.revision !== undefined) return list.at(index)
        return index < list.length ? String(list[index]) : ""
    }
    function list_revision(list) {
        return list && list.revision !== undefined ? list.revision : 0
    }

    // The appearance flag lives in the style singleton; the face sets it through here.
    function set_light_appearance(light) { CrewStyle.light_appearance = light }
    function light_appearance() { return CrewStyle.light_appearance }

    color: CrewStyle.background

    Rectangle {
        id: sidebar
        objectName: "sidebar"
        x: 0
        y: 0
        width: 220 * main_window.ui_scale
        height: main_window.height
        color: CrewStyle.surface

        Item {
            id: sidebar_header
            objectName: "sidebar_header"
            x: 8 * main_window.ui_scale
            y: 8 * main_window.ui_scale
            width: 204 * main_window.ui_scale
            height: 36 * main_window.ui_scale

            Text {
                id: header_glyph
                objectName: "header_glyph"
                x: 2 * main_window.ui_scale
                y: 0
                width: Math.ceil(implicitWidth)
                height: 36 * main_window.ui_scale
                text: "✦"
                font.pixelSize: 16 * main_window.ui_scale
                color: "#9c78d8"
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Text {
                objectName: "header_title"
                x: header_glyph.x + header_glyph.width + 6 * main_window.ui_scale
                y: 0
                width: Math.ceil(implicitWidth)
                height: 36 * main_window.ui_scale
                text: "Crew"
                font.pixelSize: 16 * main_window.ui_scale
                font.weight: Font.Bold
                color: CrewStyle.text_primary
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        PrimeNode {
            objectName: "prime_entry"
            x: 8 * main_window.ui_scale
            y: 46 * main_window.ui_scale
            width: 204 * main_window.ui_scale
            selected: main_window.selected_kind === "prime"
            ui_scale: main_window.ui_scale
            onClicked: main_window.select_prime()
        }

        // Lazy: only the rows in and near the view exist, so a long tree costs a frame no
        // more than a short one. The footer holds the stretching spacer and "+ Directive",
        // 1 px from the rows and from each other: the button sits at the bottom while the
        // rows fit and follows them once they do not.
        ListView {
            id: directive_list
            objectName: "directive_list"
            x: 8 * main_window.ui_scale
            y: 84 * main_window.ui_scale
            width: 204 * main_window.ui_scale
            height: Math.max(0, main_window.height - 92 * main_window.ui_scale)
            clip: true
            interactive: true
            boundsBehavior: Flickable.StopAtBounds
            spacing: 1
            currentIndex: -1
            // Rows within one and a half views of the visible part stay built.
            cacheBuffer: Math.max(0, 1.5 * height)
            model: main_window.directives
            Component.onCompleted: contentItem.objectName = "directive_list_content"

            delegate: DirectiveTreeRow {
                crew: main_window
                width: directive_list.width
                row_index: index
                directive_id: model.id
                name: model.name
                expanded: model.expanded
                selected: model.selected
                in_view: y + height >= directive_list.contentY
                         && y <= directive_list.contentY + directive_list.height
            }

            footer: Item {
                id: list_footer
                objectName: "directive_list_footer"
                width: directive_list.width
                // The gap after the last row (if any), the spacer, the gap before the button.
                readonly property real lead: directive_list.count > 0 ? 2 : 1
                readonly property real rows_extent: y - directive_list.originY
                height: Math.max(lead + 32 * main_window.ui_scale, directive_list.height - rows_extent)

                Rectangle {
                    id: add_directive_button
                    objectName: "add_directive_button"
                    x: 0
                    y: list_footer.height - height
                    width: list_footer.width
                    height: 32 * main_window.ui_scale
                    radius: 6 * main_window.ui_scale
                    border.width: 0
                    color: add_directive_touch.containsMouse ? CrewStyle.hover : "transparent"

                    Text {
                        objectName: "add_directive_label"
                        x: 10 * main_window.ui_scale
                        y: 0
                        width: Math.max(0, add_directive_button.width - 10 * main_window.ui_scale)
                        height: 32 * main_window.ui_scale
                        text: "+ Directive"
                        font.pixelSize: 12 * main_window.ui_scale
                        font.weight: Font.Medium
                        color: CrewStyle.success
                        verticalAlignment: Text.AlignVCenter
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }

                    MouseArea {
                        id: add_directive_touch
                        objectName: "add_directive_touch"
                        x: 0
                        y: 0
                        width: add_directive_button.width
                        height: add_directive_button.height
                        hoverEnabled: true
                        onClicked: main_window.create_directive()
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "sidebar_divider"
        x: 220 * main_window.ui_scale
        y: 0
        width: 1
        height: main_window.height
        color: CrewStyle.divider
    }

    Rectangle {
        id: editor_area
        objectName: "editor_area"
        x: 220 * main_window.ui_scale + 1
        y: 0
        width: main_window.editor_area_width
        height: main_window.editor_area_height
        color: CrewStyle.background

        Loader {
            objectName: "empty_hint_slot"
            active: main_window.selected_kind === "none"
            sourceComponent: EmptyHint { crew: main_window }
        }
        Loader {
            objectName: "prime_editor_slot"
            active: main_window.selected_kind === "prime"
            sourceComponent: PrimeEditor { crew: main_window }
        }
        Loader {
            objectName: "directive_editor_slot"
            active: main_window.selected_kind === "directive"
            sourceComponent: DirectiveEditor { crew: main_window }
        }
        Loader {
            id: role_editor_slot
            objectName: "role_editor_slot"
            active: main_window.selected_kind === "role"
            sourceComponent: RoleEditor { crew: main_window }
        }
        Loader {
            objectName: "delete_dialog_slot"
            active: main_window.delete_dialog_visible
            sourceComponent: DeleteDialog { crew: main_window }
        }
    }

    // Popups (the autonomy selector's) lie over the whole window. While one shows, a
    // press anywhere outside it closes it and still reaches what lies below.
    Item {
        id: popup_layer_item
        objectName: "popup_layer"
        x: 0
        y: 0
        width: main_window.width
        height: main_window.height
        z: 1

        // The popups now showing, in the order they opened.
        property var open_popups: []
        property int open_count: 0
        function opened(popup) {
            open_popups.push(popup)
            open_count = open_popups.length
        }
        function closed(popup) {
            const at = open_popups.indexOf(popup)
            if (at >= 0) open_popups.splice(at, 1)
            open_count = open_popups.length
        }
        function close_all() {
            const all = open_popups.slice()
            for (let i = 0; i < all.length; ++i) all[i].close_popup()
        }

        MouseArea {
            objectName: "popup_dismiss_area"
            x: 0
            y: 0
            width: popup_layer_item.width
            height: popup_layer_item.height
            enabled: popup_layer_item.open_count > 0
            onPressed: function(mouse) {
                popup_layer_item.close_all()
                mouse.accepted = false
            }
        }
    }
}
