import QtQuick
import Teamhall

// The window's push button: its label with 12 px on each side, 32 px high. Only hover
// changes its look; there is no pressed style. The user places it and binds ui_scale.
Rectangle {
    id: button

    property string text: "Button"
    property bool danger: false
    property real ui_scale: 1.0
    signal clicked()

    // What the button asks of its user's layout: the label's width rounded up, plus padding.
    readonly property real preferred_width: Math.ceil(label.implicitWidth) + 24 * ui_scale
    readonly property bool hovered: touch.containsMouse

    width: preferred_width
    height: 32 * ui_scale
    radius: 6 * ui_scale
    border.width: 0
    color: danger ? (hovered ? "#a00000" : CrewStyle.danger)
                  : (hovered ? CrewStyle.button_hover : CrewStyle.button_background)

    Text {
        id: label
        objectName: button.objectName + "_label"
        x: 12 * button.ui_scale
        y: 0
        width: Math.max(0, button.width - 24 * button.ui_scale)
        height: 32 * button.ui_scale
        text: button.text
        color: button.danger ? "#ffffff" : CrewStyle.text_primary
        font.pixelSize: 14 * button.ui_scale
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseArea {
        id: touch
        objectName: button.objectName + "_touch"
        x: 0
        y: 0
        width: button.width
        height: 32 * button.ui_scale
        hoverEnabled: true
        onClicked: button.clicked()
    }
}
