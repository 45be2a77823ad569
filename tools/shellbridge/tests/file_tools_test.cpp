/*
 * Exercises the file tools on real files: reading by rows or as JSON, writing and appending, and
 * editing rows or substrings. A test typically prepares bytes on disk, calls a tool by name, then
 * compares both the answer and the bytes left behind, since a refused edit must not change the
 * file. Rows count from 0 throughout. Permissions, links, pipes and inode numbers are checked as
 * well, because overwriting goes through a new file and a rename. The last test calls the server's
 * methods directly from several threads.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "shell_server.hpp"
#include "test_support.hpp"

namespace shellbridge {
namespace {

using nlohmann::json;
using testing::call_text;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
namespace fs = std::filesystem;

class shellbridgeFileTools : public ::testing::Test {
  protected:
    TempDir dir;
    ShellServer server{[this] {
        ShellServerOptions options;
        options.working_dir = dir.path();
        return options;
    }()};

    testing::CallText read(json arguments) { return call_text(server, "read_file", arguments); }
};

TEST_F(shellbridgeFileTools, ReadRowRanges) {
    write_bytes(dir / "abc", "a\nb\nc\n");
    struct Case {
        json range;
        std::string text;
    };
    // The end row is included, so 2 to 2 gives "c". As soon as a range is given, the rows are
    // joined by line feeds and the final one is lost: from row 1 comes "b\nc". The file has three
    // rows, as the last line feed does not open a fourth, so start row 3 selects nothing. An end
    // far beyond the file is cut to it; the value used is the largest 64-bit number, to which 1
    // cannot be added without wrapping to 0. A null counts as no range.
    const std::vector<Case> cases = {
        {json::object(), "a\nb\nc\n"},
        {{{"start_row", 1}}, "b\nc"},
        {{{"end_row", 0}}, "a"},
        {{{"start_row", 2}, {"end_row", 2}}, "c"},
        {{{"start_row", 3}}, ""},
        {{{"start_row", 0}, {"end_row", 18446744073709551615ULL}}, "a\nb\nc"},
        {{{"start_row", 2}, {"end_row", 0}}, ""},  // reversed: nothing selected
        {{{"start_row", nullptr}}, "a\nb\nc\n"},
    };
    for (const Case& c : cases) {
        json arguments = c.range;
        arguments["path"] = "abc";
        auto result = read(arguments);
        EXPECT_FALSE(result.is_error) << arguments.dump();
        EXPECT_EQ(result.text, c.text) << arguments.dump();
    }
    write_bytes(dir / "crlf", "one\r\ntwo\r\n");
    // With a range the carriage returns go as part of the row ends; the whole-file read after it
    // returns the bytes unchanged.
    EXPECT_EQ(read({{"path", "crlf"}, {"start_row", 0}}).text, "one\ntwo");
    EXPECT_EQ(read({{"path", "crlf"}}).text, "one\r\ntwo\r\n");
}

TEST_F(shellbridgeFileTools, ReadErrorsUseTheClientsPath) {
    fs::create_directory(dir / "folder");
    write_bytes(dir / "binary", "ok\xFF\xFE");
    struct Case {
        std::string path;
        std::string text;
    };
    // /dev/null exists but is not a regular file, so it gets the same answer as a directory. The
    // texts repeat the client's path and not the joined one.
    const std::vector<Case> cases = {
        {"missing.txt", "Error: File 'missing.txt' not found"},
        {"folder", "Error: 'folder' is not a file"},
        {"/dev/null", "Error: '/dev/null' is not a file"},
        {"binary", "Error reading file: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        auto result = read({{"path", c.path}});
        EXPECT_TRUE(result.is_error) << c.path;
        EXPECT_EQ(result.text, c.text);
    }
}

TEST_F(shellbridgeFileTools, ReadSizeLimitIsInclusive) {
    std::string at_limit(kReadFileLimit, 'x');
    write_bytes(dir / "big", at_limit);
    // The content is a single row without a line feed, so reading by rows must return it at full
    // length.
    auto ok = read({{"path", "big"}, {"start_row", 0}});
    EXPECT_FALSE(ok.is_error);
    EXPECT_EQ(ok.text.size(), kReadFileLimit);
    // One byte more, 10485761 against 10485760, is the smallest size that is refused.
    write_bytes(dir / "big", at_limit + "y");
    auto refused = read({{"path", "big"}});
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.text,
              "Error: File size (10485761 bytes) exceeds maximum allowed size (10485760 bytes)");
}

TEST_F(shellbridgeFileTools, ReadAsJson) {
    // Members come out sorted by key at both levels, "a" before "b" and "y" before "z", with two
    // spaces of indent; empty arrays and objects stay on one line.
    write_bytes(dir / "obj.json", R"({"b": [1, {}], "a": {"z": [], "y": true}})");
    auto pretty = read({{"path", "obj.json"}, {"as_json", true}});
    EXPECT_FALSE(pretty.is_error);
    EXPECT_EQ(
        pretty.text,
        "{\n  \"a\": {\n    \"y\": true,\n    \"z\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}");

    write_bytes(dir / "bad.json", "{\n  \"a\": nope\n}");
    auto bad = read({{"path", "bad.json"}, {"as_json", true}});
    EXPECT_TRUE(bad.is_error);
    EXPECT_EQ(bad.text.rfind("Error parsing JSON: ", 0), 0u) << bad.text;
    EXPECT_TRUE(bad.text.ends_with(" at line 2 column 9")) << bad.text;

    write_bytes(dir / "twice.json", R"({"a": 1, "a": 2})");
    // When a key occurs twice, the later value wins and no error is raised.
    EXPECT_EQ(read({{"path", "twice.json"}, {"as_json", true}}).text, "{\n  \"a\": 2\n}");

    // Only the selected rows are parsed.
    write_bytes(dir / "mixed", "header\n{\"k\": 1}\ntrailer\n");
    EXPECT_EQ(read({{"path", "mixed"}, {"start_row", 1}, {"end_row", 1}, {"as_json", true}}).text,
              "{\n  \"k\": 1\n}");
}

TEST_F(shellbridgeFileTools, WriteCreatesParentsAndNormalisesLineEnds) {
    auto wrote = call_text(server, "write_file",
                           {{"path", "new/deeper/f.txt"}, {"content", "a\r\nb\rc\r\n"}});
    EXPECT_FALSE(wrote.is_error);
    // The content has 8 bytes; both CR LF pairs shrink to LF, which leaves the 6 that are reported
    // and written. The lone carriage return after "b" is not a row end and stays.
    EXPECT_EQ(wrote.text, "Successfully wrote 6 bytes to '" + dir / "new/deeper/f.txt" + "'");
    EXPECT_EQ(read_bytes(dir / "new/deeper/f.txt"), "a\nb\rc\n");
    // The mask can be read only by setting it, so it is put to 0 and restored at once. A new file
    // gets 0666 less the mask, for example 0644 under 022.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(testing::permissions(dir / "new/deeper/f.txt"), 0666u & ~mask);
}

TEST_F(shellbridgeFileTools, WriteModes) {
    // The file does not exist yet: append creates it, and the second call adds to it.
    call_text(server, "write_file", {{"path", "log"}, {"content", "one\n"}, {"mode", "append"}});
    call_text(server, "write_file", {{"path", "log"}, {"content", "two\n"}, {"mode", "append"}});
    EXPECT_EQ(read_bytes(dir / "log"), "one\ntwo\n");

    // With no mode given the tool overwrites, so empty content empties the file.
    auto emptied = call_text(server, "write_file", {{"path", "log"}, {"content", ""}});
    EXPECT_EQ(emptied.text, "Successfully wrote 0 bytes to '" + dir / "log" + "'");
    EXPECT_EQ(read_bytes(dir / "log"), "");

    write_bytes(dir / "keep", "precious");
    // Modes are compared exactly: another case is refused, and an empty string does not stand for
    // the default.
    for (const char* mode : {"Append", "", "OVERWRITE", "truncate"}) {
        auto refused =
            call_text(server, "write_file", {{"path", "keep"}, {"content", "x"}, {"mode", mode}});
        EXPECT_TRUE(refused.is_error) << mode;
        EXPECT_EQ(refused.text,
                  std::string("Error: Invalid mode '") + mode + "'. Use 'overwrite' or 'append'.");
        EXPECT_EQ(read_bytes(dir / "keep"), "precious");
    }
    EXPECT_FALSE(testing::exists(dir / "sub")) << "refusal must not create directories";
    // The mode has to be checked before parent directories are made, or a refused write would
    // leave sub behind.
    call_text(server, "write_file", {{"path", "sub/x"}, {"content", "x"}, {"mode", "bad"}});
    EXPECT_FALSE(testing::exists(dir / "sub"));
}

TEST_F(shellbridgeFileTools, OverwriteKeepsPermissionsAndFollowsLinks) {
    // The mode set next, 0751, is not what a new file would normally get, so finding it afterwards
    // shows that it was carried over.
    write_bytes(dir / "script.sh", "old");
    ::chmod((dir / "script.sh").c_str(), 0751);
    fs::create_symlink(dir / "script.sh", dir / "alias");
    auto wrote = call_text(server, "write_file", {{"path", "alias"}, {"content", "new"}});
    EXPECT_FALSE(wrote.is_error) << wrote.text;
    // The content goes to the link's target. Renaming onto the link's own path would have replaced
    // the link by a file.
    EXPECT_TRUE(fs::is_symlink(dir / "alias"));
    EXPECT_EQ(read_bytes(dir / "script.sh"), "new");
    EXPECT_EQ(testing::permissions(dir / "script.sh"), 0751u);
    // No temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // The script and its link; a leftover temporary file would make three.
    EXPECT_EQ(entries, 2u);
}

TEST_F(shellbridgeFileTools, WriteErrors) {
    write_bytes(dir / "file", "x");
    fs::create_directory(dir / "folder");
    // The parent "file" exists, so there is nothing to create, and it is the write that fails.
    auto under_file = call_text(server, "write_file", {{"path", "file/child"}, {"content", "x"}});
    EXPECT_TRUE(under_file.is_error);
    EXPECT_EQ(under_file.text.rfind("Error writing file: Not a directory (os error 20)", 0), 0u)
        << under_file.text;
    auto onto_dir = call_text(server, "write_file", {{"path", "folder"}, {"content", "x"}});
    EXPECT_EQ(onto_dir.text, "Error writing file: Is a directory (os error 21)");
    // Here the parent "file/a" does not exist, so the tool tries to create it first and fails
    // there, with another message. The test compares the beginning only and leaves the system's
    // reason open.
    auto parent_is_file = call_text(server, "write_file", {{"path", "file/a/b"}, {"content", "x"}});
    EXPECT_TRUE(parent_is_file.is_error);
    EXPECT_EQ(parent_is_file.text.rfind("Error creating directory '" + dir / "file/a" + "': ", 0),
              0u)
        << parent_is_file.text;
    EXPECT_EQ(read_bytes(dir / "file"), "x");
}

TEST_F(shellbridgeFileTools, ReadOnlyFileIsNotReplaced) {
    // Permission bits do not stop root, so the refusal could not be seen.
    if (::geteuid() == 0) GTEST_SKIP() << "root may write anything";
    write_bytes(dir / "ro", "keep");
    ::chmod((dir / "ro").c_str(), 0444);
    auto refused = call_text(server, "write_file", {{"path", "ro"}, {"content", "x"}});
    // A rename needs write permission on the directory and not on the file it replaces, so the
    // file's own mode has to be respected separately.
    EXPECT_EQ(refused.text, "Error writing file: Permission denied (os error 13)");
    EXPECT_EQ(read_bytes(dir / "ro"), "keep");
}

// Row editing through the tools, on real files.

TEST_F(shellbridgeFileTools, RowEditsKeepLineEndsAndFinalLineFeed) {
    write_bytes(dir / "f", "a\r\nb\r\nc\r\n");
    // Both rows are positions in the file as it was: X goes before "a" and before "c". Counted
    // after the first insertion, row 2 would be "b". The new rows take over the file's CR LF.
    auto ins = call_text(server, "insert_file_content",
                         {{"path", "f"}, {"content", "X"}, {"rows", {0, 2}}});
    EXPECT_FALSE(ins.is_error);
    EXPECT_EQ(ins.text, "Successfully inserted content at row(s): [0, 2]");
    EXPECT_EQ(read_bytes(dir / "f"), "X\r\na\r\nb\r\nX\r\nc\r\n");

    // When both are given, "row" wins and "rows" is ignored, so row 0 keeps its X.
    auto upd = call_text(server, "update_file_content",
                         {{"path", "f"}, {"content", "B"}, {"row", 2}, {"rows", {0}}});
    EXPECT_EQ(upd.text, "Successfully updated content at row(s): [2]");
    EXPECT_EQ(read_bytes(dir / "f"), "X\r\na\r\nB\r\nX\r\nc\r\n");

    // The rows come unsorted, and again mean the file before the edit: both X rows go. Deleting
    // row 0 first and then row 3 of the shorter file would remove "c". The answer lists them in
    // the order given.
    auto del = call_text(server, "delete_file_content", {{"path", "f"}, {"rows", {3, 0}}});
    EXPECT_EQ(del.text, "Successfully deleted content at row(s): [3, 0]");
    EXPECT_EQ(read_bytes(dir / "f"), "a\r\nB\r\nc\r\n");

    write_bytes(dir / "nolf", "a\nb");
    // An empty list of rows changes nothing, and the file does not gain a final line feed.
    call_text(server, "update_file_content",
              {{"path", "nolf"}, {"content", "X"}, {"rows", json::array()}});
    EXPECT_EQ(read_bytes(dir / "nolf"), "a\nb");
}

TEST_F(shellbridgeFileTools, RowEditsKeepPermissions) {
    write_bytes(dir / "tool", "#!/bin/sh\n");
    ::chmod((dir / "tool").c_str(), 0750);
    // Row 1 is one past the single existing row, which an insertion accepts as the end of the
    // file.
    call_text(server, "insert_file_content",
              {{"path", "tool"}, {"content", "echo hi"}, {"row", 1}});
    EXPECT_EQ(read_bytes(dir / "tool"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(testing::permissions(dir / "tool"), 0750u);
}

TEST_F(shellbridgeFileTools, RowEditFailuresLeaveTheFileUntouched) {
    write_bytes(dir / "f", "a\nb\nc\n");
    write_bytes(dir / "bin", "\xFF\n");
    fs::create_directory(dir / "folder");
    struct Case {
        std::string tool;
        json arguments;
        std::string text;  // a prefix
    };
    // The file has rows 0 to 2. One bad row rejects the whole call: in [0, 3] just 3 is named, yet
    // row 0 is not deleted either. Insertion also accepts the position after the last row, so it
    // is tried with 10. A missing file is no error for insertion, which is why it complains about
    // the row parameters first; unlike write_file it does not create missing parent directories,
    // so "no/dir/f" fails.
    const std::vector<Case> cases = {
        {"update_file_content",
         {{"path", "f"}, {"content", "X"}, {"row", 5}},
         "Error: Row(s) out of range: [5]"},
        {"delete_file_content",
         {{"path", "f"}, {"rows", {0, 3}}},
         "Error: Row(s) out of range: [3]"},
        {"insert_file_content",
         {{"path", "f"}, {"content", "X"}, {"row", 10}},
         "Error: Row(s) out of range: [10]"},
        {"update_file_content",
         {{"path", "f"}, {"content", "X"}},
         "Error: Must specify either 'row' or 'rows' parameter"},
        {"insert_file_content",
         {{"path", "f"}, {"content", "X"}},
         "Error: Must specify either 'row' or 'rows' parameter"},
        {"update_file_content",
         {{"path", "bin"}, {"content", "X"}, {"row", 0}},
         "Error reading file: stream did not contain valid UTF-8"},
        {"delete_file_content",
         {{"path", "bin"}, {"row", 0}},
         "Error reading file: stream did not contain valid UTF-8"},
        {"insert_file_content",
         {{"path", "bin"}, {"content", "X"}, {"row", 0}},
         "Error reading file: stream did not contain valid UTF-8"},
        {"delete_file_content",
         {{"path", "folder"}, {"row", 0}},
         "Error reading file: Is a directory (os error 21)"},
        // Existence is tested before the row parameters for update and delete.
        {"delete_file_content", {{"path", "gone"}}, "Error: File 'gone' not found"},
        {"update_file_content",
         {{"path", "gone"}, {"content", "x"}, {"row", 0}},
         "Error: File 'gone' not found"},
        {"insert_file_content",
         {{"path", "gone"}, {"content", "x"}},
         "Error: Must specify either 'row' or 'rows' parameter"},
        {"insert_file_content",
         {{"path", "no/dir/f"}, {"content", "x"}, {"row", 0}},
         "Error writing file: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        auto result = call_text(server, c.tool, c.arguments);
        EXPECT_TRUE(result.is_error) << c.tool << " " << c.arguments.dump();
        EXPECT_EQ(result.text.rfind(c.text, 0), 0u) << result.text;
    }
    // Looked at once after all cases, which works because each of them must leave the files as
    // they were.
    EXPECT_EQ(read_bytes(dir / "f"), "a\nb\nc\n");
    EXPECT_EQ(read_bytes(dir / "bin"), "\xFF\n");
    EXPECT_FALSE(testing::exists(dir / "gone"));
}

TEST_F(shellbridgeFileTools, PipesAreRefusedInsteadOfWaitedOn) {
    // Opening a pipe normally waits for the other end, and nobody opens it here, so a tool that
    // did so would hang the test.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(
        call_text(server, "update_file_content", {{"path", "pipe"}, {"content", "x"}, {"row", 0}})
            .text,
        "Error reading file: not a regular file");
    EXPECT_EQ(
        call_text(server, "insert_file_content", {{"path", "pipe"}, {"content", "x"}, {"row", 0}})
            .text,
        "Error reading file: not a regular file");
    EXPECT_EQ(call_text(server, "read_file", {{"path", "pipe"}}).text,
              "Error: 'pipe' is not a file");
    // Error 6 is what the system gives when a pipe without a reader is opened for writing without
    // waiting. Both write modes must get it.
    EXPECT_EQ(call_text(server, "write_file", {{"path", "pipe"}, {"content", "x"}}).text,
              "Error writing file: No such device or address (os error 6)");
    EXPECT_EQ(
        call_text(server, "write_file", {{"path", "pipe"}, {"content", "x"}, {"mode", "append"}})
            .text,
        "Error writing file: No such device or address (os error 6)");
}

TEST_F(shellbridgeFileTools, InsertIntoMissingFileCreatesIt) {
    // A missing file is treated as one without rows, so row 0 is its end. The content is written
    // as given, with no line feed added.
    auto created = call_text(server, "insert_file_content",
                             {{"path", "fresh.txt"}, {"content", "only"}, {"row", 0}});
    EXPECT_FALSE(created.is_error);
    EXPECT_EQ(read_bytes(dir / "fresh.txt"), "only");
}

TEST_F(shellbridgeFileTools, SubstringEdits) {
    write_bytes(dir / "f", "foo foo\nfoo\n");
    // Both occurrences in row 0 are replaced, while the same word in row 1 stays because that row
    // is not listed.
    call_text(server, "update_file_content",
              {{"path", "f"}, {"content", "bar"}, {"row", 0}, {"substring", "foo"}});
    EXPECT_EQ(read_bytes(dir / "f"), "bar bar\nfoo\n");
    // Removing the whole text of a row leaves an empty row; the row itself is not deleted.
    call_text(server, "delete_file_content", {{"path", "f"}, {"row", 1}, {"substring", "foo"}});
    EXPECT_EQ(read_bytes(dir / "f"), "bar bar\n\n");
}

// A substring edit that matches no listed row leaves the file alone, not even rewritten;
// one that matches only some rows says which it did not change.
TEST_F(shellbridgeFileTools, SubstringEditsReportRowsWithoutTheSubstring) {
    const std::string original = "one apple\ntwo pear\nthree apple\n";
    struct Case {
        std::string tool;
        json rows;
        std::string substring;
        bool is_error;
        std::string text;
        std::string bytes;  // the file afterwards
    };
    // The success text repeats the rows as they were given, duplicates included, such as [1, 0,
    // 1]. The list of rows without the substring names each once in the order given: [2, 0, 2]
    // becomes [2, 0]. One matching row is enough for success, and unmatched rows still appear in
    // the first list. Spaces belong to the substring, so " apple" takes the blank with it.
    const std::vector<Case> cases = {
        {"update_file_content", {1}, "apple", true,
         "Error: Substring 'apple' not found in row(s): [1]; the file was left unchanged",
         original},
        {"update_file_content", {2, 0, 2}, "kiwi", true,
         "Error: Substring 'kiwi' not found in row(s): [2, 0]; the file was left unchanged",
         original},
        {"update_file_content", {0, 1, 2}, "apple", false,
         "Successfully updated content at row(s): [0, 1, 2]. Substring 'apple' was not found in "
         "row(s) [1], which were left unchanged.",
         "one fig\ntwo pear\nthree fig\n"},
        {"update_file_content", {2, 0}, "apple", false,
         "Successfully updated content at row(s): [2, 0]", "one fig\ntwo pear\nthree fig\n"},
        {"delete_file_content", {1}, "apple", true,
         "Error: Substring 'apple' not found in row(s): [1]; the file was left unchanged",
         original},
        {"delete_file_content", {1, 0, 1}, "pear", false,
         "Successfully deleted content at row(s): [1, 0, 1]. Substring 'pear' was not found in "
         "row(s) [0], which were left unchanged.",
         "one apple\ntwo \nthree apple\n"},
        {"delete_file_content", {0, 2}, " apple", false,
         "Successfully deleted content at row(s): [0, 2]", "one\ntwo pear\nthree\n"},
    };
    for (const Case& c : cases) {
        const std::string path = dir / "f";
        // Each case starts from the original bytes, so the cases do not depend on each other.
        write_bytes(path, original);
        struct stat before {};
        // Taken after the test's own write and before the tool runs, so a changed inode number can
        // come only from the tool.
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        json arguments = {{"path", "f"}, {"rows", c.rows}, {"substring", c.substring}};
        // Deletion has no content to put in, so the key is added for updates alone.
        if (c.tool == "update_file_content") arguments["content"] = "fig";
        auto result = call_text(server, c.tool, arguments);
        const std::string label = c.tool + " " + arguments.dump();
        EXPECT_EQ(result.is_error, c.is_error) << label;
        EXPECT_EQ(result.text, c.text) << label;
        EXPECT_EQ(read_bytes(path), c.bytes) << label;
        if (c.is_error) {
            // A rewrite replaces the file through a rename, so it would be a new file.
            struct stat after {};
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << label << ": the file was rewritten";
        }
    }
}

TEST_F(shellbridgeFileTools, OverlappingEditsOfOneFileAreNotLost) {
    write_bytes(dir / "f", "");
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The record's fields are filled in order: path, content, row, rows. An insertion
                // reads the file, changes it and writes it back, so two that overlapped without a
                // lock would both start from the same bytes and one new row would be lost.
                server.insert_file_content(
                    {dir / "f", std::to_string(t) + ":" + std::to_string(i), 0, std::nullopt});
            }
        });
    }
    // All writers must be done before the file is read and counted.
    for (auto& t : threads) t.join();
    auto result = server.read_file({dir / "f", std::nullopt, std::nullopt, false});
    // The first insertion into the empty file adds no line feed, so the last row has none: 100
    // rows hold 99 line feeds, and 1 is added to get 4 times 25.
    std::size_t rows =
        static_cast<std::size_t>(std::count(result.text.begin(), result.text.end(), '\n')) + 1;
    EXPECT_EQ(rows, static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace shellbridge
