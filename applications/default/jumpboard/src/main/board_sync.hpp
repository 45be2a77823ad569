#pragma once
// Copies the rules engine's state into the checkers window's properties.

#include <array>
#include <cstdint>

#include "checkers/checkers_game.hpp"

class QQuickItem;

namespace jumpboard {

// The window's per-square hints: 0 none, 1 step target, 2 jump target, 3 a piece that
// must capture.
std::array<int, checkers::BOARD_SQUARES> move_hints(const checkers::CheckersGame& game);

// Writes board_state, move_hints, selected_index, status_text, is_game_over,
// red_pieces and black_pieces, in that order.
void sync_ui(QQuickItem& window, const checkers::CheckersGame& game);

}  // namespace jumpboard
