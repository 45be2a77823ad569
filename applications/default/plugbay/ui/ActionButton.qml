import QtQuick
import Plugbay

// One action: a button as wide as its label at the start of a row as wide as the
// section. While an action runs every button reads "Running...", is dimmed and takes no
// clicks, but still shows the pointer's hover.
Item {
    id: row
    objectName: "action_row_" + index

    property actionItem action
    property int index: 0
    property string action_status: ""
    property integrationItem selected
    property real ui_scale: 1.0
    signal run_action(string id, string action_id)

    readonly property bool running: action_status === "running"
    readonly property real label_width: Math.ceil(label.implicitWidth)
    readonly property real button_width: label_width + 32 * ui_scale
    readonly property real min_width: button_width

    implicitHeight: 40 * ui_scale

    Item {
        objectName: "action_opacity"
        x: 0
        y: 0
        width: row.button_width
        height: 40 * row.ui_scale
        opacity: row.running ? 0.55 : 1.0

        Rectangle {
            id: button
            objectName: "action_button"
            anchors.fill: parent
            radius: 10 * row.ui_scale
            color: UiTheme.accent_colour(row.selected.accent_r, row.selected.accent_g, row.selected.accent_b,
                                         UiTheme.alpha_byte(hover.hovered ? 0.9 : 0.75))

            // A disabled MouseArea reports no hover, so hover has its own handler.
            HoverHandler { id: hover }
            MouseArea {
                objectName: "action_area"
                anchors.fill: parent
                enabled: !row.running
                onClicked: row.run_action(row.selected.id,
                                          row.action.id)
            }
            Text {
                id: label
                objectName: "action_label"
                x: 16 * row.ui_scale
                y: 0
                width: row.button_width - 32 * row.ui_scale
                height: 40 * row.ui_scale
                text: row.running ? "Running..." : row.action.label
                textFormat: Text.PlainText
                font.pixelSize: Math.round(13 * row.ui_scale)
                font.weight: Font.DemiBold
                color: "#FFFFFF"
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
