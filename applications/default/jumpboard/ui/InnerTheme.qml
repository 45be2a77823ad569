import QtQuick

// The window's theme: colours as light/dark pairs chosen by light_mode, and a few
// fixed sizes. The window's own bindings read only light_mode.
QtObject {
    property bool light_mode: false
    function pick(light, dark) { return light_mode ? light : dark }

    property color accent: pick("#2196F3", "#4A9EFF")
    property color danger: pick("#F44336", "#FF453A")
    property color accent_pressed: pick("#1976D2", "#3A8AEF")
    property color focus: pick("#2196F3", "#4A9EFF")
    property color control: pick("#F0F0F0", "#2E2E32")
    property color control_hover: pick("#FAFAFA", "#2E2E32")
    property color control_border: pick("#E0E0E0", "#3A3A3E")
    property color window_background: pick("#FAFAFA", "#1C1C1E")
    property color border: pick("#E0E0E0", "#3A3A3E")
    property color selection: pick("#2196F3", "#4A9EFF")
    property real control_height: 32
    property real row_height: 32
    property color error: pick("#F44336", "#FF453A")
    property real font_size: 14
    property real small_font_size: 13
    property color success: "#4CAF50"
    property color shadow: pick("#40000000", "#80000000")
    property real radius: 6
    property color overlay: pick("#18000000", "#66000000")
    property real padding: 12
    property real spacing: 6
    property color hover_tint: pick("#0C000000", "#0CFFFFFF")
    property color pressed_tint: pick("#14000000", "#14FFFFFF")
    property color stripe: pick("#0F000000", "#0FFFFFFF")
    property color card: pick("#FFFFFF", "#252528")
    property color highlight: pick("#E3F2FD", "#3A3A3E")
    property color input: pick("#F0F0F0", "#2E2E32")
    property color input_hover: pick("#FAFAFA", "#2E2E32")
    property color panel: pick("#F5F5F5", "#1A1A1C")
    property color disabled: pick("#BDBDBD", "#555558")
    property color placeholder: pick("#9E9E9E", "#888890")
    property color on_accent: "#FFFFFF"
    property color text: pick("#212121", "#E8E8EA")
    property color secondary_text: pick("#757575", "#A0A0A8")
    property color warning: pick("#FF9800", "#FF9F0A")
}
