import QtQuick

// A bordered message box whose height follows its text wrapped at the box width: the
// shape every note of the detail view shares. The user sets the width.
Rectangle {
    id: note

    property string message: ""
    property color tone: UiTheme.danger
    property real fill_alpha: 0.1
    property real border_alpha: 0.3
    // Unscaled insets and sizes; the note multiplies them by ui_scale.
    property real inset_x: 12
    property real inset_y: 8
    property real font_size: 12
    property real corner: 8
    property real ui_scale: 1.0
    property alias text_item: message_text

    readonly property real text_height: Math.ceil(message_text.implicitHeight)
    readonly property real box_height: text_height + 2 * inset_y * ui_scale

    implicitHeight: box_height
    height: box_height
    radius: corner * ui_scale
    color: UiTheme.with_alpha(tone, fill_alpha)
    border.width: 1
    border.color: UiTheme.with_alpha(tone, border_alpha)

    Text {
        id: message_text
        objectName: "note_text"
        x: note.inset_x * note.ui_scale
        y: note.inset_y * note.ui_scale
        width: Math.max(0, note.width - 2 * note.inset_x * note.ui_scale)
        height: note.text_height
        text: note.message
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: Math.round(note.font_size * note.ui_scale)
        color: note.tone
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
