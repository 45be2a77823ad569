import QtQuick

// The result of the last save or disconnect: green for a success, red otherwise.
NoteBox {
    objectName: "config_status_note"

    property string config_status: ""
    property bool config_ok: false

    message: config_status
    tone: config_ok ? UiTheme.success : UiTheme.danger
    fill_alpha: 0.1
    border_alpha: 0.3
}
