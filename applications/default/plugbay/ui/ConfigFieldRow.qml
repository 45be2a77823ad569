import QtQuick

// The second configuration field: one InputBox over the selected integration's second
// field, its text one value with the window's config_value_2.
InputBox {
    id: row
    objectName: "second_field"

    property var selected
    property string config_value_2: ""
    signal value_edited(string value)

    label: selected ? selected.field_label_2 : ""
    secret: selected ? selected.field_secret_2 : false
    value: config_value_2
    onEdited: (text) => row.value_edited(text)
}
