/*
 * Pins down the rules of CheckersGame from the single move up to whole click sequences. Most tests
 * are tables: a row gives a position in the compact notation, a new game is built from it, one
 * method is called and the outcome is compared. The lower-level checks cover move lists, jumps,
 * steps, crowning and the end of the game, each without a click. The click table then runs the
 * same rules together, where selection, compulsory capture, chains and the change of turn depend
 * on state kept from one click to the next.
 */
#include "checkers/checkers_game.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "board_diagram.hpp"

namespace jumpboard::checkers {
namespace {

using testing::board_from;
using testing::board_of;
using testing::diagram_of;
using testing::game_from;
using testing::game_with;

constexpr std::uint32_t R = RED;
constexpr std::uint32_t B = BLACK;

// Writes {41, 32, false} as "(41,32) " and a jump with ",j". Comparing text checks the order of
// the moves as well as their content, and a failure shows both lists without ValidMove needing an
// equality operator or a printer.
std::string moves_text(const std::vector<ValidMove>& moves) {
    std::string out;
    for (const auto& m : moves) {
        out +=
            "(" + std::to_string(m.from) + "," + std::to_string(m.to) + (m.is_jump ? ",j) " : ") ");
    }
    return out;
}

TEST(CheckersGame, InitialPosition) {
    CheckersGame game;
    // The start position is spelled out here because the token "initial" copies it from
    // CheckersGame itself, so tables using that token would not notice a wrong setup.
    EXPECT_EQ(game.board, board_from({"b.b.b.b.",  //
                                      ".b.b.b.b",  //
                                      "b.b.b.b.",  //
                                      "........",  //
                                      "........",  //
                                      ".r.r.r.r",  //
                                      "r.r.r.r.",  //
                                      ".r.r.r.r"}))
        << diagram_of(game.board);
    EXPECT_EQ(game.current_turn, RED);
    EXPECT_EQ(game.selected_square, -1);
    EXPECT_FALSE(game.must_continue_jump);
    EXPECT_FALSE(game.game_over);
    EXPECT_FALSE(game.winner.has_value());
    EXPECT_EQ(game.get_status(), "Red's turn");
    EXPECT_EQ(count_red_pieces(game.board), 12u);
    EXPECT_EQ(count_black_pieces(game.board), 12u);
}

struct MovesCase {
    const char* name;
    std::uint32_t side;
    const char* pieces;
    std::vector<ValidMove> expected;
    bool captures;
};

// Moves come by ascending origin square, then up-left, up-right, down-left, down-right: a king on
// 27 gives 18, 20, 34, 36. One possible capture removes every plain step from the list, even those
// of other pieces. The edge rows guard against index wrap-around: from 22 a jump over 15 would
// land on index 8, which is inside the array but on the far side of the next row, so columns must
// be checked too. In the blocked row, 57 cannot jump 48 because that leaves the board, nor 50
// because 43 is occupied.
TEST(CheckersGame, ValidMovesInScanAndDirectionOrder) {
    const std::vector<MovesCase> cases = {
        {"initial position, Red",
         R,
         "initial",
         {{41, 32, false},
          {41, 34, false},
          {43, 34, false},
          {43, 36, false},
          {45, 36, false},
          {45, 38, false},
          {47, 38, false}},
         false},
        {"initial position, Black",
         B,
         "initial",
         {{16, 25, false},
          {18, 25, false},
          {18, 27, false},
          {20, 27, false},
          {20, 29, false},
          {22, 29, false},
          {22, 31, false}},
         false},
        {"a capture hides every step and lists each capturing piece",
         R,
         "b36 b38 r45 r47 r50",
         {{45, 27, true}, {45, 31, true}, {47, 29, true}},
         true},
        {"a king steps both ways, a man only forward",
         R,
         "R27 r54",
         {{27, 18, false},
          {27, 20, false},
          {27, 34, false},
          {27, 36, false},
          {54, 45, false},
          {54, 47, false}},
         false},
        {"a king jumps backwards, a man does not",
         B,
         "r11 b20 r27 B36",
         {{20, 34, true}, {36, 18, true}},
         true},
        {"no jump over a piece of the side to move",
         R,
         "r36 r45 b0",
         {{36, 27, false}, {36, 29, false}, {45, 38, false}},
         false},
        {"edge squares keep their one diagonal", R, "r48 b0", {{48, 41, false}}, false},
        {"jumps landing off the board are skipped", R, "b13 b15 r22", {{22, 4, true}}, true},
        {"a blocked side has no moves", R, "r57 b48 b50 b43", {}, false},
        {"an unknown side to move has no moves", 3, "initial", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CheckersGame game = game_with(c.side, c.pieces);
        EXPECT_EQ(moves_text(game.get_valid_moves()), moves_text(c.expected));
        // Checked apart from the list, since a list of plain steps and an empty list must both go
        // with false.
        EXPECT_EQ(game.has_any_captures(), c.captures);
    }
}

// After 45 takes 36, only the piece on 27 may go on, by taking 18 and landing on 9. The list still
// offers 47 to 29, so a caller that wants the legal continuation must keep only moves starting at
// selected_square.
TEST(CheckersGame, ValidMovesIgnoreTheSelectionDuringAChain) {
    CheckersGame game = game_with(R, "b2 b18 r45 b36 r47 b38");
    EXPECT_EQ(game.click_square(45), "Red: Select destination");
    EXPECT_EQ(game.click_square(27), "Red: Continue jumping!");
    ASSERT_TRUE(game.must_continue_jump);
    EXPECT_EQ(moves_text(game.get_valid_moves()), "(27,9,j) (47,29,j) ");
}

// Shared by the jump and the step tables; why labels the row in a failure message.
struct JumpCase {
    std::uint32_t side;
    const char* pieces;
    std::size_t from;
    std::size_t to;
    bool expected;
    const char* why;
};

// Two things are judged separately: the piece on the origin decides the directions, while the side
// to move decides which pieces may be jumped. That is why a red man may jump a red man on Black's
// turn, and why callers must see to it that the origin belongs to the side to move. From 36 to 22
// the jumped square is 29. The straight and sideways rows put the victim on light squares 28 and
// 37, so that it lies exactly between both ends and only the shape of the move can fail.
TEST(CheckersGame, IsValidJump) {
    const std::vector<JumpCase> cases = {
        {R, "r36 b29", 36, 22, true, "red man forward over black"},
        {R, "r36 B29", 36, 22, true, "over a black king"},
        {R, "r36 b29 b22", 36, 22, false, "landing square occupied"},
        {R, "r36 b28", 36, 20, false, "straight, not diagonal"},
        {R, "r36 b37", 36, 38, false, "sideways"},
        {R, "r45 b36", 45, 18, false, "three rows"},
        {R, "r36 b45", 36, 54, false, "red man backwards"},
        {R, "R36 b45", 36, 54, true, "red king backwards"},
        {B, "b20 r29", 20, 38, true, "black man forward"},
        {B, "b38 r29", 38, 20, false, "black man backwards"},
        {B, "B38 R29", 38, 20, true, "black king backwards over a red king"},
        {R, "r36 r29", 36, 22, false, "over a piece of the side to move"},
        {B, "r36 b29", 36, 22, false, "over a black piece with Black to move"},
        {B, "r36 r29", 36, 22, true, "the jumping piece's colour plays no part"},
        {R, "b29", 36, 22, false, "empty origin"},
        {R, "r36", 36, 22, false, "nothing to jump"},
        {3, "r36 b29", 36, 22, false, "unknown side to move"},
        {R, "r36 b29", 36, 64, false, "landing off the board"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(game_with(c.side, c.pieces).is_valid_jump(c.from, c.to), c.expected);
    }
}

// Unlike a jump, a step does not depend on the turn: the black man on 36 may go to 45 although Red
// is to move. The caller has to check ownership first.
TEST(CheckersGame, IsValidSimpleMoveLooksAtTheBoardOnly) {
    const std::vector<JumpCase> cases = {
        {R, "r36", 36, 27, true, "red man up-left"},
        {R, "r36", 36, 29, true, "red man up-right"},
        {R, "r36", 36, 43, false, "red man backwards"},
        {R, "R36", 36, 45, true, "red king backwards"},
        {R, "b36", 36, 45, true, "black man forward, whoever is to move"},
        {B, "b36", 36, 27, false, "black man backwards"},
        {B, "B36", 36, 27, true, "black king backwards"},
        {B, "r36", 36, 27, true, "red man on Black's turn"},
        {R, "r36 b27", 36, 27, false, "occupied"},
        {R, "r36", 36, 20, false, "two rows"},
        {R, "r36", 36, 37, false, "sideways"},
        {R, "", 36, 27, false, "empty origin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(game_with(c.side, c.pieces).is_valid_simple_move(c.from, c.to), c.expected);
    }
}

// Neighbouring checks differ in one detail: a piece on 22 blocks the landing behind 29, and
// turning the man on 36 into a king opens the backward jump over 45 to 54.
TEST(CheckersGame, PieceHasJump) {
    EXPECT_TRUE(game_with(R, "r36 b29").piece_has_jump(36));
    EXPECT_FALSE(game_with(R, "r36 b29 b22").piece_has_jump(36));
    EXPECT_FALSE(game_with(R, "r36 b45").piece_has_jump(36));
    EXPECT_TRUE(game_with(R, "R36 b45").piece_has_jump(36));
    EXPECT_FALSE(game_with(R, "").piece_has_jump(36));
}

// The flag crowned is the expected return value of make_move, and after is the whole board in the
// compact notation.
struct MakeMoveCase {
    const char* pieces;
    std::size_t from;
    std::size_t to;
    bool crowned;
    const char* after;
};

// Red is to move in each row, even when a black piece moves, so crowning must follow the piece's
// colour. The result is true only when a man becomes a king: 9 to 0 crowns a red man, but returns
// false for a red king or a black man. A two-row move also clears the square between, as 36 to 22
// clears 29. Turn and selection stay untouched; passing the turn is left to the caller.
TEST(CheckersGame, MakeMoveCrownsAndRemovesTheJumpedPiece) {
    const std::vector<MakeMoveCase> cases = {
        {"r36", 36, 27, false, "r27"},     {"r9", 9, 0, true, "R0"},
        {"r9", 9, 2, true, "R2"},          {"R9", 9, 0, false, "R0"},
        {"b54", 54, 63, true, "B63"},      {"B54", 54, 63, false, "B63"},
        {"b9", 9, 0, false, "b0"},         {"r54", 54, 63, false, "r63"},
        {"r36 b29", 36, 22, false, "r22"}, {"r18 b9", 18, 0, true, "R0"},
        {"b36 r45", 36, 54, false, "b54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pieces) + " " + std::to_string(c.from) + "->" +
                     std::to_string(c.to));
        CheckersGame game = game_with(R, c.pieces);
        EXPECT_EQ(game.make_move(c.from, c.to), c.crowned);
        EXPECT_EQ(diagram_of(game.board), diagram_of(board_of(c.after)));
        EXPECT_EQ(game.current_turn, RED);
        EXPECT_EQ(game.selected_square, -1);
    }
}

struct WinCase {
    std::uint32_t side;
    const char* pieces;
    bool over;
    std::optional<std::uint32_t> winner;
    const char* why;
};

// The question is whether the side to move has lost, by having no pieces or no move, so the turn
// must be passed before check_win is called. The same four pieces give Black the win when Red is
// to move and no result when Black is. Without the man on 43, Red's 57 can jump 50 and land there,
// so a side that can only capture is not blocked.
TEST(CheckersGame, CheckWin) {
    const std::vector<WinCase> cases = {
        {R, "", true, B, "an empty board goes to Black"},
        {B, "r36", true, R, "Black without pieces"},
        {R, "b36", true, B, "Red without pieces"},
        {R, "r57 b48 b50 b43", true, B, "Red blocked"},
        {B, "r57 b48 b50 b43", false, std::nullopt, "Black can still move"},
        {R, "r57 b48 b50", false, std::nullopt, "Red can only jump"},
        {B, "b54 r61 r63", true, R, "Black blocked on the edge"},
        {B, "b63 r0", true, R, "a black man on the last row cannot move"},
        {R, "R0 b63", false, std::nullopt, "a king in the corner moves"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        CheckersGame game = game_with(c.side, c.pieces);
        game.check_win();
        EXPECT_EQ(game.game_over, c.over);
        EXPECT_EQ(game.winner, c.winner);
    }
}

// The fields change on one object to show which wins: game_over hides the turn, and a winner
// replaces the general text. A turn value other than RED, here 7, reads as Black's.
TEST(CheckersGame, StatusTexts) {
    CheckersGame game;
    EXPECT_EQ(game.get_status(), "Red's turn");
    game.current_turn = BLACK;
    EXPECT_EQ(game.get_status(), "Black's turn");
    game.current_turn = 7;
    EXPECT_EQ(game.get_status(), "Black's turn");
    game.game_over = true;
    EXPECT_EQ(game.get_status(), "Game over!");
    game.winner = RED;
    EXPECT_EQ(game.get_status(), "Red wins!");
    game.winner = BLACK;
    EXPECT_EQ(game.get_status(), "Black wins!");
}

// The square is signed so that rows can click on -1 and -7.
struct Click {
    std::int32_t square;
    const char* text;
};

// The fields from after onwards describe the game once the last click is done. The turn has then
// already passed, so a row won by Red ends with Black to move.
struct ClickCase {
    const char* name;
    std::uint32_t side;
    const char* start;
    std::vector<Click> clicks;
    const char* after;
    std::uint32_t turn;
    std::int32_t selected;
    bool chain;
    bool over;
    std::optional<std::uint32_t> winner;
};

// A refused step clears the selection, but clicking an own piece that cannot capture keeps it.
// Clicks off the board are answered first, with the plain status, even during a chain. In the
// double jump, 45 takes 36, lands on 27, then takes 18 and lands on 9; the man on 2 survives so
// that the game goes on. Crowning ends the turn: the new king on 2 could take 9 and land on 16,
// but may not. Where Red blocks Black, the men on 45 and 47 fill the landing squares behind 54;
// otherwise a capture would be compulsory and the step to 36 refused.
TEST(CheckersGame, ClickSequences) {
    const std::vector<ClickCase> cases = {
        {"select a red man",
         R,
         "initial",
         {{41, "Red: Select destination"}},
         "initial",
         R,
         41,
         false,
         false,
         std::nullopt},
        {"step ends the turn",
         R,
         "initial",
         {{41, "Red: Select destination"}, {32, "Black's turn"}},
         "initial -41 r32",
         B,
         -1,
         false,
         false,
         std::nullopt},
        {"clicking the selection again deselects",
         R,
         "initial",
         {{41, "Red: Select destination"}, {41, "Red's turn"}},
         "initial",
         R,
         -1,
         false,
         false,
         std::nullopt},
        {"another own piece takes the selection",
         R,
         "initial",
         {{41, "Red: Select destination"}, {43, "Red: Select destination"}},
         "initial",
         R,
         43,
         false,
         false,
         std::nullopt},
        {"nothing selected: empty square and opponent's piece change nothing",
         R,
         "initial",
         {{32, "Red's turn"}, {22, "Red's turn"}},
         "initial",
         R,
         -1,
         false,
         false,
         std::nullopt},
        {"an opponent's piece clears the selection",
         R,
         "initial",
         {{41, "Red: Select destination"}, {22, "Red's turn"}},
         "initial",
         R,
         -1,
         false,
         false,
         std::nullopt},
        {"a square out of reach is an invalid move",
         R,
         "initial",
         {{41, "Red: Select destination"}, {25, "Invalid move!"}},
         "initial",
         R,
         -1,
         false,
         false,
         std::nullopt},
        {"a man does not step backwards",
         R,
         "r36 b0",
         {{36, "Red: Select destination"}, {45, "Invalid move!"}},
         "r36 b0",
         R,
         -1,
         false,
         false,
         std::nullopt},
        {"squares off the board change nothing, selection included",
         R,
         "initial",
         {{64, "Red's turn"},
          {-1, "Red's turn"},
          {41, "Red: Select destination"},
          {64, "Red's turn"},
          {-7, "Red's turn"}},
         "initial",
         R,
         41,
         false,
         false,
         std::nullopt},
        {"a piece that cannot capture is refused and the selection stays",
         R,
         "r45 b36 r50 b0",
         {{45, "Red: Select destination"}, {50, "Must capture! Select a piece that can jump."}},
         "r45 b36 r50 b0",
         R,
         45,
         false,
         false,
         std::nullopt},
        {"a piece that cannot capture is refused with nothing selected",
         R,
         "r45 b36 r50 b0",
         {{50, "Must capture! Select a piece that can jump."}},
         "r45 b36 r50 b0",
         R,
         -1,
         false,
         false,
         std::nullopt},
        {"a step while a capture is compulsory clears the selection",
         R,
         "r45 b36 r50 b0",
         {{45, "Red: Select destination"}, {38, "Must capture!"}},
         "r45 b36 r50 b0",
         R,
         -1,
         false,
         false,
         std::nullopt},
        {"first jump of a double jump keeps the turn",
         R,
         "r45 b36 b18 b2",
         {{45, "Red: Select destination"}, {27, "Red: Continue jumping!"}},
         "r27 b18 b2",
         R,
         27,
         true,
         false,
         std::nullopt},
        {"double jump",
         R,
         "r45 b36 b18 b2",
         {{45, "Red: Select destination"}, {27, "Red: Continue jumping!"}, {9, "Black's turn"}},
         "r9 b2",
         B,
         -1,
         false,
         false,
         std::nullopt},
        {"a chain refuses every other click",
         R,
         "r45 b36 b18 b2",
         {{45, "Red: Select destination"},
          {27, "Red: Continue jumping!"},
          {27, "Must continue jumping!"},
          {18, "Must continue jumping!"},
          {36, "Must continue jumping!"},
          {20, "Must continue jumping!"},
          {64, "Red's turn"}},
         "r27 b18 b2",
         R,
         27,
         true,
         false,
         std::nullopt},
        {"crowning ends the turn although the new king could jump on",
         R,
         "r20 b11 b9",
         {{20, "Red: Select destination"}, {2, "Black's turn"}},
         "R2 b9",
         B,
         -1,
         false,
         false,
         std::nullopt},
        {"a king's chain goes on and takes the last black piece",
         R,
         "R2 b9 b25",
         {{2, "Red: Select destination"}, {16, "Red: Continue jumping!"}, {34, "Red wins!"}},
         "R34",
         B,
         -1,
         false,
         true,
         R},
        {"Black's double jump",
         B,
         "b9 r18 r34 r63",
         {{9, "Black: Select destination"}, {27, "Black: Continue jumping!"}, {41, "Red's turn"}},
         "b41 r63",
         R,
         -1,
         false,
         false,
         std::nullopt},
        {"a black man is crowned on row 7",
         B,
         "b54 r41",
         {{54, "Black: Select destination"}, {61, "Red's turn"}},
         "B61 r41",
         R,
         -1,
         false,
         false,
         std::nullopt},
        {"Red blocks Black and wins; later clicks change nothing",
         R,
         "r45 r47 r61 r63 b54",
         {{45, "Red: Select destination"}, {36, "Red wins!"}, {63, "Red wins!"}, {54, "Red wins!"}},
         "r36 r47 r61 r63 b54",
         B,
         -1,
         false,
         true,
         R},
        {"Black blocks Red and wins",
         B,
         "r57 b48 b50 b36",
         {{36, "Black: Select destination"}, {43, "Black wins!"}},
         "r57 b48 b50 b43",
         R,
         -1,
         false,
         true,
         B},
        {"Black takes the last red piece",
         B,
         "b36 r45",
         {{36, "Black: Select destination"}, {54, "Black wins!"}},
         "b54",
         R,
         -1,
         false,
         true,
         B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckersGame game = game_with(c.side, c.start);
        // One game takes all clicks of a row, and each answer is checked at once, so the first
        // wrong step is named rather than just a wrong final board.
        for (const auto& click : c.clicks) {
            EXPECT_EQ(game.click_square(click.square), click.text) << "click " << click.square;
        }
        EXPECT_EQ(diagram_of(game.board), diagram_of(board_of(c.after)));
        EXPECT_EQ(game.current_turn, c.turn);
        EXPECT_EQ(game.selected_square, c.selected);
        EXPECT_EQ(game.must_continue_jump, c.chain);
        EXPECT_EQ(game.game_over, c.over);
        EXPECT_EQ(game.winner, c.winner);
    }
}

// Both ends differ by two rows and two columns, so their sum is even and half of it is the square
// between: (45 + 27) / 2 = 36. The order of the ends does not matter.
TEST(CheckersGame, JumpedSquareIsTheMidpoint) {
    EXPECT_EQ(jumped_square(22, 36), 29u);
    EXPECT_EQ(jumped_square(36, 22), 29u);
    EXPECT_EQ(jumped_square(45, 27), 36u);
    EXPECT_EQ(jumped_square(2, 16), 9u);
}

}  // namespace
}  // namespace jumpboard::checkers
