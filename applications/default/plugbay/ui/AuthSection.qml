import QtQuick
import Plugbay

// The authorisation of an integration that needs it: the connect button while idle,
// the waiting note while the flow runs, the error note after a failure. Exactly one
// of them is present at a time.
Item {
    id: section
    objectName: "auth_section"

    property integrationItem selected
    property string auth_status: ""
    property real ui_scale: 1.0
    property real viewport_width: 0
    signal connect_account(string id)

    readonly property real s: ui_scale
    readonly property real content_width: viewport_width - 48 * s - 48 * s
    readonly property Item shown: connect_loader.item ? connect_loader.item
                                  : waiting_loader.item ? waiting_loader.item : error_loader.item

    readonly property real preferred_height: shown ? shown.box_height : 0
    readonly property real min_width: connect_loader.item ? connect_loader.item.min_width : 0

    implicitHeight: preferred_height
    width: content_width

    Loader {
        id: connect_loader
        x: 0
        y: 0
        width: section.content_width
        active: section.auth_status === ""
        sourceComponent: ConnectButton {
            integration_id: section.selected.id
            ui_scale: section.s
            onConnect_account: (id) => section.connect_account(id)
        }
    }
    Loader {
        id: waiting_loader
        x: 0
        y: 0
        width: section.content_width
        active: section.auth_status === "pending"
        sourceComponent: AuthWaitingNote {
            integration_name: section.selected.name
            ui_scale: section.s
        }
    }
    Loader {
        id: error_loader
        x: 0
        y: 0
        width: section.content_width
        active: section.auth_status !== "" && section.auth_status !== "pending"
        sourceComponent: AuthErrorNote {
            auth_status: section.auth_status
            ui_scale: section.s
        }
    }
}
