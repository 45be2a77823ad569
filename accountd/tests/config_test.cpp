/*
 * Checks how accountd arrives at its settings: TOML text is read over built-in defaults,
 * environment values are laid over that, and default secrets left in place give warnings. The
 * first half feeds text straight to read_config, parse_port and apply_env_overrides; the second
 * goes through load_config_from with real files in a temporary directory. Order matters
 * throughout: the first candidate present decides, its errors end the load, and the environment is
 * applied last. Variables come from fake_env, so the process environment plays no part in the
 * expected values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config.hpp"
#include "test_support.hpp"

namespace accountd {
namespace {

using testing::fake_env;
using testing::TempDir;

// Binary mode keeps the bytes as given, which the invalid UTF-8 test relies on. The stream closes
// on return, so the text is on disk before a loader opens the path.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Shared by the default-constructed record and the parsed empty document, so that the two sources
// of defaults can't drift apart. EXPECT rather than ASSERT lists every differing field in one run.
void expect_defaults(const UserManagerConfig& c) {
    EXPECT_EQ(c.host, "127.0.0.1");
    EXPECT_EQ(c.port, 8020);
    EXPECT_EQ(c.database.path, "./data/users.db");
    EXPECT_FALSE(c.database.key.has_value());
    EXPECT_EQ(c.database.identity_capability, "cap_harbor_signal_lantern");
    EXPECT_EQ(c.auth.provider, "local");
    EXPECT_EQ(c.auth.argon2_memory_kib, 19456u);
    EXPECT_EQ(c.auth.argon2_passes, 2u);
    EXPECT_EQ(c.auth.argon2_lanes, 1u);
    EXPECT_EQ(c.capability.service_url, "ws://127.0.0.1:8002/ws");
    EXPECT_EQ(c.capability.admin_token, "cap_7d3f9a1c5e8b2d4f6a0c3e5b7d9f1a2c");
    EXPECT_EQ(c.session.ttl_days, 30u);
    EXPECT_EQ(c.session.cleanup_interval_secs, 3600u);
    EXPECT_EQ(c.server.max_message_bytes, 1024u * 1024u);
    EXPECT_EQ(c.server.max_connections, 1024u);
    EXPECT_EQ(c.server.handshake_timeout_secs, 10u);
    EXPECT_EQ(c.server.message_timeout_secs, 30u);
}

// Pins the defaults without the parser. A deliberate change of a default has to be made in
// expect_defaults too.
TEST(accountd_config, DefaultsOfTheRecord) {
    expect_defaults(UserManagerConfig{});
    // Four characters of prefix and 32 after it make 36.
    EXPECT_EQ(default_admin_token().size(), 36u);
    EXPECT_EQ(default_admin_token().substr(0, 4), "cap_");
}

// An empty text is a valid TOML document with no keys, so each setting falls back to its default
// instead of the load failing.
TEST(accountd_config, EmptyDocumentGivesDefaults) {
    auto c = read_config("", "accountd.toml");
    ASSERT_TRUE(c.has_value()) << c.error().message;
    expect_defaults(*c);
}

// Each row pairs a document with a check. Many checks also look at a setting the document leaves
// out, because a table given in part must be merged with the defaults and not replace them.
TEST(accountd_config, GoodDocuments) {
    struct Case {
        const char* toml;
        std::function<void(const UserManagerConfig&)> check;
    } cases[] = {
        {"[session]\nttl_days = 7\n",
         [](const UserManagerConfig& c) {
             EXPECT_EQ(c.session.ttl_days, 7u);
             // The neighbour in the same table was not given and keeps its default.
             EXPECT_EQ(c.session.cleanup_interval_secs, 3600u);
             EXPECT_EQ(c.port, 8020);
         }},
        {"port = 9000\n[database]\n",
         [](const UserManagerConfig& c) {
             EXPECT_EQ(c.port, 9000);
             // A table header with nothing under it is accepted and changes nothing.
             EXPECT_EQ(c.database.path, "./data/users.db");
         }},
        {"unknown = 1\nHost = \"x\"\n[database]\nother = [1, 2]\npath = \"/tmp/u.db\"\n",
         [](const UserManagerConfig& c) {
             EXPECT_EQ(c.host, "127.0.0.1");  // keys are compared with their letter case
             // Unknown keys at the top and inside a table are skipped, even one holding an array,
             // and the known key after them is still read.
             EXPECT_EQ(c.database.path, "/tmp/u.db");
         }},
        {"session.cleanup_interval_secs = 0\nauth = { provider = \"ldap\" }\n",
         [](const UserManagerConfig& c) {
             // Zero is allowed for this interval, unlike server.message_timeout_secs. The row also
             // shows that dotted keys and inline tables reach the same settings as table headers.
             EXPECT_EQ(c.session.cleanup_interval_secs, 0u);
             EXPECT_EQ(c.auth.provider, "ldap");
         }},
        {"host = \"\"\nport = 0\n[session]\nttl_days = 4294967295\n",
         [](const UserManagerConfig& c) {
             EXPECT_EQ(c.host, "");
             EXPECT_EQ(c.port, 0);
             // The largest 32-bit unsigned value. One more, 4294967296, is among the refused
             // documents.
             EXPECT_EQ(c.session.ttl_days, 4294967295u);
         }},
        {"port = 65535\n[capability]\nservice_url = \"wss://cap/ws\"\nadmin_token = \"cap_x\"\n",
         [](const UserManagerConfig& c) {
             EXPECT_EQ(c.port, 65535);
             EXPECT_EQ(c.capability.service_url, "wss://cap/ws");
             EXPECT_EQ(c.capability.admin_token, "cap_x");
         }},
        {"[database]\nkey = \"s3cret\"\nidentity_capability = \"cap_mine\"\n"
         "[auth]\nargon2_memory_kib = 64\nargon2_passes = 1\nargon2_lanes = 2\n",
         [](const UserManagerConfig& c) {
             EXPECT_EQ(c.database.key, std::optional<std::string>("s3cret"));
             EXPECT_EQ(c.database.identity_capability, "cap_mine");
             // Argon2 needs at least 8 KiB of memory per lane, so two lanes need 16: 64 passes
             // here, while 8 with two lanes is refused below.
             EXPECT_EQ(c.auth.argon2_memory_kib, 64u);
             EXPECT_EQ(c.auth.argon2_passes, 1u);
             EXPECT_EQ(c.auth.argon2_lanes, 2u);
         }},
        {"[server]\nmessage_timeout_secs = 1\n",
         [](const UserManagerConfig& c) {
             EXPECT_EQ(c.server.message_timeout_secs, 1u);
             EXPECT_EQ(c.server.handshake_timeout_secs, 10u);
         }},
        {"server = { message_timeout_secs = 86400, handshake_timeout_secs = 5 }\n",
         [](const UserManagerConfig& c) {
             // The upper bound itself passes; 86401 is refused below.
             EXPECT_EQ(c.server.message_timeout_secs, 86400u);
             EXPECT_EQ(c.server.handshake_timeout_secs, 5u);
         }},
    };
    for (const Case& c : cases) {
        auto parsed = read_config(c.toml, "accountd.toml");
        // ASSERT, because the check dereferences the result. The document is printed to tell which
        // row failed.
        ASSERT_TRUE(parsed.has_value()) << c.toml << ": " << parsed.error().message;
        c.check(*parsed);
    }
}

// Values are not coerced: a quoted number, a float or a boolean is refused where an integer is
// wanted, just as one out of range is. The message has to name the setting by its dotted path, so
// that an operator can find it.
TEST(accountd_config, BadDocumentsFailWithoutRepeatingTheirText) {
    struct Case {
        const char* toml;
        const char* mentions;
    } cases[] = {
        {"port = 70000\n", "`port`"},
        {"port = \"9000\"\n", "`port`"},
        {"port = 9000.0\n", "`port`"},
        {"port = -1\n", "`port`"},
        {"[session]\nttl_days = -1\n", "`session.ttl_days`"},
        {"[session]\nttl_days = 4294967296\n", "`session.ttl_days`"},
        {"[session]\ncleanup_interval_secs = -5\n", "`session.cleanup_interval_secs`"},
        {"host = true\n", "`host`"},
        {"database = 3\n", "`database`"},
        {"[capability]\nadmin_token = 12\n", "`capability.admin_token`"},
        {"[auth]\nargon2_passes = 0\n", "`auth.argon2_passes`"},
        {"[server]\nmessage_timeout_secs = 0\n", "`server.message_timeout_secs`"},
        {"[server]\nmessage_timeout_secs = 86401\n", "`server.message_timeout_secs`"},
        {"[server]\nmessage_timeout_secs = -1\n", "`server.message_timeout_secs`"},
        {"[server]\nmessage_timeout_secs = \"30\"\n", "`server.message_timeout_secs`"},
        {"[server]\nmessage_timeout_secs = 1.5\n", "`server.message_timeout_secs`"},
        {"[server]\nmessage_timeout_secs = true\n", "`server.message_timeout_secs`"},
        {"[auth]\nargon2_memory_kib = 8\nargon2_lanes = 2\n", "argon2_memory_kib"},
        {"host = \"a\"\nhost = \"b\"\n", "line 2"},
        {"port = = 3 secretvalue\n", "TOML parse error"},
    };
    for (const Case& c : cases) {
        auto parsed = read_config(c.toml, "accountd.toml");
        ASSERT_FALSE(parsed.has_value()) << c.toml;
        EXPECT_NE(parsed.error().message.find(c.mentions), std::string::npos)
            << c.toml << ": " << parsed.error().message;
        // Parsers like to quote the offending line, which could carry a password or token into a
        // log. The last row holds this word, so it is the one that puts the rule to the test.
        EXPECT_EQ(parsed.error().message.find("secretvalue"), std::string::npos);
    }
}

// The rule is decimal digits after at most one plus sign, with leading zeros allowed and a value
// up to 65535. Blanks, a minus sign, trailing letters and a lone sign give no port, and twenty
// nines, too large even for 64 bits, must not wrap round to a usable one.
TEST(accountd_config, PortOverrideRule) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"9000", 9000},
        {"+80", 80},
        {"0080", 80},
        {"0", 0},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"80x", std::nullopt},
        {"-1", std::nullopt},
        {" 80", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++80", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    // The quotes in the message make the empty text and the leading blank visible.
    for (const Case& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

// Each variable set here replaces the file's value or the default. Values are taken as they are:
// the provider name keeps its capitals.
TEST(accountd_config, EnvironmentOverridesWinOverTheFile) {
    auto parsed = read_config("port = 9100\nhost = \"0.0.0.0\"\n", "f");
    ASSERT_TRUE(parsed.has_value());
    UserManagerConfig c = *parsed;
    apply_env_overrides(c, fake_env({{"USER_MANAGER_PORT", "9200"},
                                     {"USER_MANAGER_HOST", ""},
                                     {"USER_MANAGER_DB_PATH", "/var/db/u.db"},
                                     {"USER_MANAGER_AUTH_PROVIDER", "LOCAL"},
                                     {"CAPABILITY_SERVICE_URL", "ws://h:1/ws"},
                                     {"CAPABILITY_ADMIN_TOKEN", "cap_admin"},
                                     {"USER_MANAGER_DB_KEY", "k"},
                                     {"USER_MANAGER_IDENTITY_CAPABILITY", "cap_id"}}));
    EXPECT_EQ(c.port, 9200);
    // A variable that is set but empty still counts, so the file's host is replaced by an empty
    // one.
    EXPECT_EQ(c.host, "");
    EXPECT_EQ(c.database.path, "/var/db/u.db");
    EXPECT_EQ(c.auth.provider, "LOCAL");
    EXPECT_EQ(c.capability.service_url, "ws://h:1/ws");
    EXPECT_EQ(c.capability.admin_token, "cap_admin");
    EXPECT_EQ(c.database.key, std::optional<std::string>("k"));
    EXPECT_EQ(c.database.identity_capability, "cap_id");
    // Not among the variables given, so the default stays.
    EXPECT_EQ(c.session.ttl_days, 30u);
}

// A port variable that parse_port refuses is passed over without an error, and the port of the
// file stays in force instead of the default.
TEST(accountd_config, UnusablePortOverrideKeepsTheFileValue) {
    auto parsed = read_config("port = 9100\n", "f");
    ASSERT_TRUE(parsed.has_value());
    for (const char* bad : {"70000", "abc", "", " 1"}) {
        // A fresh copy each round, so that one round's result can't hide or cause a failure in the
        // next.
        UserManagerConfig c = *parsed;
        apply_env_overrides(c, fake_env({{"USER_MANAGER_PORT", bad}}));
        EXPECT_EQ(c.port, 9100) << bad;
    }
}

TEST(accountd_config, FirstPresentCandidateOnlyIsRead) {
    TempDir dir;
    std::string first = dir.file("first.toml");
    std::string second = dir.file("second.toml");
    std::string missing = dir.file("missing.toml");
    write_file(first, "[session]\nttl_days = 7\n");
    write_file(second, "port = 9999\n");
    // The missing path is skipped, the first file is read, and the search stops there. Files are
    // not merged.
    auto c = load_config_from({missing, first, second}, fake_env({}));
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->session.ttl_days, 7u);
    EXPECT_EQ(c->port, 8020);  // not taken from the later file
}

// Finding no file at all is no error: the defaults stand, and the environment is still applied to
// them.
TEST(accountd_config, NoCandidateKeepsDefaultsAndAppliesEnvironment) {
    TempDir dir;
    auto c = load_config_from({dir.file("a.toml"), dir.file("b.toml")},
                              fake_env({{"USER_MANAGER_PORT", "+9000"}}));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->port, 9000);
    EXPECT_EQ(c->database.path, "./data/users.db");
}

TEST(accountd_config, UnreadableCandidateFailsWithoutFallback) {
    TempDir dir;
    std::string as_directory = dir.file("accountd.toml");
    // A directory at the path is present but can't be read as a file. Unlike permission bits, this
    // also holds when the tests run as root.
    ASSERT_EQ(::mkdir(as_directory.c_str(), 0700), 0);
    std::string later = dir.file("later.toml");
    write_file(later, "port = 1\n");
    // Neither the readable later file nor the port variable may rescue the load, or a damaged
    // setup would start with settings nobody chose.
    auto c = load_config_from({as_directory, later}, fake_env({{"USER_MANAGER_PORT", "5"}}));
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().message.find("Failed to read configuration file"), std::string::npos)
        << c.error().message;
}

// The port variable would replace the very value that is wrong, yet the load fails, because the
// file is parsed in full before the environment is looked at.
TEST(accountd_config, InvalidFileFailsEvenWithEveryVariableSet) {
    TempDir dir;
    std::string path = dir.file("accountd.toml");
    write_file(path, "port = \"x\"\n");
    auto c = load_config_from({path}, fake_env({{"USER_MANAGER_PORT", "1"},
                                                {"USER_MANAGER_HOST", "h"},
                                                {"USER_MANAGER_DB_PATH", "p"},
                                                {"USER_MANAGER_AUTH_PROVIDER", "local"},
                                                {"CAPABILITY_SERVICE_URL", "ws://x"},
                                                {"CAPABILITY_ADMIN_TOKEN", "t"}}));
    EXPECT_FALSE(c.has_value());
}

TEST(accountd_config, NotUtf8FileFails) {
    TempDir dir;
    std::string path = dir.file("accountd.toml");
    // The byte FF occurs nowhere in valid UTF-8, and TOML text has to be UTF-8.
    write_file(path, "host = \"\xff\"\n");
    auto c = load_config_from({path}, fake_env({}));
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().message.find("UTF-8"), std::string::npos);
}

// The first candidate is absent from the directory, so the port can only come from the one under
// config.
TEST(accountd_config, RelativeCandidatesFromTheWorkingDirectory) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("config"));
    write_file(dir.file("config/accountd.toml"), "port = 9300\n");
    std::string previous = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.path());
    auto c = load_config_from({"accountd.toml", "./config/accountd.toml"}, fake_env({}));
    // The working directory belongs to the whole process. It is put back before the assertions,
    // since a failed ASSERT would return early and leave later tests in a directory that TempDir
    // removes.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->port, 9300);
}

// The flag picks which storage secret is examined: database.key when false,
// database.identity_capability when true. The admin token is examined either way and comes first.
TEST(accountd_config, DefaultSecretWarningsNameTheSettingNeverTheSecret) {
    UserManagerConfig c;
    auto defaults = default_secret_warnings(c, false);
    // ASSERT guards the indexing below.
    ASSERT_EQ(defaults.size(), 2u);
    for (const std::string& w : defaults) {
        EXPECT_EQ(w.find(default_admin_token()), std::string::npos);
        EXPECT_EQ(w.find(default_identity_capability()), std::string::npos);
    }
    EXPECT_NE(defaults[0].find("capability.admin_token"), std::string::npos);
    EXPECT_NE(defaults[1].find("database.key"), std::string::npos);

    auto keychain = default_secret_warnings(c, true);
    ASSERT_EQ(keychain.size(), 2u);
    EXPECT_NE(keychain[1].find("database.identity_capability"), std::string::npos);

    // With all three settings changed, neither mode has anything to warn about.
    c.capability.admin_token = "cap_mine";
    c.database.key = "mine";
    c.database.identity_capability = "cap_other";
    EXPECT_TRUE(default_secret_warnings(c, false).empty());
    EXPECT_TRUE(default_secret_warnings(c, true).empty());
}

}  // namespace
}  // namespace accountd
