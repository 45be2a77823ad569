import QtQuick

// The pill in the detail header that enables or disables the selected integration.
Rectangle {
    id: pill
    objectName: "toggle_button"

    property string integration_id: ""
    property bool disabled: false
    property real ui_scale: 1.0
    signal toggle_enabled(string id)

    readonly property real label_width: Math.ceil(label.implicitWidth)
    readonly property real button_width: label_width + 28 * ui_scale
    readonly property color tone: disabled ? UiTheme.success : UiTheme.danger

    implicitWidth: button_width
    implicitHeight: 20 * ui_scale
    width: button_width
    height: 20 * ui_scale
    radius: 10 * ui_scale
    color: disabled ? UiTheme.with_alpha(tone, hover.hovered ? 0.22 : 0.12)
                    : UiTheme.with_alpha(tone, hover.hovered ? 0.14 : 0.07)
    border.width: 1
    border.color: UiTheme.with_alpha(tone, disabled ? 0.35 : 0.25)

    HoverHandler { id: hover }
    MouseArea {
        objectName: "toggle_area"
        anchors.fill: parent
        onClicked: pill.toggle_enabled(pill.integration_id)
    }
    Text {
        id: label
        objectName: "toggle_label"
        x: 14 * pill.ui_scale
        y: 0
        width: pill.button_width - 28 * pill.ui_scale
        height: 20 * pill.ui_scale
        text: pill.disabled ? "Enable" : "Disable"
        font.pixelSize: Math.round(11 * pill.ui_scale)
        font.weight: Font.DemiBold
        color: pill.tone
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
