import QtQuick
import Plugbay

// One row of a section's grid: four cards for the row's four items, of which the first
// `row.count` are shown. The section's cards flow `columns` to a visual row in list
// order, so every integration has a place at every width; each visual row shares the
// row width among its cards, 14 apart.
Item {
    id: grid_row

    property integrationRow row
    property int index: 0
    // The number of the section's cards before this row's first card.
    property int first: 0
    property int columns: 4
    // All cards of the section.
    property int total_cards: 0
    property real row_width: 0
    property real ui_scale: 1.0
    signal select(string integration_id)

    readonly property real s: ui_scale
    readonly property real pitch: 72 * s + 16 * s
    readonly property int first_visual_row: Math.floor(first / columns)
    readonly property int shown_cards: Math.min(columns, row.count)
    readonly property bool card2_visible: row.count > 1
    readonly property bool card3_visible: row.count > 2
    readonly property bool card4_visible: row.count > 3

    // Place of the row's k-th card (0 to 3) in the flow.
    function visual_row(k) { return Math.floor((first + k) / columns) }
    function cards_in_visual_row(k) {
        return Math.max(1, Math.min(columns, total_cards - visual_row(k) * columns))
    }
    function card_width(k) {
        const n = cards_in_visual_row(k)
        return (row_width - (n - 1) * 14 * s) / n
    }
    function card_x(k) { return ((first + k) % columns) * (card_width(k) + 14 * s) }
    function card_y(k) { return (visual_row(k) - first_visual_row) * pitch }

    width: row_width
    height: (visual_row(Math.max(0, row.count - 1)) - first_visual_row) * pitch + 72 * s

    IntegrationCard {
        objectName: "card_1"
        item: grid_row.row.item_1
        ui_scale: grid_row.s
        x: grid_row.card_x(0)
        y: grid_row.card_y(0)
        width: grid_row.card_width(0)
        onClicked: grid_row.select(grid_row.row.item_1.id)
    }
    Item {
        objectName: "card_2_wrapper"
        width: 0
        height: 0
        clip: !grid_row.card2_visible
        enabled: grid_row.card2_visible
        IntegrationCard {
            objectName: "card_2"
            item: grid_row.row.item_2
            ui_scale: grid_row.s
            x: grid_row.card_x(1)
            y: grid_row.card_y(1)
            width: grid_row.card_width(1)
            onClicked: grid_row.select(grid_row.row.item_2.id)
        }
    }
    Item {
        objectName: "card_3_wrapper"
        width: 0
        height: 0
        clip: !grid_row.card3_visible
        enabled: grid_row.card3_visible
        IntegrationCard {
            objectName: "card_3"
            item: grid_row.row.item_3
            ui_scale: grid_row.s
            x: grid_row.card_x(2)
            y: grid_row.card_y(2)
            width: grid_row.card_width(2)
            onClicked: grid_row.select(grid_row.row.item_3.id)
        }
    }
    Item {
        objectName: "card_4_wrapper"
        width: 0
        height: 0
        clip: !grid_row.card4_visible
        enabled: grid_row.card4_visible
        IntegrationCard {
            objectName: "card_4"
            item: grid_row.row.item_4
            ui_scale: grid_row.s
            x: grid_row.card_x(3)
            y: grid_row.card_y(3)
            width: grid_row.card_width(3)
            onClicked: grid_row.select(grid_row.row.item_4.id)
        }
    }
}
