#pragma once
// taskloom's error value: a message and the chain of its causes, outermost first.

#include <string>
#include <utility>
#include <vector>

#include "zorvan/common/result.hpp"

namespace taskloom {

struct Error {
    std::string message;
    std::vector<std::string> causes;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    Error(std::string text, std::vector<std::string> chain)
        : message(std::move(text)), causes(std::move(chain)) {}

    // This error as the cause of a new outer message.
    Error context(std::string outer) const;

    // The message alone: what the runner records and shows.
    const std::string& plain() const { return message; }
    // The message, then "Caused by:" and every cause, for the start-up error exit.
    std::string detailed() const;
};

template <typename T>
using Outcome = zorvan::Result<T, Error>;

inline zorvan::Unexpected<Error> fail(std::string message) {
    return zorvan::unexpected(Error(std::move(message)));
}

}  // namespace taskloom
