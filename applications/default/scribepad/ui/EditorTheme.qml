pragma Singleton
import QtQuick

// The window's theme record: every colour of the window is a light / dark pair chosen
// by this one flag, which the application sets from the host's colour scheme.
QtObject {
    property bool light_theme: false
}
