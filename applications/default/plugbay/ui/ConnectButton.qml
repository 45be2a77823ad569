import QtQuick

// "Connect Account": starts the selected integration's authorisation.
Item {
    id: row
    objectName: "connect_row"

    property string integration_id: ""
    property real ui_scale: 1.0
    signal connect_account(string id)

    readonly property real label_width: Math.ceil(label.implicitWidth)
    readonly property real button_width: label_width + 32 * ui_scale
    readonly property real min_width: button_width
    readonly property real box_height: 40 * ui_scale

    implicitHeight: box_height

    Rectangle {
        objectName: "connect_button"
        x: 0
        y: 0
        width: row.button_width
        height: 40 * row.ui_scale
        radius: 10 * row.ui_scale
        color: hover.hovered ? UiTheme.with_alpha(UiTheme.accent, 0.85) : UiTheme.with_alpha(UiTheme.accent, 0.7)

        HoverHandler { id: hover }
        MouseArea {
            objectName: "connect_area"
            anchors.fill: parent
            onClicked: row.connect_account(row.integration_id)
        }
        Text {
            id: label
            objectName: "connect_label"
            x: 16 * row.ui_scale
            y: 0
            width: row.button_width - 32 * row.ui_scale
            height: 40 * row.ui_scale
            text: "Connect Account"
            font.pixelSize: Math.round(13 * row.ui_scale)
            font.weight: Font.DemiBold
            color: UiTheme.on_accent
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
