import QtQuick

// For an integration that needs setting up but has nothing to configure.
NoteBox {
    objectName: "permission_hint"

    message: "Grant access when macOS prompts you the first time Nuvi uses this integration."
    tone: UiTheme.warning
    fill_alpha: 0.07
    border_alpha: 0.2
    inset_x: 18
    inset_y: 12
    font_size: 13
    corner: 10

    // The detail column's cell is the box.
    readonly property real min_width: 0
    readonly property real preferred_height: box_height
}
