import QtQuick

// A small window for the toolkit adapter's tests: a square that changes colour when
// clicked, a text field that takes typed text, and a label the tests can change.
Rectangle {
    id: root
    color: "#204080"
    property int clicks: 0
    property alias typed: field.text
    property alias label: label.text
    property real lastWheel: 0
    property string lastKey: ""
    // Kept by the window from the host's scale factor.
    property real ui_scale: 0

    Rectangle {
        id: square
        objectName: "square"
        x: 20; y: 20; width: 60; height: 60
        color: root.clicks % 2 === 0 ? "#ff0000" : "#00ff00"
        MouseArea {
            anchors.fill: parent
            onClicked: root.clicks += 1
        }
    }

    TextInput {
        id: field
        x: 100; y: 20; width: 200; height: 30
        focus: true
        font.pixelSize: 16
        Keys.onPressed: (event) => { root.lastKey = event.text }
    }

    Text {
        id: label
        x: 20; y: 120
        font.pixelSize: 14
        text: "start"
    }

    WheelHandler {
        onWheel: (event) => { root.lastWheel = event.pixelDelta.y }
    }
}
