/*
 * Checks how the server keeps its working directory, joins relative paths to it, and lists
 * directories. Path joining is tested as plain text work, without touching the file system; the
 * other tests build small trees in a temporary directory and call the tools by name. The working
 * directory is state that one call leaves for the next, so the order of calls within a test
 * matters. Messages are compared whole, which fixes whether a text shows the client's path or the
 * resolved one.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "shell_server.hpp"
#include "test_support.hpp"

namespace shellbridge {
namespace {

using nlohmann::json;
using testing::call_text;
using testing::TempDir;
namespace fs = std::filesystem;

ShellServerOptions in(const std::string& dir) {
    ShellServerOptions options;
    options.working_dir = dir;
    return options;
}

TEST(shellbridgeResolvePath, JoinsRelativePathsWithoutNormalising) {
    struct Case {
        std::string working_dir;
        std::string path;
        std::string expected;
    };
    // An absolute path comes back unchanged, double slash included. Otherwise the two parts are
    // joined by one slash, which is not doubled after "/": "/" and "name" give "/name". An empty
    // path leaves the slash at the end, and "..", "~" and "$HOME" are kept as ordinary names.
    const std::vector<Case> cases = {
        {"/home/u", "/etc/passwd", "/etc/passwd"},
        {"/home/u", "notes.txt", "/home/u/notes.txt"},
        {"/home/u", "a/../b", "/home/u/a/../b"},
        {"/home/u", "~/x", "/home/u/~/x"},
        {"/home/u", "$HOME", "/home/u/$HOME"},
        {"/home/u", "", "/home/u/"},
        {"/", "name", "/name"},
        {"/", "", "/"},
        {"/home/u", "//double", "//double"},
    };
    for (const Case& c : cases) {
        // The directories named here need not exist, as the text alone is joined.
        ShellServer server(in(c.working_dir));
        EXPECT_EQ(server.resolve_path(c.path), c.expected) << c.working_dir << " + " << c.path;
    }
}

class shellbridgeDirectoryTools : public ::testing::Test {
  protected:
    TempDir dir;
    ShellServer server{in(dir.path())};
};

TEST_F(shellbridgeDirectoryTools, ChangeDirectoryCanonicalises) {
    fs::create_directories(dir / "sub/inner");
    fs::create_directory_symlink(dir / "sub/inner", dir / "link");

    auto changed = call_text(server, "change_directory", {{"path", "sub"}});
    EXPECT_FALSE(changed.is_error);
    // The "/" binds tighter than "+", so the path is put together before the message is.
    EXPECT_EQ(changed.text, "Changed directory to: " + dir / "sub");
    EXPECT_EQ(call_text(server, "get_current_directory", json::object()).text, dir / "sub");

    // Each call starts where the one before ended: from sub, "inner/.." leads back to sub, and
    // ".." then leads to the temporary directory.
    EXPECT_EQ(call_text(server, "change_directory", {{"path", "inner/.."}}).text,
              "Changed directory to: " + dir / "sub");
    // The tool answers with the canonical path, so this comparison needs a dir.path() without
    // symbolic links in it.
    EXPECT_EQ(call_text(server, "change_directory", {{"path", ".."}}).text,
              "Changed directory to: " + dir.path());
    // The answer names the link's target, sub/inner, and not the link.
    EXPECT_EQ(call_text(server, "change_directory", {{"path", "link"}}).text,
              "Changed directory to: " + dir / "sub/inner");
    EXPECT_EQ(call_text(server, "change_directory", {{"path", "/"}}).text,
              "Changed directory to: /");
    // With "/" as working directory the join must not give "//tmp".
    EXPECT_EQ(server.resolve_path("tmp"), "/tmp");
}

TEST_F(shellbridgeDirectoryTools, ChangeDirectoryErrorsKeepTheWorkingDirectory) {
    testing::write_bytes(dir / "file.txt", "x");
    struct Case {
        std::string path;
        std::string text;
    };
    // The messages quote the path as the client sent it. A path that cannot be resolved carries
    // the system's error, while file.txt resolves and is refused by the tool in its own words. The
    // NUL case is built from string pieces, so the NUL is part of the expected text too.
    const std::vector<Case> cases = {
        {"missing", "Error: Cannot access 'missing': No such file or directory (os error 2)"},
        {"file.txt/below", "Error: Cannot access 'file.txt/below': Not a directory (os error 20)"},
        {"file.txt", "Error: 'file.txt' is not a directory"},
        {"~", "Error: Cannot access '~': No such file or directory (os error 2)"},
        {std::string("a") + '\0' + "b", std::string("Error: Cannot access 'a") + '\0' +
                                            "b': file name contained an unexpected NUL byte"},
    };
    for (const Case& c : cases) {
        auto result = call_text(server, "change_directory", {{"path", c.path}});
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.text, c.text);
        // Checked after each case, so the first failed change that moved the server is the one
        // reported.
        EXPECT_EQ(server.working_dir(), dir.path());
    }
}

TEST_F(shellbridgeDirectoryTools, ListingGroupsAndOrdersIgnoringCase) {
    fs::create_directory(dir / "src");
    fs::create_directory(dir / "Build");
    fs::create_directory(dir / "real");
    // The names tell orderings apart. "10.log" precedes "9.log" because characters are compared,
    // not numbers; Makefile comes last because case is ignored, whereas a byte order would put it
    // before "a.txt".
    for (const char* name : {"Makefile", "a.txt", "10.log", "9.log", "b.TXT"}) {
        testing::write_bytes(dir / name, "");
    }
    // A link to a directory is grouped with the directories, but one whose target does not exist
    // can only be shown as a file.
    fs::create_directory_symlink(dir / "real", dir / "dirlink");
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    auto listed = call_text(server, "list_directory", json::object());
    EXPECT_FALSE(listed.is_error);
    EXPECT_EQ(listed.text, "Contents of " + dir.path() +
                               ":\n\n"
                               "Directories:\n"
                               "  [dir] Build/\n"
                               "  [dir] dirlink/\n"
                               "  [dir] real/\n"
                               "  [dir] src/\n"
                               "\n"
                               "Files:\n"
                               "  [file] 10.log\n"
                               "  [file] 9.log\n"
                               "  [file] a.txt\n"
                               "  [file] b.TXT\n"
                               "  [file] dangling\n"
                               "  [file] Makefile\n");
    // A null path is the same as none.
    EXPECT_EQ(call_text(server, "list_directory", {{"path", nullptr}}).text, listed.text);
}

TEST_F(shellbridgeDirectoryTools, ListingShapes) {
    fs::create_directory(dir / "empty");
    fs::create_directories(dir / "dirs/one");
    fs::create_directory(dir / "files");
    testing::write_bytes(dir / "files/f", "");

    // A group without entries loses its heading too, and "(empty directory)" appears when both are
    // missing. The blank line after the directories stays even if no files follow, as the next
    // case shows.
    EXPECT_EQ(call_text(server, "list_directory", {{"path", "empty"}}).text,
              "Contents of " + dir / "empty" + ":\n\n(empty directory)");
    EXPECT_EQ(call_text(server, "list_directory", {{"path", dir / "dirs"}}).text,
              "Contents of " + dir / "dirs" + ":\n\nDirectories:\n  [dir] one/\n\n");
    EXPECT_EQ(call_text(server, "list_directory", {{"path", "files"}}).text,
              "Contents of " + dir / "files" + ":\n\nFiles:\n  [file] f\n");
}

TEST_F(shellbridgeDirectoryTools, ListingErrorsNameTheResolvedPath) {
    testing::write_bytes(dir / "plain", "");
    auto missing = call_text(server, "list_directory", {{"path", "nope"}});
    EXPECT_TRUE(missing.is_error);
    // Unlike change_directory, which quotes the client's "missing", this message shows the full
    // path the server tried to open.
    EXPECT_EQ(missing.text, "Error listing directory '" + dir / "nope" +
                                "': No such file or directory (os error 2)");
    auto file = call_text(server, "list_directory", {{"path", "plain"}});
    EXPECT_TRUE(file.is_error);
    EXPECT_EQ(file.text,
              "Error listing directory '" + dir / "plain" + "': Not a directory (os error 20)");
}

TEST_F(shellbridgeDirectoryTools, NamesThatAreNotUtf8AreShownWithReplacements) {
    // The byte FF is not valid UTF-8 but is allowed in a file name. It must become one U+FFFD,
    // because the answer travels as JSON text.
    testing::write_bytes(dir / "bad\xFFname", "");
    EXPECT_EQ(call_text(server, "list_directory", json::object()).text,
              "Contents of " + dir.path() + ":\n\nFiles:\n  [file] bad\xEF\xBF\xBDname\n");
}

TEST_F(shellbridgeDirectoryTools, RemovedWorkingDirectoryStaysAndFailsLater) {
    fs::create_directory(dir / "gone");
    call_text(server, "change_directory", {{"path", "gone"}});
    fs::remove(dir / "gone");
    // The stored path is returned without asking the file system, so it outlives the directory;
    // the listing has to open it and fails.
    EXPECT_EQ(call_text(server, "get_current_directory", json::object()).text, dir / "gone");
    EXPECT_TRUE(call_text(server, "list_directory", json::object()).is_error);
}

}  // namespace
}  // namespace shellbridge
