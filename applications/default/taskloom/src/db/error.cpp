/*
 * Extends and prints an error's chain of causes: wrapping puts the old message in front of its own
 * causes, so the first entry is the nearest one.
 */
#include "db/error.hpp"

#include <fmt/format.h>

namespace taskloom {

Error Error::context(std::string outer) const {
    Error wrapped(std::move(outer));
    wrapped.causes.reserve(causes.size() + 1);
    wrapped.causes.push_back(message);
    wrapped.causes.insert(wrapped.causes.end(), causes.begin(), causes.end());
    return wrapped;
}

std::string Error::detailed() const {
    std::string out = message;
    if (causes.empty()) return out;
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
        out += "\n    " + causes.front();
        return out;
    }
    // Two or more causes are numbered from 0.
    for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("\n{:>5}: {}", i, causes[i]);
    }
    return out;
}

}  // namespace taskloom
