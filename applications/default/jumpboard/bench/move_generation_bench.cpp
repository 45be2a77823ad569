// Move generation over a whole game: every legal move at each of 60 plies.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "checkers/checkers_game.hpp"
#include "main/ai_opponent.hpp"

namespace {

using jumpboard::checkers::CheckersGame;

constexpr std::size_t kPlies = 60;

// A fixed, reproducible game: each ply picks a listed move with a small LCG.
// Returns the position before every ply, or nothing when the game ends early.
std::vector<CheckersGame> play_game(std::uint32_t seed) {
    std::vector<CheckersGame> positions;
    CheckersGame game;
    std::uint32_t state = seed;
    while (positions.size() < kPlies) {
        if (game.game_over) return {};
        positions.push_back(game);
        const auto moves = game.get_valid_moves();
        if (moves.empty()) return {};
        state = state * 1664525u + 1013904223u;
        const auto& move = moves[(state >> 16) % moves.size()];
        jumpboard::execute_ai_move(game, move.from, move.to);
    }
    return positions;
}

const std::vector<CheckersGame>& sixty_ply_game() {
    static const std::vector<CheckersGame> positions = [] {
        for (std::uint32_t seed = 1; seed < 10000; ++seed) {
            auto game = play_game(seed);
            if (!game.empty()) return game;
        }
        throw std::runtime_error("no game of 60 plies found");
    }();
    return positions;
}

void BM_ValidMovesAtEveryPly(benchmark::State& state) {
    const auto& positions = sixty_ply_game();
    std::size_t moves = 0;
    for (auto _ : state) {
        for (const auto& position : positions) {
            auto listed = position.get_valid_moves();
            moves += listed.size();
            benchmark::DoNotOptimize(listed.data());
        }
    }
    state.counters["plies"] = static_cast<double>(positions.size());
    state.counters["moves_per_game"] =
        static_cast<double>(moves) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ValidMovesAtEveryPly);

// Every listed move played out through clicks (chains included) at each ply.
void BM_PlayEveryListedMoveAtEveryPly(benchmark::State& state) {
    const auto& positions = sixty_ply_game();
    for (auto _ : state) {
        for (std::size_t ply = 0; ply + 1 < positions.size(); ++ply) {
            CheckersGame game = positions[ply];
            const auto moves = game.get_valid_moves();
            for (const auto& move : moves) {
                CheckersGame trial = game;
                jumpboard::execute_ai_move(trial, move.from, move.to);
                benchmark::DoNotOptimize(trial.board.data());
            }
        }
    }
}
BENCHMARK(BM_PlayEveryListedMoveAtEveryPly);

}  // namespace
