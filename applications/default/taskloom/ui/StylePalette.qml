pragma Singleton
import QtQuick

// The text inputs' colours. Qt 6.4 reports no colour scheme to QML, so the scheme stays
// unknown (not dark) unless it is set; the host's Dark is not mapped, since the light
// text would sit on the inputs' fixed light boxes.
QtObject {
    enum Scheme { Unknown, Dark, Light }
    property int color_scheme: StylePalette.Unknown
    readonly property bool dark: color_scheme === StylePalette.Dark
    readonly property color foreground_color: dark ? "#f2f2f7" : "#1c1c1e"
    readonly property color selection_background_color: "#80326ccf"
    readonly property color selection_foreground_color: dark ? "#f2f2f7" : "#1c1c1e"
}
