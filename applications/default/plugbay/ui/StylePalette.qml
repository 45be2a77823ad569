pragma Singleton
import QtQuick

// The text inputs' selection colours, from the platform window's colour scheme. Qt 6.4
// reports no colour scheme to QML, so the scheme stays unknown (not dark) unless set.
QtObject {
    enum Scheme { Unknown, Dark, Light }
    property int color_scheme: StylePalette.Unknown
    readonly property bool dark: color_scheme === StylePalette.Dark
    readonly property color foreground_color: dark ? "#F2F2F7" : "#1C1C1E"
    readonly property color selection_background_color: Qt.rgba(0x32 / 255, 0x6C / 255, 0xCF / 255, 128 / 255)
    readonly property color selection_foreground_color: foreground_color
}
