/*
 * Pins the pure logic around an AI request: the wording and order of the actions, the two messages
 * sent, and how a reply or an error becomes text to show. It also fixes when text counts as blank
 * and what goes between a text and its continuation. Most tests walk a table of cases and add the
 * failing case to the message. No service or window is involved, as results are built by hand.
 */
#include "ai_actions.hpp"

#include <gtest/gtest.h>

namespace scribepad {
namespace {

TEST(AiActions, NamesAndPrefixes) {
    struct Case {
        AiAction action;
        std::string_view name;
        std::string_view prefix_start;
        std::size_t bytes;
    };
    // The rows stand in the order of kAllAiActions, because the loop compares the two by index; a
    // new action needs its row at the same place.
    const Case cases[] = {
        {AiAction::Rewrite, "Rewrite", "Rewrite the following text while", 58},
        {AiAction::Improve, "Improve", "Improve the following text by fixing grammar", 86},
        {AiAction::MakeFormal, "MakeFormal", "Rewrite the following text in a formal", 60},
        {AiAction::MakeCasual, "MakeCasual", "Rewrite the following text in a casual", 56},
        {AiAction::Expand, "Expand", "Expand the following text", 61},
        {AiAction::Condense, "Condense", "Condense the following text", 63},
        {AiAction::Continue, "Continue", "Continue writing from where", 45},
    };
    // This has to be an assertion that stops the test, since the loop indexes kAllAiActions by the
    // table's size.
    ASSERT_EQ(std::size(cases), kAllAiActions.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(kAllAiActions[i], c.action);
        EXPECT_EQ(action_name(c.action), c.name);
        std::string_view prefix = instruction_prefix(c.action);
        // Length, start and ending together catch most changes of wording without repeating the
        // whole prompt. "Continue writing from where this text ends:" is 43 bytes, and its two
        // line feeds make 45.
        EXPECT_EQ(prefix.size(), c.bytes) << c.name;
        EXPECT_TRUE(prefix.starts_with(c.prefix_start)) << prefix;
        EXPECT_TRUE(prefix.ends_with(":\n\n")) << prefix;
    }
    EXPECT_EQ(kSystemPrompt.size(), 103u);
}

TEST(AiActions, BuildMessagesKeepsTheTextUntrimmed) {
    // The text has spaces in front and a line feed behind, so trimming at either end would show in
    // the second message.
    auto messages = build_messages(AiAction::Continue, "  Once upon a time\n");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, ai::AiRole::System);
    EXPECT_EQ(messages[0].content, kSystemPrompt);
    EXPECT_EQ(messages[1].role, ai::AiRole::User);
    EXPECT_EQ(messages[1].content,
              "Continue writing from where this text ends:\n\n  Once upon a time\n");
    auto options = request_options();
    // The comparison is exact, so the f suffix matters: 0.7 as a double is not equal to 0.7f.
    EXPECT_EQ(options.temperature, 0.7f);
    EXPECT_EQ(options.max_tokens, 2048u);
}

TEST(AiActions, IsBlank) {
    // Blank follows the Unicode White_Space property, not just ASCII. Empty text is blank, while
    // one visible character or an invalid byte makes the text not blank.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {" ", true},
        {" \t\n\r\v\f", true},
        {"\xC2\xA0", true},       // no-break space
        {"\xE3\x80\x80", true},   // ideographic space
        {"\xE2\x80\xA8", true},   // line separator
        {"\xC2\x85", true},       // next line
        {"\xE2\x80\x8B", false},  // zero-width space is not White_Space
        {"a", false},
        {"  x  ", false},
        {"\xFF", false},  // not UTF-8
    };
    for (const auto& [text, blank] : cases) {
        EXPECT_EQ(is_blank(text), blank) << "\"" << text << "\"";
    }
}

TEST(AiActions, OnlyContinueAddsToTheText) {
    for (AiAction action : kAllAiActions) {
        EXPECT_EQ(adds_to_text(action), action == AiAction::Continue) << action_name(action);
    }
}

TEST(AiActions, ContinuationSeparator) {
    struct Case {
        std::string_view text;
        std::string_view continuation;
        std::string_view separator;
    };
    // A space is expected only where two words would otherwise run together. White space on either
    // side of the joint, closing punctuation, a combining mark, an open bracket before it or
    // Chinese text rules it out, and so does a side that is empty or not UTF-8. An opening quote
    // gets a space, as a word does.
    const Case cases[] = {
        {"The fox jumped", "over the fence.", " "},
        {"It ended.", "Then it began.", " "},
        {"He left", "\"Wait,\" she said.", " "},
        {"Chapter", "3 begins", " "},
        {"caf\xC3\xA9", "\xC3\xA9t\xC3\xA9", " "},  // letters beyond ASCII
        {"The fox jumped ", "over", ""},     // the text's own space
        {"The fox jumped", " over", ""},     // the reply's own space
        {"A paragraph.\n", "Another.", ""},  // on the line the text left open
        {"A paragraph.", "\n\nAnother.", ""},
        {"word\xC2\xA0", "next", ""},  // no-break space
        {"The fox jumped", ", then ran.", ""},
        {"The fox jumped", "!", ""},
        {"see (", "below)", ""},
        {"see", ") below", ""},
        {"5", "% more", ""},
        {"and", "/or", ""},
        {"e", "\xCC\x81 accent", ""},  // a combining mark
        {"\xE7\x8B\x90\xE7\x8B\xB8\xE8\xB7\xB3", "\xE4\xBA\x86\xE3\x80\x82", ""},  // Chinese
        {"fox.", "\xE6\xAC\xA1", ""},
        {"", "Anything", ""},
        {"Anything", "", ""},
        {"\xFF", "x", ""},  // not UTF-8
        {"x", "\xFF", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(continuation_separator(c.text, c.continuation), c.separator)
            << "\"" << c.text << "\" + \"" << c.continuation << "\"";
    }
}

TEST(AiActions, OutcomeOfEachResult) {
    using R = zorvan::Result<std::string, ai::AiError>;
    struct Case {
        R result;
        std::string text;
        bool suggestion;
        std::optional<std::string> error_log;
    };
    // An empty reply is still a suggestion. The two errors that mean the service cannot be reached
    // share one message and log nothing, so the "refused" detail is dropped; other errors show
    // their text after "Error: " and log it without that prefix.
    const Case cases[] = {
        {R("A better text."), "A better text.", true, std::nullopt},
        {R(""), "", true, std::nullopt},
        {R(zorvan::unexpected(ai::AiError::not_connected())),
         "AI service not available. Start the MCP server.", false, std::nullopt},
        {R(zorvan::unexpected(ai::AiError::connection_failed("refused"))),
         "AI service not available. Start the MCP server.", false, std::nullopt},
        {R(zorvan::unexpected(ai::AiError::timeout())), "Error: Request timed out", false,
         "Request timed out"},
        {R(zorvan::unexpected(ai::AiError::server_error("model overloaded"))),
         "Error: Server error: model overloaded", false, "Server error: model overloaded"},
    };
    for (const Case& c : cases) {
        AiOutcome outcome = outcome_of(c.result);
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_EQ(outcome.is_suggestion, c.suggestion) << c.text;
        // Comparing optionals keeps "nothing to log" apart from an empty log line.
        EXPECT_EQ(outcome.error_log, c.error_log) << c.text;
    }
}

}  // namespace
}  // namespace scribepad
