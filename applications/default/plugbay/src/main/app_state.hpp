#pragma once
// What the handlers, the child supervision and the result pickup share: the
// integration list, the configuration sections, the user's folder, the task results,
// the supervised children and the task threads.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "discovery/proxy.hpp"
#include "discovery/scan.hpp"
#include "main/supervision.hpp"

namespace plugbay {

struct AppState {
    explicit AppState(const MonotonicClock& clock) : children(clock) {
        proxy.base_url = proxy_base_from_environment();
    }

    // Lock order: list_mutex first, then the configuration sections' own lock.
    std::mutex list_mutex;
    std::vector<IntegrationInfo> list;
    ConfigSections sections;
    std::optional<std::filesystem::path> user_folder;
    ResultQueue results;
    ProxySettings proxy;
    Supervisor children;
    // Last: its threads use the members above and are joined first.
    TaskThreads tasks;
};

}  // namespace plugbay
