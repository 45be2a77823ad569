#pragma once
// accountd's settings: one plain record, filled once at start-up from the defaults, the
// first configuration file found and the environment, and never changed afterwards.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvan/common/result.hpp"

namespace accountd {

std::string default_host();
std::string default_db_path();
std::string default_provider();
std::string default_capability_url();
std::string default_admin_token();
std::string default_identity_capability();

inline constexpr std::uint16_t kDefaultPort = 8020;
inline constexpr std::uint32_t kDefaultSessionTtlDays = 30;
inline constexpr std::uint64_t kDefaultCleanupIntervalSecs = 3600;

// The Argon2id cost of newly written password hashes. Lower costs are for tests only.
inline constexpr std::uint32_t kDefaultArgon2MemoryKib = 19456;
inline constexpr std::uint32_t kDefaultArgon2Passes = 2;
inline constexpr std::uint32_t kDefaultArgon2Lanes = 1;

struct DatabaseConfig {
    std::string path = default_db_path();
    // Passphrase of the database outside keychain mode; absent: the built-in default key.
    std::optional<std::string> key;
    // accountd's identity capability, presented to the credential manager for the key.
    std::string identity_capability = default_identity_capability();
};

struct AuthConfig {
    std::string provider = default_provider();
    std::uint32_t argon2_memory_kib = kDefaultArgon2MemoryKib;
    std::uint32_t argon2_passes = kDefaultArgon2Passes;
    std::uint32_t argon2_lanes = kDefaultArgon2Lanes;
};

struct CapabilityConfig {
    std::string service_url = default_capability_url();
    std::string admin_token = default_admin_token();
};

struct SessionConfig {
    std::uint32_t ttl_days = kDefaultSessionTtlDays;
    std::uint64_t cleanup_interval_secs = kDefaultCleanupIntervalSecs;
};

// Limits of the WebSocket front, so that no client can exhaust the service.
inline constexpr std::uint64_t kDefaultMaxMessageBytes = 1024 * 1024;
inline constexpr std::uint32_t kDefaultMaxConnections = 1024;
inline constexpr std::uint64_t kDefaultHandshakeTimeoutSecs = 10;
inline constexpr std::uint64_t kDefaultMessageTimeoutSecs = 30;

struct ServerConfig {
    // Largest request message; a larger frame closes the connection.
    std::uint64_t max_message_bytes = kDefaultMaxMessageBytes;
    // Open connections at most; a connection beyond it is closed at once.
    std::uint32_t max_connections = kDefaultMaxConnections;
    // Time for the opening WebSocket handshake.
    std::uint64_t handshake_timeout_secs = kDefaultHandshakeTimeoutSecs;
    // Time for a message to arrive in full once its first byte has; the wait for that
    // first byte has no limit.
    std::uint64_t message_timeout_secs = kDefaultMessageTimeoutSecs;
    // Web page origins whose scripts may connect ("http://host:port", compared exactly).
    // A handshake without an Origin header (a program, not a browser) is always allowed.
    std::vector<std::string> allowed_origins;
};

struct UserManagerConfig {
    std::string host = default_host();
    std::uint16_t port = kDefaultPort;
    DatabaseConfig database;
    AuthConfig auth;
    CapabilityConfig capability;
    SessionConfig session;
    ServerConfig server;
};

// A configuration that could not be loaded. Its text names the failure and, for a
// TOML fault, the key or the position; it never repeats the file's content.
struct ConfigError {
    std::string message;

    const std::string& to_string() const { return message; }
    std::string debug() const;
};

// Reads a process environment variable: its value when set and valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_environment();

// Decodes one TOML document in the file form: every key and table optional, unknown
// keys ignored, a value of the wrong type or range failing the whole document.
zorvan::Result<UserManagerConfig, ConfigError> read_config(std::string_view toml_text,
                                                           std::string_view source_name);

// USER_MANAGER_PORT's rule: ASCII digits, optionally after one "+", from 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Applies the environment overrides in their fixed order; unusable values are ignored.
void apply_env_overrides(UserManagerConfig& config, const EnvLookup& env);

// The configuration file candidates, in search order.
const std::vector<std::string>& config_candidates();

// Defaults, then the first candidate that exists, then the environment.
zorvan::Result<UserManagerConfig, ConfigError> load_config_from(
    const std::vector<std::string>& candidates, const EnvLookup& env);
zorvan::Result<UserManagerConfig, ConfigError> load_config();

// One warning text for each built-in secret the configuration leaves in use. The texts
// name the setting to change, never the secret.
std::vector<std::string> default_secret_warnings(const UserManagerConfig& config,
                                                 bool keychain_mode);

}  // namespace accountd
