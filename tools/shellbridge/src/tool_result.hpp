#pragma once

#include <string>
#include <utility>

namespace shellbridge {

// What every tool answers: one text and an error flag.
struct ToolResult {
    std::string text;
    bool is_error = false;

    static ToolResult success(std::string text) { return {std::move(text), false}; }
    static ToolResult failure(std::string text) { return {std::move(text), true}; }
};

}  // namespace shellbridge
