import QtQuick
import Teamhall

// Asks before a directive or role goes: a dimmed editor area with a centred card. Any
// click but the two buttons' cancels, the card's own surface included.
Rectangle {
    id: dialog_backdrop
    objectName: "dialog_backdrop"

    property var crew
    readonly property real ui_scale: crew ? crew.ui_scale : 0

    x: 0
    y: 0
    width: crew ? crew.editor_area_width : 0
    height: crew ? crew.editor_area_height : 0
    color: CrewStyle.backdrop

    MouseArea {
        objectName: "dialog_backdrop_touch"
        x: 0
        y: 0
        width: dialog_backdrop.width
        height: dialog_backdrop.height
        enabled: true
        onClicked: if (dialog_backdrop.crew) dialog_backdrop.crew.cancel_delete()
    }

    Rectangle {
        id: card
        objectName: "card"
        width: 320 * dialog_backdrop.ui_scale
        height: 160 * dialog_backdrop.ui_scale
        x: (dialog_backdrop.width - width) / 2
        y: (dialog_backdrop.height - height) / 2
        radius: 12 * dialog_backdrop.ui_scale
        border.width: 0
        color: CrewStyle.surface

        Text {
            id: title_text
            objectName: "title_text"
            x: 20 * dialog_backdrop.ui_scale
            y: 20 * dialog_backdrop.ui_scale
            width: 280 * dialog_backdrop.ui_scale
            height: Math.ceil(implicitHeight)
            text: "Delete \"" + (dialog_backdrop.crew ? dialog_backdrop.crew.delete_target_name : "") + "\"?"
            color: CrewStyle.text_primary
            font.pixelSize: 16 * dialog_backdrop.ui_scale
            font.weight: Font.DemiBold
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            id: body_text
            objectName: "body_text"
            x: 20 * dialog_backdrop.ui_scale
            y: title_text.y + title_text.height + 12 * dialog_backdrop.ui_scale
            width: 280 * dialog_backdrop.ui_scale
            height: Math.ceil(implicitHeight)
            readonly property string warning: dialog_backdrop.crew ? dialog_backdrop.crew.delete_warning : ""
            text: warning === "" ? "This cannot be undone." : warning + " This cannot be undone."
            color: CrewStyle.text_secondary
            font.pixelSize: 13 * dialog_backdrop.ui_scale
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item {
            id: button_row
            objectName: "button_row"
            x: 20 * dialog_backdrop.ui_scale
            y: card.height - 20 * dialog_backdrop.ui_scale - height
            width: 280 * dialog_backdrop.ui_scale
            height: 32 * dialog_backdrop.ui_scale

            InnerButton {
                id: cancel_button
                objectName: "cancel_button"
                x: confirm_button.x - 8 * dialog_backdrop.ui_scale - width
                y: 0
                text: "Cancel"
                danger: false
                ui_scale: dialog_backdrop.ui_scale
                onClicked: if (dialog_backdrop.crew) dialog_backdrop.crew.cancel_delete()
            }

            InnerButton {
                id: confirm_button
                objectName: "confirm_button"
                x: button_row.width - width
                y: 0
                text: "Delete"
                danger: true
                ui_scale: dialog_backdrop.ui_scale
                onClicked: if (dialog_backdrop.crew) dialog_backdrop.crew.confirm_delete()
            }
        }
    }
}
