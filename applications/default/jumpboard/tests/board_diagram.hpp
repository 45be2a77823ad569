/*
 * Turns short text into checkers boards and games, and boards back into text, so that tests can
 * state a position in one line and print it readably when they fail. A position is written either
 * as a picture of all eight rows or as a list of pieces by square number, where a square is row *
 * 8 + col. Either parser yields a plain Board, which the game builders put into a new CheckersGame
 * together with the side to move.
 */
#pragma once
// Positions written as eight rows of eight characters, row 0 (Black's back row)
// first: '.' empty, 'r' red man, 'b' black man, 'R' red king, 'B' black king.

#include <algorithm>
#include <array>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "checkers/checkers_game.hpp"

namespace jumpboard::checkers::testing {

using Diagram = std::array<const char*, 8>;

inline Board board_from(const Diagram& rows) {
    Board board{};
    for (std::size_t row = 0; row < 8; ++row) {
        const std::string line = rows[row];
        if (line.size() != 8) throw std::invalid_argument("diagram row needs 8 squares: " + line);
        for (std::size_t col = 0; col < 8; ++col) {
            std::uint8_t code = EMPTY;
            switch (line[col]) {
                case '.':
                    break;
                case 'r':
                    code = RED;
                    break;
                case 'b':
                    code = BLACK;
                    break;
                case 'R':
                    code = RED_KING;
                    break;
                case 'B':
                    code = BLACK_KING;
                    break;
                default:
                    throw std::invalid_argument("unknown square in diagram: " + line);
            }
            // Pieces stand where row plus column is even: square 41 is row 5, column 1, sum 6. A
            // picture shifted by one column fails here.
            if (code != EMPTY && (row + col) % 2 != 0) {
                throw std::invalid_argument("piece on a light square: " + line);
            }
            board[row * 8 + col] = code;
        }
    }
    return board;
}

// The piece code indexes the string, so codes 0 to 4 must keep this order; higher ones are capped
// at 5 and print '?'.
inline std::string diagram_of(const Board& board) {
    std::string out;
    for (std::size_t row = 0; row < 8; ++row) {
        for (std::size_t col = 0; col < 8; ++col)
            out += ".rbRB?"[std::min<std::size_t>(board[row * 8 + col], 5)];
        out += '\n';
    }
    return out;
}

// A compact position: "r36 b29 R34 B0" places pieces, "initial" starts from the
// initial position, "-41" empties a square.
inline Board board_of(const std::string& pieces) {
    Board board{};
    std::istringstream in(pieces);
    std::string token;
    // Tokens apply from left to right: "initial -41 r32" is the start position after the step 41
    // to 32. Light squares are accepted here, unlike in board_from.
    while (in >> token) {
        if (token == "initial") {
            board = CheckersGame().board;
            continue;
        }
        if (token.size() < 2) throw std::invalid_argument("bad piece token: " + token);
        const std::size_t square = std::stoul(token.substr(1));
        if (square >= kBoardSquares) throw std::invalid_argument("square off the board: " + token);
        std::uint8_t code = EMPTY;
        switch (token[0]) {
            case '-':
                break;
            case 'r':
                code = RED;
                break;
            case 'b':
                code = BLACK;
                break;
            case 'R':
                code = RED_KING;
                break;
            case 'B':
                code = BLACK_KING;
                break;
            default:
                throw std::invalid_argument("bad piece token: " + token);
        }
        board[square] = code;
    }
    return board;
}

// Sets only board and side. Selection, chain and result stay as in a new game, and check_win is
// not run, so a lost position is not yet over.
inline CheckersGame game_with(std::uint32_t side, const std::string& pieces) {
    CheckersGame game;
    game.board = board_of(pieces);
    game.current_turn = side;
    return game;
}

inline CheckersGame game_from(std::uint32_t side, const Diagram& rows) {
    CheckersGame game;
    game.board = board_from(rows);
    game.current_turn = side;
    return game;
}

}  // namespace jumpboard::checkers::testing
