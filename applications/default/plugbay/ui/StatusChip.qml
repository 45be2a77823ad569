import QtQuick
import Plugbay

// The detail header's status chip: the status word on a tinted pill as wide as the word
// plus 10 on each side.
Rectangle {
    id: chip
    objectName: "status_chip"

    property bool disabled: false
    property int status: 0
    property real ui_scale: 1.0
    readonly property real text_width: Math.ceil(label.implicitWidth)

    readonly property real s: ui_scale

    width: text_width + 20 * s
    height: 20 * s
    radius: 10 * s
    border.width: 0
    color: disabled ? UiTheme.with_alpha(UiTheme.muted, 0.3)
         : status === 2 ? UiTheme.with_alpha(UiTheme.success, 0.15)
         : status === 3 ? UiTheme.with_alpha(UiTheme.accent, 0.15)
         : status === 1 ? UiTheme.with_alpha(UiTheme.warning, 0.15)
         : UiTheme.with_alpha(UiTheme.muted, 0.3)

    Text {
        id: label
        objectName: "status_chip_text"
        x: 10 * chip.s
        width: chip.width - 20 * chip.s
        height: 20 * chip.s
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: Math.round(11 * chip.s)
        font.weight: Font.DemiBold
        text: StatusWords.label(chip.disabled, chip.status)
        color: chip.disabled ? UiTheme.text_disabled
             : chip.status === 2 ? UiTheme.success
             : chip.status === 3 ? UiTheme.accent
             : chip.status === 1 ? UiTheme.warning
             : UiTheme.muted
    }
}
