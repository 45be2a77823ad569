import QtQuick

// The result text of an action that failed; it stays until the status changes.
NoteBox {
    objectName: "action_error_note"

    property string action_status: ""

    message: action_status
    tone: UiTheme.danger
    fill_alpha: 0.1
    border_alpha: 0.3
}
