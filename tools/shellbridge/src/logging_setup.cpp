/*
 * Gives the program's loggers one shared sink on standard error and levels taken from a directive
 * list. init_logging() builds both under a mutex and applies them to the two known targets.
 * Loggers requested later get the same treatment in logger(), which before that set-up returns
 * them unchanged.
 */
#include "logging_setup.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "text.hpp"
#include "zorvan/common/logging.hpp"

namespace shellbridge {
namespace {

struct LoggingState {
    std::mutex mutex;
    bool initialised = false;
    std::vector<zorvan::log::Directive> directives;
    std::shared_ptr<spdlog::sinks::sink> sink;
};

LoggingState& state() {
    static LoggingState s;
    return s;
}

std::string environment_text(const char* name) {
    const char* value = std::getenv(name);
    // Unset and not valid UTF-8 both read as empty, so callers need no separate case.
    if (value == nullptr || !is_valid_utf8(value)) return {};
    return value;
}

std::vector<zorvan::log::Directive> build_directives() {
    std::vector<zorvan::log::Directive> out;
    std::string text = environment_text("SPDLOG_LEVEL");
    std::size_t start = 0;
    // The bound includes size(), so empty text still makes one pass. For "a,b" the pieces start at
    // 0 and 2, then start becomes 4 and the loop ends.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        // One directive at a time, so that a bad one costs only itself.
        if (auto parsed = zorvan::log::parse_directives(text.substr(start, comma - start))) {
            out.insert(out.end(), parsed->begin(), parsed->end());
        }
        start = comma + 1;
    }
    out.push_back({std::string(kMainTarget), spdlog::level::info});
    return out;
}

std::shared_ptr<spdlog::sinks::sink> make_sink() {
    // The colour mode is fixed here, so output that goes to a pipe is coloured too.
    bool colour = environment_text("NO_COLOR").empty();
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
    return sink;
}

void configure(spdlog::logger& l, const LoggingState& s) {
    // Replaces the whole sink list, leaving exactly the one sink that logger() compares against.
    l.sinks().assign({s.sink});
    l.set_level(zorvan::log::level_for(s.directives, l.name()));
}

}  // namespace

void init_logging() {
    zorvan::log::init("shellbridge=info");
    LoggingState& s = state();
    std::lock_guard lock(s.mutex);
    s.directives = build_directives();
    s.sink = make_sink();
    s.initialised = true;
    for (std::string_view target : {kMainTarget, kMcpTarget})
        configure(*zorvan::log::get(target), s);
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto l = zorvan::log::get(target);
    LoggingState& s = state();
    std::lock_guard lock(s.mutex);
    // Only a logger whose single sink is not yet the shared one is configured, so repeated calls
    // leave a configured logger alone.
    if (s.initialised && l->sinks().size() == 1 && l->sinks().front() != s.sink) configure(*l, s);
    return l;
}

}  // namespace shellbridge
