import QtQuick

// For an integration that the bundle does not carry.
NoteBox {
    objectName: "not_installed_notice"

    message: "This integration is not installed in the current bundle. Build it and redeploy to use it."
    tone: UiTheme.danger
    fill_alpha: 0.07
    border_alpha: 0.2
    inset_x: 18
    inset_y: 12
    font_size: 13
    corner: 10

    readonly property real min_width: 0
    readonly property real preferred_height: box_height
}
