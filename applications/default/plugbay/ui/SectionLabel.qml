import QtQuick
import Plugbay

// A section caption between two rule cells, centred in its width. The centre-aligned row
// leaves the rule cells zero wide, so no rule shows; the caption keeps its natural width
// and starts 12 in when the label is narrower than it.
Item {
    id: label
    objectName: "section_label"

    property string text: ""
    property real ui_scale: 1.0

    readonly property real s: ui_scale
    readonly property real caption_width: Math.ceil(caption.implicitWidth)
    readonly property real minimum_width: caption_width + 24 * s
    readonly property real caption_x: width > minimum_width ? (width - caption_width) / 2 : 12 * s

    implicitHeight: Math.max(1, caption.implicitHeight)
    height: implicitHeight

    Rectangle {
        objectName: "section_rule_left"
        x: label.caption_x - 12 * label.s
        y: 0
        width: 0
        height: 1
        color: UiTheme.border
    }
    Text {
        id: caption
        objectName: "section_caption"
        x: label.caption_x
        y: 0
        width: label.caption_width
        height: label.height
        text: label.text
        font.pixelSize: Math.round(10 * label.s)
        font.weight: Font.Bold
        font.letterSpacing: 1.8
        color: UiTheme.text_secondary
        wrapMode: Text.NoWrap
        clip: true
    }
    Rectangle {
        objectName: "section_rule_right"
        x: label.caption_x + label.caption_width + 12 * label.s
        y: 0
        width: 0
        height: 1
        color: UiTheme.border
    }
}
