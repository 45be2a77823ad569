import QtQuick

// "AVAILABLE TOOLS" with the number of tools, over a box listing them one per row.
Item {
    id: section
    objectName: "tools_section"

    property var tools
    property real ui_scale: 1.0
    property real viewport_width: 0

    readonly property real s: ui_scale
    readonly property real content_width: viewport_width - 48 * s - 48 * s
    readonly property int count: chips.count
    readonly property real title_width: Math.ceil(title.implicitWidth)
    readonly property real count_width: Math.ceil(count_text.implicitWidth)
    readonly property real badge_width: count_width + 12 * s
    readonly property real header_height: Math.max(18 * s, Math.ceil(title.implicitHeight))
    // n rows of 30, 2 apart, inside 10 of padding above and below, and 20 more.
    readonly property real box_height: (count > 0 ? count * 30 * s + (count - 1) * 2 * s : 0) + 20 * s + 20 * s
    readonly property real header_group: title_width + 8 * s + badge_width
    readonly property real title_x: content_width > header_group ? (content_width - header_group) / 2 : 0

    readonly property real preferred_height: 1 + 12 * s + header_height + 12 * s + box_height
    property real widest_chip: 0
    readonly property real min_width: Math.max(header_group, 20 * s + widest_chip)

    implicitHeight: preferred_height
    width: content_width

    function measure_chips() {
        let widest = 0;
        for (let i = 0; i < chips.count; ++i) {
            const c = chips.itemAt(i);
            if (c) widest = Math.max(widest, c.min_width);
        }
        widest_chip = widest;
    }

    Rectangle {
        objectName: "tools_rule"
        x: 0
        y: 0
        width: section.content_width
        height: 1
        color: UiTheme.border
    }

    Item {
        objectName: "tools_header"
        x: 0
        y: 1 + 12 * section.s
        width: section.content_width
        height: section.header_height

        Text {
            id: title
            objectName: "tools_title"
            x: section.title_x
            y: 0
            width: section.title_width
            height: section.header_height
            text: "AVAILABLE TOOLS"
            font.pixelSize: Math.round(11 * section.s)
            font.weight: Font.Bold
            font.letterSpacing: 1.2
            color: UiTheme.text_disabled
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Rectangle {
            objectName: "tools_badge"
            x: section.title_x + section.title_width + 8 * section.s
            y: 0
            width: section.badge_width
            height: 18 * section.s
            radius: 9 * section.s
            color: UiTheme.tint_weak

            Text {
                id: count_text
                objectName: "tools_count"
                x: 6 * section.s
                y: 0
                width: section.count_width
                height: 18 * section.s
                text: String(section.count)
                font.pixelSize: Math.round(10 * section.s)
                color: UiTheme.text_disabled
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    Rectangle {
        id: box
        objectName: "tools_box"
        x: 0
        y: 1 + 12 * section.s + section.header_height + 12 * section.s
        width: section.content_width
        height: section.box_height
        radius: 10 * section.s
        color: UiTheme.panel
        border.width: 1
        border.color: UiTheme.border

        Repeater {
            id: chips
            model: section.tools
            onItemAdded: section.measure_chips()
            onItemRemoved: section.measure_chips()
            delegate: ToolChip {
                x: 10 * section.s
                y: 10 * section.s + index * 32 * section.s
                width: section.content_width - 20 * section.s
                height: 30 * section.s
                index: model.index
                tool_name: model.tool_name
                ui_scale: section.s
                onName_widthChanged: section.measure_chips()
            }
        }
    }
}
