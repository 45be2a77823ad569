import QtQuick
import Plugbay

// "ACTIONS": one button per action of the selected integration, then the note of the
// last result.
Item {
    id: section
    objectName: "actions_section"

    property var actions
    property string action_status: ""
    property bool action_ok: false
    property integrationItem selected
    property real ui_scale: 1.0
    property real viewport_width: 0
    signal run_action(string id, string action_id)

    readonly property real s: ui_scale
    readonly property real content_width: viewport_width - 48 * s - 48 * s
    readonly property bool has_result: action_status !== "" && action_status !== "running"
    readonly property int button_count: buttons.count

    readonly property real title_height: Math.ceil(title.implicitHeight)
    readonly property Item note: success_loader.item ? success_loader.item : error_loader.item
    readonly property real note_height: note ? note.box_height : 0
    readonly property real preferred_height: title_height + button_count * (12 * s + 40 * s)
                                             + (note ? 12 * s + note_height : 0)
    property real widest_button: 0
    readonly property real min_width: Math.max(Math.ceil(title.implicitWidth), widest_button)

    readonly property real buttons_y: title_height + 12 * s

    implicitHeight: preferred_height
    width: content_width

    function measure_buttons() {
        let widest = 0;
        for (let i = 0; i < buttons.count; ++i) {
            const b = buttons.itemAt(i);
            if (b) widest = Math.max(widest, b.button_width);
        }
        widest_button = widest;
    }

    Text {
        id: title
        objectName: "actions_title"
        x: 0
        y: 0
        width: section.content_width
        height: section.title_height
        text: "ACTIONS"
        font.pixelSize: Math.round(11 * section.s)
        font.weight: Font.Bold
        font.letterSpacing: 1.2
        color: UiTheme.text_disabled
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Repeater {
        id: buttons
        model: section.actions
        onItemAdded: section.measure_buttons()
        onItemRemoved: section.measure_buttons()
        delegate: ActionButton {
            x: 0
            y: section.buttons_y + index * (40 * section.s + 12 * section.s)
            width: section.content_width
            height: 40 * section.s
            index: model.index
            action: model.action
            action_status: section.action_status
            selected: section.selected
            ui_scale: section.s
            onButton_widthChanged: section.measure_buttons()
            onRun_action: (id, action_id) => section.run_action(id, action_id)
        }
    }

    Loader {
        id: success_loader
        x: 0
        y: section.buttons_y + section.button_count * (40 * section.s + 12 * section.s)
        width: section.content_width
        active: section.has_result && section.action_ok
        sourceComponent: ActionSuccessNote {
            action_status: section.action_status
            ui_scale: section.s
        }
    }

    Loader {
        id: error_loader
        x: 0
        y: success_loader.y
        width: section.content_width
        active: section.has_result && !section.action_ok
        sourceComponent: ActionErrorNote {
            action_status: section.action_status
            ui_scale: section.s
        }
    }
}
