#pragma once
// The seven writing actions: their instructions, the request each sends, and what the
// suggestion panel shows for each outcome.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_client.hpp"
#include "zorvan/common/result.hpp"

namespace scribepad {

namespace ai = zorvan::framework::ai;

enum class AiAction { Rewrite, Improve, MakeFormal, MakeCasual, Expand, Condense, Continue };

inline constexpr std::array<AiAction, 7> kAllAiActions = {
    AiAction::Rewrite, AiAction::Improve,  AiAction::MakeFormal, AiAction::MakeCasual,
    AiAction::Expand,  AiAction::Condense, AiAction::Continue,
};

inline constexpr std::string_view kSystemPrompt =
    "You are a helpful writing assistant. Respond only with the requested text, no "
    "explanations or preamble.";
inline constexpr std::string_view kEmptyDocumentText = "Please enter some text first.";
inline constexpr std::string_view kServiceUnavailableText =
    "AI service not available. Start the MCP server.";
inline constexpr float kAiTemperature = 0.7f;
inline constexpr std::uint32_t kAiMaxTokens = 2048;
// The framework's client waits as long as a connected service stays silent; the editor
// gives up on a request after this long and shows the client's time-out error.
inline constexpr std::chrono::seconds kAiRequestTimeout{60};

// The action's name as the log shows it: "Rewrite", "MakeFormal", ...
std::string_view action_name(AiAction action);

// The instruction put before the document, ending in two line feeds.
std::string_view instruction_prefix(AiAction action);

// True when nothing but Unicode White_Space is left (or nothing at all).
bool is_blank(std::string_view text);

// Continue asks only for what follows the text; every other action for the whole text
// written anew.
bool adds_to_text(AiAction action);

// What goes between a document and its continuation: one space where the two would
// otherwise run into each other, nothing where either side already parts them. The
// service often leaves out the space a continuation needs.
std::string_view continuation_separator(std::string_view text, std::string_view continuation);

// The system prompt, then the instruction followed by the whole text, untrimmed.
std::vector<ai::AiMessage> build_messages(AiAction action, std::string_view text);
ai::AiOptions request_options();

// What a finished request puts into the suggestion panel.
struct AiOutcome {
    std::string text;
    bool is_suggestion = false;            // a reply of the service, which can be accepted
    std::optional<std::string> error_log;  // logged as an error when present
};
AiOutcome outcome_of(const zorvan::Result<std::string, ai::AiError>& result);

}  // namespace scribepad
