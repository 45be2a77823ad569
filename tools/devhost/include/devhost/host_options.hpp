#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/messages.hpp"

namespace devhost {

namespace ipc = zorvan::framework::ipc;

// How a Host starts its guest and what it tells it in Initialize.
struct HostOptions {
    std::vector<std::string> guest_argv;
    // ZORVAN_IPC_SERVER: an absolute path or a bare name in the per-user runtime
    // directory; empty picks a fresh name for this host.
    std::string socket_name;
    std::vector<std::pair<std::string, std::string>> guest_env;
    std::optional<std::string> data_dir;  // ZORVAN_APP_DATA_DIR
    // ZORVAN_APP_ID, as the real host gives every guest; none: the program's file name.
    std::optional<std::string> app_id;
    bool start_hidden = false;  // ZORVAN_START_HIDDEN=1
    std::optional<std::string> guest_stdout_path;
    std::optional<std::string> guest_stderr_path;

    // The one window of Initialize.
    std::string window_id = "main";
    std::optional<std::string> window_title;  // none: the guest's app id
    ipc::WindowType window_type = ipc::WindowType::Type0;
    ipc::WindowMode window_mode = ipc::WindowMode::Mode0;
    std::uint32_t width = 800;  // logical size
    std::uint32_t height = 600;
    float scale = 1.0f;  // physical size = logical size * scale, rounded up

    float host_factor = 1.0f;
    ipc::HostMode host_mode = ipc::HostMode::Mode0;
    std::optional<std::string> client_id;
    std::optional<std::string> language;
    std::optional<std::string> locale;
    ipc::ColorScheme color_scheme = ipc::ColorScheme::System;

    // The default time-out of every wait.
    std::chrono::milliseconds timeout{10000};
};

}  // namespace devhost
