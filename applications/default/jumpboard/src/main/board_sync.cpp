/*
 * Derives a hint for each square from the game and writes it, with the rest of the visible state,
 * to the window's properties. Data flows one way: the game is only read, and each sync writes the
 * full set again, so nothing is remembered between calls. Without a selection the hints mark
 * pieces that must capture; with one they mark the empty squares that piece can reach.
 */
#include "main/board_sync.hpp"

#include <QtCore/QVariant>
#include <QtQuick/QQuickItem>

#include <cstdlib>

namespace jumpboard {

using checkers::CheckersGame;

namespace {

// Whether the selected piece may step from `from` to the diagonal neighbour `to`.
bool may_step(const CheckersGame& game, std::size_t from, std::size_t to) {
    const int fr = static_cast<int>(from / 8), fc = static_cast<int>(from % 8);
    const int tr = static_cast<int>(to / 8), tc = static_cast<int>(to % 8);
    // Rows and columns are compared rather than indices: 8 and 15 differ by 7 like a diagonal
    // step, yet lie at opposite ends of row 1.
    if (std::abs(tr - fr) != 1 || std::abs(tc - fc) != 1) return false;
    const std::uint8_t piece = game.board[from];
    if (piece == checkers::RED_KING || piece == checkers::BLACK_KING) return true;
    // Rows count downwards, so a black man on 12 may step to 21 but not back to 5.
    if (piece == checkers::BLACK) return tr > fr;
    if (piece == checkers::RED) return tr < fr;
    return false;
}

}  // namespace

std::array<int, checkers::BOARD_SQUARES> move_hints(const CheckersGame& game) {
    std::array<int, checkers::BOARD_SQUARES> hints{};
    if (game.game_over) return hints;
    if (game.selected_square < 0) {
        if (!game.has_any_captures()) return hints;
        for (std::size_t i = 0; i < checkers::BOARD_SQUARES; ++i) {
            if (checkers::belongs_to_side(game.board[i], game.current_turn) && game.piece_has_jump(i)) {
                hints[i] = 3;
            }
        }
        return hints;
    }
    const auto from = static_cast<std::size_t>(game.selected_square);
    // A capture anywhere on the side's pieces rules out steps, even if the selected piece itself
    // has no jump.
    const bool any_capture = game.has_any_captures();
    for (std::size_t to = 0; to < checkers::BOARD_SQUARES; ++to) {
        if (game.board[to] != checkers::EMPTY) continue;
        if (game.is_valid_jump(from, to)) {
            hints[to] = 2;
        } else if (!game.must_continue_jump && !any_capture && may_step(game, from, to)) {
            hints[to] = 1;
        }
    }
    return hints;
}

void sync_ui(QQuickItem& window, const CheckersGame& game) {
    QVariantList board;
    board.reserve(checkers::BOARD_SQUARES);
    for (std::uint8_t code : game.board) board.push_back(static_cast<int>(code));
    QVariantList hints;
    hints.reserve(checkers::BOARD_SQUARES);
    for (int hint : move_hints(game)) hints.push_back(hint);
    // The names must match the item's declared properties: for an unknown name setProperty merely
    // adds a dynamic property, and its result is not checked here.
    window.setProperty("board_state", board);
    window.setProperty("move_hints", hints);
    window.setProperty("selected_index", game.selected_square);
    window.setProperty("status_text", QString::fromStdString(game.get_status()));
    window.setProperty("is_game_over", game.game_over);
    window.setProperty("red_pieces", static_cast<int>(checkers::count_red_pieces(game.board)));
    window.setProperty("black_pieces", static_cast<int>(checkers::count_black_pieces(game.board)));
}

}  // namespace jumpboard
