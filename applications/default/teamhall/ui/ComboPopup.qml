import QtQuick
import Teamhall
import ZorvanFramework

// The selector's popup: one row per entry on a shadowed frame, (8 + 28 n) px high and
// as wide as the box. Any click closes it (a row's pick runs first), and so does Escape.
// It lives in the window's popup layer and goes when closed.
Item {
    id: popup
    objectName: "selector_popup"

    property Item combo: null
    property Item host_layer: null
    readonly property bool is_popup: true
    readonly property real ui_scale: combo ? combo.ui_scale : 0
    readonly property int row_count: combo ? combo.entry_count : 0

    width: combo ? combo.width : 0
    height: (8 + 28 * row_count) * ui_scale

    Component.onCompleted: if (host_layer) host_layer.opened(popup)

    function close_popup() {
        if (!visible) return
        visible = false
        if (host_layer) host_layer.closed(popup)
        parent = null
        if (combo && combo.popup === popup) combo.popup = null
        popup.destroy()
    }

    onComboChanged: if (!combo) close_popup()

    Keys.onPressed: function(event) {
        if (event.key === Qt.Key_Escape || event.text === "\u001b") {
            event.accepted = true
            close_popup()
        }
    }

    Item {
        objectName: "selector_popup_shadow"
        x: 0
        y: 0
        width: popup.width
        height: popup.height

        ShadowLayers {
            offset_y: 0
            blur: 8 * popup.ui_scale
            corner_radius: 4 * popup.ui_scale
            shadow_color: CrewStyle.backdrop
        }
    }

    Rectangle {
        id: frame
        objectName: "selector_popup_frame"
        x: 0
        y: 0
        width: popup.width
        height: popup.height
        radius: 4 * popup.ui_scale
        border.width: 0
        color: CrewStyle.surface

        // A click on the frame's padding closes the popup too.
        MouseArea {
            x: 0
            y: 0
            width: frame.width
            height: frame.height
            onClicked: popup.close_popup()
        }

        Repeater {
            objectName: "selector_popup_rows"
            model: popup.combo ? popup.combo.model : []
            delegate: ComboItem {
                combo: popup.combo
                row_index: index
                entry: model.text !== undefined ? model.text : modelData
                x: 4 * popup.ui_scale
                y: (4 + 28 * index) * popup.ui_scale
                width: popup.width - 8 * popup.ui_scale
                onPicked: popup.close_popup()
            }
        }
    }
}
