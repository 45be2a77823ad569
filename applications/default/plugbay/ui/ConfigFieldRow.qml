import QtQuick
import Plugbay

// The second configuration field: one InputBox over the selected integration's second
// field, its text one value with the window's config_value_2.
InputBox {
    id: row
    objectName: "second_field"

    property integrationItem selected
    property string config_value_2: ""
    signal value_edited(string value)

    label: selected.field_label_2
    secret: selected.field_secret_2
    value: config_value_2
    onEdited: (text) => row.value_edited(text)
}
