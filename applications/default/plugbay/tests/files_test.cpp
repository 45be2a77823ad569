/*
 * Pins down how the per-user files are read and written: the JSON list of disabled integrations
 * and the line-based "key: value" configuration files. The tests go from the text helpers, through
 * the readers, to the writers, and end with the lookup of the home directory. Readers are expected
 * to fall back to an empty or absent value on bad input, while writers report an error text. Each
 * test that touches files works in its own temporary tree.
 */
#include "discovery/files.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>

#include "temp_tree.hpp"

namespace plugbay {
namespace {

using testing::TempTree;

// These tests depend on the key alone, so the other members are fixed.
McpConfigField field_for(std::string key) { return McpConfigField{"L", std::move(key), false, std::nullopt}; }

TEST(UserFiles, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    // The blanks are two and three bytes long in UTF-8, so trimming has to recognise whole code
    // points, not single bytes.
    EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x") << "zero-width space is not white space";
    EXPECT_EQ(trim("   "), "");
}

TEST(UserFiles, SplitsLinesAndPairs) {
    // LF and CRLF both end a line, but a lone CR stays inside its line. The empty line is kept,
    // because edits must be able to put the file back together unchanged.
    EXPECT_EQ(config_lines("a\r\nb\n\nc\rd"), (std::vector<std::string_view>{"a", "b", "", "c\rd"}));
    // A final LF closes the last line and does not open an empty one after it.
    EXPECT_EQ(config_lines("a\n"), (std::vector<std::string_view>{"a"}));
    // The split is at the first colon, so "v:w" keeps its own. Without a colon the whole text
    // becomes the key and the value is empty.
    EXPECT_EQ(split_config_line("  key : v:w "), (std::pair<std::string, std::string>{"key", "v:w"}));
    EXPECT_EQ(split_config_line("# comment"), (std::pair<std::string, std::string>{"# comment", ""}));
    EXPECT_EQ(split_config_line(""), (std::pair<std::string, std::string>{"", ""}));
}

// The list is accepted whole or not at all: a trailing comma, text after the array, a number as
// element or an object each give an empty list. Duplicates are kept, so removing an id later has
// to remove every copy.
TEST(UserFiles, ReadsTheDisabledList) {
    struct Case {
        std::optional<std::string> text;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {}},
        {"", {}},
        {"[]", {}},
        {"[1]", {}},
        {"[\"a\",]", {}},
        {"[\"a\"] x", {}},
        {"{\"a\": 1}", {}},
        {" [ \"a\" ,\t\"b\" ]\n", {"a", "b"}},
        {"[\"a\",\"a\"]", {"a", "a"}},
    };
    for (const auto& c : cases) {
        // A fresh tree per case keeps one case's file from being read by another; the case without
        // text needs the file to be absent.
        TempTree tree;
        auto folder = tree / ".nuvi";
        if (c.text) TempTree::write(folder / "disabled-integrations.json", *c.text);
        EXPECT_EQ(read_disabled_list(folder), c.ids) << c.text.value_or("(no file)");
    }
    EXPECT_EQ(read_disabled_list(std::nullopt), std::vector<std::string>{});
}

TEST(UserFiles, WritesTheDisabledListPrivatelyAndCompactly) {
    TempTree tree;
    // Neither folder exists yet, so the write has to create both, and both are expected to be
    // closed to other users.
    auto folder = tree / "home" / ".nuvi";
    ASSERT_TRUE(write_disabled_list(folder, {"a", "b\"c"}));
    EXPECT_EQ(TempTree::read(folder / "disabled-integrations.json"), "[\"a\",\"b\\\"c\"]");
    EXPECT_EQ(TempTree::mode(folder / "disabled-integrations.json"), 0600u);
    EXPECT_EQ(TempTree::mode(folder), 0700u);
    EXPECT_EQ(TempTree::mode(tree / "home"), 0700u);
    // An empty list is written as "[]" and does not delete the file.
    ASSERT_TRUE(write_disabled_list(folder, {}));
    EXPECT_EQ(TempTree::read(folder / "disabled-integrations.json"), "[]");
    auto none = write_disabled_list(std::nullopt, {"a"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No home directory");
}

TEST(UserFiles, ReadsConfigurationValues) {
    TempTree tree;
    auto path = tree / "c.yaml";
    // The lines are arranged to mislead a loose search: a longer key that begins with "api_key"
    // comes first, the wanted line is indented and ends in CRLF, and two more lines with the same
    // key follow. The first exact match wins, which gives "abc".
    TempTree::write(path,
                    "api_key_2: two\n  api_key:   abc  \r\napi_key: second\napi_key :x\nempty:\n"
                    "refresh_token:tok\n");
    struct Case {
        std::string key;
        std::optional<std::string> value;
    };
    // A key with nothing after the colon gives an empty string, which differs from a key that is
    // not there. "api" is only a prefix of other keys and must not match.
    for (const auto& c : std::vector<Case>{{"api_key", "abc"},
                                          {"api_key_2", "two"},
                                          {"empty", ""},
                                          {"missing", std::nullopt},
                                          {"api", std::nullopt}}) {
        EXPECT_EQ(read_config_value(path, c.key), c.value) << c.key;
    }
    EXPECT_EQ(read_config_value(tree / "absent.yaml", "api_key"), std::nullopt);
    TempTree::write(tree / "bad.yaml", "api_key: \xFF\n");
    EXPECT_EQ(read_config_value(tree / "bad.yaml", "api_key"), std::nullopt) << "not UTF-8";
    // The wanted line stands at the very start, and its 11 bytes push the file over the limit. The
    // result must be absent, so an oversized file is refused as a whole and not read up to the
    // limit.
    TempTree::write(tree / "big.yaml", "api_key: x\n" + std::string(kMaxFileBytes, '#'));
    EXPECT_EQ(read_config_value(tree / "big.yaml", "api_key"), std::nullopt) << "above 1 MiB";
}

// Stricter than `read_config_value`: an indented key does not count, and neither does a value that
// is empty or blank. The space after the colon is optional.
TEST(UserFiles, FindsARefreshTokenOnlyAtTheLineStart) {
    TempTree tree;
    struct Case {
        std::string text;
        bool found;
    };
    const std::vector<Case> cases = {
        {"refresh_token: t\n", true},
        {"refresh_token:t", true},
        {"a: b\r\nrefresh_token: t\r\n", true},
        {"  refresh_token: t\n", false},
        {"refresh_token:\n", false},
        {"refresh_token:   \n", false},
        {"refresh_tokens: t\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        TempTree::write(tree / "c.yaml", c.text);
        EXPECT_EQ(has_refresh_token(tree / "c.yaml"), c.found) << c.text;
    }
    EXPECT_FALSE(has_refresh_token(tree / "absent.yaml"));
}

TEST(UserFiles, ReadsTheFirstTwoFieldValues) {
    TempTree tree;
    // Three fields are declared but the result is a pair, so the value of "c" must not appear in
    // it.
    McpConfigSection section{"c.yaml", false, {field_for("a"), field_for("b"), field_for("c")}};
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(read_field_values(tree.root(), section), (Pair{"", ""})) << "no file";
    TempTree::write(tree / "c.yaml", "a: 1\nb: 2\nc: 3\n");
    EXPECT_EQ(read_field_values(tree.root(), section), (Pair{"1", "2"}));
    EXPECT_EQ(read_field_values(std::nullopt, section), (Pair{"", ""})) << "no home";
    // With a single field left, the second half of the pair is empty even though the file still
    // holds "b: 2".
    section.fields.resize(1);
    EXPECT_EQ(read_field_values(tree.root(), section), (Pair{"1", ""}));
}

// Guards the user's own text: everything but the edited line must come back byte for byte,
// including comments, blank lines and line ends.
TEST(UserFiles, EditsOnlyTheLineOfTheKey) {
    struct Case {
        std::string name;
        std::string before;
        std::string key;
        std::string value;
        std::string after;
    };
    // A replaced line keeps its indentation and line end but gets the form "k: value". A new key
    // goes at the end with LF; if the last line was open, it is closed first in the file's own
    // style, so "a: 1\r\nb: 2" gains "\r\n" before "k: v\n".
    const std::vector<Case> cases = {
        {"empty file", "", "k", "v", "k: v\n"},
        {"append after last line", "a: 1\n", "k", "v", "a: 1\nk: v\n"},
        {"append without final LF", "a: 1", "k", "v", "a: 1\nk: v\n"},
        {"append keeps CRLF", "a: 1\r\nb: 2", "k", "v", "a: 1\r\nb: 2\r\nk: v\n"},
        {"replace keeps indentation and CRLF", "# note\r\n\r\n    k:old\r\nz: 1\r\n", "k", "new",
         "# note\r\n\r\n    k: new\r\nz: 1\r\n"},
        {"only the first of two", "k: 1\nk: 2\n", "k", "3", "k: 3\nk: 2\n"},
        {"blank and comment lines stay", "a: 1\n\n# c\n   \nk: x\n", "k", "", "a: 1\n\n# c\n   \nk: \n"},
        {"key with blank before colon matches", "k : x\n", "k", "y", "k: y\n"},
        {"last line without LF", "a: 1\nk: x", "k", "y", "a: 1\nk: y"},
        {"other keys untouched", "kk: 1\nk_2: 2\n", "k", "v", "kk: 1\nk_2: 2\nk: v\n"},
    };
    for (const auto& c : cases) {
        auto after = edit_config_text(c.before, c.key, c.value);
        ASSERT_TRUE(after) << c.name << ": " << after.error();
        EXPECT_EQ(*after, c.after) << c.name;
    }
    // A line break inside a value would add a line of its own, here one that reads as a refresh
    // token, so the edit is refused instead of cleaned up. The explicit length 3 keeps the text
    // after the NUL, which would otherwise end the string.
    for (const std::string& bad : std::vector<std::string>{"a\nrefresh_token: x", "a\rb", std::string("a\0b", 3)}) {
        auto refused = edit_config_text("k: 1\n", "k", bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "A configuration value may not hold a line break or NUL");
    }
}

TEST(UserFiles, WritesTheConfigurationFileThroughAPrivateReplacement) {
    TempTree tree;
    auto folder = tree / "home" / ".nuvi";
    // The file and its folders do not exist yet. The value is trimmed before it is written, hence
    // "k: value".
    ASSERT_TRUE(write_config_file(folder, "c.yaml", field_for("k"), "  value  "));
    EXPECT_EQ(TempTree::read(folder / "c.yaml"), "k: value\n");
    EXPECT_EQ(TempTree::mode(folder / "c.yaml"), 0600u);
    EXPECT_EQ(TempTree::mode(folder), 0700u);
    // The mode is widened to 0644 first, so the later check shows that a write brings an existing
    // file back to 0600 and does not inherit its mode.
    TempTree::write(folder / "c.yaml", "  # keep\n\n  k:  old\r\n");
    ::chmod((folder / "c.yaml").c_str(), 0644);
    ASSERT_TRUE(write_config_file(folder, "c.yaml", field_for("k"), "new"));
    EXPECT_EQ(TempTree::read(folder / "c.yaml"), "  # keep\n\n  k: new\r\n");
    EXPECT_EQ(TempTree::mode(folder / "c.yaml"), 0600u);

    auto forged = write_config_file(folder, "c.yaml", field_for("k"), "x\nrefresh_token: forged");
    ASSERT_FALSE(forged);
    EXPECT_FALSE(has_refresh_token(folder / "c.yaml"));
    auto none = write_config_file(std::nullopt, "c.yaml", field_for("k"), "v");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No home directory");
    EXPECT_FALSE(std::filesystem::exists(".nuvi")) << "never relative to the working directory";
}

TEST(UserFiles, FailsWithTheSystemTextWhenTheFolderCannotBeMade) {
    TempTree tree;
    // A regular file where a folder is needed makes creation fail with ENOTDIR, which does not
    // depend on the user's rights as a permission error would.
    TempTree::write(tree / "home", "a file, not a folder");
    auto failed = write_config_file(tree / "home" / ".nuvi", "c.yaml", field_for("k"), "v");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::strerror(ENOTDIR));
}

TEST(UserFiles, HomeComesFromHomeOrTheUserDatabase) {
    const char* saved = std::getenv("HOME");
    // The text is copied because later `setenv` calls may invalidate the pointer that `getenv`
    // returned.
    std::string saved_home = saved ? saved : "";
    ::setenv("HOME", "/some/where", 1);
    EXPECT_EQ(home_directory(), std::filesystem::path("/some/where"));
    EXPECT_EQ(user_folder(), std::filesystem::path("/some/where/.nuvi"));
    passwd* entry = ::getpwuid(::getuid());
    // Stays empty if the user has no entry or an empty folder there, so the test also holds on
    // machines without one.
    std::optional<std::filesystem::path> from_database;
    if (entry && entry->pw_dir && *entry->pw_dir) from_database = entry->pw_dir;
    ::setenv("HOME", "", 1);
    // An empty HOME counts as unset: both cases fall through to the user database.
    EXPECT_EQ(home_directory(), from_database);
    ::unsetenv("HOME");
    EXPECT_EQ(home_directory(), from_database);
    EXPECT_EQ(user_folder_of(std::nullopt), std::nullopt);
    // If HOME was not set at the start, the `unsetenv` above already left it that way.
    if (saved) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace plugbay
