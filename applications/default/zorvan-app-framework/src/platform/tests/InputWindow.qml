import QtQuick

// A window for the tests of how host input reaches the toolkit: a box with a hover look,
// a text field, a multi-line text area that notes the text of the last key pressed in
// it, a scrolling list, a bar that slides while `animate` is set, and a record of the
// pointer's last position that draws nothing.
Rectangle {
    id: root
    color: "#ffffff"
    property bool hovered: hover_box_area.containsMouse
    property int box_clicks: 0
    property int box_double_clicks: 0
    property alias typed: field.text
    property alias selected: field.selectedText
    property real scrolled: list.contentY
    property bool animate: false
    property real pointer_x: -1
    property alias notes: area.text
    property alias notes_selected: area.selectedText
    property string last_key_text

    Rectangle {
        id: hover_box
        objectName: "hover_box"
        x: 20; y: 20; width: 80; height: 40
        color: hover_box_area.containsMouse ? "#e3f2fd" : "#9e9e9e"
        MouseArea {
            id: hover_box_area
            anchors.fill: parent
            hoverEnabled: true
            onClicked: root.box_clicks += 1
            onDoubleClicked: root.box_double_clicks += 1
        }
    }

    TextInput {
        id: field
        objectName: "field"
        x: 120; y: 20; width: 200; height: 30
        focus: true
        font.pixelSize: 16
        selectByMouse: true
    }

    TextEdit {
        id: area
        objectName: "area"
        x: 240; y: 110; width: 150; height: 120
        font.pixelSize: 16
        selectByMouse: true
        Keys.onPressed: (event) => {
            root.last_key_text = event.text
            event.accepted = false
        }
    }

    ListView {
        id: list
        objectName: "list"
        x: 20; y: 80; width: 200; height: 200
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: 200
        delegate: Text {
            width: 200; height: 20
            text: "row " + index
        }
    }

    Rectangle {
        id: bar
        x: 240; y: 80; width: 40; height: 20
        color: "#388e3c"
        NumberAnimation on x {
            from: 240; to: 360; duration: 1000
            loops: Animation.Infinite
            running: root.animate
        }
    }

    // Below everything and without a look of its own: it only notes where the pointer is.
    MouseArea {
        z: -1
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.NoButton
        onPositionChanged: (mouse) => { root.pointer_x = mouse.x }
    }
}
