pragma Singleton
import QtQuick

// The run indicator's text; the application's frame loop writes it during a run.
QtObject {
    property string indicator_text: "Running..."
}
