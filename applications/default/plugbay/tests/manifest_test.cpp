/*
 * Pins down which manifest texts are read, what configuration they give and the exact error for
 * those that are refused. Most checks are tables of cases: a short valid head is extended by the
 * part under test, read, and compared as a whole with the expected configuration or message.
 * Messages carry a line and column, so the text of the head and of each case is part of the
 * expectation. The rule for plain file names is also tested directly, apart from the reader.
 */
#include "discovery/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plugbay {
namespace {

// Sets just the three keys that the shared head writes. Everything else keeps its default, so an
// accepted case that equals this also proves that nothing else was filled in.
McpConfig minimal(std::string id = "a") {
    McpConfig c;
    c.id = std::move(id);
    c.name = "A";
    c.description = "d";
    return c;
}

TEST(Manifest, ReadsTheSampleManifestCompletely) {
    auto file = read_manifest(R"(
[mcp]
id = "notes-sync"
name = "Notes Sync"
description = "Synchronises notes with a remote notebook."
binary = "notes-sync"
icon = "sync"
accent_color = [66, 133, 244]
category = "external"
setup_hint = "Paste the access key of your notebook account below."

[mcp.tools]
list = ["list_notes", "create_note"]

[mcp.config]
file = "notes-sync.yaml"
no_oauth_step = true

[[mcp.config.fields]]
label = "Access key"
yaml_key = "access_key"
is_secret = true
credential_id = "notes-sync-access-key"

[[mcp.config.fields]]
label = "Notebook"
yaml_key = "notebook"

[[mcp.actions]]
id = "sync"
label = "Sync now"
arg = "--sync"
)");
    // Stops the test here on failure, since the result is dereferenced below.
    ASSERT_TRUE(file) << file.error();
    McpConfig expected;
    expected.id = "notes-sync";
    expected.name = "Notes Sync";
    expected.description = "Synchronises notes with a remote notebook.";
    expected.binary = "notes-sync";
    expected.tools.list = {"list_notes", "create_note"};
    expected.icon = "sync";
    expected.accent_color = std::vector<std::uint8_t>{66, 133, 244};
    expected.category = "external";
    expected.setup_hint = "Paste the access key of your notebook account below.";
    // Positional: file, no_oauth_step, fields. The second field leaves out is_secret and
    // credential_id in the manifest and must come back with false and no value.
    expected.config = McpConfigSection{
        "notes-sync.yaml",
        true,
        {McpConfigField{"Access key", "access_key", true, "notes-sync-access-key"},
         McpConfigField{"Notebook", "notebook", false, std::nullopt}}};
    expected.actions = {McpAction{"sync", "Sync now", "--sync"}};
    EXPECT_EQ(file->mcp, expected);
}

struct Accepted {
    std::string name;
    std::string text;
    McpConfig expected;
};

TEST(Manifest, AcceptsEveryWrittenForm) {
    // Builds an expectation as the minimal configuration plus one change, so each case spells out
    // just what its text adds.
    auto with = [](auto change) {
        McpConfig c = minimal();
        change(c);
        return c;
    };
    // Ends inside the [mcp] table: a key appended directly belongs to mcp until another table
    // header follows. Keys for the top level therefore have to come before it, as "version = 3"
    // does below.
    const std::string head = "[mcp]\nid = \"a\"\nname = \"A\"\ndescription = \"d\"\n";
    // A struct may be written as an array whose elements fill its members in order. In tools =
    // [["x", "y"]] the outer array is the tools struct and the inner one its list, which is why a
    // plain list of strings is refused in the other table. Elements past the last member are
    // dropped, and trailing members with a default may be missing, as in config = ["f.yaml"]. An
    // empty binary reads like an absent one, and the auth action is kept here because leaving it
    // out is the job of the list model.
    const std::vector<Accepted> cases = {
        {"minimal", head, minimal()},
        {"bom", "\xEF\xBB\xBF" + head, minimal()},
        {"unknown keys everywhere",
         "version = 3\n[other]\nx = 1\n" + head +
             "extra = { deep = [1, {a = 2}] }\n[[mcp.actions]]\nid = \"x\"\nlabel = \"X\"\narg = \"--x\"\nmore = true\n",
         with([](McpConfig& c) { c.actions = {{"x", "X", "--x"}}; })},
        {"inline tables",
         "mcp = { id = \"a\", name = \"A\", description = \"d\", tools = { list = [\"t\"] }, "
         "config = { file = \"f.yaml\", fields = [{ label = \"L\", yaml_key = \"k\" }] } }\n",
         with([](McpConfig& c) {
             c.tools.list = {"t"};
             c.config = McpConfigSection{"f.yaml", false, {{"L", "k", false, std::nullopt}}};
         })},
        {"positional tools", head + "tools = [[\"x\", \"y\"]]\n",
         with([](McpConfig& c) { c.tools.list = {"x", "y"}; })},
        {"empty tools array", head + "tools = []\n", minimal()},
        {"positional action with extra element",
         head + "actions = [[\"i\", \"L\", \"--a\", \"ignored\"]]\n",
         with([](McpConfig& c) { c.actions = {{"i", "L", "--a"}}; })},
        {"positional section", head + "config = [\"f.yaml\"]\n",
         with([](McpConfig& c) { c.config = McpConfigSection{"f.yaml", false, {}}; })},
        {"positional field", head + "config = { file = \"f\", fields = [[\"L\", \"k\", true, \"c\"]] }\n",
         with([](McpConfig& c) {
             c.config = McpConfigSection{"f", false, {{"L", "k", true, "c"}}};
         })},
        {"two accent elements", head + "accent_color = [1, 2]\n",
         with([](McpConfig& c) { c.accent_color = std::vector<std::uint8_t>{1, 2}; })},
        {"empty binary", head + "binary = \"\"\n", minimal()},
        {"auth action kept", head + "[[mcp.actions]]\nid = \"auth\"\nlabel = \"A\"\narg = \"--auth\"\n",
         with([](McpConfig& c) { c.actions = {{"auth", "A", "--auth"}}; })},
        {"section with file only", head + "[mcp.config]\nfile = \"f\"\n",
         with([](McpConfig& c) { c.config = McpConfigSection{"f", false, {}}; })},
    };
    for (const auto& c : cases) {
        auto file = read_manifest(c.text);
        // The case name is printed because all cases share this line. A failed read ends the loop,
        // while a wrong configuration below lets the remaining cases run.
        ASSERT_TRUE(file) << c.name << ": " << file.error();
        EXPECT_EQ(file->mcp, c.expected) << c.name;
    }
}

// One refused text. The name serves the failure output only.
struct Rejected {
    std::string name;
    std::string text;
    std::string message;  // the whole error text
};

TEST(Manifest, RejectsWithTheExactMessage) {
    const std::string head = "[mcp]\nid = \"a\"\nname = \"A\"\ndescription = \"d\"\n";
    // Positions count from 1 and point at the offending value: in "accent_color = [300, 0, 0]" the
    // number starts at column 17. A missing field points at the header or opening of its table
    // instead. Unknown keys are ignored, so "ID" shows up as a missing "id". Nested tables are
    // read before absent keys of the outer one are noticed, hence "arg" is reported before "name".
    // The length in a positional error is where reading stopped, not the number given: ["L", "k"]
    // has two elements but reports 3, since is_secret may be left out there and credential_id may
    // not.
    const std::vector<Rejected> cases = {
        {"empty file", "", "missing field `mcp`"},
        {"no mcp", "[other]\nid = 1\n", "missing field `mcp`"},
        {"capital ID", "[mcp]\nID = \"a\"\nname = \"A\"\ndescription = \"d\"\n",
         "missing field `id` at line 1, column 1"},
        {"name wrong type", "[mcp]\nid = \"a\"\nname = 5\ndescription = \"d\"\n",
         "invalid type: integer `5`, expected a string at line 3, column 8"},
        {"boolean as string", head + "[mcp.config]\nfile = \"f\"\nno_oauth_step = \"true\"\n",
         "invalid type: string \"true\", expected a boolean at line 7, column 17"},
        {"is_secret as string",
         head + "[mcp.config]\nfile = \"f\"\n[[mcp.config.fields]]\nlabel = \"L\"\nyaml_key = \"k\"\nis_secret = \"true\"\n",
         "invalid type: string \"true\", expected a boolean at line 10, column 13"},
        {"fields before file: the field is read first",
         head + "[[mcp.config.fields]]\n", "missing field `label` at line 5, column 1"},
        {"positional field without credential id",
         head + "config = { file = \"f\", fields = [[\"L\", \"k\"]] }\n",
         "invalid length 3, expected struct McpConfigField with 4 elements at line 5, column 34"},
        {"accent above 255", head + "accent_color = [300, 0, 0]\n",
         "invalid value: integer `300`, expected u8 at line 5, column 17"},
        {"accent negative", head + "accent_color = [-1, 0, 0]\n",
         "invalid value: integer `-1`, expected u8 at line 5, column 17"},
        {"accent float", head + "accent_color = [120.0, 0, 0]\n",
         "invalid type: floating point `120`, expected u8 at line 5, column 17"},
        {"tools as plain list", head + "tools = [\"a\", \"b\"]\n",
         "invalid type: string \"a\", expected a sequence at line 5, column 10"},
        {"tools as string", head + "tools = \"a\"\n",
         "invalid type: string \"a\", expected struct McpTools at line 5, column 9"},
        {"actions as one table", head + "[mcp.actions]\nid = \"x\"\n",
         "invalid type: map, expected a sequence at line 5, column 1"},
        {"field without yaml_key", head + "[mcp.config]\nfile = \"f\"\n[[mcp.config.fields]]\nlabel = \"L\"\n",
         "missing field `yaml_key` at line 7, column 1"},
        {"positional mcp", "mcp = [\"a\", \"b\", \"c\"]\n",
         "invalid length 5, expected struct McpConfig with 11 elements at line 1, column 7"},
        {"positional action short", head + "actions = [[\"i\"]]\n",
         "invalid length 1, expected struct McpAction with 3 elements at line 5, column 12"},
        {"positional field short", head + "config = { file = \"f\", fields = [[]] }\n",
         "invalid length 0, expected struct McpConfigField with 4 elements at line 5, column 34"},
        {"positional section short", head + "config = []\n",
         "invalid length 0, expected struct McpConfigSection with 3 elements at line 5, column 10"},
        {"missing arg before missing name",
         "[mcp]\nid = \"a\"\ndescription = \"d\"\n[[mcp.actions]]\nid = \"x\"\nlabel = \"X\"\n",
         "missing field `arg` at line 4, column 1"},
        {"mcp a string", "mcp = \"x\"\n", "invalid type: string \"x\", expected struct McpConfig at line 1, column 7"},
        {"date-time as string", "[mcp]\nid = 1979-05-27\n",
         "invalid type: date-time, expected a string at line 2, column 6"},
        // Paths from the manifest stay one plain name.
        {"binary with slash", head + "binary = \"../../bin/sh\"\n",
         "invalid value: string \"../../bin/sh\", expected a plain file name at line 5, column 10"},
        {"binary dot dot", head + "binary = \"..\"\n",
         "invalid value: string \"..\", expected a plain file name at line 5, column 10"},
        {"binary dot", head + "binary = \".\"\n",
         "invalid value: string \".\", expected a plain file name at line 5, column 10"},
        {"config file absolute", head + "[mcp.config]\nfile = \"/etc/passwd\"\n",
         "invalid value: string \"/etc/passwd\", expected a plain file name at line 6, column 8"},
        {"config file empty", head + "[mcp.config]\nfile = \"\"\n",
         "invalid value: string \"\", expected a plain file name at line 6, column 8"},
        {"config file NUL", head + "[mcp.config]\nfile = \"a\\u0000b\"\n",
         "invalid value: string \"a\\0b\", expected a plain file name at line 6, column 8"},
    };
    for (const auto& c : cases) {
        auto file = read_manifest(c.text);
        // Must hold before the error is read, because a successful result has none to compare.
        ASSERT_FALSE(file) << c.name;
        EXPECT_EQ(file.error(), c.message) << c.name;
    }
}

TEST(Manifest, SyntaxErrorsComeFromTheTomlReader) {
    // An unterminated string, a repeated key and a repeated table. The wording belongs to the TOML
    // reader, so just the presence of a position is checked.
    for (std::string text : {"[mcp]\nid = \"a\nname = \"x\"\n", "[mcp]\nid = \"a\"\nid = \"b\"\n",
                             "[mcp]\n[mcp]\n"}) {
        auto file = read_manifest(text);
        ASSERT_FALSE(file) << text;
        EXPECT_NE(file.error().find(" at line "), std::string::npos) << file.error();
    }
}

TEST(Manifest, PlainFileNames) {
    // Dots are refused only when they are the whole name, "." or "..". Leading, trailing or
    // doubled dots within a longer name are fine, and so are spaces.
    for (std::string_view good : std::vector<std::string_view>{"a", "a.yaml", ".hidden", "..x", "x..", "a b"}) {
        EXPECT_TRUE(is_plain_file_name(good)) << good;
    }
    // The length 3 is given explicitly: built from the literal alone, the view would end at the
    // NUL and be the acceptable name "a". The empty name is bad here and for the config file,
    // though the reader accepts an empty binary.
    const std::vector<std::string_view> bad_names{"", ".", "..", "a/b", "/a", std::string_view("a\0b", 3)};
    for (std::string_view bad : bad_names) {
        EXPECT_FALSE(is_plain_file_name(bad)) << bad;
    }
}

}  // namespace
}  // namespace plugbay
