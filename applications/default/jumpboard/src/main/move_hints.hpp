#pragma once
// The checkers window's per-square hints, computed from the rules engine's state.

#include <array>

#include "checkers/checkers_game.hpp"

namespace jumpboard {

// 0 none, 1 step target, 2 jump target, 3 a piece that must capture.
std::array<int, checkers::kBoardSquares> move_hints(const checkers::CheckersGame& game);

}  // namespace jumpboard
