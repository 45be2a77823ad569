pragma Singleton
import QtQuick

// The status word of an integration, the same on a card and in the detail header. The
// disabled flag is tested before any status.
QtObject {
    function label(disabled, status) {
        if (disabled) return "Disabled"
        if (status === 2) return "Connected"
        if (status === 3) return "Requires Authentication"
        if (status === 1) return "Setup needed"
        return "Not installed"
    }
}
