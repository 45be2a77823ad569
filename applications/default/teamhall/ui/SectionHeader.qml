import QtQuick
import Teamhall

// The line that opens and closes one section of the role editor: the arrow, the bold
// title, a grey fill under the pointer. It only reports the click; its user flips the
// section's flag, which comes back through `expanded`.
Item {
    id: header

    property string title: ""
    property bool expanded: false
    property real ui_scale: 1.0
    signal clicked()

    // What it asks of its user's layout: 4 + 14 + 6 px and the title; 32 px high.
    readonly property real minimum_width: (4 + 14 + 6) * ui_scale + Math.ceil(title_text.implicitWidth)

    height: 32 * ui_scale

    Rectangle {
        id: frame
        objectName: header.objectName + "_frame"
        x: 0
        y: 0
        width: header.width
        height: 32 * header.ui_scale
        radius: 4 * header.ui_scale
        border.width: 0
        color: touch.containsMouse ? CrewStyle.hover : "transparent"

        Text {
            objectName: header.objectName + "_arrow"
            x: 4 * header.ui_scale
            y: 0
            width: 14 * header.ui_scale
            height: 32 * header.ui_scale
            text: header.expanded ? "▼" : "▶"
            font.pixelSize: 10 * header.ui_scale
            color: CrewStyle.text_muted
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            id: title_text
            objectName: header.objectName + "_title"
            x: 24 * header.ui_scale
            y: 0
            // The title is never cut: its cell takes the text's whole width.
            width: Math.max(Math.ceil(implicitWidth), header.width - 24 * header.ui_scale)
            height: 32 * header.ui_scale
            text: header.title
            font.pixelSize: 12 * header.ui_scale
            font.weight: Font.DemiBold
            color: CrewStyle.text_secondary
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        MouseArea {
            id: touch
            objectName: header.objectName + "_touch"
            x: 0
            y: 0
            width: header.width
            height: 32 * header.ui_scale
            hoverEnabled: true
            onClicked: header.clicked()
        }
    }
}
