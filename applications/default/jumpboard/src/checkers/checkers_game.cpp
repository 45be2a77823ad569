/*
 * Holds the rules of a checkers game on a flat board of 64 squares, numbered row by row from the
 * top, and drives it by clicks. A click is read against the selected square (-1 for none), the
 * side to move and whether a chain of jumps is under way. The validity checks read the board
 * without changing it; make_move() then changes it without checking the rules, so a check must
 * come first. A finished move ends the turn, which passes to the other side before the win check,
 * since that check judges the side about to move.
 */
#include "checkers/checkers_game.hpp"

#include <algorithm>

namespace jumpboard::checkers {
namespace {

// Square 41 is row 41 / 8 = 5 and column 41 % 8 = 1.
constexpr std::size_t row_of(std::size_t square) {
    return square / 8;
}
constexpr std::size_t col_of(std::size_t square) {
    return square % 8;
}

// The operands are unsigned, so the smaller is taken from the larger; a plain a - b would wrap
// round for a < b.
std::size_t distance(std::size_t a, std::size_t b) {
    return a > b ? a - b : b - a;
}

bool is_king(std::uint8_t code) {
    return code == RED_KING || code == BLACK_KING;
}

// Whether the piece may travel from row `from` towards row `to`: kings both ways,
// red men up the board (lower rows), black men down.
bool moves_that_way(std::uint8_t code, std::size_t from_row, std::size_t to_row) {
    if (is_king(code)) return true;
    // An empty square matches none of these cases and ends in false, so nothing can move from it.
    if (code == RED) return to_row < from_row;
    if (code == BLACK) return to_row > from_row;
    return false;
}

// The square at (row + dr, col + dc), or nothing when it lies off the board.
std::optional<std::size_t> offset(std::size_t square, int dr, int dc) {
    // Worked out in signed numbers, as row 0 less 1 would wrap if unsigned. Rows and columns are
    // checked apart so that a step cannot run round the edge: from square 16 (row 2, column 0),
    // one down and one left is column -1 and gives nothing.
    int row = static_cast<int>(row_of(square)) + dr;
    int col = static_cast<int>(col_of(square)) + dc;
    if (row < 0 || row > 7 || col < 0 || col > 7) return std::nullopt;
    return static_cast<std::size_t>(row * 8 + col);
}

struct Direction {
    int dr;
    int dc;
};
// The engine's one direction order, for jumps and steps alike.
constexpr std::array<Direction, 4> kDirections{{{-1, -1}, {-1, 1}, {1, -1}, {1, 1}}};

}  // namespace

bool is_red_piece(std::uint8_t code) {
    return code == RED || code == RED_KING;
}
bool is_black_piece(std::uint8_t code) {
    return code == BLACK || code == BLACK_KING;
}

bool belongs_to_side(std::uint8_t code, std::uint32_t side) {
    if (side == RED) return is_red_piece(code);
    if (side == BLACK) return is_black_piece(code);
    return false;
}

std::size_t count_red_pieces(const Board& board) {
    return static_cast<std::size_t>(std::count_if(board.begin(), board.end(), is_red_piece));
}

// Anything that is neither empty nor red counts as black.
std::size_t count_black_pieces(const Board& board) {
    return static_cast<std::size_t>(
        std::count_if(board.begin(), board.end(),
                      [](std::uint8_t code) { return code != EMPTY && !is_red_piece(code); }));
}

// The midpoint of a jump, meaningful when both squares are two rows and two columns apart. From 41
// (row 5, column 1) to 27 (row 3, column 3) it is row 4, column 2: square 34.
std::size_t jumped_square(std::size_t from, std::size_t to) {
    return ((row_of(from) + row_of(to)) / 2) * 8 + (col_of(from) + col_of(to)) / 2;
}

// Sets up twelve pieces a side on the squares whose row and column add up to an even number: black
// on rows 0 to 2, red on rows 5 to 7. Diagonal moves keep that sum even, so play stays on those
// squares.
CheckersGame::CheckersGame() {
    for (std::size_t sq : {0u, 2u, 4u, 6u, 9u, 11u, 13u, 15u, 16u, 18u, 20u, 22u})
        board[sq] = BLACK;
    for (std::size_t sq : {41u, 43u, 45u, 47u, 48u, 50u, 52u, 54u, 57u, 59u, 61u, 63u}) {
        board[sq] = RED;
    }
}

// Checks one jump by geometry, direction and the piece jumped over. It does not check who owns the
// piece on from; callers pick a piece of the side to move first.
bool CheckersGame::is_valid_jump(std::size_t from, std::size_t to) const {
    if (from >= kBoardSquares || to >= kBoardSquares) return false;
    if (board[to] != EMPTY) return false;
    // Must come before jumped_square(), whose midpoint relies on this distance.
    if (distance(row_of(from), row_of(to)) != 2 || distance(col_of(from), col_of(to)) != 2) {
        return false;
    }
    if (!moves_that_way(board[from], row_of(from), row_of(to))) return false;
    // Only the colour of the jumped piece counts, measured against the side to move.
    std::uint8_t over = board[jumped_square(from, to)];
    if (current_turn == RED) return is_black_piece(over);
    if (current_turn == BLACK) return is_red_piece(over);
    return false;
}

// Knows nothing of the duty to capture. click_square() refuses a step on that ground before it
// asks here.
bool CheckersGame::is_valid_simple_move(std::size_t from, std::size_t to) const {
    if (from >= kBoardSquares || to >= kBoardSquares) return false;
    if (board[to] != EMPTY) return false;
    if (distance(row_of(from), row_of(to)) != 1 || distance(col_of(from), col_of(to)) != 1) {
        return false;
    }
    return moves_that_way(board[from], row_of(from), row_of(to));
}

bool CheckersGame::piece_has_jump(std::size_t square) const {
    if (square >= kBoardSquares) return false;
    for (auto d : kDirections) {
        auto to = offset(square, 2 * d.dr, 2 * d.dc);
        if (to && is_valid_jump(square, *to)) return true;
    }
    return false;
}

// True when the side to move can jump with some piece. Selecting, listing and stepping all use
// this to enforce that a possible capture must be taken.
bool CheckersGame::has_any_captures() const {
    for (std::size_t sq = 0; sq < kBoardSquares; ++sq) {
        if (belongs_to_side(board[sq], current_turn) && piece_has_jump(sq)) return true;
    }
    return false;
}

// Moves the piece, removes a jumped one and crowns a man on the far row. Apart from the range it
// checks nothing, and it leaves the turn and the selection alone. The result says whether a man
// was crowned, which after_jump() needs to end a chain.
bool CheckersGame::make_move(std::size_t from, std::size_t to) {
    if (from >= kBoardSquares || to >= kBoardSquares) return false;
    std::uint8_t code = board[from];
    board[from] = EMPTY;
    // A distance of two rows marks a jump; a step is one row and removes nothing.
    if (distance(row_of(from), row_of(to)) == 2) board[jumped_square(from, to)] = EMPTY;
    bool crowned = false;
    if (code == RED && row_of(to) == 0) {
        code = RED_KING;
        crowned = true;
    } else if (code == BLACK && row_of(to) == 7) {
        code = BLACK_KING;
        crowned = true;
    }
    board[to] = code;
    return crowned;
}

// Lists moves by square, then by direction. A chain of jumps appears as its first jump, since the
// later ones depend on the board after it.
std::vector<ValidMove> CheckersGame::get_valid_moves() const {
    std::vector<ValidMove> moves;
    // Found once for the whole side, because one piece's jump forbids the steps of the others as
    // well.
    const bool captures = has_any_captures();
    for (std::size_t sq = 0; sq < kBoardSquares; ++sq) {
        if (!belongs_to_side(board[sq], current_turn)) continue;
        for (auto d : kDirections) {
            auto to = offset(sq, 2 * d.dr, 2 * d.dc);
            if (to && is_valid_jump(sq, *to)) moves.push_back({sq, *to, true});
        }
        if (captures) continue;
        for (auto d : kDirections) {
            auto to = offset(sq, d.dr, d.dc);
            // offset() has already settled range and distance, so an empty target and the right
            // direction are enough for a step.
            if (to && board[*to] == EMPTY && moves_that_way(board[sq], row_of(sq), row_of(*to))) {
                moves.push_back({sq, *to, false});
            }
        }
    }
    return moves;
}

// Whether the piece has a step or a jump. The duty to capture can be ignored here: if it rules out
// the step, some piece of that side has a jump. The square must be on the board.
bool CheckersGame::piece_can_move(std::size_t square) const {
    for (auto d : kDirections) {
        auto to = offset(square, d.dr, d.dc);
        if (to && board[*to] == EMPTY &&
            moves_that_way(board[square], row_of(square), row_of(*to))) {
            return true;
        }
    }
    return piece_has_jump(square);
}

// A side without pieces loses. Otherwise the side to move loses when none of its pieces can move,
// so current_turn must already name the next player.
void CheckersGame::check_win() {
    const std::size_t red = count_red_pieces(board);
    const std::size_t black = count_black_pieces(board);
    if (red == 0) {
        game_over = true;
        winner = BLACK;
        return;
    }
    if (black == 0) {
        game_over = true;
        winner = RED;
        return;
    }
    for (std::size_t sq = 0; sq < kBoardSquares; ++sq) {
        if (belongs_to_side(board[sq], current_turn) && piece_can_move(sq)) return;
    }
    game_over = true;
    winner = current_turn == RED ? BLACK : RED;
}

std::string CheckersGame::get_status() const {
    if (game_over) {
        if (winner == RED) return "Red wins!";
        if (winner == BLACK) return "Black wins!";
        return "Game over!";
    }
    return current_turn == RED ? "Red's turn" : "Black's turn";
}

std::string CheckersGame::side_name() const {
    return current_turn == RED ? "Red" : "Black";
}

void CheckersGame::end_turn() {
    // Switched before check_win(); otherwise the player who has just moved would be tested for
    // being stuck.
    current_turn = current_turn == RED ? BLACK : RED;
    selected_square = -1;
    check_win();
}

// Refuses a piece without a jump while a capture is possible. The refusal leaves selected_square
// as it was, so an earlier selection stays in force.
std::string CheckersGame::select_piece(std::size_t square) {
    if (has_any_captures() && !piece_has_jump(square)) {
        return "Must capture! Select a piece that can jump.";
    }
    selected_square = static_cast<std::int32_t>(square);
    return side_name() + ": Select destination";
}

std::string CheckersGame::after_jump(std::size_t to, bool crowned) {
    // A man crowned by its jump stops there, even when the new king could jump on.
    if (!crowned && piece_has_jump(to)) {
        // The selection follows the piece to its new square, from where the next click in the
        // chain is measured. The turn does not pass yet.
        selected_square = static_cast<std::int32_t>(to);
        must_continue_jump = true;
        return side_name() + ": Continue jumping!";
    }
    must_continue_jump = false;
    end_turn();
    return get_status();
}

std::string CheckersGame::click_square(std::int32_t square) {
    // Tested while the number is still signed: a negative square would become a huge index after
    // the cast below.
    if (game_over || square < 0 || square >= static_cast<std::int32_t>(kBoardSquares)) {
        return get_status();
    }
    const auto sq = static_cast<std::size_t>(square);

    // During a chain the selected piece must jump again. It cannot be deselected or swapped for
    // another, and any other click leaves the state unchanged.
    if (must_continue_jump) {
        const auto from = static_cast<std::size_t>(selected_square);
        if (square != selected_square && board[sq] == EMPTY && is_valid_jump(from, sq)) {
            bool crowned = make_move(from, sq);
            return after_jump(sq, crowned);
        }
        return "Must continue jumping!";
    }

    if (selected_square < 0) {
        if (!belongs_to_side(board[sq], current_turn)) return get_status();
        return select_piece(sq);
    }

    // A second click on the selected piece lets go of it.
    if (square == selected_square) {
        selected_square = -1;
        return get_status();
    }

    if (board[sq] != EMPTY) {
        // Clicking another piece of one's own moves the selection there, while an opponent's piece
        // clears it.
        if (belongs_to_side(board[sq], current_turn)) return select_piece(sq);
        selected_square = -1;
        return get_status();
    }

    const auto from = static_cast<std::size_t>(selected_square);
    const bool captures = has_any_captures();
    if (is_valid_jump(from, sq)) {
        bool crowned = make_move(from, sq);
        return after_jump(sq, crowned);
    }
    // The clicked square was no jump for this piece, but the side has one somewhere, so a step is
    // refused and the selection cleared.
    if (captures) {
        selected_square = -1;
        return "Must capture!";
    }
    if (is_valid_simple_move(from, sq)) {
        // The crowning result is not needed: a step ends the turn whether or not the man became a
        // king.
        make_move(from, sq);
        end_turn();
        return get_status();
    }
    selected_square = -1;
    return "Invalid move!";
}

}  // namespace jumpboard::checkers
