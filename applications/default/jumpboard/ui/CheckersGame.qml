import QtQuick
import Jumpboard

// The checkers window: the board, the side panel with status, scores, the AI's
// notice and remark, and the NEW GAME button. It holds no game logic: the
// application's face (CheckersWindow) feeds the public properties and receives
// the two signals.
Item {
    id: root

    // The application's typed face of this window, given at creation.
    required property CheckersWindow face

    // Public properties: each follows the face, with the component's defaults should
    // the face be gone.
    property var board_state: face ? face.board_state : [
        0, 2, 0, 2, 0, 2, 0, 2,
        2, 0, 2, 0, 2, 0, 2, 0,
        0, 2, 0, 2, 0, 2, 0, 2,
        0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0,
        1, 0, 1, 0, 1, 0, 1, 0,
        0, 1, 0, 1, 0, 1, 0, 1,
        1, 0, 1, 0, 1, 0, 1, 0
    ]
    property var move_hints: face ? face.move_hints : [
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
    ]
    property int selected_index: face ? face.selected_index : -1
    property string status_text: face ? face.status_text : "Red's turn"
    property bool is_game_over: face ? face.is_game_over : false
    property int red_pieces: face ? face.red_pieces : 12
    property int black_pieces: face ? face.black_pieces : 12
    property bool ai_thinking: face ? face.ai_thinking : false
    property string ai_message: face ? face.ai_message : ""
    property real scale_factor: face ? face.scale_factor : 1

    property InnerTheme theme: InnerTheme {
        light_mode: root.face ? root.face.light_mode : false
    }

    signal new_game()
    signal square_clicked(int index)

    onNew_game: {
        if (face) face.new_game()
    }
    onSquare_clicked: (index) => {
        if (face) face.square_clicked(index)
    }

    // Computed lengths.
    readonly property real base_unit: Math.min(width, height) * 0.04
    readonly property real board_size: Math.min(width * 0.65, height - 16)
    readonly property real panel_width: width - (board_size + 16) - 8
    readonly property real panel_content_width: panel_width - 0.3 * base_unit - 0.3 * base_unit
    readonly property real thinking_height: ai_thinking ? 2 * base_unit : 0
    readonly property bool has_ai_message: ai_message !== ""

    implicitWidth: 600
    implicitHeight: 400

    function pick(light, dark) { return theme.light_mode ? light : dark }
    function px(size) { return Math.max(1, Math.round(size)) }

    Rectangle {
        id: background_fill
        x: 0; y: 0; width: root.width; height: root.height
        color: root.pick("#FAFAFA", "#1C1C1E")
    }

    Rectangle {
        id: board_frame
        x: 8; y: 8
        width: root.board_size; height: root.board_size
        color: root.pick("#66C8B496", "#990F1928")
        border.width: 1
        border.color: root.pick("#7FB4A082", "#3378B4FF")
        radius: 8

        Repeater {
            model: 64
            Rectangle {
                id: square
                required property int index
                readonly property int row: Math.floor(index / 8)
                readonly property int column: index % 8
                readonly property real square_size: Math.min(root.board_size, root.board_size) / 8
                readonly property int piece_code: index < root.board_state.length ? root.board_state[index] : 0
                readonly property int hint: index < root.move_hints.length ? root.move_hints[index] : 0
                readonly property bool is_dark: (row + column) % 2 === 0
                readonly property bool is_selected: index === root.selected_index
                readonly property bool is_red: piece_code === 1 || piece_code === 3

                x: column * square_size
                y: row * square_size
                width: square_size
                height: square_size
                color: is_selected ? root.pick("#7F64A0E6", "#7F6EB4FF")
                     : hint === 1 ? root.pick("#B21E641E", "#72A0C8FF")
                     : hint === 2 ? root.pick("#7FFF9800", "#7FFF6478")
                     : is_dark ? root.pick("#B58863", "#F2141E2D")
                     : root.pick("#F0D9B5", "#99465A78")
                border.width: (is_selected || hint === 3) ? 2 : 0
                border.color: is_selected ? root.pick("#CC3278C8", "#CC6EB4FF")
                            : hint === 3 ? root.pick("#2196F3", "#4A9EFF")
                            : "#00000000"

                MouseArea {
                    id: square_touch
                    x: 0; y: 0; width: square.square_size; height: square.square_size
                    onClicked: {
                        if (!square.is_dark) return
                        if (root.is_game_over) return
                        if (root.ai_thinking) return
                        root.square_clicked(square.index)
                    }
                }

                Rectangle {
                    id: piece
                    visible: square.piece_code > 0
                    x: 0.1 * square.square_size; y: 0.1 * square.square_size
                    width: 0.8 * square.square_size; height: 0.8 * square.square_size
                    radius: 0.4 * square.square_size
                    color: square.is_red ? "#DC143C" : root.pick("#2F4F4F", "#E5647896")
                    border.color: square.is_selected ? root.pick("#3278C8", "#6EB4FF")
                                : square.is_red ? "#CC960A28"
                                : root.pick("#CC1E3C3C", "#CC324664")
                    border.width: square.is_selected ? 3 : 1

                    Rectangle {
                        id: piece_highlight
                        x: 0.2 * 0.8 * square.square_size; y: 0.12 * 0.8 * square.square_size
                        width: 0.6 * 0.8 * square.square_size; height: 0.3 * 0.8 * square.square_size
                        radius: 0.12 * square.square_size
                        color: "#26FFFFFF"
                    }

                    Text {
                        id: king_mark
                        visible: square.piece_code >= 3
                        text: "\u2654"
                        font.pixelSize: root.px(0.4 * square.square_size)
                        color: square.piece_code === 3 ? "#FFC864" : "#C8DCFF"
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        x: (0.8 * square.square_size - width) / 2
                        y: (0.8 * square.square_size - height) / 2
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }

        Rectangle {
            id: game_over_overlay
            visible: root.is_game_over
            x: 0; y: 0; width: root.board_size; height: root.board_size
            color: "#99000000"
            radius: 8

            Rectangle {
                id: game_over_card
                x: 0.15 * root.board_size; y: 0.375 * root.board_size
                width: 0.7 * root.board_size; height: 0.25 * root.board_size
                color: root.pick("#F2FFFFFF", "#F21E283C")
                border.width: 2
                border.color: root.pick("#2196F3", "#4A9EFF")
                radius: 12
                readonly property real card_unit: Math.min(width, height)
                // Vertical layout: padding 12, spacing 10, contents centred.
                readonly property real content_height: game_over_text.height + 10 + play_again_hint.height
                readonly property real content_top: 12 + Math.max(0, (height - 24 - content_height) / 2)

                Text {
                    id: game_over_text
                    x: 12; y: game_over_card.content_top
                    width: root.board_size * 0.7 - 12 - 12
                    text: root.status_text
                    font.pixelSize: root.px(0.25 * game_over_card.card_unit)
                    font.weight: 700
                    color: root.pick("#212121", "#E8E8EA")
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    id: play_again_hint
                    x: 12; y: game_over_text.y + game_over_text.height + 10
                    width: root.board_size * 0.7 - 12 - 12
                    text: "Click New Game to play again"
                    font.pixelSize: root.px(0.12 * game_over_card.card_unit)
                    color: root.pick("#757575", "#A0A0A8")
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }

    Rectangle {
        id: side_panel
        x: root.board_size + 16; y: 8
        width: root.panel_width; height: root.height - 16
        color: root.pick("#F5F5F5", "#1A1A1C")
        border.width: 1
        border.color: root.pick("#E0E0E0", "#3A3A3E")
        radius: 8

        // One vertical layout: padding 0.8u on top and 0.3u below, spacing 0.5u; the
        // title gap and the spacer share the spare height 0.3 : 1.
        readonly property real u: root.base_unit
        readonly property real fixed_height: title_text.implicitHeight + status_card.height
                                             + root.thinking_height + ai_message_card.height + 2 * u
        readonly property real spare: Math.max(0, height - 0.8 * u - 0.3 * u - 6 * 0.5 * u - fixed_height)
        readonly property real gap_height: spare * 0.3 / 1.3
        readonly property real spacer_height: spare / 1.3

        Text {
            id: title_text
            x: 0.3 * side_panel.u; y: 0.8 * side_panel.u
            width: root.panel_content_width; height: implicitHeight
            text: "Checkers"
            font.pixelSize: root.px(1.5 * side_panel.u)
            font.weight: 700
            color: root.pick("#212121", "#E8E8EA")
            horizontalAlignment: Text.AlignHCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item {
            id: title_gap
            x: 0.3 * side_panel.u; y: title_text.y + title_text.height + 0.5 * side_panel.u
            width: root.panel_content_width; height: side_panel.gap_height
        }
        Rectangle {
            id: status_card
            x: 0.3 * side_panel.u; y: title_gap.y + title_gap.height + 0.5 * side_panel.u
            width: root.panel_content_width
            height: 12 + status_label.implicitHeight + 0.3 * side_panel.u + red_score_row.height
                    + 0.3 * side_panel.u + black_score_row.height + 12
            color: root.pick("#FFFFFF", "#252528")
            border.width: 1
            border.color: root.pick("#E0E0E0", "#3A3A3E")
            radius: 0.2 * side_panel.u

            Text {
                id: status_label
                x: 12; y: 12
                width: status_card.width - 12 - 12; height: implicitHeight
                text: root.status_text
                font.pixelSize: root.px(side_panel.u)
                font.weight: 600
                color: root.pick("#212121", "#E8E8EA")
                horizontalAlignment: Text.AlignHCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            ScoreRow {
                id: red_score_row
                x: 12; y: status_label.y + status_label.height + 0.3 * side_panel.u
                width: status_card.width - 24
                unit: side_panel.u
                label: "Red: " + root.red_pieces
                swatch_color: "#DC143C"
                swatch_border: "#7F960A28"
                text_color: root.pick("#757575", "#A0A0A8")
            }
            ScoreRow {
                id: black_score_row
                x: 12; y: red_score_row.y + red_score_row.height + 0.3 * side_panel.u
                width: status_card.width - 24
                unit: side_panel.u
                label: "Black: " + root.black_pieces
                swatch_color: root.pick("#2F4F4F", "#E5647896")
                swatch_border: root.pick("#7F1E3C3C", "#7F324664")
                text_color: root.pick("#757575", "#A0A0A8")
            }
        }
        Rectangle {
            id: thinking_card
            visible: root.ai_thinking
            x: 0.3 * side_panel.u; y: status_card.y + status_card.height + 0.5 * side_panel.u
            width: root.panel_content_width; height: root.thinking_height
            color: root.pick("#FFFFFF", "#252528")
            border.width: 1
            border.color: "#4A8C5C"
            radius: 0.2 * side_panel.u

            Text {
                id: thinking_text
                text: "AI is thinking..."
                font.italic: true
                font.pixelSize: root.px(1.1 * side_panel.u)
                color: "#4A8C5C"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                x: (thinking_card.width - width) / 2
                y: (thinking_card.height - height) / 2
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Rectangle {
            id: ai_message_card
            visible: root.has_ai_message
            x: 0.3 * side_panel.u; y: thinking_card.y + thinking_card.height + 0.5 * side_panel.u
            width: root.panel_content_width
            height: ai_message_text.implicitHeight + 0.6 * side_panel.u
            color: root.pick("#FFFFFF", "#252528")
            border.width: 1
            border.color: "#4A8C5C"
            radius: 0.3 * side_panel.u

            Text {
                id: ai_message_text
                x: 0.3 * side_panel.u; y: 0.3 * side_panel.u
                width: ai_message_card.width - 0.3 * side_panel.u - 0.3 * side_panel.u
                height: implicitHeight
                text: root.ai_message
                font.italic: true
                wrapMode: Text.WordWrap
                font.pixelSize: root.px(side_panel.u)
                color: root.pick("#757575", "#A0A0A8")
                horizontalAlignment: Text.AlignHCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Item {
            id: panel_spacer
            x: 0.3 * side_panel.u; y: ai_message_card.y + ai_message_card.height + 0.5 * side_panel.u
            width: root.panel_content_width; height: side_panel.spacer_height
        }
        Rectangle {
            id: new_game_button
            x: 0.3 * side_panel.u; y: panel_spacer.y + panel_spacer.height + 0.5 * side_panel.u
            width: root.panel_content_width; height: 2 * side_panel.u
            // Written by the touch handlers, not bound.
            color: "#4A8C5C"
            border.width: 1
            border.color: "#3D7A4E"
            radius: 0.2 * side_panel.u

            MouseArea {
                id: new_game_touch
                x: 0; y: 0; width: new_game_button.width; height: 2 * side_panel.u
                onPressed: new_game_button.color = "#3D7A4E"
                onReleased: new_game_button.color = "#4A8C5C"
                onClicked: root.new_game()
            }
            Text {
                id: new_game_label
                text: "NEW GAME"
                font.pixelSize: root.px(0.9 * side_panel.u)
                font.weight: 700
                color: "#FFFFFF"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                x: (new_game_button.width - width) / 2
                y: (2 * side_panel.u - height) / 2
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
