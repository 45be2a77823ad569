import QtQuick

// A field label above a bordered box holding one single-line text input. The box holds
// no text of its own: it shows `value` and reports every keystroke through `edited`, so
// the owner can keep one window property and the text as one value.
Item {
    id: field

    property string label: ""
    property bool secret: false
    property string value: ""
    property real ui_scale: 1.0
    signal edited(string value)

    readonly property real label_height: Math.ceil(label_text.implicitHeight)
    // The row's own height: label, 6 apart, then the 38-high box.
    readonly property real preferred_height: label_height + 6 * ui_scale + 38 * ui_scale
    readonly property real input_natural_width: Math.ceil(input.contentWidth)
    readonly property real min_width: Math.max(Math.ceil(label_text.implicitWidth),
                                               input_natural_width + 24 * ui_scale)

    implicitHeight: preferred_height

    Text {
        id: label_text
        objectName: "field_label"
        x: 0
        y: 0
        width: field.width
        height: field.label_height
        text: field.label
        textFormat: Text.PlainText
        font.pixelSize: Math.round(11 * field.ui_scale)
        font.weight: Font.DemiBold
        font.letterSpacing: 0.5
        color: UiTheme.text_secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Rectangle {
        id: box
        objectName: "input_box"
        x: 0
        y: field.label_height + 6 * field.ui_scale
        width: field.width
        height: 38 * field.ui_scale
        radius: 8 * field.ui_scale
        color: UiTheme.surface
        border.width: 1
        border.color: input.activeFocus ? UiTheme.accent : UiTheme.border

        TextInput {
            id: input
            objectName: "field_input"
            x: 12 * field.ui_scale
            y: 0
            // Never narrower than its text: a long value runs past the box's right edge.
            width: Math.max(box.width - 24 * field.ui_scale, field.input_natural_width)
            height: 38 * field.ui_scale
            text: field.value
            font.pixelSize: Math.round(13 * field.ui_scale)
            color: UiTheme.text
            verticalAlignment: TextInput.AlignVCenter
            horizontalAlignment: TextInput.AlignLeft
            echoMode: field.secret ? TextInput.Password : TextInput.Normal
            enabled: true
            readOnly: false
            selectByMouse: true
            clip: false
            selectionColor: StylePalette.selection_background_color
            selectedTextColor: StylePalette.selection_foreground_color
            onTextEdited: field.edited(text)
            Accessible.role: Accessible.EditableText
            Accessible.editable: true
            // Qt reports an input's clear text as its value even in password mode, so a
            // secret input is exposed through the stand-in below instead.
            Accessible.ignored: field.secret
        }

        // A secret input as assistive technology sees it: a text input without a value.
        Item {
            objectName: "secret_input_access"
            x: input.x
            y: input.y
            width: input.width
            height: input.height
            Accessible.role: Accessible.EditableText
            Accessible.editable: true
            Accessible.passwordEdit: true
            Accessible.focused: input.activeFocus
            Accessible.ignored: !field.secret
        }
    }
}
