import QtQuick
import Teamhall

// One entry of the selector's popup: the current one is a blue bar with white text, the
// one under the pointer grey with normal text. A click sets the selector's index, then
// raises its `selected`.
Rectangle {
    id: item_frame
    objectName: "item_frame"

    property Item combo: null
    property int row_index: -1
    property string entry: ""
    signal picked()

    readonly property real ui_scale: combo ? combo.ui_scale : 0
    readonly property bool hovered: item_touch.containsMouse
    readonly property bool current: combo !== null && row_index === combo.current_index

    height: 28 * ui_scale
    radius: 2 * ui_scale
    border.width: 0
    color: hovered ? CrewStyle.hover : (current ? CrewStyle.accent : "transparent")

    function pick() {
        const selector = combo
        const index = row_index
        if (selector) {
            selector.current_index = index
            selector.selected(index)
            selector.follow_source()
        }
        picked()
    }

    Text {
        objectName: "item_text"
        x: 8 * item_frame.ui_scale
        y: 0
        width: Math.max(0, item_frame.width - 16 * item_frame.ui_scale)
        height: 28 * item_frame.ui_scale
        text: item_frame.entry
        elide: Text.ElideRight
        font.pixelSize: 12 * item_frame.ui_scale
        color: item_frame.current && !item_frame.hovered ? CrewStyle.text_on_accent : CrewStyle.text_primary
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseArea {
        id: item_touch
        objectName: "item_touch"
        x: 0
        y: 0
        width: item_frame.width
        height: 28 * item_frame.ui_scale
        hoverEnabled: true
        enabled: true
        onClicked: item_frame.pick()
    }
}
