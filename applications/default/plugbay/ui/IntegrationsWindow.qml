import QtQuick
import Plugbay

// The integrations window: the list view (header with the count badge over the two
// card grids) or the detail view of `selected`, never both. It decides nothing about
// integrations: the application sets its properties and models and handles its
// callbacks; the window clears its two status texts 3000 ms after they appear.
Rectangle {
    id: root
    objectName: "integrations_window"

    // Set by the application.
    property var external_rows: null
    property var system_rows: null
    property integrationItem selected
    property var tools: null
    property var actions: null
    property bool detail_open: false
    property string config_value_1: ""
    property string config_value_2: ""
    property string config_status: ""
    property bool config_ok: false
    property bool saving: false
    property string auth_status: ""
    property string action_status: ""
    property bool action_ok: false
    property real ui_scale: 1.0

    signal close_detail()
    signal select_integration(string integration_id)
    signal toggle_enabled(string integration_id)
    signal connect(string integration_id)
    signal disconnect(string integration_id)
    signal save_config(string integration_id, string value_1, string value_2)
    signal run_action(string integration_id, string action_id)
    signal clear_config_status()
    signal clear_action_status()

    // The theme goes through the root: the singleton belongs to this engine.
    function set_light(light) { UiTheme.light = light }
    function is_light() { return UiTheme.light }
    function theme() { return UiTheme }
    function set_color_scheme(scheme) { StylePalette.color_scheme = scheme }

    readonly property real s: ui_scale
    readonly property string title: "Integrations"

    // Columns follow the window item's own width, in device pixels, never scaled.
    readonly property int columns: width < 500 ? 2 : width < 750 ? 3 : 4

    readonly property int external_row_count: external_rows ? external_rows.count : 0
    readonly property int system_row_count: system_rows ? system_rows.count : 0
    readonly property int external_cards: external_rows ? external_rows.card_count : 0
    readonly property int system_cards: system_rows ? system_rows.card_count : 0
    readonly property int tool_count: tools ? tools.count : 0
    readonly property int action_count: actions ? actions.count : 0
    // The badge counts the integrations listed.
    readonly property int integration_count: external_cards + system_cards

    // Slot conditions.
    readonly property bool external_header_shown: external_row_count > 0
    readonly property bool system_header_shown: system_row_count > 0
    readonly property bool toggle_button_shown: selected.status !== 0
    readonly property bool setup_section_shown: selected.setup_hint !== ""
    readonly property bool actions_section_shown: action_count > 0
    readonly property bool config_section_shown: selected.field_count > 0
    readonly property bool auth_section_shown: selected.status === 3
    readonly property bool permission_hint_shown: selected.field_count === 0 && selected.status === 1
    readonly property bool not_installed_notice_shown: selected.status === 0
    readonly property bool tools_section_shown: tool_count > 0

    // The list column: top padding 32, spacing 16, bottom padding 24; the section's cards
    // in visual rows 72 high.
    readonly property real list_content_width: list_scroll.contentWidth
    readonly property real row_width: list_content_width - 48 * s
    readonly property real row_pitch: 72 * s + 16 * s
    readonly property int external_visual_rows: Math.ceil(external_cards / columns)
    readonly property int system_visual_rows: Math.ceil(system_cards / columns)
    readonly property real external_header_height: external_header_slot.item ? external_header_slot.item.height : 0
    readonly property real system_header_height: system_header_slot.item ? system_header_slot.item.height : 0
    readonly property real external_header_y: 32 * s
    readonly property real external_rows_y: external_header_y
        + (external_header_shown ? external_header_height + 16 * s : 0)
    readonly property real system_header_y: external_rows_y + external_visual_rows * row_pitch
    readonly property real system_rows_y: system_header_y
        + (system_header_shown ? system_header_height + 16 * s : 0)
    readonly property bool list_has_cells: external_header_shown || system_header_shown
        || external_visual_rows > 0 || system_visual_rows > 0
    readonly property real list_height: list_has_cells
        ? system_rows_y + system_visual_rows * row_pitch - 16 * s + 24 * s
        : 32 * s + 24 * s
    readonly property real list_minimum_width: 48 * s + Math.max(
        external_header_slot.item ? external_header_slot.item.minimum_width : 0,
        system_header_slot.item ? system_header_slot.item.minimum_width : 0)

    // The detail column: header, separator and the present sections at their own
    // heights, 28 apart, inside 36 above and 48 below; the viewport adds 60 of room
    // below the last section.
    readonly property var detail_slots: [setup_section_slot, actions_section_slot, config_section_slot,
        auth_section_slot, permission_hint_slot, not_installed_notice_slot, tools_section_slot]
    readonly property real detail_preferred_height: {
        let h = 36 * s + 72 * s + 28 * s + 1 + 48 * s
        for (const slot of detail_slots)
            if (slot.item) h += 28 * s + slot.item.preferred_height
        return h
    }
    readonly property var detail_heights: detail_slots.map(slot => slot.item ? slot.item.preferred_height : 0)
    readonly property real widest_section: {
        let w = 0
        for (const slot of detail_slots)
            if (slot.item) w = Math.max(w, slot.item.min_width)
        return w
    }

    color: UiTheme.background

    // List view: laid out always, clipped away and deaf while the detail view is open.
    Item {
        id: list_view
        objectName: "list_view"
        width: 0
        height: 0
        clip: root.detail_open
        enabled: !root.detail_open
        // A clip of no size draws everything once the software renderer repaints the
        // whole window (after a resize): the hidden view is not drawn at all.
        visible: !root.detail_open

        Rectangle {
            id: list_header
            objectName: "list_header"
            width: root.width
            height: 60 * root.s
            color: UiTheme.background

            Rectangle {
                objectName: "list_header_rule"
                y: list_header.height - 1
                width: list_header.width
                height: 1
                color: UiTheme.border
            }
            Text {
                id: list_title
                objectName: "list_title"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                x: 28 * root.s
                y: (list_header.height - implicitHeight) * 0.5
                text: root.title
                font.pixelSize: Math.round(16 * root.s)
                font.weight: Font.Bold
                color: UiTheme.text
            }
            Rectangle {
                id: badge
                objectName: "count_badge"
                x: 28 * root.s + Math.ceil(list_title.implicitWidth) + 8 * root.s
                y: (list_title.implicitHeight - 22 * root.s) * 0.5 + list_title.y
                width: Math.ceil(badge_text.implicitWidth) + 14 * root.s
                height: 22 * root.s
                radius: 11 * root.s
                border.width: 0
                color: UiTheme.tint

                Text {
                    id: badge_text
                    objectName: "count_badge_text"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    width: badge.width
                    height: badge.height
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    text: root.integration_count.toString()
                    font.pixelSize: Math.round(11 * root.s)
                    color: UiTheme.text_secondary
                }
            }
        }

        Flickable {
            id: list_scroll
            objectName: "list_scroll"
            y: list_header.height
            width: root.width
            // The rest of the window below the header, never taller than the list.
            height: Math.min(Math.max(0, root.height - list_header.height), list_column.height)
            contentWidth: Math.max(root.width, root.list_minimum_width)
            contentHeight: list_column.height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            interactive: true

            Item {
                id: list_column
                objectName: "list_column"
                width: list_scroll.contentWidth
                height: root.list_height

                Loader {
                    id: external_header_slot
                    objectName: "external_header_slot"
                    active: root.external_header_shown
                    x: 24 * root.s
                    y: root.external_header_y
                    width: root.row_width
                    sourceComponent: ExternalHeader { ui_scale: root.s }
                }
                Repeater {
                    id: external_rows_repeater
                    objectName: "external_rows_repeater"
                    model: root.external_rows
                    delegate: ExternalRow {
                        x: 24 * root.s
                        y: root.external_rows_y + first_visual_row * pitch
                        row: model.row
                        first: model.first
                        index: model.index
                        columns: root.columns
                        total_cards: root.external_cards
                        row_width: root.row_width
                        ui_scale: root.s
                        onSelect: integration_id => root.select_integration(integration_id)
                    }
                }
                Loader {
                    id: system_header_slot
                    objectName: "system_header_slot"
                    active: root.system_header_shown
                    x: 24 * root.s
                    y: root.system_header_y
                    width: root.row_width
                    sourceComponent: SystemHeader { ui_scale: root.s }
                }
                Repeater {
                    id: system_rows_repeater
                    objectName: "system_rows_repeater"
                    model: root.system_rows
                    delegate: SystemRow {
                        x: 24 * root.s
                        y: root.system_rows_y + first_visual_row * pitch
                        row: model.row
                        first: model.first
                        index: model.index
                        columns: root.columns
                        total_cards: root.system_cards
                        row_width: root.row_width
                        ui_scale: root.s
                        onSelect: integration_id => root.select_integration(integration_id)
                    }
                }
            }
        }
    }

    // Detail view: laid out always, clipped away and deaf while the list view is shown.
    Item {
        id: detail_view
        objectName: "detail_view"
        width: 0
        height: 0
        clip: !root.detail_open
        enabled: root.detail_open
        visible: root.detail_open

        Flickable {
            id: detail_scroll
            objectName: "detail_scroll"
            width: root.width
            height: root.height
            contentWidth: Math.max(root.width, detail_column.minimum_width)
            contentHeight: root.detail_preferred_height + 60 * root.s
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            interactive: true

            Item {
                id: detail_column
                objectName: "detail_column"
                // The content width less 48 on each side.
                readonly property real content_width: detail_scroll.contentWidth - 96 * root.s
                // The widest section's minimum widens the content; the cells keep their 48
                // on each side, so what does not fit runs past the section's edge.
                readonly property real minimum_width: Math.max(96 * root.s, root.widest_section)
                width: detail_scroll.contentWidth
                height: detail_scroll.contentHeight
                implicitHeight: root.detail_preferred_height

                Column {
                    id: detail_cells
                    objectName: "detail_cells"
                    x: 48 * root.s
                    y: 36 * root.s
                    width: detail_column.content_width
                    spacing: 28 * root.s

                    Item {
                        id: detail_header
                        objectName: "detail_header"
                        width: detail_column.content_width
                        height: 72 * root.s

                        Rectangle {
                            objectName: "detail_icon_box"
                            width: 72 * root.s
                            height: 72 * root.s
                            radius: 18 * root.s
                            border.width: 0
                            color: UiTheme.accent_colour(root.selected.accent_r, root.selected.accent_g,
                                                         root.selected.accent_b, 45)

                            Text {
                                objectName: "detail_icon_glyph"
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                width: 72 * root.s
                                height: 72 * root.s
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                font.family: "Material Icons Round"
                                font.pixelSize: Math.round(34 * root.s)
                                text: root.selected.icon
                                color: root.selected.disabled ? UiTheme.with_alpha(UiTheme.text, 0.2)
                                                              : UiTheme.on_accent
                            }
                        }

                        Item {
                            id: name_column
                            objectName: "detail_name_column"
                            x: 92 * root.s
                            width: detail_header.width - 182 * root.s
                            height: 72 * root.s

                            // Name, description and status row, 8 apart, centred as a group.
                            readonly property real stack_height: detail_name.implicitHeight + 8 * root.s
                                + detail_description.implicitHeight + 8 * root.s + status_row.height
                            readonly property real stack_top: (height - stack_height) / 2

                            Text {
                                id: detail_name
                                objectName: "detail_name"
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                y: name_column.stack_top
                                width: name_column.width
                                height: implicitHeight
                                text: root.selected.name
                                font.pixelSize: Math.round(26 * root.s)
                                font.weight: Font.Bold
                                color: UiTheme.text
                            }
                            Text {
                                id: detail_description
                                objectName: "detail_description"
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                y: detail_name.y + detail_name.height + 8 * root.s
                                width: name_column.width
                                height: implicitHeight
                                text: root.selected.description
                                font.pixelSize: Math.round(13 * root.s)
                                wrapMode: Text.WordWrap
                                color: UiTheme.text_secondary
                            }
                            Item {
                                id: status_row
                                objectName: "detail_status_row"
                                y: detail_description.y + detail_description.height + 8 * root.s
                                width: name_column.width
                                height: Math.max(status_chip.height, toggle_button_slot.height)

                                StatusChip {
                                    id: status_chip
                                    disabled: root.selected.disabled
                                    status: root.selected.status
                                    ui_scale: root.s
                                }
                                Loader {
                                    id: toggle_button_slot
                                    objectName: "toggle_button_slot"
                                    x: status_chip.width + 10 * root.s
                                    active: root.toggle_button_shown
                                    visible: active
                                    sourceComponent: ToggleButton {
                                        integration_id: root.selected.id
                                        disabled: root.selected.disabled
                                        ui_scale: root.s
                                        onToggle_enabled: id => root.toggle_enabled(id)
                                    }
                                }
                            }
                        }

                        Rectangle {
                            id: close_button
                            objectName: "close_button"
                            x: detail_header.width - 34 * root.s
                            width: 34 * root.s
                            height: 34 * root.s
                            radius: 8 * root.s
                            border.width: 0
                            color: UiTheme.with_alpha_byte(UiTheme.light ? "#000000" : "#FFFFFF",
                                                           close_area.containsMouse ? 20 : 12)

                            MouseArea {
                                id: close_area
                                objectName: "close_area"
                                anchors.fill: parent
                                hoverEnabled: true
                                enabled: true
                                onClicked: {
                                    root.config_status = ""
                                    root.saving = false
                                    root.close_detail()
                                }
                            }
                            Text {
                                objectName: "close_glyph"
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                width: 34 * root.s
                                height: 34 * root.s
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                font.family: "Material Icons Round"
                                font.pixelSize: Math.round(20 * root.s)
                                text: "\ue5cd"
                                color: close_area.containsMouse ? UiTheme.text : UiTheme.text_secondary
                            }
                        }
                    }

                    Rectangle {
                        objectName: "detail_separator"
                        width: detail_column.content_width
                        height: 1
                        color: UiTheme.border
                    }

                    // The detail sections, in slot order; an absent one takes no room.
                    Loader {
                        id: setup_section_slot
                        objectName: "setup_section_slot"
                        width: detail_column.content_width
                        height: root.detail_heights[0]
                        active: root.setup_section_shown
                        visible: active
                        sourceComponent: SetupSection {
                            selected: root.selected
                            ui_scale: root.s
                            viewport_width: detail_scroll.contentWidth
                        }
                    }
                    Loader {
                        id: actions_section_slot
                        objectName: "actions_section_slot"
                        width: detail_column.content_width
                        height: root.detail_heights[1]
                        active: root.actions_section_shown
                        visible: active
                        sourceComponent: ActionsSection {
                            actions: root.actions
                            action_status: root.action_status
                            action_ok: root.action_ok
                            selected: root.selected
                            ui_scale: root.s
                            viewport_width: detail_scroll.contentWidth
                            onRun_action: (id, action_id) => root.run_action(id, action_id)
                        }
                    }
                    Loader {
                        id: config_section_slot
                        objectName: "config_section_slot"
                        width: detail_column.content_width
                        height: root.detail_heights[2]
                        active: root.config_section_shown
                        visible: active
                        sourceComponent: ConfigSection {
                            selected: root.selected
                            config_value_1: root.config_value_1
                            config_value_2: root.config_value_2
                            saving: root.saving
                            config_status: root.config_status
                            config_ok: root.config_ok
                            ui_scale: root.s
                            viewport_width: detail_scroll.contentWidth
                            onValue_1_edited: value => root.config_value_1 = value
                            onValue_2_edited: value => root.config_value_2 = value
                            onSave_config: (id, value_1, value_2) => root.save_config(id, value_1, value_2)
                            onDisconnect_account: id => root.disconnect(id)
                        }
                    }
                    Loader {
                        id: auth_section_slot
                        objectName: "auth_section_slot"
                        width: detail_column.content_width
                        height: root.detail_heights[3]
                        active: root.auth_section_shown
                        visible: active
                        sourceComponent: AuthSection {
                            selected: root.selected
                            auth_status: root.auth_status
                            ui_scale: root.s
                            viewport_width: detail_scroll.contentWidth
                            onConnect_account: id => root.connect(id)
                        }
                    }
                    Loader {
                        id: permission_hint_slot
                        objectName: "permission_hint_slot"
                        width: detail_column.content_width
                        height: root.detail_heights[4]
                        active: root.permission_hint_shown
                        visible: active
                        sourceComponent: PermissionHint { ui_scale: root.s }
                    }
                    Loader {
                        id: not_installed_notice_slot
                        objectName: "not_installed_notice_slot"
                        width: detail_column.content_width
                        height: root.detail_heights[5]
                        active: root.not_installed_notice_shown
                        visible: active
                        sourceComponent: NotInstalledNotice { ui_scale: root.s }
                    }
                    Loader {
                        id: tools_section_slot
                        objectName: "tools_section_slot"
                        width: detail_column.content_width
                        height: root.detail_heights[6]
                        active: root.tools_section_shown
                        visible: active
                        sourceComponent: ToolsSection {
                            tools: root.tools
                            ui_scale: root.s
                            viewport_width: detail_scroll.contentWidth
                        }
                    }
                }
            }
        }
    }

    // Status timers: a message is cleared 3000 ms after it appears; a new message that
    // keeps the timer running gets its own full period.
    readonly property bool config_status_timer_running: config_status !== ""
    readonly property bool action_status_timer_running: action_status !== "" && action_status !== "running"
        && action_ok
    Timer {
        id: config_status_timer
        objectName: "config_status_timer"
        interval: 3000
        repeat: true
        running: root.config_status_timer_running
        onTriggered: root.clear_config_status()
    }
    Timer {
        id: action_status_timer
        objectName: "action_status_timer"
        interval: 3000
        repeat: true
        running: root.action_status_timer_running
        onTriggered: root.clear_action_status()
    }
    onConfig_statusChanged: if (config_status_timer_running && config_status_timer.running) config_status_timer.restart()
    onAction_statusChanged: if (action_status_timer_running && action_status_timer.running) action_status_timer.restart()
}
