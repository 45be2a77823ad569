import QtQuick

// An invisible pointer area over the whole window, directly beneath an open menu: a
// click anywhere outside the menu closes it and does nothing else.
MouseArea {
    id: dismiss_area

    property Item editor
    signal dismissed()

    x: 0
    y: 0
    width: editor ? editor.width : 0
    height: editor ? editor.height : 0
    // Every button and the hover are taken, so that nothing beneath the menu reacts.
    acceptedButtons: Qt.AllButtons
    hoverEnabled: true
    onClicked: (mouse) => {
        if (mouse.button === Qt.LeftButton && editor) dismissed()
    }
}
