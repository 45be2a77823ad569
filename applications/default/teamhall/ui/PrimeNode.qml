import QtQuick
import Teamhall

// The sidebar's "Prime Directive" line: drawn selected while the prime directive is the
// selection; no hover look.
Rectangle {
    id: entry

    property bool selected: false
    property real ui_scale: 1.0
    signal clicked()

    height: 36 * ui_scale
    radius: 6 * ui_scale
    border.width: 0
    color: selected ? CrewStyle.accent : "transparent"

    Text {
        objectName: "prime_glyph"
        x: 10 * entry.ui_scale
        y: 0
        width: 16 * entry.ui_scale
        height: 36 * entry.ui_scale
        text: "★"
        font.pixelSize: 13 * entry.ui_scale
        color: entry.selected ? "#ffffff" : "#ffc107"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        objectName: "prime_label"
        x: 30 * entry.ui_scale
        y: 0
        width: Math.ceil(implicitWidth)
        height: 36 * entry.ui_scale
        text: "Prime Directive"
        font.pixelSize: 13 * entry.ui_scale
        font.weight: Font.DemiBold
        color: entry.selected ? "#ffffff" : CrewStyle.text_primary
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseArea {
        objectName: "prime_touch"
        x: 0
        y: 0
        width: entry.width
        height: 36 * entry.ui_scale
        onClicked: entry.clicked()
    }
}
