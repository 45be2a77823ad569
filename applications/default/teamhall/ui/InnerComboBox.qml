import QtQuick
import Teamhall

// The compact selector of the role editor: the current entry and "▼" in a 28 px box.
// A click opens its popup under the box (one at a time); a pick there sets
// current_index and raises `selected`. The user binds source_index; current_index
// follows it, and follows it again after a pick, so the box shows what the next role
// loaded into the same editor holds.
Rectangle {
    id: combo

    property var model: []
    property int source_index: 0
    property int current_index: source_index
    property real ui_scale: 1.0
    // Where the popup shows; the window's popup layer.
    property Item popup_layer: null
    signal selected(int index)

    property Item popup: null

    readonly property int entry_count: list_count(model)
    readonly property string current_text: {
        list_revision(model)
        return current_index >= 0 && current_index < entry_count ? list_at(model, current_index) : ""
    }

    function list_count(list) {
        if (!list) return 0
        if (list.count !== undefined) return list.count
        return list.length !== undefined ? list.length : 0
    }
    function list_at(list, index) {
        if (!list || index < 0) return ""
        if (list.revision !== undefined) return list.at(index)
        return index < list.length ? String(list[index]) : ""
    }
    function list_revision(list) {
        return list && list.revision !== undefined ? list.revision : 0
    }

    // A pick assigns current_index; this ties it to source_index again.
    function follow_source() {
        current_index = Qt.binding(function() { return combo.source_index })
    }

    function open_popup() {
        if (!popup_layer) return
        const next = popup_component.createObject(popup_layer, { combo: combo, host_layer: popup_layer })
        if (!next) return
        close_popup()
        popup = next
        // Right under the box, kept inside the window.
        const at = combo.mapToItem(popup_layer, 0, 28 * ui_scale)
        const w = Math.min(next.width, popup_layer.width)
        const h = Math.min(next.height, popup_layer.height)
        next.x = Math.max(0, Math.min(at.x, popup_layer.width - w))
        next.y = Math.max(0, Math.min(at.y, popup_layer.height - h))
        next.forceActiveFocus()
    }
    function close_popup() {
        if (popup) popup.close_popup()
        popup = null
    }

    // A popup whose selector is gone closes with it.
    Component.onDestruction: close_popup()

    width: 120 * ui_scale
    height: 28 * ui_scale
    radius: 4 * ui_scale
    border.width: 0
    color: CrewStyle.surface

    Text {
        id: value_text
        objectName: combo.objectName + "_value"
        x: 8 * combo.ui_scale
        y: 0
        width: Math.max(0, arrow_text.x - x)
        height: 28 * combo.ui_scale
        text: combo.current_text
        elide: Text.ElideRight
        font.pixelSize: 12 * combo.ui_scale
        color: CrewStyle.text_primary
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        id: arrow_text
        objectName: combo.objectName + "_arrow"
        width: Math.ceil(implicitWidth)
        x: combo.width - 8 * combo.ui_scale - width
        y: 0
        height: 28 * combo.ui_scale
        text: "▼"
        font.pixelSize: 10 * combo.ui_scale
        color: CrewStyle.text_muted
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseArea {
        objectName: combo.objectName + "_touch"
        x: 0
        y: 0
        width: combo.width
        height: combo.height
        enabled: true
        onClicked: combo.open_popup()
    }

    Component {
        id: popup_component
        ComboPopup {}
    }
}
