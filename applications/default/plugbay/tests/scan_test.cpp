/*
 * Runs the integration scan over real files in temporary trees and compares the records, their
 * order and the log with what is expected. A scan reads the manifests below the base directory,
 * combines them with the user's folder and the icon table, and files the configuration sections
 * under their ids in a separate ConfigSections. The status tests then use such sections directly,
 * since a later refresh looks a record's section up by id. The remaining tests cover the icon
 * table and the rule that finds the base directory from the executable's path.
 */
#include "discovery/scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "discovery/files.hpp"
#include "discovery/icons.hpp"
#include "temp_tree.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace plugbay {
namespace {

using testing::TempTree;
using zorvan::testing::LogCapture;
namespace fs = std::filesystem;

std::string manifest(const std::string& id, const std::string& name, const std::string& extra = "") {
    return "[mcp]\nid = \"" + id + "\"\nname = \"" + name + "\"\ndescription = \"about " + id +
           "\"\n" + extra;
}

// The mode is set by chmod after writing, so the umask has no part in it and a case can ask for
// exact bits.
void make_executable(const fs::path& path, unsigned mode = 0755) {
    TempTree::write(path, "#!/bin/false\n");
    ::chmod(path.c_str(), mode);
}

// One base directory with an integrations folder and a home folder inside it. The sections outlive
// a single scan() call, so a test can look at them afterwards.
struct ScanTree {
    TempTree tree;
    IconTable icons{{{"dashboard", 0xE871}, {"sync", 0xE627}}};
    ConfigSections sections;

    fs::path integrations() const { return tree / "integrations"; }
    fs::path folder() const { return tree / "home" / ".nuvi"; }
    fs::path add(const std::string& dir, const std::string& text) const {
        auto path = integrations() / dir;
        TempTree::write(path / "mcp.toml", text);
        return path;
    }
    std::vector<IntegrationInfo> scan() {
        return scan_integrations(ScanSources{tree.root(), folder(), &icons}, sections);
    }
};

TEST(Scan, WithoutAnIntegrationsDirectoryFindsNothing) {
    ScanTree t;
    LogCapture log("plugbay::discovery");
    EXPECT_TRUE(t.scan().empty());
    EXPECT_EQ(log.texts(spdlog::level::info), (std::vector<std::string>{"Found 0 integrations"}));
    // A base directory that could not be determined counts like one without integrations.
    EXPECT_TRUE(scan_integrations(ScanSources{std::nullopt, t.folder(), &t.icons}, t.sections).empty());
}

TEST(Scan, BuildsTheRecordFromTheManifestAndTheFiles) {
    ScanTree t;
    // Three fields are declared although the record has label and value slots for two, so the
    // third can show only in field_count.
    auto dir = t.add("notes", manifest("notes", "Notes",
                                       "binary = \"run\"\nicon = \"sync\"\naccent_color = [1, 2, 3, 4]\n"
                                       "category = \"external\"\nsetup_hint = \"hint\"\n"
                                       "tools = { list = [\"a\", \"b\"] }\n"
                                       "[mcp.config]\nfile = \"notes.yaml\"\n"
                                       "[[mcp.config.fields]]\nlabel = \"Key\"\nyaml_key = \"key\"\nis_secret = true\n"
                                       "[[mcp.config.fields]]\nlabel = \"Book\"\nyaml_key = \"book\"\n"
                                       "[[mcp.config.fields]]\nlabel = \"Third\"\nyaml_key = \"third\"\n"
                                       "[[mcp.actions]]\nid = \"auth\"\nlabel = \"A\"\narg = \"--auth\"\n"));
    make_executable(dir / "run");
    TempTree::write(t.folder() / "notes.yaml", "key: k1\nbook: b1\nthird: t\n");
    // The list names integration ids; being on it sets the disabled flag but does not drop the
    // record.
    TempTree::write(t.folder() / "disabled-integrations.json", "[\"notes\"]");
    LogCapture log("plugbay::discovery");
    auto list = t.scan();
    ASSERT_EQ(list.size(), 1u);
    IntegrationInfo expected;
    expected.id = "notes";
    expected.name = "Notes";
    expected.description = "about notes";
    expected.tools = {"a", "b"};
    // The UTF-8 form of U+E627, the code point the table gives for "sync".
    expected.icon = "\xEE\x98\xA7";
    expected.setup_hint = "hint";
    expected.actions = {{"auth", "A", "--auth"}};
    expected.field_label_1 = "Key";
    expected.field_value_1 = "k1";
    expected.field_label_2 = "Book";
    expected.field_value_2 = "b1";
    expected.binary_path = dir / "run";
    expected.field_count = 3;
    expected.external = true;
    expected.has_config = true;
    expected.disabled = true;
    expected.field_secret_1 = true;
    // The file supplies a value for a field but no refresh token, and the section does not switch
    // the OAuth step off, so authorisation is what remains.
    expected.status = IntegrationStatus::NeedsAuth;
    expected.accent_r = 1;
    expected.accent_g = 2;
    expected.accent_b = 3;
    // Comparing whole records also catches a field that was filled without being expected.
    EXPECT_EQ(list[0], expected);
    EXPECT_EQ(t.sections.find("notes")->file, "notes.yaml");
    EXPECT_EQ(log.texts(spdlog::level::info),
              (std::vector<std::string>{"Scanning integrations: \"" + t.integrations().string() + "\"",
                                        "Found 1 integrations"}));
}

TEST(Scan, SkipsBrokenEntriesWithTheirWarnings) {
    ScanTree t;
    t.add("good", manifest("good", "Good"));
    // A leading dot does not exclude a folder: this manifest is valid and gives the second of the
    // two records, next to "good".
    t.add(".hidden", manifest("hidden", "Hidden"));
    t.add("noname", "[mcp]\nid = \"x\"\ndescription = \"d\"\n");
    t.add("badtype", manifest("b", "B", "binary = 3\n"));
    t.add("escape", manifest("e", "E", "binary = \"../good/x\"\n"));
    // Neither a folder without a manifest nor a plain file among the folders gives a record or a
    // warning.
    fs::create_directories(t.integrations() / "empty");
    TempTree::write(t.integrations() / "plain-file", "x");
    // The byte 0xFF cannot occur in UTF-8, so the file is turned down on reading, before any
    // parsing.
    t.add("notutf8", "[mcp]\nid = \"\xFF\"\n");
    // The padding is a TOML comment, so the manifest would be valid and only its size is at fault.
    // The padding alone has the permitted length, and the text around it takes the file over.
    t.add("huge", manifest("h", "H", "# " + std::string(kMaxFileBytes, 'x') + "\n"));
    LogCapture log("plugbay::discovery");
    auto list = t.scan();
    ASSERT_EQ(list.size(), 2u);
    std::vector<std::string> warnings = log.texts(spdlog::level::warn);
    // Directory iteration has no fixed order, so the warnings are sorted before they are compared.
    std::sort(warnings.begin(), warnings.end());
    auto path = [&](const std::string& dir) { return "\"" + (t.integrations() / dir / "mcp.toml").string() + "\""; };
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "Parse " + path("badtype") + ": invalid type: integer `3`, expected a string at line 5, column 10",
                  "Parse " + path("escape") +
                      ": invalid value: string \"../good/x\", expected a plain file name at line 5, column 10",
                  "Parse " + path("noname") + ": missing field `name` at line 1, column 1",
                  "Read " + path("huge") + ": file larger than 1048576 bytes",
                  "Read " + path("notutf8") + ": stream did not contain valid UTF-8",
              }));
}

TEST(Scan, AcceptsOnlyACheckedExecutable) {
    ScanTree t;
    struct Case {
        std::string name;
        std::function<void(const fs::path& dir)> setup;
        // Without a value no executable may be chosen. An empty name stands for the folder's own
        // name, which is only made up inside the loop.
        std::optional<std::string> chosen;  // file name inside the folder
        bool warns;
    };
    const std::vector<Case> cases = {
        {"binary", [](const fs::path& d) { make_executable(d / "bin"); }, "bin", false},
        {"binary not executable, own name is",
         [](const fs::path& d) {
             // Mode 0644 has no execute bit, so the named binary is passed over without a warning
             // and the file called like the folder is taken.
             make_executable(d / "bin", 0644);
             make_executable(d / d.filename());
         },
         "", false},
        {"binary missing, none by own name", [](const fs::path&) {}, std::nullopt, false},
        {"binary a folder", [](const fs::path& d) { fs::create_directories(d / "bin"); }, std::nullopt, false},
        {"world-writable binary", [](const fs::path& d) { make_executable(d / "bin", 0757); }, std::nullopt, true},
        {"symlink out of the folder",
         [](const fs::path& d) {
             // Two levels above the integration folder is the root of the temporary tree, so the
             // link's target lies outside the integration even though the link itself is inside.
             make_executable(d.parent_path().parent_path() / "outside");
             fs::create_symlink(d.parent_path().parent_path() / "outside", d / "bin");
         },
         std::nullopt, true},
        {"symlink inside the folder",
         [](const fs::path& d) {
             // A relative link target is resolved from the link's own folder. The record is
             // expected to keep the path of the link, "bin", not that of "real".
             make_executable(d / "real");
             fs::create_symlink("real", d / "bin");
         },
         "bin", false},
        {"world-writable integration folder",
         [](const fs::path& d) {
             // The file itself has proper bits here. The folder is what gets refused, because
             // whoever may write to a folder can replace the files in it.
             make_executable(d / "bin");
             ::chmod(d.c_str(), 0777);
         },
         std::nullopt, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own tree, so files, links and mode bits of one case cannot affect the
        // next.
        ScanTree tree;
        std::string dir_name = "i" + std::to_string(n++);
        auto dir = tree.add(dir_name, manifest("x", "X", "binary = \"bin\"\n"));
        c.setup(dir);
        LogCapture log("plugbay::discovery");
        auto list = tree.scan();
        ASSERT_EQ(list.size(), 1u) << c.name;
        std::optional<fs::path> expected;
        if (c.chosen) expected = dir / (c.chosen->empty() ? dir_name : *c.chosen);
        EXPECT_EQ(list[0].binary_path, expected) << c.name;
        // The manifest has no configuration section, so the status depends on the executable
        // alone: NotInstalled exactly when none was accepted.
        EXPECT_EQ(list[0].status == IntegrationStatus::NotInstalled, !expected) << c.name;
        // Only a refusal is logged. A missing file, a folder or a file without the execute bit is
        // passed over silently.
        EXPECT_EQ(!log.texts(spdlog::level::warn, "Refusing executable ").empty(), c.warns) << c.name;
        ::chmod(dir.c_str(), 0755);
    }
}

TEST(Scan, WithoutBinaryTheFolderOwnNameIsTried) {
    ScanTree t;
    auto dir = t.add("tool", manifest("tool", "Tool"));
    make_executable(dir / "tool");
    auto list = t.scan();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].binary_path, dir / "tool");
    EXPECT_EQ(list[0].status, IntegrationStatus::Connected);
}

TEST(Scan, SortsExternalFirstThenByStatusThenName) {
    ScanTree t;
    auto installed = [&](const std::string& dir, const std::string& text) {
        // add() returns the integration's folder, so the executable takes the folder's name and is
        // found without a binary key.
        make_executable(t.add(dir, text) / dir);
    };
    installed("beta", manifest("beta", "beta", "category = \"external\"\n"));
    // Its alpha.yaml is never written, so the status is SetupNeeded. That puts it behind "beta",
    // which is Connected, although its name would sort first.
    installed("alpha", manifest("alpha", "Alpha",
                                "category = \"external\"\n[mcp.config]\nfile = \"alpha.yaml\"\n"));
    installed("aaa", manifest("aaa", "aaa"));
    // The category must match "external" exactly. The capital letter here and the leading blank in
    // the next manifest both make the integration a system one.
    installed("cap", manifest("cap", "Cap", "category = \"External\"\n"));
    installed("blank", manifest("blank", "Blank", "category = \" external\"\n"));
    t.add("missing", manifest("missing", "Missing"));  // no executable
    auto list = t.scan();
    std::vector<std::string> order;
    for (const auto& info : list) order.push_back(info.id);
    // Within equal status the names compare by byte value, so capitals precede small letters:
    // "Blank", "Cap", "aaa". The one without an executable comes last.
    EXPECT_EQ(order, (std::vector<std::string>{"beta", "alpha", "blank", "cap", "aaa", "missing"}));
    EXPECT_TRUE(list[0].external && list[1].external);
    EXPECT_FALSE(list[2].external || list[3].external);
}

// Both records stay in the list although they share an id, but the id has room for one section.
// Which folder is read last depends on the directory order, so either file name is accepted.
TEST(Scan, TheLastSectionOfAnIdWins) {
    ScanTree t;
    make_executable(t.add("one", manifest("same", "One", "[mcp.config]\nfile = \"one.yaml\"\n")) / "one");
    make_executable(t.add("two", manifest("same", "Two", "[mcp.config]\nfile = \"two.yaml\"\n")) / "two");
    auto list = t.scan();
    EXPECT_EQ(list.size(), 2u);
    auto section = t.sections.find("same");
    ASSERT_TRUE(section);
    EXPECT_TRUE(section->file == "one.yaml" || section->file == "two.yaml");
    EXPECT_EQ(t.sections.size(), 1u);
}

TEST(Status, FollowsTheEightRows) {
    TempTree tree;
    auto folder = tree / ".nuvi";
    McpConfigField field{"L", "key", false, std::nullopt};
    struct Case {
        std::string name;
        std::optional<McpConfigSection> section;
        // No value means the file does not exist, which is a different case from an empty file.
        std::optional<std::string> file;  // content of the configuration file
        IntegrationStatus status;
    };
    auto section = [&](bool fields, bool no_oauth) {
        return McpConfigSection{"c.yaml", no_oauth, fields ? std::vector<McpConfigField>{field}
                                                           : std::vector<McpConfigField>{}};
    };
    // The checks take effect in this order: no section is Connected; a missing file is
    // SetupNeeded; a section without fields is then Connected; so is a refresh token, even with no
    // field filled. After that a missing field value gives SetupNeeded, and with a value the OAuth
    // step decides. A key with nothing after the colon has no value, while a list such as
    // [configured] counts as one.
    const std::vector<Case> cases = {
        {"no section", std::nullopt, std::nullopt, IntegrationStatus::Connected},
        {"no fields, file", section(false, false), "", IntegrationStatus::Connected},
        {"no fields, no file", section(false, false), std::nullopt, IntegrationStatus::SetupNeeded},
        {"fields, no file", section(true, false), std::nullopt, IntegrationStatus::SetupNeeded},
        {"refresh token", section(true, false), "refresh_token: t\n", IntegrationStatus::Connected},
        {"no value", section(true, true), "refresh_token:\nkey:\n", IntegrationStatus::SetupNeeded},
        {"value, oauth step", section(true, false), "refresh_token:\nkey: v\n", IntegrationStatus::NeedsAuth},
        {"value, no oauth step", section(true, true), "key: [configured]\n", IntegrationStatus::Connected},
    };
    for (const auto& c : cases) {
        // Removes the previous case's file, so that the cases without one really find none.
        fs::remove_all(folder);
        if (c.file) TempTree::write(folder / "c.yaml", *c.file);
        EXPECT_EQ(compute_status(folder, c.section), c.status) << c.name;
    }
    EXPECT_EQ(compute_status(std::nullopt, section(false, false)), IntegrationStatus::SetupNeeded)
        << "no home: no file";
}

TEST(Status, RefreshRecomputesOnlyRecordsWithASection) {
    TempTree tree;
    auto folder = tree / ".nuvi";
    ConfigSections sections;
    sections.insert("a", McpConfigSection{"a.yaml", false, {{"L", "key", false, std::nullopt}}});
    IntegrationInfo with;
    with.id = "a";
    with.status = IntegrationStatus::SetupNeeded;
    with.field_value_1 = "old";
    TempTree::write(folder / "a.yaml", "key: new\n");
    refresh_status(with, sections, folder);
    // The new file has a value for "key" and no token, and the section keeps the OAuth step, hence
    // NeedsAuth.
    EXPECT_EQ(with.status, IntegrationStatus::NeedsAuth);
    EXPECT_EQ(with.field_value_1, "new");
    fs::remove(folder / "a.yaml");
    refresh_status(with, sections, folder);
    EXPECT_EQ(with.status, IntegrationStatus::SetupNeeded);
    EXPECT_EQ(with.field_value_1, "") << "old values are replaced even by empty ones";

    IntegrationInfo without;
    without.id = "b";
    without.status = IntegrationStatus::NeedsAuth;
    without.field_value_1 = "keep";
    // The id "b" has no section, so the record must come back equal in every compared field, not
    // just in status.
    auto before = without;
    refresh_status(without, sections, folder);
    EXPECT_EQ(without, before);

    IntegrationInfo not_installed = with;
    not_installed.status = IntegrationStatus::NotInstalled;
    // This token would make the record Connected if its status were computed again, so an
    // unchanged status shows that NotInstalled is left alone.
    TempTree::write(folder / "a.yaml", "refresh_token: t\n");
    refresh_status(not_installed, sections, folder);
    EXPECT_EQ(not_installed.status, IntegrationStatus::NotInstalled) << "no executable stays so";
}

TEST(Icons, ParsesTheCodePointTable) {
    // Dropped are lines without a code, with non-hex digits, with a surrogate, with a number too
    // large for 32 bits, and with one above 10FFFF. A leading plus, trailing words, a carriage
    // return and runs of tabs are tolerated. Of two lines for the same name the later wins, so
    // "dup" ends as E004.
    auto codes = IconTable::parse(
        "home e88a\nnocode\nbad g1\nsurrogate D800\nthree e001 extra\nplus +e002\n"
        "huge 1000000000\nbig 110000\ndup e003\ndup e004\r\nspaced\t\te005\n");
    EXPECT_EQ(codes, (std::unordered_map<std::string, std::uint32_t>{
                         {"home", 0xE88A}, {"three", 0xE001}, {"plus", 0xE002}, {"dup", 0xE004}, {"spaced", 0xE005}}));
}

TEST(Icons, LoadsFromTheBaseAndFallsBackWithAWarning) {
    TempTree tree;
    // "home" appears twice, so three lines make two entries, and the glyph expected below is the
    // later one, U+E88B.
    TempTree::write(tree / std::string(kCodepointsFile), "home e88a\nhome e88b\nsync e627\n");
    LogCapture log("plugbay::discovery");
    auto table = IconTable::load(tree.root());
    EXPECT_EQ(log.texts(spdlog::level::info), (std::vector<std::string>{"Loaded 2 icon codepoints"}));
    EXPECT_EQ(table.glyph("home"), "\xEE\xA2\x8B");
    // Names are case-sensitive, so "Home" is unknown, gets the fallback glyph and is reported.
    EXPECT_EQ(table.glyph("Home"), kFallbackGlyph);
    EXPECT_EQ(log.texts(spdlog::level::warn),
              (std::vector<std::string>{"Unknown icon name 'Home', using fallback"}));

    TempTree empty;
    // A missing file still gives a usable, empty table in which each lookup ends at the fallback
    // glyph.
    auto missing = IconTable::load(empty.root());
    EXPECT_EQ(missing.size(), 0u);
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "Could not load icon codepoints from \"" + (empty / std::string(kCodepointsFile)).string() +
                            "\": No such file or directory"),
              1u);
    EXPECT_EQ(missing.glyph("home"), kFallbackGlyph);
    IconTable::load(std::nullopt);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Could not determine codepoints path"));
}

TEST(Paths, TheBaseIsFourLevelsAboveTheExecutable) {
    // Four steps up from the file: /a/b/c/d, /a/b/c, /a/b, /a. With one folder fewer the fourth
    // step lands on the root, and with two fewer there is no fourth step. The result must then be
    // empty, although parent_path() of "/" gives "/" again.
    EXPECT_EQ(base_dir_of("/a/b/c/d/exe"), fs::path("/a"));
    EXPECT_EQ(base_dir_of("/a/b/c/exe"), fs::path("/"));
    EXPECT_EQ(base_dir_of("/b/c/exe"), std::nullopt);
    EXPECT_TRUE(executable_path());
}

}  // namespace
}  // namespace plugbay
