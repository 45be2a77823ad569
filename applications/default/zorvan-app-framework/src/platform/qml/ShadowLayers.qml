import QtQuick

// A soft shadow behind the item it fills, drawn as a few widening translucent rounded
// rectangles: the software renderer has no blur.
Item {
    id: shadow
    property real offset_y: 0
    property real blur: 0
    property real corner_radius: 0
    property color shadow_color: "#18000000"
    readonly property int layer_count: 4

    anchors.fill: parent

    Repeater {
        model: shadow.layer_count
        Rectangle {
            required property int index
            // Spreads from just inside the edge to about two thirds of the blur outside it.
            readonly property real spread: shadow.blur * (2 * index - 1) / 8
            x: -spread
            y: shadow.offset_y - spread
            width: shadow.width + 2 * spread
            height: shadow.height + 2 * spread
            radius: Math.max(0, shadow.corner_radius + spread)
            color: Qt.rgba(shadow.shadow_color.r, shadow.shadow_color.g, shadow.shadow_color.b,
                           shadow.shadow_color.a / shadow.layer_count)
        }
    }
}
