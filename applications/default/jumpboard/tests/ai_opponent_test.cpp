/*
 * Tests the AI opponent from its text helpers up to whole turns: prompts, reply parsing, playing a
 * move, then AiOpponent itself against fakes. FakeClient records requests and hands back queued
 * results, while FakeWindow and FakeSpeaker record what is shown and said. Time is a plain
 * variable that tests advance by hand, so a time-out needs no waiting. A typical opponent test
 * leaves a request outstanding, delivers a result or moves the clock, and then compares the board,
 * the order of window events, the request state and the log.
 */
#include "main/ai_opponent.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "board_diagram.hpp"
#include "zorvan/common/logging.hpp"

namespace zorvan::framework::ai {
// Messages compare by role and text in these tests.
inline bool operator==(const AiMessage& a, const AiMessage& b) {
    // The operator sits in the message type's own namespace so that argument-dependent lookup
    // finds it when EXPECT_EQ compares whole vectors of messages.
    return a.role == b.role && a.content == b.content;
}
}  // namespace zorvan::framework::ai

namespace jumpboard {
namespace {

using checkers::CheckersGame;
using checkers::testing::board_of;
using checkers::testing::diagram_of;
using checkers::testing::game_with;
using namespace std::chrono_literals;

// Squares are numbered row by row from 0 at the top left, so square 22 is row 2, column 6. In the
// piece strings a lower-case letter is a man and a capital a king.
constexpr std::uint32_t R = checkers::RED;
constexpr std::uint32_t B = checkers::BLACK;

// The expected wording is written out here and not taken from the code under test, so an edit to
// the prompt has to be made in both places. It follows a first line that varies with the score and
// the last capture.
const char* const kMoveInstructions =
    "Pick the best move from the valid moves list.\n"
    "Reply with exactly two lines:\n"
    "MOVE:from,to\n"
    "TALK:a short, funny trash talk (1 sentence, creative and savage, never repeat yourself)\n"
    "If your move captures a piece, mock your opponent. If they just captured yours, protest "
    "with dramatic outrage or funny excuses. Otherwise, be cocky or intimidating.\n"
    "No other output.";

const char* const kReactionInstructions =
    "Reply with ONLY: TALK:followed by a short, funny reaction (1-2 sentences).\n"
    "If you won, gloat dramatically. If you lost, protest, make excuses, or demand a rematch.\n"
    "Be creative and funny. No other output.";

// ---------------------------------------------------------------------------------------
// Prompt texts

TEST(AiPrompt, MoveRequestAfterTheUserCaptured) {
    CheckersGame game;
    // Red plays 45 to 36, Black answers 22 to 29, and Red selects 36 again. The capture itself, 36
    // over 29 to 22, is left for the click below so that the count can be taken before it.
    for (int square : {45, 36, 22, 29, 36}) game.click_square(square);
    // The prompt learns of a capture by comparing this earlier count with the board: 12 before and
    // 11 after means that Red has just taken a piece.
    const std::size_t black_before = checkers::count_black_pieces(game.board);
    ASSERT_EQ(game.click_square(22), "Black's turn");

    const auto messages = build_move_prompt(game, black_before);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, AiRole::System);
    EXPECT_EQ(messages[0].content,
              std::string("You are playing checkers as Black. Score: Red 12, Black 11. The "
                          "opponent JUST captured one of your pieces! You're furious about it.\n") +
                  kMoveInstructions);
    EXPECT_EQ(messages[1].role, AiRole::User);
    // Both listed moves are jumps over the red man on 22. Black's ordinary steps are left out
    // because a capture is compulsory.
    EXPECT_EQ(messages[1].content,
              "Current board (R=red, B=black, RK=red king, BK=black king, .=empty):\n"
              "  0 1 2 3 4 5 6 7\n"
              "0 B . B . B . B . \n"
              "1 . B . B . B . B \n"
              "2 B . B . B . R . \n"
              "3 . . . . . . . . \n"
              "4 . . . . . . . . \n"
              "5 . R . R . . . R \n"
              "6 R . R . R . R . \n"
              "7 . R . R . R . R \n"
              "\n"
              "Valid moves for Black:\n"
              "  1. 13 -> 31 (jump, captures at 22)\n"
              "  2. 15 -> 29 (jump, captures at 22)\n");
}

TEST(AiPrompt, MoveRequestAfterAQuietMove) {
    CheckersGame game;
    game.click_square(41);
    game.click_square(32);
    // Twelve black pieces before and twelve on the board now: nothing was captured, so the
    // confident wording is expected.
    const auto messages = build_move_prompt(game, 12);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content,
              std::string("You are playing checkers as Black. Score: Red 12, Black 12. You're "
                          "feeling confident.\n") +
                  kMoveInstructions);
    // The moves run by origin square and then by target. The order matters beyond the prompt,
    // since the fallback plays the first entry, here 16 to 25.
    EXPECT_EQ(messages[1].content,
              "Current board (R=red, B=black, RK=red king, BK=black king, .=empty):\n"
              "  0 1 2 3 4 5 6 7\n"
              "0 B . B . B . B . \n"
              "1 . B . B . B . B \n"
              "2 B . B . B . B . \n"
              "3 . . . . . . . . \n"
              "4 R . . . . . . . \n"
              "5 . . . R . R . R \n"
              "6 R . R . R . R . \n"
              "7 . R . R . R . R \n"
              "\n"
              "Valid moves for Black:\n"
              "  1. 16 -> 25 (move)\n"
              "  2. 18 -> 25 (move)\n"
              "  3. 18 -> 27 (move)\n"
              "  4. 20 -> 27 (move)\n"
              "  5. 20 -> 29 (move)\n"
              "  6. 22 -> 29 (move)\n"
              "  7. 22 -> 31 (move)\n");
}

TEST(AiPrompt, KingCellsHaveNoTrailingSpace) {
    // A man or an empty square prints as one character and a space, a king as two letters without
    // a space. Each cell is therefore two characters wide and the columns stay aligned.
    const CheckersGame game = game_with(B, "B0 R63 r41 b22");
    EXPECT_EQ(board_text(game),
              "  0 1 2 3 4 5 6 7\n"
              "0 BK. . . . . . . \n"
              "1 . . . . . . . . \n"
              "2 . . . . . . B . \n"
              "3 . . . . . . . . \n"
              "4 . . . . . . . . \n"
              "5 . R . . . . . . \n"
              "6 . . . . . . . . \n"
              "7 . . . . . . . RK\n");
}

TEST(AiPrompt, GameReaction) {
    struct Case {
        const char* pieces;
        std::optional<std::uint32_t> winner;
        const char* first_line;
    };
    // Kings count like men in the score: b9, B20 and b36 give Black 3. The last row has no winner
    // and expects the neutral sentence.
    const std::vector<Case> cases = {
        {"b9 B20 b36", B,
         "You just finished a checkers game as Black. Final score: Red 0, Black 3. Black (you, "
         "the AI) won."},
        {"r9 R20", R,
         "You just finished a checkers game as Black. Final score: Red 2, Black 0. Red (the "
         "human) won."},
        {"r9 b20", std::nullopt,
         "You just finished a checkers game as Black. Final score: Red 1, Black 1. The game "
         "ended."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_line);
        CheckersGame game = game_with(R, c.pieces);
        // The end of the game is set by hand, because these positions were not played to a finish
        // and the prompt reads the two fields as they stand.
        game.game_over = true;
        game.winner = c.winner;
        const auto messages = build_reaction_prompt(game);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].role, AiRole::System);
        EXPECT_EQ(messages[0].content, std::string(c.first_line) + "\n" + kReactionInstructions);
        EXPECT_EQ(messages[1].role, AiRole::User);
        EXPECT_EQ(messages[1].content, "Game over! React.");
    }
}

// ---------------------------------------------------------------------------------------
// Reply parsing

struct ParseCase {
    const char* name;
    std::string text;
    std::optional<AiMove> move;
    std::optional<std::string> remark;
};

TEST(ParseAiResponse, Table) {
    // The two lines of a reply are judged separately: a bad MOVE line leaves the remark usable,
    // and a missing remark leaves the move usable. The keywords are case-sensitive, and a later
    // line replaces an earlier one only if it is itself valid. The number limit is that of an
    // unsigned 64-bit integer, so 18446744073709551615 parses and the next value does not. Squares
    // such as 99 do parse, since whether a move is legal is decided later against the list of
    // valid moves.
    const std::vector<ParseCase> cases = {
        {"well-formed", "MOVE:22,36\nTALK:Hi there", AiMove{22, 36}, "Hi there"},
        {"spaces around numbers and comma", "MOVE: 22 , 36 \nTALK:  You're toast!  ",
         AiMove{22, 36}, "You're toast!"},
        {"carriage returns", "MOVE:22,36\r\nTALK:ok then\r\n", AiMove{22, 36}, "ok then"},
        {"indented lines", "   MOVE:22,36\n\tTALK:indeed", AiMove{22, 36}, "indeed"},
        {"talk before move", "TALK:first words\nMOVE:5,6", AiMove{5, 6}, "first words"},
        {"a later valid move replaces", "MOVE:1,2\nMOVE:3,4", AiMove{3, 4}, std::nullopt},
        {"a later invalid move keeps the earlier", "MOVE:1,2\nMOVE:x,4", AiMove{1, 2},
         std::nullopt},
        {"lower case", "move:22,36\nTALK:hey you", std::nullopt, "hey you"},
        {"mixed case", "Move:22,36", std::nullopt, std::nullopt},
        {"three numbers", "MOVE:1,2,3\nTALK:three", std::nullopt, "three"},
        {"trailing comma", "MOVE:22,36,", std::nullopt, std::nullopt},
        {"arrow", "MOVE:22->36\nTALK:arrow", std::nullopt, "arrow"},
        {"space instead of comma", "MOVE:22 36", std::nullopt, std::nullopt},
        {"plus signs", "MOVE:+22,+36", AiMove{22, 36}, std::nullopt},
        {"a bare plus", "MOVE:+,36", std::nullopt, std::nullopt},
        {"negative", "MOVE:-1,5", std::nullopt, std::nullopt},
        {"letters after digits", "MOVE:22,36x", std::nullopt, std::nullopt},
        {"empty first part", "MOVE:,36", std::nullopt, std::nullopt},
        {"empty second part", "MOVE:22,", std::nullopt, std::nullopt},
        {"largest 64-bit value", "MOVE:18446744073709551615,1", AiMove{18446744073709551615u, 1},
         std::nullopt},
        {"beyond 64 bits", "MOVE:18446744073709551616,1", std::nullopt, std::nullopt},
        {"numbers off the board still parse", "MOVE:99,100", AiMove{99, 100}, std::nullopt},
        {"full-width digits", "MOVE:\xEF\xBC\x92\xEF\xBC\x92,36", std::nullopt, std::nullopt},
        {"unicode spaces are trimmed",
         "MOVE:\xC2\xA0"
         "22,\xE2\x80\x83"
         "36\nTALK:\xC2\xA0"
         "Boo!\xE3\x80\x80",
         AiMove{22, 36}, "Boo!"},
        {"MOVE: alone", "MOVE:", std::nullopt, std::nullopt},
        {"talk only", "TALK:Nice try, human.", std::nullopt, "Nice try, human."},
        {"empty talk", "MOVE:22,36\nTALK:   ", AiMove{22, 36}, std::nullopt},
        {"an empty later talk keeps the earlier", "TALK:first\nTALK:", std::nullopt, "first"},
        {"a later talk replaces", "TALK:one\nTALK:two", std::nullopt, "two"},
        {"inner spaces of a remark stay", "TALK:  a  b  ", std::nullopt, "a  b"},
        {"short lines are skipped", "TALK\nMOVE\nok", std::nullopt, std::nullopt},
        {"a lone carriage return is no line break", "MOVE:1,2\rTALK:x", std::nullopt, std::nullopt},
        {"garbage", "I think I'll move 22 to 36!", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedAiReply reply = parse_ai_response(c.text);
        EXPECT_EQ(reply.move, c.move);
        EXPECT_EQ(reply.remark, c.remark);
    }
}

// ---------------------------------------------------------------------------------------
// Playing a move

TEST(ExecuteAiMove, CompletesTheChainWithTheFirstJumpInOrder) {
    // The first argument of game_with below is the side to move. The turn column shows whether the
    // move went through: it passes to R after a played move and stays B after a refused one.
    struct Case {
        const char* name;
        const char* pieces;
        std::size_t from;
        std::size_t to;
        const char* after;
        std::uint32_t turn;
    };
    // In the double jump, 9 takes 18 and lands on 27, from where 34 can be taken by landing on 41.
    // With a red man on 36 as well, 45 is a second landing square; 41 is the lower number and is
    // chosen, so r36 survives. The man on 63 keeps Red in the game where the row is not about the
    // end of it.
    const std::vector<Case> cases = {
        {"a step", "b22 r63", 22, 29, "b29 r63", R},
        {"a single jump", "b22 r29 r63", 22, 36, "b36 r63", R},
        {"a double jump continues by itself", "b9 r18 r34 r63", 9, 27, "b41 r63", R},
        {"of two further jumps the first in order", "b9 r18 r34 r36 r63", 9, 27, "b41 r36 r63", R},
        {"a chain that takes the last piece ends the game", "b9 r18 r34", 9, 27, "b41", R},
        {"a move the engine refuses changes nothing", "b22 r63", 22, 36, "b22 r63", B},
        {"squares off the board change nothing", "b22 r63", 22, 1000, "b22 r63", B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckersGame game = game_with(B, c.pieces);
        execute_ai_move(game, c.from, c.to);
        EXPECT_EQ(diagram_of(game.board), diagram_of(board_of(c.after)));
        EXPECT_EQ(game.current_turn, c.turn);
        // This holds for the refused moves too: no row may leave a half-finished chain behind, as
        // the turn could then not pass on.
        EXPECT_FALSE(game.must_continue_jump);
    }
}

// ---------------------------------------------------------------------------------------
// The opponent with fake collaborators

// The AI service: records what is sent and hands out the results queued for delivery.
struct FakeClient : CompletionService {
    std::uint64_t complete(std::vector<AiMessage> messages, AiOptions opts) override {
        sent.push_back(std::move(messages));
        options.push_back(opts);
        // Ids count up from 1, so a test knows the id of a request before it is sent and can
        // address its reply to it.
        return next_id++;
    }
    std::optional<AiResult> try_next() override {
        // An empty queue gives no result, which tells the polling opponent that it has caught up.
        if (queue.empty()) return std::nullopt;
        AiResult next = std::move(queue.front());
        queue.pop_front();
        return next;
    }
    std::vector<std::vector<AiMessage>> sent;
    std::vector<AiOptions> options;
    std::uint64_t next_id = 1;
    std::deque<AiResult> queue;
};

struct FakeSpeaker : Speaker {
    void speak(const std::string& text) override { spoken.push_back(text); }
    std::vector<std::string> spoken;
};

// Calls of all four methods go into one events list, so a test can check their order across
// methods, for example that thinking is cleared before the board is synced.
struct FakeWindow : OpponentWindow {
    void set_ai_thinking(bool value) override {
        thinking = value;
        events.push_back(value ? "thinking" : "idle");
    }
    void set_ai_message(const std::string& value) override {
        message = value;
        events.push_back("message:" + value);
    }
    void sync_ui(const CheckersGame& game) override {
        // A copy of the board as it was at the sync. Comparing it with the game afterwards shows
        // that the window was given the final position and not one from before the move.
        synced = game.board;
        events.push_back("sync");
    }
    void request_redraw() override { events.push_back("redraw"); }

    bool thinking = false;
    std::string message;
    checkers::Board synced{};
    std::vector<std::string> events;
};

// Collects log records as "level: text". It takes the bare payload and skips the formatter, so the
// expected lines carry no time or logger name.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        lines.push_back(std::string(level.data(), level.size()) + ": " +
                        std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

AiResult reply(std::uint64_t id, std::string text) {
    return {id, std::move(text)};
}
AiResult failure(std::uint64_t id, AiError error) {
    // The error goes in as the unexpected side of the result, under the id of the request it
    // answers.
    return {id, zorvan::unexpected(error)};
}

class AiOpponentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logger_ = zorvan::log::get("jumpboard");
        // The logger is found by name and outlives a single test, so its sinks and level are saved
        // here and put back in TearDown. Otherwise later tests would go on logging into this
        // fixture's sink.
        saved_sinks_ = logger_->sinks();
        saved_level_ = logger_->level();
        logger_->sinks().assign({capture_});
        // Most of the lines these tests look for are logged at info, and a higher level would drop
        // them before they reach the sink.
        logger_->set_level(spdlog::level::info);
    }
    void TearDown() override {
        logger_->sinks() = saved_sinks_;
        logger_->set_level(saved_level_);
    }

    // What the square handler does with a click of the user.
    void user_click(CheckersGame& game, std::int32_t square) {
        // Counted before the click, because afterwards a captured piece is already gone and the
        // prompt could no longer tell that it had been there.
        const std::size_t black_before = checkers::count_black_pieces(game.board);
        game.click_square(square);
        opponent.after_square_click(game, black_before);
    }

    // Red opens with 41 -> 32; the move request is then outstanding.
    CheckersGame game_awaiting_black() {
        CheckersGame game;
        // Black then has the seven moves listed in MoveRequestAfterAQuietMove. A fallback plays 16
        // to 25, the first, so a test whose reply names 22 to 29 can tell from the board which of
        // the two happened.
        user_click(game, 41);
        user_click(game, 32);
        return game;
    }

    // Black to move in the given position, with the move request outstanding.
    CheckersGame awaiting_black_in(const char* pieces) {
        CheckersGame game = game_with(B, pieces);
        // Passing the current count means that the prompt sees no capture by Red.
        opponent.request_ai_move(game, checkers::count_black_pieces(game.board));
        return game;
    }

    void deliver(CheckersGame& game, AiResult result) {
        client.queue.push_back(std::move(result));
        opponent.poll_ai_results(game);
    }

    // Fresh collaborators for the next row of a table.
    void start_over() {
        // The fakes are assigned to, not replaced, because the opponent was built with these very
        // objects. The new client counts from 1 again, which lets each table row answer request 1.
        client = FakeClient{};
        speaker = FakeSpeaker{};
        window = FakeWindow{};
        opponent.reset();
        capture_->lines.clear();
    }

    const std::vector<std::string>& log_lines() const { return capture_->lines; }
    bool logged(const std::string& line) const {
        return std::find(log_lines().begin(), log_lines().end(), line) != log_lines().end();
    }

    Instant now = Instant{} + 1000s;
    FakeClient client;
    FakeSpeaker speaker;
    FakeWindow window;
    // Declared after the clock and the fakes because it is constructed from them, and members are
    // initialised in the order of their declaration. The lambda reads now at each call, so a plain
    // now += 15s is enough to move the opponent's time.
    AiOpponent opponent{client, speaker, window, [this] { return now; }};

  private:
    std::shared_ptr<CaptureSink> capture_ = std::make_shared<CaptureSink>();
    std::shared_ptr<spdlog::logger> logger_;
    std::vector<spdlog::sink_ptr> saved_sinks_;
    spdlog::level::level_enum saved_level_ = spdlog::level::info;
};

TEST_F(AiOpponentTest, RedsMoveSendsOneMoveRequest) {
    CheckersGame game;
    user_click(game, 41);
    EXPECT_TRUE(client.sent.empty()) << "a selection is not a move";
    // The first click selects the piece: the old remark is cleared and the board synced, but
    // nothing is sent. The second click below completes the move and adds "thinking" after the
    // same two events.
    EXPECT_EQ(window.events, (std::vector<std::string>{"message:", "sync"}));

    window.events.clear();
    user_click(game, 32);
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(client.sent[0], build_move_prompt(game, 12));
    EXPECT_FALSE(client.options[0].temperature.has_value());
    EXPECT_FALSE(client.options[0].max_tokens.has_value());
    EXPECT_EQ(window.events, (std::vector<std::string>{"message:", "sync", "thinking"}));
    EXPECT_EQ(opponent.state().pending_request_id, 1u);
    EXPECT_EQ(opponent.state().ai_request_start, now);
    EXPECT_FALSE(opponent.state().reaction_pending);
    // The whole log is compared, so this also shows that the selecting click logged nothing.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"info: AI move request submitted (id=1)"}));
}

TEST_F(AiOpponentTest, NoRequestWhileRedIsStillJumping) {
    // The man on 45 takes 36 and lands on 27, where 18 can be taken next. The turn stays with Red
    // until that is done, so a request now would ask Black for a move too early.
    CheckersGame game = game_with(R, "r45 b36 b18 b2");
    user_click(game, 45);
    user_click(game, 27);
    ASSERT_TRUE(game.must_continue_jump);
    EXPECT_TRUE(client.sent.empty());
    EXPECT_FALSE(window.thinking);
}

TEST_F(AiOpponentTest, UsersWinningMoveAsksForAReactionOnly) {
    // The red king takes 9 on the way from 2 to 16, then 25 on the way to 34, which leaves Black
    // without pieces. It has to be a king, because red men move towards lower rows.
    CheckersGame game = game_with(R, "R2 b9 b25");
    for (int square : {2, 16, 34}) user_click(game, square);
    ASSERT_EQ(game.get_status(), "Red wins!");
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(client.sent[0], build_reaction_prompt(game));
    EXPECT_TRUE(window.thinking);
    EXPECT_TRUE(opponent.state().reaction_pending);
    EXPECT_EQ(opponent.state().pending_request_id, 1u);
    EXPECT_EQ(opponent.state().ai_request_start, now);
    EXPECT_TRUE(logged("info: AI game reaction request submitted (id=1)"));

    window.events.clear();
    deliver(game, reply(1, "TALK:I demand a rematch!"));
    // A reaction changes no square, so there is no sync between the message and the redraw.
    EXPECT_EQ(window.events,
              (std::vector<std::string>{"message:I demand a rematch!", "idle", "redraw"}));
    EXPECT_EQ(speaker.spoken, (std::vector<std::string>{"I demand a rematch!"}));
    EXPECT_FALSE(opponent.state().reaction_pending);
    EXPECT_FALSE(opponent.state().ai_request_start.has_value());
}

TEST_F(AiOpponentTest, FifteenSecondsExactlyIsNotYetATimeout) {
    CheckersGame game = game_awaiting_black();
    const checkers::Board before = game.board;
    window.events.clear();

    // The limit is exclusive: at exactly 15 seconds the request is still waiting, and one
    // nanosecond more triggers the fallback.
    now += 15s;
    opponent.check_ai_timeout(game);
    EXPECT_EQ(game.board, before);
    EXPECT_EQ(opponent.state().pending_request_id, 1u);
    EXPECT_TRUE(window.events.empty());

    now += 1ns;
    opponent.check_ai_timeout(game);
    EXPECT_EQ(diagram_of(game.board), diagram_of(board_of("initial -41 r32 -16 b25")));
    EXPECT_EQ(game.current_turn, R);
    // An id of 0 means that no request is outstanding. Since real ids start at 1, a late reply
    // cannot match it.
    EXPECT_EQ(opponent.state().pending_request_id, 0u);
    EXPECT_FALSE(opponent.state().ai_request_start.has_value());
    EXPECT_EQ(window.events, (std::vector<std::string>{"idle", "sync", "redraw"}));
    EXPECT_EQ(window.synced, game.board);
    EXPECT_TRUE(logged("info: AI timeout after 15s, making fallback move"));

    // Later turns do nothing more.
    now += 1h;
    window.events.clear();
    // The fallback has cleared the start time, so there is nothing left to time out and Red's turn
    // is not disturbed.
    opponent.check_ai_timeout(game);
    EXPECT_TRUE(window.events.empty());
}

TEST_F(AiOpponentTest, ReplyAfterTheFallbackIsStale) {
    CheckersGame game = game_awaiting_black();
    now += 16s;
    opponent.check_ai_timeout(game);
    const checkers::Board after_fallback = game.board;
    window.events.clear();

    // The move is well formed and was legal when Black was asked. It is discarded on its id alone,
    // before its text has any effect, so the remark is neither shown nor spoken.
    deliver(game, reply(1, "MOVE:22,31\nTALK:Too slow?"));
    EXPECT_EQ(game.board, after_fallback);
    EXPECT_EQ(game.current_turn, R);
    EXPECT_TRUE(window.events.empty());
    EXPECT_TRUE(speaker.spoken.empty());
    EXPECT_TRUE(logged("info: Discarding stale AI response (id=1, expected=0)"));
}

TEST_F(AiOpponentTest, FallbackAfterATimeoutNeverAsksForAReaction) {
    // Black's one move is 36 over 45 to 54, which takes the last red piece, so the fallback itself
    // ends the game.
    CheckersGame game = awaiting_black_in("b36 r45");
    now += 20s;
    opponent.check_ai_timeout(game);
    ASSERT_EQ(game.get_status(), "Black wins!");
    // The one request is the move request that timed out. A service that has just failed to answer
    // is not asked again for a reaction.
    EXPECT_EQ(client.sent.size(), 1u);
    EXPECT_FALSE(opponent.state().reaction_pending);
    EXPECT_FALSE(window.thinking);
}

TEST_F(AiOpponentTest, ReactionTimeoutOnlyClearsThinking) {
    CheckersGame game = game_with(R, "R2 b9 b25");
    for (int square : {2, 16, 34}) user_click(game, square);
    const checkers::Board before = game.board;
    window.events.clear();

    now += 15s + 1ms;
    // The game is already over, so the time-out has no move to make up for: it ends the waiting
    // state and leaves the board alone.
    opponent.check_ai_timeout(game);
    EXPECT_EQ(window.events, (std::vector<std::string>{"idle", "redraw"}));
    EXPECT_EQ(game.board, before);
    EXPECT_FALSE(opponent.state().reaction_pending);
    EXPECT_EQ(opponent.state().pending_request_id, 0u);
    EXPECT_FALSE(logged("info: AI timeout after 15s, making fallback move"));

    deliver(game, reply(1, "TALK:late"));
    EXPECT_TRUE(speaker.spoken.empty());
    EXPECT_TRUE(logged("info: Discarding stale AI response (id=1, expected=0)"));
}

TEST_F(AiOpponentTest, FailedReactionShowsAndSaysNothing) {
    CheckersGame game = game_with(R, "R2 b9 b25");
    for (int square : {2, 16, 34}) user_click(game, square);
    window.events.clear();
    deliver(game, failure(1, AiError::server_error("overloaded")));
    // Unlike a failed move request, a failed reaction needs no replacement, so there is neither a
    // sync nor a message.
    EXPECT_EQ(window.events, (std::vector<std::string>{"idle", "redraw"}));
    EXPECT_TRUE(speaker.spoken.empty());
}

// Black to move: 9 -> 27 (first listed) and 22 -> 36 are both jumps.
constexpr const char* kTwoJumps = "b9 r18 b22 r29 r63";

struct MoveReplyCase {
    // The text column is the raw reply, and after is the board once Black's whole turn has been
    // played.
    const char* name;
    const char* pieces;
    std::string text;
    const char* after;
    std::optional<std::string> spoken;
    const char* log_line;
};

TEST_F(AiOpponentTest, MoveReplies) {
    // The rows name 22 to 36 because it is second in the list. If it is played, the board ends as
    // "b9 r18 b36 r63"; if the fallback steps in with 9 to 27, it ends as "b27 b22 r29 r63", so
    // the board tells the two paths apart. The logged length covers the whole reply, line break
    // included: 14 + 1 + 29 gives 44 in the first row. In the last row three two-byte letters
    // after "TALK:" count as 8 characters, although they take 11 bytes.
    const std::vector<MoveReplyCase> cases = {
        {"the named move is played and its remark said", kTwoJumps,
         "MOVE: 22 , 36 \nTALK:Say goodbye to that one.", "b9 r18 b36 r63",
         "Say goodbye to that one.", "info: AI response: 44 chars"},
        {"lower case MOVE falls back, the remark is still used", kTwoJumps,
         "move:22,36\nTALK:Oops.", "b27 b22 r29 r63", "Oops.",
         "info: Failed to parse AI move, falling back to first valid"},
        {"three numbers fall back", kTwoJumps, "MOVE:22,36,1\nTALK:Three!", "b27 b22 r29 r63",
         "Three!", "info: Failed to parse AI move, falling back to first valid"},
        {"an arrow falls back", kTwoJumps, "MOVE:22->36", "b27 b22 r29 r63", std::nullopt,
         "info: Failed to parse AI move, falling back to first valid"},
        {"a step while a capture is compulsory plays the first jump", kTwoJumps,
         "MOVE:22,31\nTALK:Sneaky.", "b27 b22 r29 r63", "Sneaky.",
         "info: AI chose invalid move 22->31, falling back"},
        {"a square off the board falls back", kTwoJumps, "MOVE:22,99", "b27 b22 r29 r63",
         std::nullopt, "info: AI chose invalid move 22->99, falling back"},
        {"an empty remark is not said", kTwoJumps, "MOVE:22,36\nTALK:   ", "b9 r18 b36 r63",
         std::nullopt, "info: AI response: 19 chars"},
        {"garbage falls back", kTwoJumps, "I resign. Just kidding.", "b27 b22 r29 r63",
         std::nullopt, "info: Failed to parse AI move, falling back to first valid"},
        {"the AI's jump chain is completed", "b9 r18 r34 r36 r63", "MOVE:9,27\nTALK:Again!",
         "b41 r36 r63", "Again!", "info: AI response: 21 chars"},
        {"characters are counted, not bytes", "b22 r63", "TALK:\xC3\xA9\xC3\xA9\xC3\xA9", "b29 r63",
         "\xC3\xA9\xC3\xA9\xC3\xA9", "info: AI response: 8 chars"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed in each round: without it the client would hand out id 2 in the second row, and
        // the reply to id 1 would be discarded as stale.
        start_over();
        CheckersGame game = awaiting_black_in(c.pieces);
        window.events.clear();

        deliver(game, reply(1, c.text));
        EXPECT_EQ(diagram_of(game.board), diagram_of(board_of(c.after)));
        EXPECT_EQ(game.current_turn, R);
        EXPECT_EQ(window.synced, game.board);
        EXPECT_FALSE(window.thinking);
        EXPECT_EQ(window.events.back(), "redraw");
        // The remark is used even when the move beside it was rejected, and the window must show
        // the same text that is spoken.
        if (c.spoken) {
            EXPECT_EQ(speaker.spoken, std::vector<std::string>{*c.spoken});
            EXPECT_EQ(window.message, *c.spoken);
        } else {
            EXPECT_TRUE(speaker.spoken.empty());
        }
        EXPECT_TRUE(logged(c.log_line)) << c.log_line;
        EXPECT_EQ(client.sent.size(), 1u) << "no reaction while the game goes on";
        EXPECT_EQ(opponent.state().pending_request_id, 0u);
    }
}

TEST_F(AiOpponentTest, AiWinningMoveDropsItsRemarkAndAwaitsTheReaction) {
    CheckersGame game = awaiting_black_in("b36 r45");
    window.events.clear();
    now += 3s;
    deliver(game, reply(1, "MOVE:36,54\nTALK:Gotcha"));
    ASSERT_EQ(game.get_status(), "Black wins!");
    EXPECT_TRUE(speaker.spoken.empty());
    // No "idle" appears here: thinking stays on from the move request into the reaction request,
    // so the indicator does not flicker between them. The remark sent with the winning move is
    // dropped in favour of the reaction.
    EXPECT_EQ(window.events, (std::vector<std::string>{"sync", "redraw"}));
    EXPECT_TRUE(window.thinking);
    ASSERT_EQ(client.sent.size(), 2u);
    EXPECT_EQ(client.sent[1], build_reaction_prompt(game));
    EXPECT_TRUE(opponent.state().reaction_pending);
    EXPECT_EQ(opponent.state().pending_request_id, 2u);
    // The start time is that of the second request, three seconds after the first, so the reaction
    // gets its own full 15 seconds.
    EXPECT_EQ(opponent.state().ai_request_start, now);

    deliver(game, reply(2, "TALK:Bow before me!"));
    EXPECT_EQ(speaker.spoken, (std::vector<std::string>{"Bow before me!"}));
    EXPECT_EQ(window.message, "Bow before me!");
    EXPECT_FALSE(window.thinking);
    EXPECT_FALSE(opponent.state().reaction_pending);
}

struct ErrorCase {
    AiError error;
    const char* log_line;
};

TEST_F(AiOpponentTest, ErrorResultsFallBack) {
    // All four errors lead to the same first listed move and differ in the log: a missing or lost
    // connection is reported at info as an unavailable service, while a time-out or a server error
    // is logged as an error with its text.
    const std::vector<ErrorCase> cases = {
        {AiError::not_connected(), "info: AI not available, making fallback move"},
        {AiError::connection_failed("reset by peer"),
         "info: AI not available, making fallback move"},
        {AiError::timeout(), "error: AI error: Request timed out"},
        {AiError::server_error("model overloaded"),
         "error: AI error: Server error: model overloaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_line);
        start_over();
        CheckersGame game = awaiting_black_in(kTwoJumps);
        window.events.clear();
        deliver(game, failure(1, c.error));
        EXPECT_EQ(diagram_of(game.board), diagram_of(board_of("b27 b22 r29 r63")));
        // Thinking is cleared before the board is synced, the same order as after a time-out.
        EXPECT_EQ(window.events, (std::vector<std::string>{"idle", "sync", "redraw"}));
        EXPECT_TRUE(logged(c.log_line));
    }
}

TEST_F(AiOpponentTest, ErrorFallbackThatWinsAsksForNoReaction) {
    CheckersGame game = awaiting_black_in("b36 r45");
    deliver(game, failure(1, AiError::not_connected()));
    ASSERT_EQ(game.get_status(), "Black wins!");
    // Black wins by the same jump as in the test of the AI's own winning move, but the move came
    // from the fallback, so no second request goes out.
    EXPECT_EQ(client.sent.size(), 1u);
    EXPECT_FALSE(window.thinking);
    EXPECT_FALSE(opponent.state().reaction_pending);
}

TEST_F(AiOpponentTest, NoListedMoveOnlyClearsThinking) {
    // Black is blocked although the game was not yet declared over.
    CheckersGame game = awaiting_black_in("b63 r0");
    window.events.clear();
    deliver(game, reply(1, "MOVE:63,54"));
    // A black man on row 7 has no row left to move to, so the list of moves is empty. The named
    // move is not tried and, with the board unchanged, neither a sync nor a redraw follows.
    EXPECT_EQ(window.events, (std::vector<std::string>{"idle"}));
    EXPECT_EQ(diagram_of(game.board), diagram_of(board_of("b63 r0")));
}

TEST_F(AiOpponentTest, DuplicatedReplyNeverMovesForRed) {
    CheckersGame game = game_awaiting_black();
    // Both copies are ready in the same poll. The first is played and resets the expected id to 0,
    // so the second no longer matches, although it carries the id that was valid a moment earlier.
    client.queue.push_back(reply(1, "MOVE:22,29"));
    client.queue.push_back(reply(1, "MOVE:22,29"));
    opponent.poll_ai_results(game);
    EXPECT_EQ(diagram_of(game.board), diagram_of(board_of("initial -41 r32 -22 b29")));
    EXPECT_EQ(game.current_turn, R);
    EXPECT_TRUE(client.queue.empty());
    EXPECT_TRUE(logged("info: Discarding stale AI response (id=1, expected=0)"));

    // Nor does an error copy that arrives on a later turn.
    deliver(game, failure(1, AiError::not_connected()));
    EXPECT_EQ(diagram_of(game.board), diagram_of(board_of("initial -41 r32 -22 b29")));
}

TEST_F(AiOpponentTest, MoveRequestedOnRedsTurnNeverMovesRed) {
    // A request sent when it is not Black's turn (not something the handler does) must
    // not let the reply or the fallback play a red piece.
    CheckersGame game;
    opponent.request_ai_move(game, 12);
    // 41 to 32 would be a legal move for Red, so the unchanged board shows that the side to move
    // is checked and not just the legality of the move.
    deliver(game, reply(1, "MOVE:41,32"));
    EXPECT_EQ(game.board, CheckersGame().board);

    // The same situation again, this time through the time-out, whose fallback would otherwise
    // pick the first move of whichever side is to play.
    opponent.request_ai_move(game, 12);
    now += 16s;
    opponent.check_ai_timeout(game);
    EXPECT_EQ(game.board, CheckersGame().board);
    EXPECT_FALSE(window.thinking);
}

TEST_F(AiOpponentTest, NewGameMakesTheOutstandingReplyStale) {
    CheckersGame game = game_awaiting_black();
    // The opponent and the game are reset separately, and both are needed: a new board alone would
    // leave request 1 expected, and its reply would be played on the new game.
    opponent.reset();
    game = CheckersGame();
    EXPECT_EQ(opponent.state().pending_request_id, 0u);
    EXPECT_FALSE(opponent.state().ai_request_start.has_value());

    deliver(game, reply(1, "MOVE:22,29"));
    EXPECT_EQ(game.board, CheckersGame().board);
    EXPECT_TRUE(logged("info: Discarding stale AI response (id=1, expected=0)"));

    user_click(game, 41);
    user_click(game, 32);
    // The client goes on counting across a new game, so the next request has id 2 and the old
    // reply to id 1 cannot be mistaken for it.
    deliver(game, reply(2, "MOVE:22,29"));
    EXPECT_EQ(diagram_of(game.board), diagram_of(board_of("initial -41 r32 -22 b29")));
}

TEST_F(AiOpponentTest, NewGameDuringAReactionHandlesTheNextReplyAsAMove) {
    CheckersGame game = game_with(R, "R2 b9 b25");
    for (int square : {2, 16, 34}) user_click(game, square);
    ASSERT_TRUE(opponent.state().reaction_pending);
    // Apart from the id, the reset has to clear the reaction flag; if it stayed set, the reply to
    // the next move request would be treated as a remark and Black would not move.
    opponent.reset();
    game = CheckersGame();
    EXPECT_FALSE(opponent.state().reaction_pending);

    user_click(game, 41);
    user_click(game, 32);
    // The late reaction has id 1 while 2 is expected, so it is dropped, and "My move." ends up as
    // the one remark spoken.
    deliver(game, reply(1, "TALK:late reaction"));
    deliver(game, reply(2, "MOVE:22,29\nTALK:My move."));
    EXPECT_EQ(diagram_of(game.board), diagram_of(board_of("initial -41 r32 -22 b29")));
    EXPECT_EQ(speaker.spoken, (std::vector<std::string>{"My move."}));
}

TEST_F(AiOpponentTest, PollHandlesEveryReadyResultInOrder) {
    CheckersGame game = game_awaiting_black();
    // Id 7 was never handed out. Its move is legal for Black, so only the id can rule it out, and
    // the stale result must not keep the poll from reaching the valid one queued behind it.
    client.queue.push_back(reply(7, "MOVE:16,25"));
    client.queue.push_back(reply(1, "MOVE:22,29"));
    opponent.poll_ai_results(game);
    EXPECT_TRUE(client.queue.empty());
    EXPECT_EQ(diagram_of(game.board), diagram_of(board_of("initial -41 r32 -22 b29")));
    EXPECT_TRUE(logged("info: Discarding stale AI response (id=7, expected=1)"));
}

TEST(AiErrorText, DisplayForms) {
    // For time-outs and server errors these texts also appear in the log after "AI error: ", as
    // ErrorResultsFallBack expects, so a change of wording affects both tests.
    EXPECT_EQ(AiError::not_connected().to_string(), "AI service not connected");
    EXPECT_EQ(AiError::connection_failed("refused").to_string(), "Connection failed: refused");
    EXPECT_EQ(AiError::timeout().to_string(), "Request timed out");
    EXPECT_EQ(AiError::server_error("boom").to_string(), "Server error: boom");
}

}  // namespace
}  // namespace jumpboard
