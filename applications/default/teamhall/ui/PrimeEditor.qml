import QtQuick
import Teamhall

// The prime directive: a title, a line and one multi-line field that takes the rest of
// the editor area, 20 px in from every edge.
Item {
    id: prime_editor
    objectName: "prime_editor"

    property var crew
    readonly property real ui_scale: crew ? crew.ui_scale : 0
    readonly property real content_width: width - 40 * ui_scale
    readonly property bool record_loaded: crew ? !crew.editor_loading : false

    x: 0
    y: 0
    width: crew ? crew.editor_area_width : 0
    height: crew ? crew.editor_area_height : 0

    Text {
        id: prime_title
        objectName: "prime_title"
        x: 20 * prime_editor.ui_scale
        y: 20 * prime_editor.ui_scale
        width: prime_editor.content_width
        height: Math.ceil(implicitHeight)
        text: "Prime Directive"
        font.pixelSize: 18 * prime_editor.ui_scale
        font.weight: Font.Bold
        color: CrewStyle.text_primary
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Rectangle {
        id: prime_divider
        objectName: "prime_divider"
        x: 20 * prime_editor.ui_scale
        y: prime_title.y + prime_title.height + 12 * prime_editor.ui_scale
        width: prime_editor.content_width
        height: 1
        color: CrewStyle.divider
    }

    InnerTextEditor {
        id: prime_text_editor
        objectName: "prime_text_editor"
        x: 20 * prime_editor.ui_scale
        y: prime_divider.y + 1 + 12 * prime_editor.ui_scale
        width: prime_editor.content_width
        height: Math.max(min_height, prime_editor.height - 20 * prime_editor.ui_scale - y)
        multi_line: true
        placeholder: "Enter prime directive instructions..."
        ui_scale: prime_editor.ui_scale
        takes_input: prime_editor.record_loaded
        content_height: prime_editor.crew ? prime_editor.crew.prime_directive_height : 0
        onTextChanged: if (prime_editor.crew) prime_editor.crew.prime_directive = text
        onEdited: if (prime_editor.crew) prime_editor.crew.prime_directive_edited(text)
    }
    Binding {
        target: prime_text_editor
        property: "text"
        value: prime_editor.crew ? prime_editor.crew.prime_directive : ""
    }
}
