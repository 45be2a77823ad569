// The hints the checkers window shows, from the rules engine's state.
#include "main/move_hints.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "board_diagram.hpp"

namespace jumpboard {
namespace {

using checkers::CheckersGame;
using checkers::testing::game_with;

// The cases fix the hint values: 1 marks the target of a plain step, 2 the landing square of a
// jump, 3 a piece that must capture while nothing is selected.
struct HintCase {
    const char* name;
    std::uint32_t side;
    const char* pieces;  // nullptr: the initial position
    // Clicked in order, so {45, 27} selects 45, then jumps over 36 to 27.
    std::vector<std::int32_t> clicks;
    std::map<std::size_t, int> hints;  // every other square 0
    bool game_over;
};

// Squares run row by row, eight to a row: a step changes the index by 7 or 9, a jump by 14 or 18.
// The piece b2 keeps Black in play after a capture; without it the same clicks end the game.
TEST(MoveHints, FollowTheSelectionCapturesChainsAndTheEnd) {
    const HintCase cases[] = {
        {"initial position", checkers::RED, nullptr, {}, {}, false},
        {"red man on 41 selected", checkers::RED, nullptr, {41}, {{32, 1}, {34, 1}}, false},
        {"capture due, nothing selected", checkers::RED, "r45 b36 r41 b2", {}, {{45, 3}}, false},
        {"capturing piece selected", checkers::RED, "r45 b36 r41 b2", {45}, {{27, 2}}, false},
        {"jump chain in progress", checkers::RED, "r45 b36 b18 b2", {45, 27}, {{9, 2}}, false},
        {"black king steps both ways",
         checkers::BLACK,
         "B27 r63",
         {27},
         {{18, 1}, {20, 1}, {34, 1}, {36, 1}},
         false},
        {"game over", checkers::RED, "r45 b36", {45, 27}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckersGame game = c.pieces ? game_with(c.side, c.pieces) : CheckersGame{};
        for (std::int32_t square : c.clicks) game.click_square(square);
        // A mismatch here ends the whole test, so later cases do not run.
        ASSERT_EQ(game.game_over, c.game_over);
        const auto hints = move_hints(game);
        for (std::size_t square = 0; square < checkers::kBoardSquares; ++square) {
            // Squares absent from the map must be 0, so a stray hint fails too.
            const auto expected = c.hints.find(square);
            EXPECT_EQ(hints[square], expected == c.hints.end() ? 0 : expected->second)
                << "square " << square;
        }
    }
}

}  // namespace
}  // namespace jumpboard
