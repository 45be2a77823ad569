import QtQuick
import Teamhall

// One role inside an expanded directive. The directive's filter holds only its own
// roles; the line still exists only while the role belongs to that directive (exact
// comparison), otherwise 0 high.
Item {
    id: role_slot
    objectName: "role_slot"

    property var crew
    property string owner_id: ""
    property int row_index: -1
    property string role_directive: ""
    property string role_id: ""
    property string name: ""
    property bool selected: false
    readonly property real ui_scale: crew ? crew.ui_scale : 0

    height: line.item ? line.item.height : 0

    Loader {
        id: line
        width: role_slot.width
        active: role_slot.role_directive === role_slot.owner_id
        sourceComponent: RoleLine {
            crew: role_slot.crew
            width: role_slot.width
            role_directive: role_slot.role_directive
            role_id: role_slot.role_id
            name: role_slot.name
            selected: role_slot.selected
        }
    }
}
