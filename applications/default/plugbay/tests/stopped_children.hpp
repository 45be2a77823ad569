#pragma once
// The application leaves its integration runs going when it ends, on purpose; a test
// ends and reaps every run its supervisor started, whatever the test's outcome.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_integration_tree.hpp"
#include "main/supervision.hpp"

namespace plugbay::testing {

// Every run leads its own group; a finished authorisation flow keeps running with no
// handle left to stop it, so the groups this process leads are ended by their ids.
inline void kill_own_groups() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const long pid = std::atol(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat;
        std::getline(file, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long parent = 0;
        long group = 0;
        if (!(fields >> state >> parent >> group)) continue;
        if (parent == ::getpid() && group == pid && state != 'Z')
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
    }
}

inline void stop_children(Supervisor& children) {
    for (auto* slot : {&children.auth_run(), &children.action_run()}) {
        if (!*slot) continue;
        children.retire(std::move(**slot), false);
        slot->reset();
    }
    kill_own_groups();
    eventually([&] {
        children.reap();
        return children.retired_count() == 0;
    });
}

}  // namespace plugbay::testing
