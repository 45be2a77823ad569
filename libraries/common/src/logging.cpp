/*
 * Keeps a process-wide set of named spdlog loggers that share one stderr sink, with levels set by
 * comma-separated directives such as "info,net=debug". init and init_fixed parse directives and
 * install them, which also updates loggers handed out earlier, so get may be called before or
 * after them. These three functions hold the mutex of the single State while they work.
 * parse_directives and level_for touch no shared state.
 */
#include "zorvan/common/logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

namespace zorvan::log {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Ignores case. An unknown word gives nullopt rather than a default, which lets parse_directives
// go on to try it as a target.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn" || lower == "warning") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    if (lower == "critical") return spdlog::level::critical;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// A target matches when it equals the directive's target or continues it at a "::".
bool matches(std::string_view directive_target, std::string_view target) {
    if (target.size() < directive_target.size()) return false;
    if (target.substr(0, directive_target.size()) != directive_target) return false;
    // For the directive "net", the target "net::http" leaves "::http" and matches, while "network"
    // leaves "work" and does not.
    std::string_view rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

// The mutex guards the other members; install relies on its caller holding it.
struct State {
    std::mutex mutex;
    // Until the first install, targets log at info.
    std::vector<Directive> directives{{"", spdlog::level::info}};
    // Null until the first call of get or install creates it.
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

State& state() {
    // Built on first use, so a logger can be requested even during the static initialization of
    // another source file.
    static State s;
    return s;
}

std::shared_ptr<spdlog::sinks::sink> make_sink() {
    const char* no_color = std::getenv("NO_COLOR");
    // A NO_COLOR that is set but empty does not count. Without a terminal on stderr, colour is off
    // as well.
    bool colour = (no_color == nullptr || *no_color == '\0') && isatty(STDERR_FILENO) == 1;
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
    return sink;
}

}  // namespace

std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
    std::vector<Directive> out;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        // The rest is cut off before the item is examined, so the continue statements below still
        // make progress. Without a comma the item runs to the end and nothing remains.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        // Level names are tried first, so a target that is itself called "debug" has to be written
        // as "debug=trace".
        if (eq == std::string_view::npos) {
            // A bare word is either a level or a target enabled at every level.
            if (auto level = parse_level(item)) {
                out.push_back({"", *level});
            } else if (valid_target(item)) {
                out.push_back({std::string(item), spdlog::level::trace});
            } else {
                return std::nullopt;
            }
            continue;
        }
        std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        // One bad item rejects the whole text, so a typing error does not lead to a half-applied
        // setting. An empty target, as in "=debug", is bad too.
        if (!level || !valid_target(target)) return std::nullopt;
        out.push_back({std::string(target), *level});
    }
    // Text made up of blanks and commas counts as having no directives.
    if (out.empty()) return std::nullopt;
    return out;
}

// The longest matching target decides, and an entry with an empty target serves as the default.
// With "info,net=warn,net::http=debug", the target "net::http::client" gets debug, "net" gets warn
// and "disk" gets info.
spdlog::level::level_enum level_for(const std::vector<Directive>& directives,
                                    std::string_view target) {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
        if (d.target.empty()) {
            if (best == nullptr) best = &d;
            continue;
        }
        // The comparison with >= lets the later of two directives for the same target win.
        if (matches(d.target, target) &&
            (best == nullptr || best->target.empty() || d.target.size() >= best->target.size())) {
            best = &d;
        }
    }
    // With neither a match nor a default the target is silent: "net=debug" alone turns off
    // everything outside "net".
    return best ? best->level : spdlog::level::off;
}

namespace {

void install(State& s, std::optional<std::vector<Directive>> directives) {
    // Directives that could not be parsed leave errors and worse visible instead of silencing the
    // program.
    s.directives = directives.value_or(std::vector<Directive>{{"", spdlog::level::err}});
    s.sink = make_sink();
    for (auto& [name, logger] : s.loggers) {
        // Each logger holds its own list of sinks, so the new sink has to be put into each one.
        // spdlog does not lock that list, so this belongs in startup, before other threads log.
        logger->sinks().assign({s.sink});
        logger->set_level(level_for(s.directives, name));
    }
}

}  // namespace

void init(std::string_view default_directive) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::optional<std::vector<Directive>> directives;
    // The environment takes precedence over the default directive, but a value that does not parse
    // is ignored in favour of it.
    if (const char* env = std::getenv("SPDLOG_LEVEL"); env != nullptr && *env != '\0') {
        directives = parse_directives(env);
    }
    if (!directives) directives = parse_directives(default_directive);
    install(s, std::move(directives));
}

// Unlike init, this does not consult SPDLOG_LEVEL.
void init_fixed(std::string_view directive) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    install(s, parse_directives(directive));
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Asking again for the same target returns the same logger, so callers may keep the pointer or
    // look it up each time.
    auto it = s.loggers.find(std::string(target));
    if (it != s.loggers.end()) return it->second;
    if (!s.sink) s.sink = make_sink();
    auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
    logger->set_level(level_for(s.directives, target));
    // Messages at warn or above are flushed at once, so they are not lost in a buffer if the
    // process dies soon after.
    logger->flush_on(spdlog::level::warn);
    s.loggers.emplace(std::string(target), logger);
    return logger;
}

}  // namespace zorvan::log
