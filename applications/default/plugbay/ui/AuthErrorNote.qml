import QtQuick

// An authorisation error, word for word as the application wrote it.
NoteBox {
    objectName: "auth_error_note"

    property string auth_status: ""

    message: auth_status
    tone: UiTheme.danger
    fill_alpha: 0.07
    border_alpha: 0.2
    inset_x: 18
    inset_y: 12
    font_size: 13
    corner: 10
}
