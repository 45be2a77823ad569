#pragma once
// Process-wide logging set-up. Every module logs through a logger named after its
// module path ("zorvan_app_framework::ipc"); the level of each comes from SPDLOG_LEVEL
// directives ("target=level", prefix match on "::" boundaries, a bare level is the
// default) or, when that variable is unset, empty or invalid, from the program's default.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace zorvan::log {

struct Directive {
    std::string target;  // empty: applies to every target
    spdlog::level::level_enum level;
};

// Parses "a=debug,b::c=warn,info"; nullopt when any directive is malformed.
std::optional<std::vector<Directive>> parse_directives(std::string_view text);

// The level for a target: the longest matching target prefix wins, a bare level
// is the fallback, and with no match at all nothing is logged.
spdlog::level::level_enum level_for(const std::vector<Directive>& directives,
                                    std::string_view target);

// Installs the directives from SPDLOG_LEVEL, falling back to default_directive.
// Logs go to standard error, coloured unless NO_COLOR is set or stderr is no terminal.
void init(std::string_view default_directive);

// Installs a fixed filter that no environment variable overrides (SPDLOG_LEVEL is not
// read); a malformed directive logs errors only. Output as for init().
void init_fixed(std::string_view directive);

// The logger of one module path; created on first use with its filtered level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace zorvan::log
