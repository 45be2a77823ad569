import QtQuick
import Plugbay

// "CONFIGURATION": the first one or two fields of the selected integration in a card,
// the save button, the disconnect button of a connected integration and the result
// note. It stores nothing: the fields edit the window's two values through
// value_1_edited and value_2_edited, and the buttons raise their callbacks.
Item {
    id: section
    objectName: "config_section"

    property integrationItem selected
    property string config_value_1: ""
    property string config_value_2: ""
    property bool saving: false
    property string config_status: ""
    property bool config_ok: false
    property real ui_scale: 1.0
    property real viewport_width: 0

    signal value_1_edited(string value)
    signal value_2_edited(string value)
    signal save_config(string id, string value_1, string value_2)
    signal disconnect_account(string id)

    readonly property real s: ui_scale
    readonly property real content_width: viewport_width - 48 * s - 48 * s

    readonly property bool second_field_present: selected.field_count > 1
    readonly property bool disconnect_present: selected.status === 2 && selected.has_config
    readonly property bool note_present: config_status !== ""

    readonly property real title_height: Math.ceil(title.implicitHeight)
    readonly property real first_row_height: first_field.preferred_height
    readonly property real second_row_height: second_loader.item ? second_loader.item.preferred_height : 0
    // The card holds its column: padding, rows and the gap between them.
    readonly property real card_height: 16 * s + first_row_height
                                        + (second_loader.item ? 14 * s + second_row_height : 0) + 16 * s
    readonly property real label_width: Math.ceil(save_label.implicitWidth)
    readonly property real button_width: label_width + 32 * s
    readonly property real note_height: note_loader.item ? note_loader.item.box_height : 0

    // Every cell at its own height: the title's natural one, the rest fixed.
    readonly property real preferred_height: title_height + 16 * s + card_height + 16 * s + 40 * s
                                             + (disconnect_loader.item ? 16 * s + 40 * s : 0)
                                             + (note_loader.item ? 16 * s + note_height : 0)
    readonly property real min_width: Math.max(Math.ceil(title.implicitWidth),
                                               Math.max(first_field.min_width,
                                                        second_loader.item ? second_loader.item.min_width : 0)
                                               + 32 * s,
                                               button_width,
                                               disconnect_loader.item ? disconnect_loader.item.min_width : 0)

    readonly property real card_y: title_height + 16 * s
    readonly property real save_y: card_y + card_height + 16 * s

    implicitHeight: preferred_height
    width: content_width

    Text {
        id: title
        objectName: "config_title"
        x: 0
        y: 0
        width: section.content_width
        height: section.title_height
        text: "CONFIGURATION"
        font.pixelSize: Math.round(11 * section.s)
        font.weight: Font.Bold
        font.letterSpacing: 1.2
        color: UiTheme.text_disabled
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Rectangle {
        id: card
        objectName: "fields_card"
        x: 0
        y: section.card_y
        width: section.content_width
        height: section.card_height
        radius: 12 * section.s
        color: UiTheme.field_background
        border.width: 1
        border.color: UiTheme.border

        InputBox {
            id: first_field
            objectName: "first_field"
            x: 16 * section.s
            y: 16 * section.s
            width: section.content_width - 32 * section.s
            height: section.first_row_height
            label: section.selected.field_label_1
            secret: section.selected.field_secret_1
            value: section.config_value_1
            ui_scale: section.s
            onEdited: (text) => section.value_1_edited(text)
        }

        Loader {
            id: second_loader
            x: 16 * section.s
            y: first_field.y + first_field.height + 14 * section.s
            width: section.content_width - 32 * section.s
            height: section.second_row_height
            active: section.second_field_present
            sourceComponent: ConfigFieldRow {
                selected: section.selected
                config_value_2: section.config_value_2
                ui_scale: section.s
                onValue_edited: (text) => section.value_2_edited(text)
            }
        }
    }

    Item {
        id: save_row
        objectName: "save_row"
        x: 0
        y: section.save_y
        width: section.content_width
        height: 40 * section.s

        Item {
            id: save_layer
            objectName: "save_opacity"
            x: 0
            y: 0
            width: section.button_width
            height: 40 * section.s
            opacity: section.saving ? 0.55 : 1.0

            Rectangle {
                id: save_button
                objectName: "save_button"
                anchors.fill: parent
                radius: 10 * section.s
                color: UiTheme.accent_colour(section.selected.accent_r, section.selected.accent_g,
                                             section.selected.accent_b,
                                             save_area.pressed ? 255 : save_hover.hovered ? 229 : 191)

                HoverHandler { id: save_hover }
                MouseArea {
                    id: save_area
                    objectName: "save_area"
                    anchors.fill: parent
                    enabled: !section.saving
                    onClicked: section.save_config(section.selected.id,
                                                   section.config_value_1, section.config_value_2)
                }
                Text {
                    id: save_label
                    objectName: "save_label"
                    x: 16 * section.s
                    y: 0
                    width: section.button_width - 32 * section.s
                    height: 40 * section.s
                    text: section.saving ? "Saving..." : "Save Configuration"
                    font.pixelSize: Math.round(13 * section.s)
                    font.weight: Font.DemiBold
                    color: UiTheme.on_accent
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }

    Loader {
        id: disconnect_loader
        x: 0
        y: section.save_y + 40 * section.s + 16 * section.s
        width: section.content_width
        height: 40 * section.s
        active: section.disconnect_present
        sourceComponent: DisconnectButton {
            integration_id: section.selected.id
            ui_scale: section.s
            onDisconnect_account: (id) => section.disconnect_account(id)
        }
    }

    Loader {
        id: note_loader
        x: 0
        y: section.save_y + 40 * section.s + (disconnect_loader.item ? 56 * section.s : 0) + 16 * section.s
        width: section.content_width
        active: section.note_present
        sourceComponent: ConfigStatusNote {
            config_status: section.config_status
            config_ok: section.config_ok
            ui_scale: section.s
        }
    }
}
