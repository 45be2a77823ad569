/*
 * Turns each of Black's turns into a text request to the completion service, and the reply back
 * into clicks on the rules engine. A request leaves its id and start time in the turn state, and a
 * polled result counts only if it carries that id, which is cleared before anything else happens.
 * The parsed move is looked up in the engine's own list and then clicked; an error, an unlisted
 * move or a timeout leads to the first listed move instead. One flag tells whether the awaited
 * answer is a move or the closing remark of a finished game.
 */
#include "main/ai_opponent.hpp"

#include <algorithm>
#include <memory>

#include "zorvan/common/utf8.hpp"
#include "zorvan/common/logging.hpp"

namespace jumpboard {
namespace {

using checkers::CheckersGame;

spdlog::logger& logger() {
    // Fetched on first use; the static pointer keeps the logger alive, so the returned reference
    // stays valid between calls.
    static const std::shared_ptr<spdlog::logger> log = zorvan::log::get("jumpboard");
    return *log;
}

// U+200B, the zero-width space, lies just past the 0x2000 to 0x200A range and is not white space
// here, so trimming stops at it.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point that starts at text[0]; nothing for a broken sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_front(std::string_view text) {
    auto cp = zorvan::decode_utf8(text);
    if (!cp) return std::nullopt;
    // The length is in bytes, which is what trim needs to cut a whole character off the view.
    return std::pair{cp->value, cp->length};
}

// Trims Unicode white space (not only ASCII) from both ends, as replies may carry
// no-break or ideographic spaces.
std::string_view trim(std::string_view text) {
    // This loop has no test for empty text, so it relies on decoding an empty view to yield
    // nothing.
    while (true) {
        auto front = decode_front(text);
        if (!front || !is_white_space(front->first)) break;
        text.remove_prefix(front->second);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Steps back over continuation bytes (10xxxxxx) to the lead byte, looking at no more than
        // four bytes. U+3000 is E3 80 80, so start moves from size - 1 to size - 3.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        auto back = decode_front(text.substr(start));
        // The decoded character must end exactly at the end of the text. A space followed by a
        // stray 0x80 decodes with length 1, falls one byte short and stays, so broken bytes are
        // never cut off as white space.
        if (!back || start + back->second != text.size() || !is_white_space(back->first)) break;
        text.remove_suffix(back->second);
    }
    return text;
}

// An unsigned decimal within 64 bits, with an optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    // Only one sign is dropped: "++5" fails at the second plus, and a lone "+" fails the empty
    // test below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. For
        // 18446744073709551615 the last step has value 1844674407370955161 and digit 5, and the
        // limit is that same value, so it passes; a final digit 6 lowers the limit by one and is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Needs exactly two comma-separated numbers: "12 , 16" passes, while "12,16,20" and "12,16," have
// three parts and give nothing. The range is not checked here, so "99,3" parses and is turned down
// later, when handle_move_reply looks it up among the valid moves.
std::optional<AiMove> parse_move(std::string_view rest) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t comma = rest.find(',');
        parts.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (parts.size() != 2) return std::nullopt;
    auto from = parse_unsigned(trim(parts[0]));
    auto to = parse_unsigned(trim(parts[1]));
    if (!from || !to) return std::nullopt;
    return AiMove{static_cast<std::size_t>(*from), static_cast<std::size_t>(*to)};
}

// Characters, not bytes: the replies are UTF-8.
std::size_t char_count(std::string_view text) {
    // Counts the bytes that are not UTF-8 continuation bytes, one per character: C3 A9 counts as
    // one.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::size_t count_black_men_and_kings(const checkers::Board& board) {
    return static_cast<std::size_t>(
        std::count_if(board.begin(), board.end(), checkers::is_black_piece));
}

// The comparison is made before narrowing: 4294967301 (2^32 + 5) cast straight to 32 bits would
// turn into square 5.
std::int32_t click_index(std::size_t square) {
    // Off-board squares become -1, which the engine refuses.
    return square < checkers::kBoardSquares ? static_cast<std::int32_t>(square) : -1;
}

}  // namespace



// Move and remark are collected independently, so either can be missing. A malformed later line
// does not erase an earlier value: "MOVE:9,18" followed by "MOVE:x" still gives 9 and 18.
ParsedAiReply parse_ai_response(std::string_view text) {
    ParsedAiReply reply;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // The last line needs its own case: npos + 1 wraps to 0, so substr would return the same
        // text again and the loop would never end.
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        // Five is the length of both tags. A bare "MOVE:" gets through, but its empty rest has one
        // part and yields no move.
        if (line.size() < 5) continue;
        if (line.starts_with("MOVE:")) {
            if (auto move = parse_move(trim(line.substr(5)))) reply.move = move;
        } else if (line.starts_with("TALK:")) {
            std::string_view remark = trim(line.substr(5));
            if (!remark.empty()) reply.remark = std::string(remark);
        }
    }
    return reply;
}

std::string board_text(const CheckersGame& game) {
    // The two leading spaces stand above the row digit and its space. Each cell is two characters
    // wide, so a king's code fills its cell and the columns stay aligned.
    std::string out = "  0 1 2 3 4 5 6 7\n";
    for (std::size_t row = 0; row < 8; ++row) {
        out += std::to_string(row);
        out += ' ';
        for (std::size_t col = 0; col < 8; ++col) {
            switch (game.board[row * 8 + col]) {
                case checkers::RED:
                    out += "R ";
                    break;
                case checkers::BLACK:
                    out += "B ";
                    break;
                case checkers::RED_KING:
                    out += "RK";
                    break;
                case checkers::BLACK_KING:
                    out += "BK";
                    break;
                default:
                    out += ". ";
                    break;
            }
        }
        out += '\n';
    }
    return out;
}

// To be called on Black's turn only: the text names Black, but get_valid_moves takes no side.
// black_pieces_before is the count from before the user's click.
std::vector<AiMessage> build_move_prompt(const CheckersGame& game,
                                         std::size_t black_pieces_before) {
    std::string moves;
    std::size_t number = 1;
    for (const auto& move : game.get_valid_moves()) {
        // A jump from 9 to 27 reads "1. 9 -> 27 (jump, captures at 18)". The running number is
        // only for reading; the reply has to name the squares.
        moves += "  " + std::to_string(number++) + ". " + std::to_string(move.from) + " -> " +
                 std::to_string(move.to) + " ";
        moves += move.is_jump
                     ? "(jump, captures at " +
                           std::to_string(checkers::jumped_square(move.from, move.to)) + ")"
                     : "(move)";
        moves += '\n';
    }
    std::string user = "Current board (R=red, B=black, RK=red king, BK=black king, .=empty):\n" +
                       board_text(game) + "\nValid moves for Black:\n" + moves;

    const std::size_t red = checkers::count_red_pieces(game.board);
    const std::size_t black = count_black_men_and_kings(game.board);
    // With 12 pieces before the click and 11 now, the user has just captured; an unchanged count
    // gives the confident mood.
    const char* mood =
        black < black_pieces_before
            ? "The opponent JUST captured one of your pieces! You're furious about it."
            : "You're feeling confident.";
    std::string system = "You are playing checkers as Black. Score: Red " + std::to_string(red) +
                         ", Black " + std::to_string(black) + ". " + mood +
                         "\n"
                         "Pick the best move from the valid moves list.\n"
                         "Reply with exactly two lines:\n"
                         "MOVE:from,to\n"
                         "TALK:a short, funny trash talk (1 sentence, creative and savage, never "
                         "repeat yourself)\n"
                         "If your move captures a piece, mock your opponent. If they just "
                         "captured yours, protest with dramatic outrage or funny excuses. "
                         "Otherwise, be cocky or intimidating.\n"
                         "No other output.";
    return {{AiRole::System, std::move(system)}, {AiRole::User, std::move(user)}};
}

std::vector<AiMessage> build_reaction_prompt(const CheckersGame& game) {
    // An empty winner compares unequal to both sides and so falls through to the neutral wording.
    const char* outcome = game.winner == checkers::BLACK ? "Black (you, the AI) won"
                          : game.winner == checkers::RED ? "Red (the human) won"
                                                         : "The game ended";
    std::string system =
        "You just finished a checkers game as Black. Final score: Red " +
        std::to_string(checkers::count_red_pieces(game.board)) + ", Black " +
        std::to_string(checkers::count_black_pieces(game.board)) + ". " + outcome +
        ".\n"
        "Reply with ONLY: TALK:followed by a short, funny reaction (1-2 sentences).\n"
        "If you won, gloat dramatically. If you lost, protest, make excuses, or demand a "
        "rematch.\n"
        "Be creative and funny. No other output.";
    return {{AiRole::System, std::move(system)}, {AiRole::User, "Game over! React."}};
}

// The caller must store the returned id as the pending one, or the reply will be discarded as
// stale.
std::uint64_t trigger_ai_game_reaction(const CheckersGame& game, CompletionService& client) {
    const std::uint64_t id = client.complete(build_reaction_prompt(game), AiOptions{});
    logger().info("AI game reaction request submitted (id={})", id);
    return id;
}

// The first click selects the piece and the second moves it. The returned messages are ignored, so
// progress is judged from the game's public state.
void execute_ai_move(CheckersGame& game, std::size_t from, std::size_t to) {
    game.click_square(click_index(from));
    game.click_square(click_index(to));
    while (game.must_continue_jump && !game.game_over) {
        const auto moves = game.get_valid_moves();
        // If nothing were selected, -1 would become a huge index that matches no origin, and the
        // loop would end at the break.
        const auto chain_square = static_cast<std::size_t>(game.selected_square);
        auto next = std::find_if(moves.begin(), moves.end(),
                                 [&](const auto& m) { return m.from == chain_square; });
        if (next == moves.end()) break;
        const checkers::Board before = game.board;
        game.click_square(click_index(next->from));
        game.click_square(click_index(next->to));
        if (game.board == before) break;  // never spin on a jump the engine refuses
    }
}

// The client, speaker and window are kept as references and must outlive this object; the clock is
// owned.
AiOpponent::AiOpponent(CompletionService& client, Speaker& speaker, OpponentWindow& window,
                       Clock clock)
    : client_(client), speaker_(speaker), window_(window), clock_(std::move(clock)) {}

void AiOpponent::after_square_click(const CheckersGame& game, std::size_t black_pieces_before) {
    window_.set_ai_message("");
    window_.sync_ui(game);
    // Tested before the turn, so that a finished game asks for a reaction and never for a move.
    if (game.game_over) {
        begin_game_reaction(game);
    } else if (game.current_turn == checkers::BLACK && !game.must_continue_jump) {
        request_ai_move(game, black_pieces_before);
    }
}

void AiOpponent::request_ai_move(const CheckersGame& game, std::size_t black_pieces_before) {
    window_.set_ai_thinking(true);
    // Taken before submitting, so time spent inside complete counts towards the timeout.
    state_.ai_request_start = clock_();
    const std::uint64_t id = client_.complete(build_move_prompt(game, black_pieces_before), {});
    logger().info("AI move request submitted (id={})", id);
    // Replaces any earlier id, which makes the answer to an older request stale. Results are
    // handled only by polling on this same thread, so none can slip in before the id is stored.
    state_.pending_request_id = id;
}

void AiOpponent::begin_game_reaction(const CheckersGame& game) {
    window_.set_ai_thinking(true);
    // Routes the next matching answer to the remark branch of handle_ai_result instead of the move
    // branch.
    state_.reaction_pending = true;
    state_.ai_request_start = clock_();
    state_.pending_request_id = trigger_ai_game_reaction(game, client_);
}

// Clears the timer and the reaction flag along with the id, so the old game can neither time out
// nor speak in the new one. The window is left to the caller.
void AiOpponent::reset() {
    state_ = AiTurnState{};
}

void AiOpponent::play_fallback_move(CheckersGame& game) {
    // Only ever on Black's turn: a fallback must never move a piece for Red.
    if (game.game_over || game.current_turn != checkers::BLACK) return;
    // The list holds only jumps whenever a capture exists, so its first entry respects the
    // compulsory capture.
    const auto moves = game.get_valid_moves();
    if (moves.empty()) return;
    execute_ai_move(game, moves.front().from, moves.front().to);
}

void AiOpponent::check_ai_timeout(CheckersGame& game) {
    // No start time means nothing is awaited. The comparison is strict: at exactly 15 seconds the
    // request is still waited for.
    if (!state_.ai_request_start || clock_() - *state_.ai_request_start <= kAiTimeout) return;
    state_.ai_request_start.reset();
    // Cleared before the fallback is played, so a late reply cannot make a second move.
    state_.pending_request_id = 0;
    // A finished game has no move to fall back on, so only the thinking sign is taken down.
    if (state_.reaction_pending) {
        state_.reaction_pending = false;
        window_.set_ai_thinking(false);
        window_.request_redraw();
        return;
    }
    logger().info("AI timeout after 15s, making fallback move");
    play_fallback_move(game);
    window_.set_ai_thinking(false);
    window_.sync_ui(game);
    window_.request_redraw();
}

// Stale results are taken off the queue too. Handling one may submit a new request, whose answer
// this same loop can pick up if it is ready.
void AiOpponent::poll_ai_results(CheckersGame& game) {
    while (auto result = client_.try_next()) handle_ai_result(game, *result);
}

void AiOpponent::handle_ai_result(CheckersGame& game, const AiResult& result) {
    // Zero is tested separately so that a result with id 0 cannot match the idle state.
    if (state_.pending_request_id == 0 || state_.pending_request_id != result.id) {
        logger().info("Discarding stale AI response (id={}, expected={})", result.id,
                      state_.pending_request_id);
        return;
    }
    state_.ai_request_start.reset();
    // Handled once: a duplicated or late copy of this reply is stale from now on.
    state_.pending_request_id = 0;

    if (state_.reaction_pending) {
        state_.reaction_pending = false;
        // A failed request or a reply without a remark stays silent, but the thinking sign still
        // goes off below.
        if (result.result.has_value()) {
            if (auto remark = parse_ai_response(result.result.value()).remark) {
                window_.set_ai_message(*remark);
                speaker_.speak(*remark);
            }
        }
        window_.set_ai_thinking(false);
        window_.request_redraw();
        return;
    }

    if (result.result.has_value()) {
        handle_move_reply(game, result.result.value());
        return;
    }
    const AiError& error = result.result.error();
    // The kind of error only decides the log level; every kind goes on to the fallback move.
    switch (error.kind) {
        case AiError::NotConnected:
        case AiError::ConnectionFailed:
            logger().info("AI not available, making fallback move");
            break;
        case AiError::Timeout:
        case AiError::ServerError:
            logger().error("AI error: {}", error.to_string());
            break;
    }
    play_fallback_move(game);
    window_.set_ai_thinking(false);
    window_.sync_ui(game);
    window_.request_redraw();
}

void AiOpponent::handle_move_reply(CheckersGame& game, const std::string& text) {
    logger().info("AI response: {} chars", char_count(text));
    const ParsedAiReply reply = parse_ai_response(text);
    // Only Black's moves are ever played for the AI.
    const auto moves = game.game_over || game.current_turn != checkers::BLACK
                           ? std::vector<checkers::ValidMove>{}
                           : game.get_valid_moves();
    if (moves.empty()) {
        window_.set_ai_thinking(false);
        return;
    }
    // Stays the choice unless the reply names a listed move.
    checkers::ValidMove chosen = moves.front();
    if (reply.move) {
        // Membership in the engine's list is the only check on the reply's numbers, so an
        // off-board or illegal pair is never clicked.
        auto listed = std::find_if(moves.begin(), moves.end(), [&](const auto& m) {
            return m.from == reply.move->from && m.to == reply.move->to;
        });
        if (listed != moves.end()) {
            chosen = *listed;
        } else {
            logger().info("AI chose invalid move {}->{}, falling back", reply.move->from,
                          reply.move->to);
        }
    } else {
        logger().info("Failed to parse AI move, falling back to first valid");
    }
    execute_ai_move(game, chosen.from, chosen.to);

    if (game.game_over) {
        // The reaction speaks for the AI now; this reply's remark is dropped.
        window_.sync_ui(game);
        // The thinking sign stays on from the move request and goes off when the reaction arrives
        // or times out.
        state_.reaction_pending = true;
        state_.ai_request_start = clock_();
        state_.pending_request_id = trigger_ai_game_reaction(game, client_);
        window_.request_redraw();
        return;
    }
    // Used even when the move that came with it was replaced by the first valid one.
    if (reply.remark) {
        window_.set_ai_message(*reply.remark);
        speaker_.speak(*reply.remark);
    }
    window_.set_ai_thinking(false);
    window_.sync_ui(game);
    window_.request_redraw();
}

}  // namespace jumpboard
