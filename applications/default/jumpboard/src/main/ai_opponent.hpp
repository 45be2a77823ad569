#pragma once
// The AI opponent: plays Black by asking the AI completion service for a move,
// falls back to the first valid move when the service is silent, wrong or late,
// and shows and speaks the AI's remarks. Everything runs on the main thread; the
// service (the framework's CompletionService), the speech output, the window and the
// clock come in through small interfaces so that the application can bind them to
// its clients.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/ai_client.hpp"
#include "ai/completion_service.hpp"
#include "checkers/checkers_game.hpp"
#include "zorvan/common/result.hpp"

namespace jumpboard {

// The opponent speaks the framework's AI client types.
using AiRole = zorvan::framework::ai::AiRole;
using AiMessage = zorvan::framework::ai::AiMessage;
using AiOptions = zorvan::framework::ai::AiOptions;
using AiError = zorvan::framework::ai::AiError;
using AiResult = zorvan::framework::ai::AiResult;
using CompletionService = zorvan::framework::ai::CompletionService;

// Speaks a text without waiting for it.
class Speaker {
  public:
    virtual ~Speaker() = default;
    virtual void speak(const std::string& text) = 0;
};

// What the opponent writes into the checkers window.
class OpponentWindow {
  public:
    virtual ~OpponentWindow() = default;
    virtual void set_ai_thinking(bool thinking) = 0;
    virtual void set_ai_message(const std::string& message) = 0;
    virtual void sync_ui(const checkers::CheckersGame& game) = 0;
    virtual void request_redraw() = 0;
};

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;

// A request that has gone unanswered for longer than this is given up.
inline constexpr std::chrono::seconds kAiTimeout{15};

struct AiMove {
    std::size_t from = 0;
    std::size_t to = 0;

    friend bool operator==(const AiMove&, const AiMove&) = default;
};

struct ParsedAiReply {
    std::optional<AiMove> move;
    std::optional<std::string> remark;
};

// The last valid "MOVE:from,to" line and the last non-empty "TALK:" line of a reply.
ParsedAiReply parse_ai_response(std::string_view text);

// The board as the AI sees it: a column header and one line per row.
std::string board_text(const checkers::CheckersGame& game);

// The system and user messages of a move request.
std::vector<AiMessage> build_move_prompt(const checkers::CheckersGame& game,
                                         std::size_t black_pieces_before);
// The system and user messages of the game-end reaction.
std::vector<AiMessage> build_reaction_prompt(const checkers::CheckersGame& game);

// Sends the game-end reaction request and returns its id.
std::uint64_t trigger_ai_game_reaction(const checkers::CheckersGame& game,
                                       CompletionService& client);

// Plays from -> to as two clicks and completes any jump chain of that piece, each
// time with its first jump in the engine's order.
void execute_ai_move(checkers::CheckersGame& game, std::size_t from, std::size_t to);

// The AI turn state: what is being awaited and since when.
struct AiTurnState {
    std::optional<Instant> ai_request_start;
    std::uint64_t pending_request_id = 0;  // 0: nothing awaited
    bool reaction_pending = false;
};

class AiOpponent {
  public:
    AiOpponent(
        CompletionService& client, Speaker& speaker, OpponentWindow& window,
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // The square handler's share after the user's click was applied (the window
    // exists): clears the remark, syncs, then asks for the game reaction when the
    // click ended the game, or for a move when Black is to move outside a chain.
    void after_square_click(const checkers::CheckersGame& game, std::size_t black_pieces_before);

    void request_ai_move(const checkers::CheckersGame& game, std::size_t black_pieces_before);
    // Starts awaiting the game-end reaction.
    void begin_game_reaction(const checkers::CheckersGame& game);

    // New game: whatever is still on its way will be discarded as stale.
    void reset();

    // Once per turn, before poll_ai_results.
    void check_ai_timeout(checkers::CheckersGame& game);
    // Handles every result that is ready, in arrival order.
    void poll_ai_results(checkers::CheckersGame& game);
    void handle_ai_result(checkers::CheckersGame& game, const AiResult& result);

    const AiTurnState& state() const { return state_; }

  private:
    void play_fallback_move(checkers::CheckersGame& game);
    void handle_move_reply(checkers::CheckersGame& game, const std::string& text);

    CompletionService& client_;
    Speaker& speaker_;
    OpponentWindow& window_;
    Clock clock_;
    AiTurnState state_;
};

}  // namespace jumpboard
