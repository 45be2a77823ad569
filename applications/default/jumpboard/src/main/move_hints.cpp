/*
 * Works out which squares the window should mark for the current turn. Without a selection it
 * marks the pieces that must capture; with one it marks that piece's targets, asking the rules
 * engine about jumps and may_step about single steps.
 */
#include "main/move_hints.hpp"

#include <cstdint>
#include <cstdlib>

namespace jumpboard {

using checkers::CheckersGame;

namespace {

// Whether the selected piece may step from `from` to the diagonal neighbour `to`.
bool may_step(const CheckersGame& game, std::size_t from, std::size_t to) {
    const int fr = static_cast<int>(from / 8), fc = static_cast<int>(from % 8);
    const int tr = static_cast<int>(to / 8), tc = static_cast<int>(to % 8);
    // Checking row and column rejects pairs that wrap round the edge: 9 to 16 is a diagonal step,
    // but 8 to 15, also seven apart, stays in row 1.
    if (std::abs(tr - fr) != 1 || std::abs(tc - fc) != 1) return false;
    const std::uint8_t piece = game.board[from];
    if (piece == checkers::RED_KING || piece == checkers::BLACK_KING) return true;
    if (piece == checkers::BLACK) return tr > fr;
    if (piece == checkers::RED) return tr < fr;
    return false;
}

}  // namespace

std::array<int, checkers::kBoardSquares> move_hints(const CheckersGame& game) {
    std::array<int, checkers::kBoardSquares> hints{};
    if (game.game_over) return hints;
    if (game.selected_square < 0) {
        if (!game.has_any_captures()) return hints;
        for (std::size_t i = 0; i < checkers::kBoardSquares; ++i) {
            if (checkers::belongs_to_side(game.board[i], game.current_turn) && game.piece_has_jump(i)) {
                hints[i] = 3;
            }
        }
        return hints;
    }
    const auto from = static_cast<std::size_t>(game.selected_square);
    // A capture open to any piece of the side rules out steps for the selected one too, even if it
    // cannot jump itself.
    const bool any_capture = game.has_any_captures();
    for (std::size_t to = 0; to < checkers::kBoardSquares; ++to) {
        if (game.board[to] != checkers::EMPTY) continue;
        if (game.is_valid_jump(from, to)) {
            hints[to] = 2;
        } else if (!game.must_continue_jump && !any_capture && may_step(game, from, to)) {
            hints[to] = 1;
        }
    }
    return hints;
}

}  // namespace jumpboard
