import QtQuick

// A board-like scene: 64 squares, a status label, and a background the benchmark
// recolours to force a full repaint.
Rectangle {
    id: root
    property alias label: status.text
    property string shade: "#203040"
    color: shade

    Grid {
        x: 40; y: 40
        columns: 8
        Repeater {
            model: 64
            Rectangle {
                width: 80; height: 80
                color: (index + Math.floor(index / 8)) % 2 === 0 ? "#c8a878" : "#6b4423"
                Rectangle {
                    anchors.centerIn: parent
                    width: 56; height: 56; radius: 28
                    visible: index < 24 || index >= 40
                    color: index < 24 ? "#222222" : "#cc2222"
                }
            }
        }
    }
    Text {
        id: status
        x: 740; y: 60
        font.pixelSize: 24
        color: "white"
        text: "Your turn"
    }
}
