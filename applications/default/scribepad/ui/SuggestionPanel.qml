import QtQuick
import Scribepad

// Shows the outcome of an AI writing action. A reply of the service can be accepted
// into the document or discarded; a status or error text can only be closed. A click
// that no button or scroll bar takes closes the panel like a click beside the box.
Rectangle {
    id: suggestion_backdrop
    objectName: "suggestion_backdrop"

    property Item editor
    readonly property real s: editor ? editor.ui_scale : 1
    readonly property bool light: EditorTheme.light_theme
    readonly property bool acceptable: editor ? editor.ai_result_acceptable : false

    x: 0
    y: 0
    width: editor ? editor.width : 0
    height: editor ? editor.height : 0
    color: light ? "#40000000" : "#80000000"

    MouseArea {
        id: suggestion_backdrop_touch
        objectName: "suggestion_backdrop_touch"
        anchors.fill: parent
        // Takes the hover too: nothing beneath the dialog reacts to the pointer.
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onClicked: (mouse) => {
            if (mouse.button === Qt.LeftButton && suggestion_backdrop.editor)
                suggestion_backdrop.editor.face.show_ai_result = false
        }
    }

    Rectangle {
        id: suggestion_box
        objectName: "suggestion_box"

        readonly property real s: suggestion_backdrop.s
        readonly property real row_height: 35 * s + 24
        readonly property real title_height: suggestion_title.implicitHeight
        // The frame takes what the title, the row and the spacing leave, but never less
        // than the scroll view's minimum of 50; then the row reaches below the box.
        readonly property real frame_height: Math.max(
            50, height - 40 * s - title_height - 30 * s - row_height)

        width: Math.min(600 * s, suggestion_backdrop.width - 40 * s)
        height: Math.min(400 * s, suggestion_backdrop.height - 80 * s)
        x: (suggestion_backdrop.width - width) / 2
        y: (suggestion_backdrop.height - height) / 2
        color: suggestion_backdrop.light ? "#ffffff" : "#252528"
        border.width: 1 * s
        border.color: suggestion_backdrop.light ? "#e0e0e0" : "#3a3a3e"
        radius: 8 * s

        Text {
            id: suggestion_title
            objectName: "suggestion_title"
            x: 20 * suggestion_box.s
            y: 20 * suggestion_box.s
            width: Math.max(0, suggestion_box.width - 40 * suggestion_box.s)
            height: suggestion_box.title_height
            text: "AI Suggestion"
            font.pixelSize: Math.round(16 * suggestion_box.s)
            font.weight: 600
            // Deep purple on white, the light counterpart of the dark theme's lilac.
            color: suggestion_backdrop.light ? "#5e35b1" : "#e0d0ff"
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignTop
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Rectangle {
            id: suggestion_frame
            objectName: "suggestion_frame"
            x: 20 * suggestion_box.s
            y: 20 * suggestion_box.s + suggestion_box.title_height + 15 * suggestion_box.s
            width: Math.max(0, suggestion_box.width - 40 * suggestion_box.s)
            height: suggestion_box.frame_height
            color: suggestion_backdrop.light ? "#fafafa" : "#1c1c1e"
            radius: 4 * suggestion_box.s

            ScrollArea {
                id: suggestion_scroll
                objectName: "suggestion_scroll"
                anchors.fill: parent
                contentWidth: width
                contentHeight: 12 * suggestion_box.s + suggestion_text.height
                               + 12 * suggestion_box.s

                Text {
                    id: suggestion_text
                    objectName: "suggestion_text"
                    x: 12 * suggestion_box.s
                    y: 12 * suggestion_box.s
                    width: Math.max(0, suggestion_frame.width - 24 * suggestion_box.s)
                    text: suggestion_backdrop.editor ? suggestion_backdrop.editor.ai_result : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(14 * suggestion_box.s)
                    color: suggestion_backdrop.light ? "#212121" : "#e8e8ea"
                    horizontalAlignment: Text.AlignLeft
                    verticalAlignment: Text.AlignTop
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        Item {
            id: suggestion_button_row
            objectName: "suggestion_button_row"

            readonly property real s: suggestion_box.s
            readonly property int button_count: suggestion_backdrop.acceptable ? 2 : 1
            // Buttons end 12 before the right edge while the row is wide enough for
            // them; otherwise they are laid out from the left padding.
            readonly property bool fits: width - 24 > button_count * 100 * s
                                                      + (button_count - 1) * 10 * s
            readonly property real first_x: fits
                ? width - 12 - button_count * 100 * s - (button_count - 1) * 10 * s
                : 12

            x: 20 * s
            y: suggestion_frame.y + suggestion_frame.height + 15 * s
            width: Math.max(0, suggestion_box.width - 40 * s)
            height: suggestion_box.row_height

            Rectangle {
                id: discard_button
                objectName: "discard_button"
                x: suggestion_button_row.first_x
                y: 12
                width: 100 * suggestion_button_row.s
                height: 35 * suggestion_button_row.s
                color: discard_touch.containsMouse
                       ? (suggestion_backdrop.light ? "#f0f0f0" : "#2e2e32")
                       : (suggestion_backdrop.light ? "#ffffff" : "#252528")
                border.width: 1 * suggestion_button_row.s
                border.color: suggestion_backdrop.light ? "#e0e0e0" : "#3a3a3e"
                radius: 4 * suggestion_button_row.s

                Text {
                    id: discard_label
                    objectName: "discard_label"
                    x: (parent.width - width) / 2
                    y: (parent.height - height) / 2
                    text: "Discard"
                    font.pixelSize: Math.round(13 * suggestion_button_row.s)
                    color: suggestion_backdrop.light ? "#212121" : "#e8e8ea"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                MouseArea {
                    id: discard_touch
                    objectName: "discard_touch"
                    anchors.fill: parent
                    hoverEnabled: true
                    acceptedButtons: Qt.AllButtons
                    onClicked: (mouse) => {
                        const editor = suggestion_backdrop.editor
                        if (mouse.button !== Qt.LeftButton || !editor) return
                        editor.face.show_ai_result = false
                        editor.discard_suggestion()
                    }
                }
            }

            Rectangle {
                id: accept_button
                objectName: "accept_button"
                visible: suggestion_backdrop.acceptable
                x: suggestion_button_row.first_x + 110 * suggestion_button_row.s
                y: 12
                width: 100 * suggestion_button_row.s
                height: 35 * suggestion_button_row.s
                color: accept_touch.containsMouse
                       ? (suggestion_backdrop.light ? "#9575cd" : "#4a3a6a")
                       : (suggestion_backdrop.light ? "#7e57c2" : "#3d2d5a")
                radius: 4 * suggestion_button_row.s

                Text {
                    id: accept_label
                    objectName: "accept_label"
                    x: (parent.width - width) / 2
                    y: (parent.height - height) / 2
                    text: "Accept"
                    font.pixelSize: Math.round(13 * suggestion_button_row.s)
                    font.weight: 600
                    color: suggestion_backdrop.light ? "#ffffff" : "#e0d0ff"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                MouseArea {
                    id: accept_touch
                    objectName: "accept_touch"
                    anchors.fill: parent
                    enabled: suggestion_backdrop.acceptable
                    hoverEnabled: true
                    acceptedButtons: Qt.AllButtons
                    onClicked: (mouse) => {
                        const editor = suggestion_backdrop.editor
                        if (mouse.button !== Qt.LeftButton || !editor) return
                        editor.face.show_ai_result = false
                        editor.accept_suggestion()
                    }
                }
            }
        }
    }
}
