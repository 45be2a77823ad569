/*
 * Exercises the document file functions against real folders, links, pipes and limits in a
 * temporary folder. A name is first resolved to a path inside the files folder, and that path is
 * what reading and writing take. The fixture lays out links that stay inside and links that leave,
 * while the listing, ordering and environment tests need no such layout. Error texts are compared
 * word for word. Some tests change state of the whole process, such as the umask, the file size
 * limit or environment variables.
 */
#include "document_files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "temp_folder.hpp"

namespace scribepad {
namespace {

using testsupport::read_file;
using testsupport::TempFolder;
using testsupport::write_file;

// Names of everything in a folder, hidden ones included.
std::vector<std::string> all_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    // A directory iterator promises no order, so the names are sorted before they are compared
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Lays out docs with a real folder and three links, and a sibling folder named outside. Tests that
// list docs must count "escape", "inner", "secret-link.txt" and "sub" among its names.
class DocumentFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        docs = temp.path() / "docs";
        fs::create_directories(docs / "sub");
        fs::create_directories(temp.path() / "outside");
        write_file(temp.path() / "outside" / "secret.txt", "secret");
        // These two links, one to a folder and one to a file, have harmless names but lead out of
        // docs, so a check of the spelling alone would accept them.
        fs::create_directory_symlink(temp.path() / "outside", docs / "escape");
        fs::create_symlink(temp.path() / "outside" / "secret.txt", docs / "secret-link.txt");
        fs::create_directory_symlink(docs / "sub", docs / "inner");
    }

    TempFolder temp;
    fs::path docs;
};

TEST_F(DocumentFilesTest, GoodNamesResolveInsideTheFolder) {
    const std::pair<std::string, fs::path> cases[] = {
        {"notes.txt", "notes.txt"},
        {"sub/x.txt", "sub/x.txt"},
        {"./a.txt", "./a.txt"},
        {"with space.txt", "with space.txt"},
        {"\xC3\xA9t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9.txt"},
        {"...txt", "...txt"},
        {"a..b", "a..b"},
        {".hidden", ".hidden"},
        {"inner/y.txt", "inner/y.txt"},  // a link that stays inside the folder
        {"new-folder/z.txt", "new-folder/z.txt"},
    };
    for (const auto& [name, relative] : cases) {
        auto path = resolve_document_name(docs, name);
        ASSERT_TRUE(path) << name << ": " << path.error();
        // Path equality compares the parts as written, so the result must keep the link:
        // "inner/y.txt" gives docs/inner/y.txt, not docs/sub/y.txt. Likewise "./a.txt" keeps its
        // dot, and "new-folder/z.txt" resolves although that folder does not exist.
        EXPECT_EQ(*path, docs / relative) << name;
    }
}

TEST_F(DocumentFilesTest, BadNamesAreRefusedWithAReason) {
    // "sub/.." would land inside docs and is still refused, so the rule is about the ".." part
    // itself and not where it leads; "a..b" above is fine. The explicit length 3 keeps the zero
    // byte in the name, where a plain literal would end at "a".
    const std::pair<std::string, std::string> cases[] = {
        {"", "the file name is empty"},
        {"/etc/passwd", "absolute paths are not allowed"},
        {"//x", "absolute paths are not allowed"},
        {"..", "\"..\" is not allowed in a file name"},
        {"../x.txt", "\"..\" is not allowed in a file name"},
        {"sub/../../x.txt", "\"..\" is not allowed in a file name"},
        {"sub/..", "\"..\" is not allowed in a file name"},
        {"sub/", "the name does not name a file"},
        {".", "the name does not name a file"},
        {"sub/.", "the name does not name a file"},
        {std::string("a\0b", 3), "the file name contains characters that are not allowed"},
        {"\xFF.txt", "the file name contains characters that are not allowed"},
        {"escape/x.txt", "the name leads outside the files folder"},
        {"escape/secret.txt", "the name leads outside the files folder"},
        {"secret-link.txt", "the name leads outside the files folder"},
    };
    for (const auto& [name, reason] : cases) {
        auto path = resolve_document_name(docs, name);
        // The message is built only when the assertion fails, which is when path holds a value, so
        // the dereference is valid there.
        ASSERT_FALSE(path) << name << " resolved to " << path->string();
        EXPECT_EQ(path.error(), reason) << name;
    }
}

TEST_F(DocumentFilesTest, WriteCreatesAndReplacesWithoutLeavingTemporaries) {
    const fs::path path = docs / "notes.txt";
    ASSERT_TRUE(write_document(path, "first"));
    EXPECT_EQ(read_file(path), "first");
    ASSERT_TRUE(write_document(path, "second, longer text"));
    EXPECT_EQ(read_file(path), "second, longer text");
    // Going from a longer text to an empty one shows that no old bytes remain behind the new
    // content.
    ASSERT_TRUE(write_document(path, ""));
    EXPECT_EQ(read_file(path), "");
    // The listing includes hidden names, so a temporary left by any of the three writes would
    // appear here.
    EXPECT_EQ(all_names(docs),
              (std::vector<std::string>{"escape", "inner", "notes.txt", "secret-link.txt", "sub"}));
}

TEST_F(DocumentFilesTest, WriteKeepsTheModeOfAnExistingDocumentAndUsesTheUmaskForNewOnes) {
    const fs::path kept = docs / "kept.txt";
    write_file(kept, "old");
    // The mode is set explicitly, since the one write_file leaves depends on the umask of whoever
    // runs the test.
    ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
    ASSERT_TRUE(write_document(kept, "new"));
    struct stat st {};
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A new file asked for with 0666 under umask 027 ends up as 0666 & ~027 = 0640. The umask
    // belongs to the whole process, so the old one is put back after the write.
    const mode_t old_mask = umask(027);
    ASSERT_TRUE(write_document(docs / "fresh.txt", "x"));
    umask(old_mask);
    ASSERT_EQ(stat((docs / "fresh.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(DocumentFilesTest, FailedWritesLeaveTheOldDocumentWhole) {
    const fs::path path = docs / "story.txt";
    write_file(path, "the old story");

    // The file size limit makes the write itself fail half way, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Only the soft limit is lowered. A process may raise that again up to its hard limit without
    // privileges, which the restore below relies on.
    small.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = write_document(path, "a new story that is much longer than eight bytes");
    // The limit covers every file the process writes, so it is lifted before the checks.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);

    ASSERT_FALSE(written);
    // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of ending the
    // process, and this is the system's text for it. A write that crosses the limit may first
    // store 8 bytes and return short.
    EXPECT_EQ(written.error(), "File too large");
    EXPECT_EQ(read_file(path), "the old story");
    // The half-written new text must be gone too, not only kept out of story.txt.
    EXPECT_EQ(all_names(docs),
              (std::vector<std::string>{"escape", "inner", "secret-link.txt", "story.txt", "sub"}));
}

TEST_F(DocumentFilesTest, WriteErrors) {
    const std::pair<fs::path, std::string> cases[] = {
        {docs / "missing-folder" / "x.txt", "No such file or directory"},
        {docs / "sub", "it is a folder"},
    };
    for (const auto& [path, error] : cases) {
        auto written = write_document(path, "text");
        ASSERT_FALSE(written) << path;
        EXPECT_EQ(written.error(), error) << path;
    }
    // Refusing a folder as the target must not leave anything inside it.
    EXPECT_TRUE(fs::is_empty(docs / "sub"));
}

TEST_F(DocumentFilesTest, ReadDocument) {
    write_file(docs / "good.txt", "caf\xC3\xA9\n");
    // In UTF-8 0xE9 opens a three-byte sequence, and here nothing follows it, so the file is
    // invalid.
    write_file(docs / "latin1.txt", "caf\xE9");
    write_file(docs / "empty.txt", "");
    // Opening a pipe for reading can block until a writer comes, and none does here, so
    // read_document has to report an error instead of waiting.
    ASSERT_EQ(mkfifo((docs / "pipe").c_str(), 0600), 0);
    { std::ofstream big(docs / "big.txt"); }
    // One byte over the limit: 16 * 1024 * 1024 + 1 = 16777217, the number in the expected
    // message. Resizing extends the file without writing that much data.
    fs::resize_file(docs / "big.txt", kMaxDocumentBytes + 1);

    auto good = read_document(docs / "good.txt");
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(*good, "caf\xC3\xA9\n");
    auto empty = read_document(docs / "empty.txt");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");

    const std::pair<fs::path, std::string> failures[] = {
        {docs / "latin1.txt", "it is not valid UTF-8 text"},
        {docs / "sub", "it is a folder"},
        {docs / "pipe", "it is not a regular file"},
        {docs / "missing.txt", "No such file or directory"},
        {docs / "big.txt", "the file is too large (16777217 bytes; at most 16 MiB)"},
    };
    for (const auto& [path, error] : failures) {
        auto text = read_document(path);
        ASSERT_FALSE(text) << path;
        EXPECT_EQ(text.error(), error) << path;
    }
}

TEST(ListEntries, SortsFoldersFirstAndSkipsHiddenAndNonUtf8Names) {
    TempFolder temp;
    const fs::path dir = temp.path();
    for (const char* name : {"B.txt", "a.txt", ".hidden", "c.md", "\xFF\xFE.txt"}) {
        write_file(dir / name, "x");
    }
    fs::create_directory(dir / "Docs");
    fs::create_directory(dir / "archive");
    fs::create_directory(dir / ".git");
    fs::create_directory_symlink(dir / "Docs", dir / "docs-link");

    // Case is ignored in the order, so "archive" comes before "Docs" and "a.txt" before "B.txt".
    // The link to a folder is listed as a file and sorts among the files.
    const std::vector<FileEntry> expected = {
        {"archive", true}, {"Docs", true},  {"a.txt", false},
        {"B.txt", false},  {"c.md", false}, {"docs-link", false},
    };
    EXPECT_EQ(list_entries(dir), expected);
}

TEST(ListEntries, EmptyAndUnreadableFolders) {
    TempFolder temp;
    EXPECT_TRUE(list_entries(temp.path()).empty());
    // A missing folder gives an empty list, so callers cannot tell it from an empty one.
    EXPECT_TRUE(list_entries(temp.path() / "missing").empty());
    write_file(temp.path() / ".only-hidden", "x");
    EXPECT_TRUE(list_entries(temp.path()).empty());
}

TEST(CompareFileEntries, Table) {
    struct Case {
        FileEntry a, b;
        bool a_first, b_first;
    };
    // Each pair is compared both ways round, as sorting needs a strict order: two entries may
    // never each come before the other. Folder or file decides before the name does, so the folder
    // "z" precedes the file "a".
    const Case cases[] = {
        {{"z", true}, {"a", false}, true, false},
        {{"a", false}, {"z", true}, false, true},
        {{"a.txt", false}, {"B.txt", false}, true, false},
        {{"readme", false}, {"README", false}, false, false},  // equal: the list keeps its order
        {{"ab", false}, {"abc", false}, true, false},          // a proper prefix first
        {{"\xC3\x89t\xC3\xA9", false}, {"f", false}, false, true},  // é sorts after f as bytes
        {{"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", false},               // ΟΔΟΣ
         {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", false},
         false,
         false},  // οδος
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compare_file_entries(c.a, c.b), c.a_first) << c.a.name << " / " << c.b.name;
        EXPECT_EQ(compare_file_entries(c.b, c.a), c.b_first) << c.b.name << " / " << c.a.name;
    }
}

TEST(Lowercase, FullUnicodeMapping) {
    const std::pair<std::string, std::string> cases[] = {
        {"ABC", "abc"},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // not final
        {"\xC4\xB0", "i\xCC\x87"},                                                 // İ
        {"", ""},
    };
    for (const auto& [text, lower] : cases) EXPECT_EQ(lowercase(text), lower) << text;
}

TEST(FilesDir, FromTheEnvironment) {
    TempFolder temp;
    const fs::path explicit_dir = temp.path() / "explicit" / "docs";
    // Neither "explicit" nor "docs" exists yet, so files_dir has to create the parent as well.
    setenv("ZORVAN_DOCUMENTS_DIR", explicit_dir.c_str(), 1);
    auto dir = files_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, explicit_dir);
    EXPECT_TRUE(fs::is_directory(explicit_dir));

    // The variable takes precedence over HOME, so it must be gone before the fallback can be
    // tested.
    unsetenv("ZORVAN_DOCUMENTS_DIR");
    setenv("HOME", temp.path().c_str(), 1);
    dir = files_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, temp.path() / "Documents" / "Nuvi" / "documents" / "Texteditor");
    EXPECT_TRUE(fs::is_directory(*dir));

    // A file where the folder should be is reported, not hidden.
    write_file(temp.path() / "blocked", "x");
    setenv("ZORVAN_DOCUMENTS_DIR", (temp.path() / "blocked").c_str(), 1);
    EXPECT_FALSE(files_dir());
    unsetenv("ZORVAN_DOCUMENTS_DIR");
}

}  // namespace
}  // namespace scribepad
