#pragma once
// Starting a child process with its output on two pipes and its input on the null
// device, in a process group of its own so that it can be ended with everything it
// started.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "zorvan/common/result.hpp"

namespace shellbridge {

struct SpawnRequest {
    std::string program;
    bool search_path = false;                  // look the program up in PATH when it has no "/"
    std::vector<std::string> argv;             // argv[0] included
    std::optional<std::string> cwd;            // unchanged when absent
    std::optional<std::string> path_override;  // PATH of the child, when set
};

struct SpawnedChild {
    pid_t pid = -1;
    int stdout_fd = -1;  // read ends, close-on-exec
    int stderr_fd = -1;
};

// The errno of the failure when the child cannot be started.
zorvan::Result<SpawnedChild, int> spawn_child(const SpawnRequest& request);

}  // namespace shellbridge
