import QtQuick

// The red square a leftward drag uncovers at the right end of a workflow row.
Rectangle {
    id: delete_button
    objectName: "delete_workflow_button"

    required property real scale_factor
    signal activated()

    width: 64 * scale_factor
    height: 64 * scale_factor
    radius: 8 * scale_factor
    color: "#e53935"

    Text {
        objectName: "delete_workflow_label"
        x: (64 * delete_button.scale_factor - width) / 2
        y: (64 * delete_button.scale_factor - height) / 2
        text: "Delete"
        textFormat: Text.PlainText
        font.pixelSize: 12 * delete_button.scale_factor
        font.weight: 600
        color: "#ffffff"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    MouseArea {
        objectName: "delete_workflow_touch"
        anchors.fill: parent
        onClicked: delete_button.activated()
        onWheel: (wheel) => { wheel.accepted = false }
    }
}
