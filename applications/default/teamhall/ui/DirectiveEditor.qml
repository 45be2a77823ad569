import QtQuick
import Teamhall

// The selected directive: its name as heading beside "Delete", the name and description
// fields, a line and the instructions field that takes the rest of the height. The
// heading elides, so a long name never pushes "Delete" out of the row.
Item {
    id: directive_editor
    objectName: "directive_editor"

    property var crew
    readonly property real ui_scale: crew ? crew.ui_scale : 0
    readonly property real content_width: width - 40 * ui_scale
    readonly property bool record_loaded: crew ? !crew.editor_loading : false

    x: 0
    y: 0
    width: crew ? crew.editor_area_width : 0
    height: crew ? crew.editor_area_height : 0

    Item {
        id: header_row
        objectName: "header_row"
        x: 20 * directive_editor.ui_scale
        y: 20 * directive_editor.ui_scale
        width: directive_editor.content_width
        height: Math.max(Math.ceil(heading_text.implicitHeight), 32 * directive_editor.ui_scale)

        Text {
            id: heading_text
            objectName: "heading_text"
            x: 0
            y: 0
            width: Math.max(0, header_row.width - delete_button.width)
            height: header_row.height
            text: directive_editor.crew && directive_editor.crew.directive_name !== ""
                  ? directive_editor.crew.directive_name : "Directive"
            elide: Text.ElideRight
            font.pixelSize: 18 * directive_editor.ui_scale
            font.weight: Font.Bold
            color: CrewStyle.text_primary
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        InnerButton {
            id: delete_button
            objectName: "delete_button"
            x: header_row.width - width
            y: 0
            text: "Delete"
            danger: true
            ui_scale: directive_editor.ui_scale
            onClicked: if (directive_editor.crew) directive_editor.crew.request_delete()
        }
    }

    Item {
        id: name_row
        objectName: "name_row"
        x: 20 * directive_editor.ui_scale
        y: header_row.y + header_row.height + 10 * directive_editor.ui_scale
        width: directive_editor.content_width
        height: Math.max(Math.ceil(name_label.implicitHeight), name_editor.min_height)

        Text {
            id: name_label
            objectName: "name_label"
            x: 0
            y: 0
            width: 60 * directive_editor.ui_scale
            height: name_row.height
            text: "Name"
            font.pixelSize: 12 * directive_editor.ui_scale
            color: CrewStyle.text_secondary
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        InnerTextEditor {
            id: name_editor
            objectName: "name_editor"
            x: 68 * directive_editor.ui_scale
            y: 0
            width: Math.max(0, name_row.width - x)
            height: name_row.height
            placeholder: "Directive name"
            ui_scale: directive_editor.ui_scale
            takes_input: directive_editor.record_loaded
            onTextChanged: if (directive_editor.crew) directive_editor.crew.directive_name = text
            onEdited: if (directive_editor.crew) directive_editor.crew.directive_name_edited(text)
        }
        Binding {
            target: name_editor
            property: "text"
            value: directive_editor.crew ? directive_editor.crew.directive_name : ""
        }
    }

    Item {
        id: description_row
        objectName: "description_row"
        x: 20 * directive_editor.ui_scale
        y: name_row.y + name_row.height + 10 * directive_editor.ui_scale
        width: directive_editor.content_width
        height: Math.max(Math.ceil(description_label.implicitHeight), description_editor.min_height)

        Text {
            id: description_label
            objectName: "description_label"
            x: 0
            y: 0
            width: 60 * directive_editor.ui_scale
            height: description_row.height
            text: "Desc"
            font.pixelSize: 12 * directive_editor.ui_scale
            color: CrewStyle.text_secondary
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        InnerTextEditor {
            id: description_editor
            objectName: "description_editor"
            x: 68 * directive_editor.ui_scale
            y: 0
            width: Math.max(0, description_row.width - x)
            height: description_row.height
            placeholder: "Short description"
            ui_scale: directive_editor.ui_scale
            takes_input: directive_editor.record_loaded
            onTextChanged: if (directive_editor.crew) directive_editor.crew.directive_description = text
            onEdited: if (directive_editor.crew) directive_editor.crew.directive_description_edited(text)
        }
        Binding {
            target: description_editor
            property: "text"
            value: directive_editor.crew ? directive_editor.crew.directive_description : ""
        }
    }

    Rectangle {
        id: body_divider
        objectName: "body_divider"
        x: 20 * directive_editor.ui_scale
        y: description_row.y + description_row.height + 10 * directive_editor.ui_scale
        width: directive_editor.content_width
        height: 1
        color: CrewStyle.divider
    }

    InnerTextEditor {
        id: body_editor
        objectName: "body_editor"
        x: 20 * directive_editor.ui_scale
        y: body_divider.y + 1 + 10 * directive_editor.ui_scale
        width: directive_editor.content_width
        height: Math.max(min_height, directive_editor.height - 20 * directive_editor.ui_scale - y)
        multi_line: true
        placeholder: "Directive instructions..."
        ui_scale: directive_editor.ui_scale
        takes_input: directive_editor.record_loaded
        content_height: directive_editor.crew ? directive_editor.crew.directive_body_height : 0
        onTextChanged: if (directive_editor.crew) directive_editor.crew.directive_body = text
        onEdited: if (directive_editor.crew) directive_editor.crew.directive_body_edited(text)
    }
    Binding {
        target: body_editor
        property: "text"
        value: directive_editor.crew ? directive_editor.crew.directive_body : ""
    }
}
