/*
 * Builds the daemon's settings in three layers: the record starts with its defaults, the first
 * configuration file that exists overwrites what it names, and environment variables go on top.
 * load_config_from drives this by passing the file's bytes through read_file and read_config and
 * then calling apply_env_overrides, so a later layer wins. TableReader does the type and range
 * checks for TOML values and keeps the text of a failure, which read_section passes up to
 * read_config. A failure to read, parse or check the chosen file ends the load, while an unusable
 * port in the environment is skipped.
 */
#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <toml++/toml.h>

#include "error.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"

namespace accountd {
namespace {

std::string where(const toml::node& node) {
    const toml::source_region& src = node.source();
    if (src.begin.line == 0) return {};
    return " at line " + std::to_string(src.begin.line) + ", column " +
           std::to_string(src.begin.column);
}

// Reads the members of one table; each reader checks the type and range of one key.
class TableReader {
  public:
    // The reader keeps a reference to the table, so the table must outlive it. The prefix goes in
    // front of key names in errors: with "auth." a bad argon2_lanes is reported as
    // `auth.argon2_lanes`.
    TableReader(const toml::table& table, std::string prefix)
        : table_(table), prefix_(std::move(prefix)) {}

    // A missing key counts as success and leaves out untouched, which is how the defaults survive.
    // False means the key is present with the wrong type, and error() then holds the text.
    bool text(std::string_view key, std::string& out) {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return true;
        if (const auto* s = node->as_string()) {
            out = s->get();
            return true;
        }
        return fail(key, *node, "expected a string");
    }

    // Here out becomes engaged only if the key is present, so callers can still tell a key that is
    // absent from one set to an empty string.
    bool optional_text(std::string_view key, std::optional<std::string>& out) {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return true;
        if (const auto* s = node->as_string()) {
            out = s->get();
            return true;
        }
        return fail(key, *node, "expected a string");
    }

    template <typename T>
    bool integer(std::string_view key, T& out, std::int64_t min, std::uint64_t max) {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return true;
        const auto* i = node->as_integer();
        if (i == nullptr) return fail(key, *node, "expected an integer");
        std::int64_t v = i->get();
        // The order of the two tests matters: callers pass a min of 0 or more, so a negative v is
        // rejected before the cast. Cast first, -1 would turn into 18446744073709551615.
        if (v < min || static_cast<std::uint64_t>(v) > max) {
            return fail(
                key, *node,
                "expected an integer from " + std::to_string(min) + " to " + std::to_string(max));
        }
        // Nothing is lost in this cast as long as the caller's max fits T; a new call must keep to
        // that. The port, for instance, passes 65535 for a 16-bit field.
        out = static_cast<T>(v);
        return true;
    }

    bool text_list(std::string_view key, std::vector<std::string>& out) {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return true;
        const auto* array = node->as_array();
        if (array == nullptr) return fail(key, *node, "expected an array of strings");
        // Values are gathered in a local list, so a bad element further on leaves out as it was.
        // On success the list replaces the old contents rather than adding to them, and an empty
        // array gives an empty list.
        std::vector<std::string> values;
        for (const toml::node& element : *array) {
            const auto* s = element.as_string();
            // Passing the element instead of the array makes the message point at the offending
            // entry.
            if (s == nullptr) return fail(key, element, "expected an array of strings");
            values.push_back(s->get());
        }
        out = std::move(values);
        return true;
    }

    // A sub-table; a missing one is no error and yields nullptr with ok set.
    const toml::table* table(std::string_view key, bool& ok) {
        const toml::node* node = table_.get(key);
        ok = true;
        if (node == nullptr) return nullptr;
        if (const auto* t = node->as_table()) return t;
        ok = fail(key, *node, "expected a table");
        return nullptr;
    }

    const std::string& error() const { return error_; }

  private:
    // Returns false in every case, so a reader can record the error and report failure in one
    // statement.
    bool fail(std::string_view key, const toml::node& node, const std::string& what) {
        error_ = "invalid type or value for key `" + prefix_ + std::string(key) + "`" +
                 where(node) + ": " + what;
        return false;
    }

    const toml::table& table_;
    std::string prefix_;
    std::string error_;
};

constexpr std::uint64_t kU16Max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// TOML integers are signed 64-bit, so this is the largest value a file can express, even for
// fields that are unsigned 64-bit.
constexpr std::uint64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Reads one section table into its record; a missing table keeps the defaults.
template <typename Record, typename Fill>
bool read_section(TableReader& root, std::string_view name, Record& record, std::string& error,
                  Fill fill) {
    bool ok = true;
    const toml::table* table = root.table(name, ok);
    if (!ok) {
        error = root.error();
        return false;
    }
    if (table == nullptr) return true;
    TableReader reader(*table, std::string(name) + ".");
    // fill writes straight into the record, so a failure can leave it partly updated; read_config
    // then discards the whole configuration. The error text must be copied out because the reader
    // ends with this function.
    if (!fill(reader, record)) {
        error = reader.error();
        return false;
    }
    return true;
}

zorvan::Result<std::string, ConfigError> read_file(const std::string& path) {
    auto fail = [&](int error) {
        return zorvan::unexpected(
            ConfigError{"Failed to read configuration file " + path + ": " + os_error_text(error)});
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; this is no failure, so the
            // read is tried again.
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it, and the message would then name
            // the wrong cause.
            int error = errno;
            ::close(fd);
            return fail(error);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The check waits for the complete text, since a multi-byte character may be split across two
    // 8192-byte reads and each half would look invalid by itself.
    if (!zorvan::valid_utf8(text)) {
        return zorvan::unexpected(ConfigError{"Failed to read configuration file " + path +
                                              ": stream did not contain valid UTF-8"});
    }
    return text;
}

}  // namespace

std::string default_host() {
    return "127.0.0.1";
}
std::string default_db_path() {
    return "./data/users.db";
}
std::string default_provider() {
    return "local";
}
std::string default_capability_url() {
    return "ws://127.0.0.1:8002/ws";
}
std::string default_admin_token() {
    return "cap_7d3f9a1c5e8b2d4f6a0c3e5b7d9f1a2c";
}
std::string default_identity_capability() {
    return "cap_harbor_signal_lantern";
}

std::string ConfigError::debug() const {
    return message;
}

EnvLookup process_environment() {
    return [](const char* name) { return zorvan::env_utf8(name); };
}

zorvan::Result<UserManagerConfig, ConfigError> read_config(std::string_view toml_text,
                                                           std::string_view source_name) {
    toml::table root_table;
    try {
        // toml::parse throws on a syntax error; the handler turns that into a ConfigError so
        // callers deal with one kind of failure.
        root_table = toml::parse(toml_text, source_name);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        return zorvan::unexpected(ConfigError{"TOML parse error in " + std::string(source_name) +
                                              " at line " + std::to_string(begin.line) +
                                              ", column " + std::to_string(begin.column) + ": " +
                                              std::string(e.description())});
    }

    UserManagerConfig config;
    std::string error;
    TableReader root(root_table, "");
    auto fail = [&](const std::string& text) {
        return zorvan::unexpected(
            ConfigError{"Invalid configuration in " + std::string(source_name) + ": " + text});
    };

    if (!root.text("host", config.host) || !root.integer("port", config.port, 0, kU16Max)) {
        return fail(root.error());
    }
    // The && chain stops at the first section that fails, so error describes one fault, the first
    // in this order, and later sections are not read.
    bool ok =
        read_section(root, "database", config.database, error,
                     [](TableReader& r, DatabaseConfig& c) {
                         return r.text("path", c.path) && r.optional_text("key", c.key) &&
                                r.text("identity_capability", c.identity_capability);
                     }) &&
        read_section(root, "auth", config.auth, error,
                     [](TableReader& r, AuthConfig& c) {
                         // These bounds look at one key at a time. The rule that ties memory to
                         // lanes needs both final values and is checked after the sections are
                         // read.
                         return r.text("provider", c.provider) &&
                                r.integer("argon2_memory_kib", c.argon2_memory_kib, 8, kU32Max) &&
                                r.integer("argon2_passes", c.argon2_passes, 1, kU32Max) &&
                                r.integer("argon2_lanes", c.argon2_lanes, 1, 0xFFFFFF);
                     }) &&
        read_section(root, "capability", config.capability, error,
                     [](TableReader& r, CapabilityConfig& c) {
                         return r.text("service_url", c.service_url) &&
                                r.text("admin_token", c.admin_token);
                     }) &&
        read_section(root, "session", config.session, error,
                     [](TableReader& r, SessionConfig& c) {
                         return r.integer("ttl_days", c.ttl_days, 0, kU32Max) &&
                                r.integer("cleanup_interval_secs", c.cleanup_interval_secs, 0,
                                          kI64Max);
                     }) &&
        read_section(root, "server", config.server, error, [](TableReader& r, ServerConfig& c) {
            // A lower bound of 1 rules out a zero limit or timeout, and both timeouts end at 86400
            // seconds, which is one day.
            return r.integer("max_message_bytes", c.max_message_bytes, 1, kI64Max) &&
                   r.integer("max_connections", c.max_connections, 1, kU32Max) &&
                   r.integer("handshake_timeout_secs", c.handshake_timeout_secs, 1, 86400) &&
                   r.integer("message_timeout_secs", c.message_timeout_secs, 1, 86400) &&
                   r.text_list("allowed_origins", c.allowed_origins);
        });
    if (!ok) return fail(error);
    // Argon2 needs at least 8 KiB of memory per lane.
    if (static_cast<std::uint64_t>(config.auth.argon2_memory_kib) <
        8ULL * config.auth.argon2_lanes) {
        // The defaults take part too: a file that sets only argon2_lanes = 4000 needs 32000 KiB,
        // more than the default 19456, and is refused.
        return fail("`auth.argon2_memory_kib` must be at least 8 times `auth.argon2_lanes`");
    }
    return config;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Tested after the sign is removed, so a lone "+" is refused as well as an empty text.
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after every digit keeps value from overflowing however long the text is: it is
        // at most 65535 before a step, hence at most 655359 after it. "65536" fails at its last
        // digit, while "0080" gives 80.
        if (value > kU16Max) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

void apply_env_overrides(UserManagerConfig& config, const EnvLookup& env) {
    if (auto v = env("USER_MANAGER_HOST")) config.host = std::move(*v);
    if (auto v = env("USER_MANAGER_PORT")) {
        // When the text is no valid port, the value from the file or the default stays.
        if (auto port = parse_port(*v)) config.port = *port;
    }
    if (auto v = env("USER_MANAGER_DB_PATH")) config.database.path = std::move(*v);
    if (auto v = env("USER_MANAGER_AUTH_PROVIDER")) config.auth.provider = std::move(*v);
    if (auto v = env("CAPABILITY_SERVICE_URL")) config.capability.service_url = std::move(*v);
    if (auto v = env("CAPABILITY_ADMIN_TOKEN")) config.capability.admin_token = std::move(*v);
    if (auto v = env("USER_MANAGER_DB_KEY")) config.database.key = std::move(*v);
    if (auto v = env("USER_MANAGER_IDENTITY_CAPABILITY")) {
        config.database.identity_capability = std::move(*v);
    }
}

const std::vector<std::string>& config_candidates() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The first two paths are relative to the working directory.
    static const std::vector<std::string> candidates{"accountd.toml", "./config/accountd.toml",
                                                     "/etc/zorvan/accountd.toml"};
    return candidates;
}

zorvan::Result<UserManagerConfig, ConfigError> load_config_from(
    const std::vector<std::string>& candidates, const EnvLookup& env) {
    UserManagerConfig config;
    for (const std::string& candidate : candidates) {
        struct stat st {};
        // A candidate that stat cannot reach is passed over. Once stat succeeds the choice is
        // final: a read or parse failure below is returned and later candidates are not tried.
        if (::stat(candidate.c_str(), &st) != 0) continue;
        zorvan::log::get("accountd")->info("Loading configuration from {}", candidate);
        auto text = read_file(candidate);
        if (!text) return zorvan::unexpected(std::move(text).error());
        auto parsed = read_config(*text, candidate);
        if (!parsed) return zorvan::unexpected(std::move(parsed).error());
        config = std::move(parsed).value();
        break;
    }
    // Runs after the file so that the environment wins, and also when no file was found and config
    // still holds the defaults.
    apply_env_overrides(config, env);
    return config;
}

zorvan::Result<UserManagerConfig, ConfigError> load_config() {
    return load_config_from(config_candidates(), process_environment());
}

std::vector<std::string> default_secret_warnings(const UserManagerConfig& config,
                                                 bool keychain_mode) {
    std::vector<std::string> warnings;
    // The comparison is by value, so writing the default token out in the file or the environment
    // still gives the warning.
    if (config.capability.admin_token == default_admin_token()) {
        warnings.emplace_back(
            "The built-in default capability admin token is in use; set capability.admin_token "
            "or CAPABILITY_ADMIN_TOKEN");
    }
    // The mode decides which secret matters: with the keychain the identity capability is checked
    // and database.key is ignored; otherwise it is the other way round.
    if (keychain_mode) {
        if (config.database.identity_capability == default_identity_capability()) {
            warnings.emplace_back(
                "The built-in default identity capability is in use for the credential manager; "
                "set database.identity_capability or USER_MANAGER_IDENTITY_CAPABILITY");
        }
    } else if (!config.database.key) {
        warnings.emplace_back(
            "The built-in default database key is in use (file-format protection only); set "
            "database.key or USER_MANAGER_DB_KEY, or ZORVAN_ENCRYPTION=keychain");
    }
    return warnings;
}

}  // namespace accountd
