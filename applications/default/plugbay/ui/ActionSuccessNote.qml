import QtQuick

// The result text of an action that succeeded.
NoteBox {
    objectName: "action_success_note"

    property string action_status: ""

    message: action_status
    tone: UiTheme.success
    fill_alpha: 0.1
    border_alpha: 0.3
}
