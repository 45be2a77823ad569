#include "ai_actions.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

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
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // A byte that is not UTF-8 is not white space either.
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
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
            return {std::string(kServiceUnavailableText), false, std::nullopt};
        case ai::AiError::Timeout:
        case ai::AiError::ServerError:
            break;
    }
    std::string shown = error.to_string();
    return {"Error: " + shown, false, std::move(shown)};
}

}  // namespace scribepad
