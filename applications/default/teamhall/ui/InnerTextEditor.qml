import QtQuick
import Teamhall

// The window's one text field: a rounded frame holding a one-line input or a scrolling,
// word-wrapping input, and the placeholder over it while the text is empty. `edited`
// follows every change the user makes, after `text` holds it; a change made through
// `text` raises nothing. Users bind `text` with a Binding (so the field's own writes keep
// the link) and write it back from onTextChanged.
Rectangle {
    id: editor

    property string text: ""
    property string placeholder: ""
    property bool multi_line: false
    property real ui_scale: 1.0
    // How tall the scrolling input's content is at least; the visible height is the frame's.
    property real content_height: 0
    // False while the field's item has not arrived: dimmed and deaf to keys. A click
    // meanwhile takes the keyboard from every other field and, once the item is in,
    // gives this one the focus with its caret where the click was.
    property bool takes_input: true
    readonly property real min_height: (multi_line ? 80 : 32) * ui_scale
    signal accepted()
    signal edited()

    readonly property real visible_width: width - 12 * ui_scale
    readonly property real visible_height: height - 12 * ui_scale

    color: CrewStyle.button_background
    radius: 6 * ui_scale
    border.width: 0
    opacity: takes_input ? 1 : 0.5

    property bool click_held: false
    property point held_click: Qt.point(0, 0)

    function input_item() {
        if (single_line_slot.item) return single_line_slot.item
        if (multi_line_slot.item) return multi_line_slot.item.input
        return null
    }

    function take_held_click() {
        if (!click_held) return
        click_held = false
        const input = input_item()
        if (!input) return
        input.forceActiveFocus()
        const at = editor.mapToItem(input, held_click.x, held_click.y)
        input.cursorPosition = input.positionAt(at.x, at.y)
    }

    // An input reports its own change: the comparison tells the user's typing from the
    // text arriving through `text` (then the two already agree).
    function take_from_input(value) {
        if (value === editor.text) return
        editor.text = value
        editor.edited()
    }

    Item {
        id: editor_clip
        objectName: editor.objectName + "_clip"
        x: 0
        y: 0
        width: editor.width
        height: editor.height
        clip: true
        enabled: editor.takes_input
        // Once the inputs take focus again.
        onEnabledChanged: if (enabled) editor.take_held_click()

        Loader {
            id: single_line_slot
            active: !editor.multi_line
            sourceComponent: TextInput {
                objectName: editor.objectName + "_single_line_input"
                x: 6 * editor.ui_scale
                y: 6 * editor.ui_scale
                width: editor.visible_width
                height: editor.visible_height
                text: editor.text
                color: CrewStyle.text_primary
                selectionColor: CrewStyle.accent
                selectedTextColor: "#ffffff"
                selectByMouse: true
                font.pixelSize: 13 * editor.ui_scale
                wrapMode: TextInput.NoWrap
                enabled: true
                readOnly: false
                onTextChanged: editor.take_from_input(text)
                onAccepted: editor.accepted()
                // Its value is its text; an input carries no label.
                Accessible.role: Accessible.EditableText
            }
        }

        Loader {
            id: multi_line_slot
            active: editor.multi_line
            sourceComponent: Flickable {
                id: scroll
                readonly property Item input: multi_line_input
                objectName: editor.objectName + "_multi_line_scroll"
                x: 6 * editor.ui_scale
                y: 6 * editor.ui_scale
                width: editor.visible_width
                height: editor.visible_height
                contentWidth: editor.visible_width
                contentHeight: Math.max(editor.visible_height, editor.content_height)
                interactive: true
                boundsBehavior: Flickable.StopAtBounds

                TextEdit {
                    id: multi_line_input
                    objectName: editor.objectName + "_multi_line_input"
                    x: 0
                    y: 0
                    width: editor.visible_width
                    height: Math.max(scroll.contentHeight, editor.visible_height)
                    text: editor.text
                    textFormat: TextEdit.PlainText
                    color: CrewStyle.text_primary
                    selectionColor: CrewStyle.accent
                    selectedTextColor: "#ffffff"
                    selectByMouse: true
                    font.pixelSize: 13 * editor.ui_scale
                    wrapMode: TextEdit.Wrap
                    enabled: true
                    readOnly: false
                    onTextChanged: editor.take_from_input(text)
                    Accessible.role: Accessible.EditableText
                }
            }
        }

        Loader {
            id: placeholder_slot
            active: editor.text === "" && editor.placeholder !== ""
            sourceComponent: Text {
                objectName: editor.objectName + "_placeholder_text"
                x: 6 * editor.ui_scale
                y: 6 * editor.ui_scale
                width: Math.ceil(implicitWidth)
                height: Math.ceil(implicitHeight)
                text: editor.placeholder
                color: CrewStyle.text_muted
                font.pixelSize: 13 * editor.ui_scale
                verticalAlignment: Text.AlignTop
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    // Over the dimmed field only. Holding the keyboard itself, it lets no key reach a
    // field; a click elsewhere takes the keyboard and the held click with it.
    MouseArea {
        id: waiting_touch
        objectName: editor.objectName + "_waiting_touch"
        x: 0
        y: 0
        width: editor.width
        height: editor.height
        visible: !editor.takes_input
        enabled: !editor.takes_input
        onPressed: function(mouse) {
            editor.held_click = Qt.point(mouse.x, mouse.y)
            editor.click_held = true
            forceActiveFocus()
        }
        onActiveFocusChanged: if (!activeFocus && !editor.takes_input) editor.click_held = false
    }
}
