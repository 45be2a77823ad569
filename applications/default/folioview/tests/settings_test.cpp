// The viewer's settings from its environment: every source, its precedence and its default.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "settings.hpp"
#include "temp_dir.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace folioview {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

// Builds an environment from a map, so the cases don't depend on the variables of the machine
// running them. A missing name gives nullopt while a name set to "" gives an empty string, a
// difference the precedence cases rely on. The returned function owns its map.
Environment env_of(Vars vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Kept relative so that the / operator appends it to a data folder; an absolute right-hand side
// would replace the folder.
const fs::path kLayout = "com.lanthorix.Nuvi/apps/system.markdown/files/conversations";

// Sources are tried in order: CONVERSATIONS_DIR, the app data folder, XDG_DATA_HOME, HOME, the
// password database, then a relative path. Empty values differ by source: the first two are used
// as they stand, so an empty app data folder gives the relative "files/conversations", while an
// empty XDG_DATA_HOME or HOME falls through to the next source.
TEST(Settings, ConversationsDirectoryByPrecedence) {
    const fs::path passwd_home = "/home/from-passwd";
    struct Case {
        const char* name;
        Vars vars;
        std::optional<fs::path> passwd;
        fs::path expected;
    };
    const Case cases[] = {
        {"CONVERSATIONS_DIR wins",
         {{"CONVERSATIONS_DIR", "/c"}, {"ZORVAN_APP_DATA_DIR", "/d"}, {"HOME", "/h"}},
         passwd_home,
         "/c"},
        {"CONVERSATIONS_DIR empty is used unchanged", {{"CONVERSATIONS_DIR", ""}}, passwd_home, ""},
        {"app data folder",
         {{"ZORVAN_APP_DATA_DIR", "/d"}, {"HOME", "/h"}},
         passwd_home,
         "/d/files/conversations"},
        {"app data folder empty",
         {{"ZORVAN_APP_DATA_DIR", ""}},
         passwd_home,
         "files/conversations"},
        {"the XDG data folder",
         {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
         passwd_home,
         fs::path("/x") / kLayout},
        {"HOME", {{"HOME", "/h"}}, passwd_home, fs::path("/h/.local/share") / kLayout},
        {"XDG empty falls to HOME",
         {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
         passwd_home,
         fs::path("/h/.local/share") / kLayout},
        {"HOME empty: the password database",
         {{"HOME", ""}},
         passwd_home,
         passwd_home / ".local/share" / kLayout},
        {"unset HOME: the password database",
         {},
         passwd_home,
         passwd_home / ".local/share" / kLayout},
        {"no home at all", {{"HOME", ""}}, std::nullopt, "conversations"},
    };
    for (const auto& c : cases) {
        auto passwd = [&] { return c.passwd; };
        EXPECT_EQ(conversations_dir(env_of(c.vars), passwd), c.expected) << c.name;
    }
}

// This needs the real process environment, since the UTF-8 check is seen through
// process_environment. The bytes \xff and \xfe never occur in UTF-8, so CONVERSATIONS_DIR is
// passed over and the valid app data folder decides the result.
TEST(Settings, VariablesThatAreNotUtf8CountAsUnset) {
    setenv("CONVERSATIONS_DIR", "/bad\xff", 1);
    setenv("ZORVAN_APP_DATA_DIR", "/data", 1);
    setenv("TMPDIR", "/tmp\xfe", 1);
    const Environment env = process_environment();
    EXPECT_EQ(conversations_dir(env), fs::path("/data/files/conversations"));
    EXPECT_NE(temporary_dir(env), fs::path("/tmp\xfe"));
    EXPECT_FALSE(env("CONVERSATIONS_DIR"));
    // The variables belong to the whole process and would otherwise reach later tests. The checks
    // above are EXPECT, which carry on after a failure, so this cleanup still runs.
    unsetenv("CONVERSATIONS_DIR");
    unsetenv("ZORVAN_APP_DATA_DIR");
    unsetenv("TMPDIR");
}

TEST(Settings, TemporaryDirectoryAndFallbackDocument) {
    EXPECT_EQ(fallback_document(env_of({{"TMPDIR", "/t"}})), fs::path("/t/zorvan_empty.md"));
    // Empty: the working directory.
    EXPECT_EQ(fallback_document(env_of({{"TMPDIR", ""}})), fs::path("zorvan_empty.md"));
    // Unset: the framework's private runtime directory, never the shared /tmp.
    testsupport::TempDir temp;
    // Set in the real environment because the runtime directory is not looked up through the
    // Environment argument: env_of({}) holds nothing, yet the result lies under this folder.
    setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
    EXPECT_EQ(fallback_document(env_of({})), temp.path() / "zorvan" / "zorvan_empty.md");
    unsetenv("XDG_RUNTIME_DIR");
}

// For all three defaults, only nullopt selects the built-in value. An empty string counts as given
// and is returned unchanged.
TEST(Settings, EventBusUrlTokenAndClientId) {
    EXPECT_EQ(default_event_bus_url(std::nullopt), "ws://127.0.0.1:8105");
    EXPECT_EQ(default_event_bus_url(std::string("http://x")), "http://x");
    const CapabilityToken built_in = default_capability_token(std::nullopt);
    EXPECT_TRUE(built_in.built_in);
    // ASSERT rather than EXPECT, so a short value ends the test before index 3 is read.
    ASSERT_EQ(built_in.value.size(), 36u);
    EXPECT_EQ(built_in.value[3], '_');
    const CapabilityToken given = default_capability_token(std::string(""));
    EXPECT_FALSE(given.built_in);
    EXPECT_EQ(given.value, "");

    zorvan::testing::LogCapture log("folioview");
    EXPECT_EQ(default_client_id(std::string("c1")), "c1");
    EXPECT_EQ(default_client_id(std::string("")), "");
    EXPECT_TRUE(log.texts(spdlog::level::warn).empty());
    EXPECT_EQ(default_client_id(std::nullopt), "unknown");
    // Comparing the whole list also shows that the missing id warns exactly once.
    EXPECT_EQ(log.texts(spdlog::level::warn),
              std::vector<std::string>{"No client_id provided by host, using default"});
}

TEST(Settings, WatchPathFollowsLinksAndKeepsWhatCannotResolve) {
    testsupport::TempDir temp;
    const fs::path target = temp.path() / "doc.md";
    testsupport::write_file(target, "x");
    fs::create_symlink(target, temp.path() / "link.md");
    // The expected path is made canonical too, because the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(resolve_watch_path(temp.path() / "link.md"), fs::canonical(target));
    EXPECT_EQ(resolve_watch_path(temp.path() / "missing.md"), temp.path() / "missing.md");
    // The invalid byte becomes the three-byte UTF-8 replacement character, U+FFFD, and the rest of
    // the path is kept.
    EXPECT_EQ(path_text(fs::path("/a/b\xff.md")), "/a/b\xEF\xBF\xBD.md");
}

}  // namespace
}  // namespace folioview
