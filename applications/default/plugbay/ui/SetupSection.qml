import QtQuick
import Plugbay

// The selected integration's setup text under its title, in a box that grows with the
// wrapped text.
Item {
    id: section
    objectName: "setup_section"

    property integrationItem selected
    property real ui_scale: 1.0
    property real viewport_width: 0

    readonly property real s: ui_scale
    readonly property real content_width: viewport_width - 48 * s - 48 * s
    readonly property real title_height: Math.ceil(title.implicitHeight)
    readonly property real box_height: Math.ceil(setup_text.implicitHeight) + 28 * s

    readonly property real preferred_height: title_height + 12 * s + box_height
    readonly property real min_width: Math.ceil(title.implicitWidth)

    implicitHeight: preferred_height
    width: content_width

    Text {
        id: title
        objectName: "setup_title"
        x: 0
        y: 0
        width: section.content_width
        height: section.title_height
        text: section.selected.status === 0 ? "INSTALLATION" : "SETUP INSTRUCTIONS"
        font.pixelSize: Math.round(11 * section.s)
        font.weight: Font.Bold
        font.letterSpacing: 1.2
        color: UiTheme.text_disabled
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Rectangle {
        objectName: "setup_box"
        x: 0
        y: title.height + 12 * section.s
        width: section.content_width
        height: section.box_height
        radius: 10 * section.s
        color: UiTheme.panel
        border.width: 1
        border.color: UiTheme.border

        Text {
            id: setup_text
            objectName: "setup_text"
            x: 18 * section.s
            y: 14 * section.s
            width: Math.max(0, section.content_width - 36 * section.s)
            height: Math.ceil(implicitHeight)
            text: section.selected.setup_hint
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: Math.round(13 * section.s)
            color: UiTheme.text_secondary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
