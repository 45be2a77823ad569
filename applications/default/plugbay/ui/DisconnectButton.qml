import QtQuick

// "Disconnect": a row as wide as the section with the button at its start.
Item {
    id: row
    objectName: "disconnect_row"

    property string integration_id: ""
    property real ui_scale: 1.0
    signal disconnect_account(string id)

    readonly property real label_width: Math.ceil(label.implicitWidth)
    readonly property real button_width: label_width + 32 * ui_scale
    readonly property real min_width: button_width

    implicitHeight: 40 * ui_scale

    Rectangle {
        id: button
        objectName: "disconnect_button"
        x: 0
        y: 0
        width: row.button_width
        height: 40 * row.ui_scale
        radius: 10 * row.ui_scale
        color: hover.hovered ? UiTheme.with_alpha(UiTheme.danger, 0.15) : "transparent"

        HoverHandler { id: hover }
        MouseArea {
            objectName: "disconnect_area"
            anchors.fill: parent
            onClicked: row.disconnect_account(row.integration_id)
        }
        Text {
            id: label
            objectName: "disconnect_label"
            x: 16 * row.ui_scale
            y: 0
            width: row.button_width - 32 * row.ui_scale
            height: 40 * row.ui_scale
            text: "Disconnect"
            font.pixelSize: Math.round(13 * row.ui_scale)
            font.weight: Font.DemiBold
            color: UiTheme.danger
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
