import QtQuick
import Teamhall

// One expanded section of the role editor: a multi-line field over one of the role's
// texts, exactly as high as the application's height for that text. An edit closes the
// tool dropdown, then reports the whole text.
InnerTextEditor {
    id: page

    property var crew
    // The root's text property, its height property and the callback an edit raises.
    property string text_property: ""
    property string height_property: ""
    property string edited_callback: ""
    readonly property real page_height: crew && height_property !== "" ? crew[height_property] : 0

    multi_line: true
    ui_scale: crew ? crew.ui_scale : 0
    x: 20 * ui_scale
    width: crew ? crew.editor_area_width - 40 * ui_scale : 0
    height: page_height
    content_height: page_height

    Binding {
        target: page
        property: "text"
        value: page.crew && page.text_property !== "" ? page.crew[page.text_property] : ""
    }
    onTextChanged: if (crew && text_property !== "") crew[text_property] = text
    onEdited: {
        if (!crew) return
        crew.tool_picker_open = false
        crew[edited_callback](text)
    }
}
