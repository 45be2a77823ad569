import QtQuick
import Teamhall

// One expanded section of the role editor: a multi-line field over one of the role's
// texts, exactly as high as the application's height for that text (page_height, which
// the user binds, as it binds the text both ways and answers `edited`).
InnerTextEditor {
    id: page

    property var crew
    property real page_height: 0

    multi_line: true
    ui_scale: crew ? crew.ui_scale : 0
    x: 20 * ui_scale
    width: crew ? crew.editor_area_width - 40 * ui_scale : 0
    height: page_height
    content_height: page_height
}
