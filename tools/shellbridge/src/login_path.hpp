#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace shellbridge {

// Runs the login shell ($SHELL, else /bin/bash) once with "-l -c 'echo $PATH'" and
// returns the PATH it prints; logs whether that worked. A shell still running after
// `limit` is ended and counts as a failed capture.
std::optional<std::string> capture_login_path(
    std::chrono::milliseconds limit = std::chrono::seconds(20));

// Number of entries of a PATH text: one more than its colons.
std::size_t count_path_entries(const std::string& path);

}  // namespace shellbridge
