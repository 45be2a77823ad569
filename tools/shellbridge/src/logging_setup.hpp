#pragma once
// Logging of the program: lines on standard error only, its own "shellbridge" lines
// always at info level, colour unless NO_COLOR holds a value.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace shellbridge {

inline constexpr std::string_view kMainTarget = "shellbridge";
inline constexpr std::string_view kMcpTarget = "shellbridge::mcp";

// Installs the filter: the SPDLOG_LEVEL directives that parse (others are skipped),
// then "shellbridge=info".
void init_logging();

// The logger of a module path of this program.
std::shared_ptr<spdlog::logger> logger(std::string_view target = kMainTarget);

}  // namespace shellbridge
