pragma Singleton
import QtQuick

// The window's palette: every colour has a light and a dark value, chosen by `light`
// (false, the dark palette, until the application sets it). The alpha helpers are the
// one place where a fraction becomes an alpha byte.
QtObject {
    property bool light: false

    readonly property color background: light ? "#FAFAFA" : "#1C1C1E"
    readonly property color surface: light ? "#FAFAFA" : "#2E2E32"
    readonly property color panel: light ? "#F5F5F5" : "#1A1A1C"
    readonly property color field_background: light ? "#FFFFFF" : "#252528"
    readonly property color border: light ? "#E0E0E0" : "#3A3A3E"
    readonly property color text: light ? "#212121" : "#E8E8EA"
    readonly property color text_secondary: light ? "#757575" : "#A0A0A8"
    readonly property color text_disabled: light ? "#9E9E9E" : "#888890"
    readonly property color muted: light ? "#BDBDBD" : "#555558"
    readonly property color accent: light ? "#2196F3" : "#4A9EFF"
    readonly property color danger: light ? "#F44336" : "#FF453A"
    readonly property color success: "#4CAF50"
    readonly property color warning: light ? "#FF9800" : "#FF9F0A"
    readonly property color on_accent: "#FFFFFF"
    readonly property color tint_weak: light ? Qt.rgba(0, 0, 0, 12 / 255) : Qt.rgba(1, 1, 1, 12 / 255)
    readonly property color tint: light ? Qt.rgba(0, 0, 0, 15 / 255) : Qt.rgba(1, 1, 1, 15 / 255)
    readonly property color tint_strong: light ? Qt.rgba(0, 0, 0, 20 / 255) : Qt.rgba(1, 1, 1, 20 / 255)

    // fraction × 255 in single precision, to the nearest whole number, an exact half down:
    // 0.75 → 191, 0.9 → 229, 0.3 → 76, 0.15 → 38, 0.2 → 51, 0.1 → 25, 0.08 → 20.
    function alpha_byte(fraction) {
        const f = Math.min(Math.max(Math.fround(fraction), 0), 1)
        const v = Math.fround(f * 255)
        const below = Math.floor(v)
        return v - below > 0.5 ? below + 1 : below
    }
    // The colour with its alpha replaced by that of the fraction.
    function with_alpha(c, fraction) {
        return Qt.rgba(c.r, c.g, c.b, alpha_byte(fraction) / 255)
    }
    // The colour with its alpha byte replaced.
    function with_alpha_byte(c, alpha) {
        return Qt.rgba(c.r, c.g, c.b, alpha / 255)
    }
    // An integration's accent colour (channels 0–255) at an alpha byte.
    function accent_colour(r, g, b, alpha) {
        const channel = v => Math.min(Math.max(v, 0), 255) / 255
        return Qt.rgba(channel(r), channel(g), channel(b), alpha / 255)
    }
}
