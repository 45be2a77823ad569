#pragma once
// Everything the viewer reads from its environment at start-up, and the defaults that
// stand in for what is not set. Each value is read once; none changes during a run.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace folioview {

// A variable that is present and valid UTF-8; absent otherwise.
using Environment = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
Environment process_environment();

// The user's home folder from the password database; absent when there is no usable entry.
std::optional<std::filesystem::path> password_home();

// TMPDIR when set (even empty), else the framework's private runtime directory, else /tmp.
std::filesystem::path temporary_dir(const Environment& env);
// The document shown when no file is given.
std::filesystem::path fallback_document(const Environment& env);

// The host's client id when it sent one (also when empty); otherwise "unknown", with a warning.
std::string default_client_id(const std::optional<std::string>& host_client_id);

// HOME when set and not empty, else the password database.
std::optional<std::filesystem::path> home_dir(
    const Environment& env,
    const std::function<std::optional<std::filesystem::path>()>& passwd = password_home);

// CONVERSATIONS_DIR; else ZORVAN_APP_DATA_DIR/files/conversations; else the user's data
// folder (XDG_DATA_HOME, else <home>/.local/share) with the application's layout below
// it; else "conversations" in the working directory.
std::filesystem::path conversations_dir(
    const Environment& env,
    const std::function<std::optional<std::filesystem::path>()>& passwd = password_home);

inline constexpr const char* kDefaultEventBusUrl = "ws://127.0.0.1:8105";
std::string default_event_bus_url(const std::optional<std::string>& variable);

struct CapabilityToken {
    std::string value;
    bool built_in = false;  // the build's default, not EVENT_BUS_TOKEN
};
CapabilityToken default_capability_token(const std::optional<std::string>& variable);

// The canonical form of the path when it has one, else the path unchanged.
std::filesystem::path resolve_watch_path(const std::filesystem::path& path);

// A path as text, with byte sequences that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace folioview
