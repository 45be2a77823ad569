/*
 * Turns a writing action and the document's text into a request, and the finished request into
 * what the panel shows. build_messages joins the instruction for the action to the text, and
 * outcome_of sorts the answer into a suggestion, a plain hint or a logged error. is_blank guards
 * against sending a text with nothing in it, while adds_to_text and continuation_separator settle
 * how an accepted reply joins the document. Nothing here keeps state, so the functions may be
 * called in any order.
 */
#include "ai_actions.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace scribepad {

std::string_view action_name(AiAction action) {
    switch (action) {
        case AiAction::Rewrite:
            return "Rewrite";
        case AiAction::Improve:
            return "Improve";
        case AiAction::MakeFormal:
            return "MakeFormal";
        case AiAction::MakeCasual:
            return "MakeCasual";
        case AiAction::Expand:
            return "Expand";
        case AiAction::Condense:
            return "Condense";
        case AiAction::Continue:
            return "Continue";
    }
    // The switch names every enumerator and has no default, so a compiler can warn when a new
    // action is left out. Only a value outside the enum gets here.
    return "Rewrite";
}

std::string_view instruction_prefix(AiAction action) {
    switch (action) {
        case AiAction::Rewrite:
            return "Rewrite the following text while preserving its meaning:\n\n";
        case AiAction::Improve:
            return "Improve the following text by fixing grammar, improving clarity, and "
                   "enhancing flow:\n\n";
        case AiAction::MakeFormal:
            return "Rewrite the following text in a formal, professional tone:\n\n";
        case AiAction::MakeCasual:
            return "Rewrite the following text in a casual, friendly tone:\n\n";
        case AiAction::Expand:
            return "Expand the following text with more detail and explanation:\n\n";
        case AiAction::Condense:
            return "Condense the following text while preserving key information:\n\n";
        case AiAction::Continue:
            return "Continue writing from where this text ends:\n\n";
    }
    return "";
}

bool is_blank(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    // U8_NEXT moves i past one whole character and makes c negative for malformed bytes. An empty
    // text never enters the loop and so counts as blank.
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // A byte that is not UTF-8 is not white space either.
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

bool adds_to_text(AiAction action) {
    return action == AiAction::Continue;
}

namespace {

// Whether the character's line-breaking class, which says how it binds to its
// neighbours, is one of these.
bool breaks_as(UChar32 c, std::initializer_list<int> classes) {
    const int lb = u_getIntPropertyValue(c, UCHAR_LINE_BREAK);
    return std::find(classes.begin(), classes.end(), lb) != classes.end();
}

}  // namespace

std::string_view continuation_separator(std::string_view text, std::string_view continuation) {
    // Both macros below read at least one byte, so empty strings have to be gone by here.
    if (text.empty() || continuation.empty()) return "";
    const auto* end = reinterpret_cast<const std::uint8_t*>(text.data());
    auto at = static_cast<std::int32_t>(text.size());
    UChar32 last = 0;
    // Steps back from the end over one whole character, so a text ending in "é" yields that letter
    // and not its last byte.
    U8_PREV(end, 0, at, last);
    const auto* start = reinterpret_cast<const std::uint8_t*>(continuation.data());
    std::int32_t from = 0;
    UChar32 first = 0;
    U8_NEXT(start, from, static_cast<std::int32_t>(continuation.size()), first);
    // A byte that is not UTF-8 gets nothing put beside it.
    if (last < 0 || first < 0) return "";
    if (u_isUWhiteSpace(last) || u_isUWhiteSpace(first)) return "";
    // Scripts written without spaces between their words.
    const std::initializer_list<int> unspaced = {
        U_LB_IDEOGRAPHIC, U_LB_CONDITIONAL_JAPANESE_STARTER, U_LB_COMPLEX_CONTEXT};
    // One side is enough: a Chinese character followed by a Latin word gets no space either.
    if (breaks_as(last, unspaced) || breaks_as(first, unspaced)) return "";
    // An opening bracket binds to what follows, closing and infix punctuation and
    // combining marks to what precedes; glue and joiners bind both ways.
    if (breaks_as(last, {U_LB_OPEN_PUNCTUATION, U_LB_GLUE, U_LB_ZWJ, U_LB_ZWSPACE})) return "";
    if (breaks_as(first, {U_LB_CLOSE_PUNCTUATION, U_LB_CLOSE_PARENTHESIS, U_LB_EXCLAMATION,
                          U_LB_INFIX_NUMERIC, U_LB_NONSTARTER, U_LB_BREAK_SYMBOLS,
                          U_LB_POSTFIX_NUMERIC, U_LB_COMBINING_MARK, U_LB_GLUE, U_LB_ZWJ,
                          U_LB_ZWSPACE}))
        return "";
    // "Hello" and "world" get a space; "Hello" and ", world" do not, because the comma binds to
    // the word before it. A full stop at the end of the text is not in the first list, so "Done."
    // and "Next" are parted.
    return " ";
}

std::vector<ai::AiMessage> build_messages(AiAction action, std::string_view text) {
    std::string prompt(instruction_prefix(action));
    prompt.append(text);
    return {
        {ai::AiRole::System, std::string(kSystemPrompt)},
        {ai::AiRole::User, std::move(prompt)},
    };
}

ai::AiOptions request_options() {
    return {kAiTemperature, kAiMaxTokens};
}

AiOutcome outcome_of(const zorvan::Result<std::string, ai::AiError>& result) {
    if (result) return {*result, true, std::nullopt};
    const ai::AiError& error = result.error();
    switch (error.kind) {
        case ai::AiError::NotConnected:
        case ai::AiError::ConnectionFailed:
            // Carries no error_log: the user gets the hint, and the caller has no error to log.
            return {std::string(kServiceUnavailableText), false, std::nullopt};
        case ai::AiError::Timeout:
        case ai::AiError::ServerError:
            break;
    }
    std::string shown = error.to_string();
    // The panel gets the text with its prefix, the log gets it bare. Braced initialisers run from
    // left to right, so shown is copied into the first member before the last one moves it away.
    return {"Error: " + shown, false, std::move(shown)};
}

}  // namespace scribepad
