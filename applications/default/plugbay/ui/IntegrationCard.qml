import QtQuick
import Plugbay

// One integration's tile: its icon on a tinted square, its name and a status line of a
// dot and the status word. Hover changes the box's fill and border; a click anywhere on
// it raises `clicked`.
Rectangle {
    id: card
    objectName: "integration_card"

    property integrationItem item
    property real ui_scale: 1.0
    signal clicked()

    readonly property real s: ui_scale
    readonly property bool hovered: touch.containsMouse
    readonly property bool not_installed: item.status === 0
    readonly property bool dimmed: not_installed || item.disabled

    height: 72 * s
    radius: 14 * s
    border.width: 1
    color: hovered ? (UiTheme.light ? "#F0F0F0" : "#2E2E32") : UiTheme.field_background
    border.color: UiTheme.with_alpha_byte(UiTheme.light ? "#000000" : "#FFFFFF", hovered ? 33 : 20)

    MouseArea {
        id: touch
        objectName: "card_touch"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton
        onClicked: card.clicked()
    }

    Item {
        id: icon_column
        objectName: "card_icon_column"
        x: 16 * card.s
        y: 16 * card.s
        width: 36 * card.s
        height: card.height - 32 * card.s

        Rectangle {
            objectName: "card_icon_box"
            x: 0
            y: (icon_column.height - 36 * card.s) / 2
            width: 36 * card.s
            height: 36 * card.s
            radius: 9 * card.s
            border.width: 1
            color: UiTheme.accent_colour(card.item.accent_r, card.item.accent_g, card.item.accent_b,
                                         card.not_installed ? 15 : 38)
            border.color: UiTheme.accent_colour(card.item.accent_r, card.item.accent_g, card.item.accent_b,
                                                card.not_installed ? 0 : 76)

            Text {
                objectName: "card_icon_glyph"
                width: 36 * card.s
                height: 36 * card.s
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                font.family: "Material Icons Round"
                font.pixelSize: Math.round(18 * card.s)
                text: card.item.icon
                color: UiTheme.with_alpha_byte(UiTheme.text, card.dimmed ? 51 : 229)
            }
        }
    }

    Item {
        id: text_column
        objectName: "card_text_column"
        x: 64 * card.s
        y: 16 * card.s
        width: card.width - 80 * card.s
        height: card.height - 32 * card.s

        // Name line and status line, 4 apart, centred as a pair.
        readonly property real name_height: name.implicitHeight
        readonly property real line_height: Math.max(7 * card.s, status_text.implicitHeight)
        readonly property real stack_top: (height - name_height - 4 * card.s - line_height) / 2

        Text {
            id: name
            objectName: "card_name"
            x: 0
            y: text_column.stack_top
            width: text_column.width
            height: text_column.name_height
            text: card.item.name
            font.pixelSize: Math.round(13 * card.s)
            font.weight: Font.DemiBold
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            color: card.dimmed ? UiTheme.text_disabled : UiTheme.text
        }

        Item {
            id: status_line
            objectName: "card_status_line"
            x: 0
            y: text_column.stack_top + text_column.name_height + 4 * card.s
            width: text_column.width
            height: text_column.line_height

            Rectangle {
                objectName: "card_status_dot"
                x: 0
                y: (status_line.height - 7 * card.s) / 2
                width: 7 * card.s
                height: 7 * card.s
                radius: 3.5 * card.s
                border.width: 0
                color: card.item.disabled ? UiTheme.muted
                     : card.item.status === 2 ? UiTheme.success
                     : card.item.status === 3 ? UiTheme.accent
                     : card.item.status === 1 ? UiTheme.warning
                     : UiTheme.muted
            }

            TextMetrics {
                id: ellipsis
                font: status_text.font
                text: "\u2026"
            }

            Text {
                id: status_text
                objectName: "card_status_text"
                readonly property real natural_width: Math.ceil(implicitWidth)
                readonly property real minimum_width: Math.min(natural_width, Math.ceil(ellipsis.advanceWidth))
                x: 12 * card.s
                y: 0
                width: Math.max(minimum_width, Math.min(natural_width, status_line.width - 12 * card.s))
                height: status_line.height
                text: StatusWords.label(card.item.disabled, card.item.status)
                font.pixelSize: Math.round(11 * card.s)
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                color: card.item.disabled ? UiTheme.text_disabled
                     : card.item.status === 2 ? UiTheme.success
                     : card.item.status === 3 ? UiTheme.accent
                     : card.item.status === 1 ? UiTheme.warning
                     : UiTheme.text_disabled
            }
        }
    }
}
