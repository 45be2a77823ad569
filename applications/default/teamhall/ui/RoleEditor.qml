import QtQuick
import Teamhall
import ZorvanFramework

// The selected role: heading and "Delete", the name and description fields, the
// autonomy selector, the tools (chips, the search box and its dropdown of matching
// tools with the highlighted one's description), then the Instructions, Tasks and
// Learnings sections, each a line, a header and, while expanded, its page. One column,
// 20 px in and 10 px apart; the filler at the bottom takes what is left. When the column
// is taller than the window it scrolls, so every section stays in reach. Every field is
// the root's; the only state of its own is which dropdown row is highlighted.
Flickable {
    id: role_editor
    objectName: "role_editor"

    property var crew
    readonly property real ui_scale: crew ? crew.ui_scale : 0
    readonly property real content_width: width - 40 * ui_scale
    // Until the role has arrived its fields, selector and tools take no input (dimmed);
    // its tasks and learnings wait for their own answers too.
    readonly property bool record_loaded: crew ? !crew.editor_loading : false
    readonly property bool tasks_loaded: record_loaded && !crew.tasks_loading
    readonly property bool learnings_loaded: record_loaded && !crew.learnings_loading

    x: 0
    y: 0
    width: crew ? crew.editor_area_width : 0
    height: crew ? crew.editor_area_height : 0
    contentWidth: width
    contentHeight: Math.max(height, filler_y + 20 * ui_scale)
    // Only the wheel scrolls the column: a drag keeps its meaning for what it starts on.
    interactive: false
    boundsBehavior: Flickable.StopAtBounds

    // -- the tool dropdown
    property int highlighted_tool_index: 0
    readonly property int option_count: crew ? crew.list_count(crew.tool_options) : 0
    readonly property int option_id_count: crew ? crew.list_count(crew.tool_option_ids) : 0
    readonly property bool tool_dropdown_shown: crew !== undefined && crew !== null
                                                && crew.tool_picker_open && option_count > 0
    readonly property string highlighted_tool_description: {
        if (!crew) return ""
        crew.list_revision(crew.tool_option_descriptions)
        const n = crew.list_count(crew.tool_option_descriptions)
        return highlighted_tool_index >= 0 && highlighted_tool_index < n
               ? crew.list_at(crew.tool_option_descriptions, highlighted_tool_index) : ""
    }
    readonly property bool tool_description_shown: tool_dropdown_shown && highlighted_tool_description !== ""
    readonly property real tool_list_height: Math.min(12 + 32 * option_count, 200) * ui_scale
    readonly property real tool_dropdown_height: tool_dropdown_shown
        ? tool_list_height + (tool_description_shown ? 48 * ui_scale + 1 : 0) : 0
    readonly property real tools_body_width: Math.max(0, content_width - 78 * ui_scale)
    readonly property real option_row_width: Math.max(0, tools_body_width - 12 * ui_scale)
    signal pick_tool(string name)

    // -- the column: each cell's y and height; an absent page takes no cell
    readonly property bool chips_shown: crew ? crew.list_count(crew.role_tool_list) > 0 : false
    readonly property real header_height: Math.max(32 * ui_scale, Math.ceil(heading_text.implicitHeight))
    readonly property real name_height: Math.max(Math.ceil(name_label.implicitHeight), name_editor.min_height)
    readonly property real description_height: Math.max(Math.ceil(description_label.implicitHeight),
                                                         description_editor.min_height)
    readonly property real autonomy_height: Math.max(28 * ui_scale, Math.ceil(autonomy_label.implicitHeight))
    readonly property real search_box_y: chips_shown ? 32 * ui_scale : 0
    readonly property real dropdown_cell_y: search_box_y + 36 * ui_scale
    readonly property real tools_body_height: dropdown_cell_y + tool_dropdown_height
    readonly property real tools_height: Math.max(tools_body_height, Math.ceil(tools_label.implicitHeight))
    readonly property bool show_instructions: crew ? crew.instructions_expanded : false
    readonly property bool show_tasks: crew ? crew.tasks_expanded : false
    readonly property bool show_learnings: crew ? crew.learnings_expanded : false
    readonly property real instructions_page_height: crew ? crew.role_body_height : 0
    readonly property real tasks_page_height: crew ? crew.tasks_height : 0
    readonly property real learnings_page_height: crew ? crew.learnings_height : 0

    readonly property real gap: 10 * ui_scale
    readonly property real header_y: 20 * ui_scale
    readonly property real name_y: header_y + header_height + gap
    readonly property real description_y: name_y + name_height + gap
    readonly property real autonomy_y: description_y + description_height + gap
    readonly property real tools_y: autonomy_y + autonomy_height + gap
    readonly property real instructions_divider_y: tools_y + tools_height + gap
    readonly property real instructions_header_y: instructions_divider_y + 1 + gap
    readonly property real instructions_page_y: instructions_header_y + 32 * ui_scale + gap
    readonly property real tasks_divider_y: show_instructions
        ? instructions_page_y + instructions_page_height + gap : instructions_page_y
    readonly property real tasks_header_y: tasks_divider_y + 1 + gap
    readonly property real tasks_page_y: tasks_header_y + 32 * ui_scale + gap
    readonly property real learnings_divider_y: show_tasks ? tasks_page_y + tasks_page_height + gap : tasks_page_y
    readonly property real learnings_header_y: learnings_divider_y + 1 + gap
    readonly property real learnings_page_y: learnings_header_y + 32 * ui_scale + gap
    readonly property real filler_y: show_learnings ? learnings_page_y + learnings_page_height + gap
                                                    : learnings_page_y
    readonly property int cell_count: 12 + (show_instructions ? 1 : 0) + (show_tasks ? 1 : 0)
                                      + (show_learnings ? 1 : 0)

    // -- handlers
    function search_edited(text) {
        if (!crew) return
        crew.tool_search_text = text
        crew.tools_search_changed(text)
        highlighted_tool_index = 0
        crew.tool_picker_open = true
    }
    function search_box_clicked() {
        if (!crew) return
        tool_search_input.forceActiveFocus()
        crew.tools_search_changed(crew.tool_search_text)
        crew.tool_picker_open = true
    }
    function highlighted_id_valid() {
        return highlighted_tool_index >= 0 && highlighted_tool_index < option_id_count
    }
    function search_accepted() {
        if (!crew) return
        if (crew.tool_picker_open && option_count > 0 && highlighted_id_valid()) {
            crew.add_tool(crew.list_at(crew.tool_option_ids, highlighted_tool_index))
        } else if (tool_search_input.text !== "") {
            crew.add_tool(tool_search_input.text)
        }
        close_search()
    }
    function close_search() {
        if (!crew) return
        crew.tool_search_text = ""
        crew.tool_picker_open = false
    }
    // The framework's text of a key: what it types, or its code for the keys that type
    // nothing (Escape U+001B, Tab U+0009, Up U+F700, Down U+F701).
    function key_text(event) {
        if (event.text !== "") return event.text
        switch (event.key) {
        case Qt.Key_Escape: return "\u001b"
        case Qt.Key_Tab: return "\t"
        case Qt.Key_Up: return "\uf700"
        case Qt.Key_Down: return "\uf701"
        }
        return ""
    }
    function search_key(event) {
        if (!crew) return
        const key = key_text(event)
        if (key === "\u001b") {
            crew.tool_picker_open = false
            event.accepted = true
            return
        }
        const n = option_count
        if (!(crew.tool_picker_open && n > 0)) return
        if (key === "\uf701") {
            highlighted_tool_index = highlighted_tool_index < n - 1 ? highlighted_tool_index + 1 : 0
            event.accepted = true
        } else if (key === "\uf700") {
            highlighted_tool_index = (highlighted_tool_index <= 0 ? n : highlighted_tool_index) - 1
            event.accepted = true
        } else if (key === "\t") {
            if (highlighted_id_valid())
                crew.add_tool(crew.list_at(crew.tool_option_ids, highlighted_tool_index))
            close_search()
            event.accepted = true
        }
    }
    // A clicked row adds its id, or its label where the ids run short.
    function pick_option(row, label) {
        if (!crew) return
        pick_tool(row >= 0 && row < option_id_count ? crew.list_at(crew.tool_option_ids, row) : label)
    }
    onPick_tool: function(name) {
        if (!crew) return
        crew.add_tool(name)
        close_search()
    }

    WheelHandler {
        target: null
        enabled: role_editor.contentHeight > role_editor.height
        onWheel: function(event) {
            const step = event.pixelDelta.y !== 0 ? event.pixelDelta.y : event.angleDelta.y / 8
            const end = role_editor.contentHeight - role_editor.height
            role_editor.contentY = Math.max(0, Math.min(end, role_editor.contentY - step))
        }
    }

    Item {
        id: header_row
        objectName: "header_row"
        x: 20 * role_editor.ui_scale
        y: role_editor.header_y
        width: role_editor.content_width
        height: role_editor.header_height

        // Elides, so a long name never pushes "Delete" out of the row.
        Text {
            id: heading_text
            objectName: "heading_text"
            x: 0
            y: 0
            width: Math.max(0, header_row.width - delete_button.width)
            height: header_row.height
            text: role_editor.crew && role_editor.crew.role_name !== "" ? role_editor.crew.role_name : "Role"
            elide: Text.ElideRight
            font.pixelSize: 18 * role_editor.ui_scale
            font.weight: Font.Bold
            color: CrewStyle.text_primary
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        InnerButton {
            id: delete_button
            objectName: "delete_button"
            x: header_row.width - width
            y: 0
            text: "Delete"
            danger: true
            ui_scale: role_editor.ui_scale
            onClicked: if (role_editor.crew) role_editor.crew.request_delete()
        }
    }

    Item {
        id: name_row
        objectName: "name_row"
        x: 20 * role_editor.ui_scale
        y: role_editor.name_y
        width: role_editor.content_width
        height: role_editor.name_height

        Text {
            id: name_label
            objectName: "name_label"
            x: 0
            y: 0
            width: 70 * role_editor.ui_scale
            height: name_row.height
            text: "Name"
            font.pixelSize: 12 * role_editor.ui_scale
            color: CrewStyle.text_secondary
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        InnerTextEditor {
            id: name_editor
            objectName: "name_editor"
            x: 78 * role_editor.ui_scale
            y: 0
            width: Math.max(0, name_row.width - x)
            height: name_row.height
            placeholder: "Role name"
            ui_scale: role_editor.ui_scale
            takes_input: role_editor.record_loaded
            onTextChanged: if (role_editor.crew) role_editor.crew.role_name = text
            onEdited: {
                if (!role_editor.crew) return
                role_editor.crew.tool_picker_open = false
                role_editor.crew.role_name_edited(text)
            }
        }
        Binding {
            target: name_editor
            property: "text"
            value: role_editor.crew ? role_editor.crew.role_name : ""
        }
    }

    Item {
        id: description_row
        objectName: "description_row"
        x: 20 * role_editor.ui_scale
        y: role_editor.description_y
        width: role_editor.content_width
        height: role_editor.description_height

        Text {
            id: description_label
            objectName: "description_label"
            x: 0
            y: 0
            width: 70 * role_editor.ui_scale
            height: description_row.height
            text: "Desc"
            font.pixelSize: 12 * role_editor.ui_scale
            color: CrewStyle.text_secondary
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        InnerTextEditor {
            id: description_editor
            objectName: "description_editor"
            x: 78 * role_editor.ui_scale
            y: 0
            width: Math.max(0, description_row.width - x)
            height: description_row.height
            placeholder: "Short description"
            ui_scale: role_editor.ui_scale
            takes_input: role_editor.record_loaded
            onTextChanged: if (role_editor.crew) role_editor.crew.role_description = text
            onEdited: {
                if (!role_editor.crew) return
                role_editor.crew.tool_picker_open = false
                role_editor.crew.role_description_edited(text)
            }
        }
        Binding {
            target: description_editor
            property: "text"
            value: role_editor.crew ? role_editor.crew.role_description : ""
        }
    }

    Item {
        id: autonomy_row
        objectName: "autonomy_row"
        x: 20 * role_editor.ui_scale
        y: role_editor.autonomy_y
        width: role_editor.content_width
        height: role_editor.autonomy_height

        Text {
            id: autonomy_label
            objectName: "autonomy_label"
            x: 0
            y: 0
            width: 70 * role_editor.ui_scale
            height: autonomy_row.height
            text: "Autonomy"
            font.pixelSize: 12 * role_editor.ui_scale
            color: CrewStyle.text_secondary
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        InnerComboBox {
            id: autonomy_selector
            objectName: "autonomy_selector"
            x: 78 * role_editor.ui_scale
            y: 0
            model: role_editor.crew ? role_editor.crew.autonomy_options : []
            source_index: role_editor.crew ? role_editor.crew.role_autonomy_index : 0
            ui_scale: role_editor.ui_scale
            popup_layer: role_editor.crew ? role_editor.crew.popup_layer : null
            enabled: role_editor.record_loaded
            opacity: enabled ? 1 : 0.5
            onSelected: function(index) {
                if (!role_editor.crew) return
                role_editor.crew.tool_picker_open = false
                role_editor.crew.autonomy_selected(index)
            }
        }
    }

    Item {
        id: tools_section
        objectName: "tools_section"
        x: 20 * role_editor.ui_scale
        y: role_editor.tools_y
        width: role_editor.content_width
        height: role_editor.tools_height

        Text {
            id: tools_label
            objectName: "tools_label"
            x: 0
            y: 0
            width: 70 * role_editor.ui_scale
            height: tools_section.height
            text: "Tools"
            font.pixelSize: 12 * role_editor.ui_scale
            color: CrewStyle.text_secondary
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item {
            id: tools_body
            objectName: "tools_body"
            x: 78 * role_editor.ui_scale
            y: 0
            width: role_editor.tools_body_width
            height: tools_section.height
            enabled: role_editor.record_loaded
            opacity: enabled ? 1 : 0.5

            Loader {
                objectName: "tool_chips_slot"
                x: 0
                y: 0
                active: role_editor.chips_shown
                sourceComponent: RoleTools {
                    crew: role_editor.crew
                    width: role_editor.tools_body_width
                }
            }

            Rectangle {
                id: tool_search_box
                objectName: "tool_search_box"
                x: 0
                y: role_editor.search_box_y
                width: tools_body.width
                height: 32 * role_editor.ui_scale
                radius: 6 * role_editor.ui_scale
                border.width: 0
                color: CrewStyle.button_background

                TextInput {
                    id: tool_search_input
                    objectName: "tool_search_input"
                    x: 6 * role_editor.ui_scale
                    y: 6 * role_editor.ui_scale
                    width: Math.max(0, tools_body.width - 12 * role_editor.ui_scale)
                    height: 20 * role_editor.ui_scale
                    font.pixelSize: 13 * role_editor.ui_scale
                    color: CrewStyle.text_primary
                    // The toolkit's own palette, whatever the appearance.
                    selectionColor: Qt.rgba(palette.highlight.r, palette.highlight.g, palette.highlight.b, 0.5)
                    selectedTextColor: palette.text
                    cursorDelegate: Rectangle {
                        width: 1
                        color: tool_search_input.color
                        visible: tool_search_input.cursorVisible
                    }
                    clip: true
                    enabled: true
                    readOnly: false
                    selectByMouse: true
                    onTextChanged: if (role_editor.crew) role_editor.crew.tool_search_text = text
                    onTextEdited: role_editor.search_edited(text)
                    onAccepted: role_editor.search_accepted()
                    Keys.onPressed: function(event) { role_editor.search_key(event) }
                    Accessible.role: Accessible.EditableText
                }
                Binding {
                    target: tool_search_input
                    property: "text"
                    value: role_editor.crew ? role_editor.crew.tool_search_text : ""
                }

                MouseArea {
                    objectName: "tool_search_touch"
                    x: 0
                    y: 0
                    width: tool_search_box.width
                    height: 32 * role_editor.ui_scale
                    enabled: true
                    onClicked: role_editor.search_box_clicked()
                }

                Loader {
                    objectName: "tool_search_placeholder_slot"
                    x: 0
                    y: 0
                    active: role_editor.crew ? role_editor.crew.tool_search_text === "" : false
                    sourceComponent: Text {
                        objectName: "search_placeholder"
                        x: 6 * role_editor.ui_scale
                        y: 6 * role_editor.ui_scale
                        width: Math.ceil(implicitWidth)
                        height: Math.ceil(implicitHeight)
                        text: "Search tools..."
                        font.pixelSize: 13 * role_editor.ui_scale
                        color: CrewStyle.text_muted
                        verticalAlignment: Text.AlignVCenter
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }

            // Zero-sized; it clips its content away while the dropdown is not shown.
            Item {
                id: tool_dropdown
                objectName: "tool_dropdown"
                x: 0
                y: 0
                width: 0
                height: 0
                clip: !role_editor.tool_dropdown_shown

                Item {
                    objectName: "tool_dropdown_shadow"
                    x: 0
                    y: role_editor.dropdown_cell_y
                    width: tools_body.width
                    height: role_editor.tool_dropdown_height
                    visible: role_editor.tool_dropdown_shown

                    ShadowLayers {
                        offset_y: 0
                        blur: role_editor.tool_dropdown_shown ? 12 * role_editor.ui_scale : 0
                        corner_radius: 8 * role_editor.ui_scale
                        shadow_color: CrewStyle.backdrop
                    }
                }

                Rectangle {
                    id: tool_dropdown_frame
                    objectName: "tool_dropdown_frame"
                    x: 0
                    y: role_editor.dropdown_cell_y
                    width: tools_body.width
                    height: role_editor.tool_dropdown_height
                    radius: 8 * role_editor.ui_scale
                    color: CrewStyle.surface
                    border.width: role_editor.tool_dropdown_shown ? 1 : 0
                    border.color: CrewStyle.border

                    // Hidden too while not shown: the software renderer's clip of a
                    // zero-sized item does not hold once the window has been resized.
                    Item {
                        id: tool_dropdown_clip
                        objectName: "tool_dropdown_clip"
                        x: 0
                        y: 0
                        width: tool_dropdown_frame.width
                        height: tool_dropdown_frame.height
                        clip: true
                        visible: role_editor.tool_dropdown_shown

                        // Lazy: a long match list costs only the rows in view.
                        ListView {
                            id: tool_dropdown_list
                            objectName: "tool_dropdown_list"
                            x: 6 * role_editor.ui_scale
                            y: 6 * role_editor.ui_scale
                            width: role_editor.option_row_width
                            height: Math.max(0, role_editor.tool_list_height - 12 * role_editor.ui_scale)
                            interactive: true
                            clip: true
                            spacing: 0
                            cacheBuffer: 0
                            boundsBehavior: Flickable.StopAtBounds
                            model: role_editor.crew ? role_editor.crew.tool_options : []
                            Component.onCompleted: contentItem.objectName = "tool_dropdown_list_content"
                            delegate: ToolOption {
                                editor: role_editor
                                row_index: index
                                label: model.text !== undefined ? model.text : modelData
                            }
                        }

                        Rectangle {
                            id: tool_description_panel
                            objectName: "tool_description_panel"
                            x: 0
                            y: role_editor.tool_list_height
                            width: tool_dropdown_frame.width
                            height: role_editor.tool_description_shown ? 48 * role_editor.ui_scale + 1 : 0
                            color: CrewStyle.field_background

                            Rectangle {
                                objectName: "tool_description_divider"
                                x: 0
                                y: 0
                                width: tool_description_panel.width
                                height: 1
                                color: CrewStyle.divider
                            }

                            Text {
                                objectName: "tool_description_text"
                                x: 10 * role_editor.ui_scale
                                y: 6 * role_editor.ui_scale + 1
                                width: Math.max(0, tools_body.width - 20 * role_editor.ui_scale)
                                height: 36 * role_editor.ui_scale
                                text: role_editor.highlighted_tool_description
                                font.pixelSize: 12 * role_editor.ui_scale
                                color: CrewStyle.text_secondary
                                verticalAlignment: Text.AlignTop
                                wrapMode: Text.WordWrap
                                elide: Text.ElideRight
                                visible: role_editor.tool_description_shown
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "instructions_divider"
        x: 20 * role_editor.ui_scale
        y: role_editor.instructions_divider_y
        width: role_editor.content_width
        height: 1
        color: CrewStyle.divider
    }
    SectionHeader {
        objectName: "instructions_header"
        x: 20 * role_editor.ui_scale
        y: role_editor.instructions_header_y
        width: role_editor.content_width
        title: "Instructions"
        expanded: role_editor.show_instructions
        ui_scale: role_editor.ui_scale
        onClicked: if (role_editor.crew) role_editor.crew.toggle_instructions()
    }
    Loader {
        objectName: "instructions_page_slot"
        active: role_editor.show_instructions
        sourceComponent: RolePage {
            id: instructions_page
            objectName: "instructions_page"
            crew: role_editor.crew
            takes_input: role_editor.record_loaded
            y: role_editor.instructions_page_y
            page_height: role_editor.instructions_page_height
            placeholder: "Role instructions..."
            onTextChanged: if (role_editor.crew) role_editor.crew.role_body = text
            onEdited: {
                if (!role_editor.crew) return
                role_editor.crew.tool_picker_open = false
                role_editor.crew.role_body_edited(text)
            }
            Binding {
                target: instructions_page
                property: "text"
                value: role_editor.crew ? role_editor.crew.role_body : ""
            }
        }
    }

    Rectangle {
        objectName: "tasks_divider"
        x: 20 * role_editor.ui_scale
        y: role_editor.tasks_divider_y
        width: role_editor.content_width
        height: 1
        color: CrewStyle.divider
    }
    SectionHeader {
        objectName: "tasks_header"
        x: 20 * role_editor.ui_scale
        y: role_editor.tasks_header_y
        width: role_editor.content_width
        title: "Tasks"
        expanded: role_editor.show_tasks
        ui_scale: role_editor.ui_scale
        onClicked: if (role_editor.crew) role_editor.crew.toggle_tasks()
    }
    Loader {
        objectName: "tasks_page_slot"
        active: role_editor.show_tasks
        sourceComponent: RolePage {
            id: tasks_page
            objectName: "tasks_page"
            crew: role_editor.crew
            takes_input: role_editor.tasks_loaded
            y: role_editor.tasks_page_y
            page_height: role_editor.tasks_page_height
            placeholder: "No tasks..."
            onTextChanged: if (role_editor.crew) role_editor.crew.role_tasks = text
            onEdited: {
                if (!role_editor.crew) return
                role_editor.crew.tool_picker_open = false
                role_editor.crew.tasks_edited(text)
            }
            Binding {
                target: tasks_page
                property: "text"
                value: role_editor.crew ? role_editor.crew.role_tasks : ""
            }
        }
    }

    Rectangle {
        objectName: "learnings_divider"
        x: 20 * role_editor.ui_scale
        y: role_editor.learnings_divider_y
        width: role_editor.content_width
        height: 1
        color: CrewStyle.divider
    }
    SectionHeader {
        objectName: "learnings_header"
        x: 20 * role_editor.ui_scale
        y: role_editor.learnings_header_y
        width: role_editor.content_width
        title: "Learnings"
        expanded: role_editor.show_learnings
        ui_scale: role_editor.ui_scale
        onClicked: if (role_editor.crew) role_editor.crew.toggle_learnings()
    }
    Loader {
        objectName: "learnings_page_slot"
        active: role_editor.show_learnings
        sourceComponent: RolePage {
            id: learnings_page
            objectName: "learnings_page"
            crew: role_editor.crew
            takes_input: role_editor.learnings_loaded
            y: role_editor.learnings_page_y
            page_height: role_editor.learnings_page_height
            placeholder: "No learnings yet..."
            onTextChanged: if (role_editor.crew) role_editor.crew.role_learnings = text
            onEdited: {
                if (!role_editor.crew) return
                role_editor.crew.tool_picker_open = false
                role_editor.crew.learnings_edited(text)
            }
            Binding {
                target: learnings_page
                property: "text"
                value: role_editor.crew ? role_editor.crew.role_learnings : ""
            }
        }
    }

    Item {
        objectName: "bottom_filler"
        x: 20 * role_editor.ui_scale
        y: role_editor.filler_y
        width: role_editor.content_width
        height: Math.max(0, role_editor.height - 20 * role_editor.ui_scale - y)
    }
}
