import QtQuick

// Shown while an authorisation runs; it names the integration being authorised.
NoteBox {
    objectName: "auth_waiting_note"

    property string integration_name: ""

    message: "Waiting for authorization... Your browser should have opened. Approve access on the "
             + integration_name + " page, then come back here."
    tone: UiTheme.accent
    fill_alpha: 0.07
    border_alpha: 0.25
    inset_x: 18
    inset_y: 12
    font_size: 13
    corner: 10
}
