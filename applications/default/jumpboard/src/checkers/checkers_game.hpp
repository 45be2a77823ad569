#pragma once
// One game of checkers on an 8 x 8 board, advanced one square click at a time.
// A plain value used on the main thread only; it knows nothing of the window,
// the AI service or time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jumpboard::checkers {

// Piece codes, one byte per square.
inline constexpr std::uint8_t EMPTY = 0;
inline constexpr std::uint8_t RED = 1;
inline constexpr std::uint8_t BLACK = 2;
inline constexpr std::uint8_t RED_KING = 3;
inline constexpr std::uint8_t BLACK_KING = 4;

inline constexpr std::size_t kBoardSquares = 64;

using Board = std::array<std::uint8_t, kBoardSquares>;

struct ValidMove {
    std::size_t from = 0;
    std::size_t to = 0;
    bool is_jump = false;

    friend bool operator==(const ValidMove&, const ValidMove&) = default;
};

bool is_red_piece(std::uint8_t code);
bool is_black_piece(std::uint8_t code);
// Whether the code is a piece of the given side; no piece belongs to an unknown side.
bool belongs_to_side(std::uint8_t code, std::uint32_t side);

// Red's pieces (codes 1 and 3).
std::size_t count_red_pieces(const Board& board);
// Every other non-empty square counts for Black.
std::size_t count_black_pieces(const Board& board);

// The square between the two ends of a jump.
std::size_t jumped_square(std::size_t from, std::size_t to);

class CheckersGame {
  public:
    // The initial position, Red to move.
    CheckersGame();

    // Applies one click and returns a short message; the game never fails a click.
    std::string click_square(std::int32_t square);
    std::string get_status() const;

    // Jumps only when any capture exists, steps otherwise; by origin square, then by
    // direction (up-left, up-right, down-left, down-right).
    std::vector<ValidMove> get_valid_moves() const;
    bool has_any_captures() const;
    bool piece_has_jump(std::size_t square) const;
    bool is_valid_jump(std::size_t from, std::size_t to) const;
    bool is_valid_simple_move(std::size_t from, std::size_t to) const;
    // Moves the piece, removes a jumped piece and crowns; returns whether it crowned.
    bool make_move(std::size_t from, std::size_t to);
    void check_win();

    Board board{};
    std::uint32_t current_turn = RED;  // side codes are the codes of the men
    std::int32_t selected_square = -1;
    bool must_continue_jump = false;
    bool game_over = false;
    std::optional<std::uint32_t> winner;

  private:
    std::string side_name() const;
    // Selection of a piece of the side to move, with the compulsory-capture check.
    std::string select_piece(std::size_t square);
    // After a jump landed on `to`: continue the chain or end the turn.
    std::string after_jump(std::size_t to, bool crowned);
    void end_turn();
    bool piece_can_move(std::size_t square) const;
};

}  // namespace jumpboard::checkers
