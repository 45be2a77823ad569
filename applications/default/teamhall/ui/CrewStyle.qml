pragma Singleton
import QtQuick

// The window's palette in its light and dark variants, a few fixed sizes and the flag
// that chooses between the variants. The application sets the flag once, right after
// creating the window, from the host's colour scheme; until then the dark one holds.
QtObject {
    readonly property color primary: light_appearance ? "#2196f3" : "#4a9eff"
    readonly property color error: light_appearance ? "#f44336" : "#ff453a"
    readonly property color accent_strong: light_appearance ? "#1976d2" : "#3a8aef"
    readonly property color accent: light_appearance ? "#2196f3" : "#4a9eff"
    readonly property color hover: light_appearance ? "#f0f0f0" : "#2e2e32"
    readonly property color input_background: light_appearance ? "#fafafa" : "#2e2e32"
    readonly property color border: light_appearance ? "#e0e0e0" : "#3a3a3e"
    readonly property color background: light_appearance ? "#fafafa" : "#1c1c1e"
    readonly property color divider: light_appearance ? "#e0e0e0" : "#3a3a3e"
    readonly property color accent_secondary: light_appearance ? "#2196f3" : "#4a9eff"
    readonly property real control_height: 32
    readonly property real row_height: 32
    readonly property color danger: light_appearance ? "#f44336" : "#ff453a"
    readonly property real font_size: 14
    readonly property real font_size_small: 13
    property bool light_appearance: false
    readonly property color success: "#4caf50"
    readonly property color backdrop: light_appearance ? "#40000000" : "#80000000"
    readonly property real radius: 6
    readonly property color shadow: light_appearance ? "#18000000" : "#66000000"
    readonly property real spacing: 12
    readonly property real small_spacing: 6
    readonly property color hover_overlay: light_appearance ? "#0c000000" : "#0cffffff"
    readonly property color pressed_overlay: light_appearance ? "#14000000" : "#14ffffff"
    readonly property color subtle_overlay: light_appearance ? "#0f000000" : "#0fffffff"
    readonly property color surface: light_appearance ? "#ffffff" : "#252528"
    readonly property color selection_background: light_appearance ? "#e3f2fd" : "#3a3a3e"
    readonly property color button_hover: light_appearance ? "#f0f0f0" : "#2e2e32"
    readonly property color button_background: light_appearance ? "#fafafa" : "#2e2e32"
    readonly property color field_background: light_appearance ? "#f5f5f5" : "#1a1a1c"
    readonly property color border_strong: light_appearance ? "#bdbdbd" : "#555558"
    readonly property color text_muted: light_appearance ? "#9e9e9e" : "#888890"
    readonly property color text_on_accent: "#ffffff"
    readonly property color text_primary: light_appearance ? "#212121" : "#e8e8ea"
    readonly property color text_secondary: light_appearance ? "#757575" : "#a0a0a8"
    readonly property color warning: light_appearance ? "#ff9800" : "#ff9f0a"
}
