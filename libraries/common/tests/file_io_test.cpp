/*
 * Exercises the file helpers and UniqueFd against the real filesystem and real pipes. Tests that
 * need files work inside a TempDir of their own, which allows them to count folder entries and so
 * detect temporary files left behind. Failures are provoked with real conditions, such as a
 * missing folder, a symbolic link or a writer that gives up, and the reported step or kind and the
 * errno are compared.
 */
#include "zorvan/common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "zorvan/common/unique_fd.hpp"

namespace zorvan {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for one test and removes it with its contents at the end of the scope, also
// when an ASSERT leaves the test early.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, which
        // then holds the real path.
        std::string tmpl = (fs::temp_directory_path() / "zorvan-common-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        // The overload with an error code does not throw for filesystem errors, which matters in a
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& path, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

// Starts from the defaults and lets the caller change single fields within one expression. The
// parameter is a plain function pointer, so the lambdas passed in cannot capture anything.
AtomicReplaceOptions replace_options(void (*set)(AtomicReplaceOptions&)) {
    AtomicReplaceOptions options;
    set(options);
    return options;
}

BoundedReadOptions read_options(void (*set)(BoundedReadOptions&)) {
    BoundedReadOptions options;
    set(options);
    return options;
}

// The text read, or "error" for a refusal.
std::string read_or_error(const fs::path& path, std::size_t limit, BoundedReadOptions options = {}) {
    auto text = read_file_bounded(path, limit, options);
    return text ? *text : std::string("error");
}

std::size_t entry_count(const fs::path& dir) {
    // The iterator skips "." and "..", so an empty folder counts as 0.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(WriteAll, WritesEverythingThroughAPipeAndReportsErrno) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd reader(fds[0]);
    UniqueFd writer(fds[1]);
    // A thousand bytes fit into a pipe's buffer, so the write finishes although nobody is reading
    // yet.
    const std::string data(1000, 'x');
    EXPECT_EQ(write_all(writer.get(), data), 0);
    writer.reset();
    std::string got(2000, '\0');
    const ssize_t n = ::read(reader.get(), got.data(), got.size());
    EXPECT_EQ(n, 1000);
    // A descriptor of -1 is never open, so the error is certain.
    EXPECT_EQ(write_all(-1, "x"), EBADF);
}

TEST(UniqueFd, ClosesOnceAndHandsOver) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    // The move has to empty the source, or both objects would close the same descriptor.
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(b.get(), fds[0]);
    EXPECT_EQ(b.close(), 0);
    // F_GETFD fails for a descriptor that is not open, which makes it a test for closed.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed
    UniqueFd c(fds[1]);
    EXPECT_EQ(c.release(), fds[1]);
    EXPECT_EQ(::close(fds[1]), 0);  // release left it open
}

TEST(ReplaceFileAtomically, ReplacesAndCreatesWithoutLeftovers) {
    TempDir dir;
    const fs::path file = dir.path() / "doc.txt";
    // The file does not exist yet, so this first call creates it. The later calls replace it with
    // longer text and then with none, so no old contents may show through.
    ASSERT_TRUE(replace_file_atomically(file, std::string_view("first")));
    EXPECT_EQ(slurp(file), "first");
    ASSERT_TRUE(replace_file_atomically(file, std::string_view("second, longer")));
    EXPECT_EQ(slurp(file), "second, longer");
    ASSERT_TRUE(replace_file_atomically(file, std::string_view("")));
    EXPECT_EQ(slurp(file), "");
    // Three replacements have to leave the document and no temporary file.
    EXPECT_EQ(entry_count(dir.path()), 1u);
}

TEST(ReplaceFileAtomically, FailingHalfwayLeavesTheOldFileIntact) {
    TempDir dir;
    const fs::path file = dir.path() / "doc.txt";
    spit(file, "the old contents");
    fs::path seen_temporary;
    auto result = replace_file_atomically(file, [&](int fd) {
        // Half the new text is on disk when the writer gives up.
        EXPECT_EQ(write_all(fd, "the new con"), 0);
        // A writer signals failure with an errno value, which must reach the caller unchanged in
        // the result.
        return ENOSPC;
    }, replace_options([](auto& o) { o.temporary_prefix = ".doc-save-"; }));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().step, AtomicReplaceError::Step::write);
    EXPECT_EQ(result.error().error, ENOSPC);
    // The error still names the temporary file although it has been deleted, so its folder and
    // prefix can be checked here.
    EXPECT_EQ(result.error().temporary.parent_path(), dir.path());
    EXPECT_EQ(result.error().temporary.filename().string().rfind(".doc-save-", 0), 0u);
    EXPECT_FALSE(fs::exists(result.error().temporary));
    EXPECT_EQ(slurp(file), "the old contents");
    EXPECT_EQ(entry_count(dir.path()), 1u);
}

TEST(ReplaceFileAtomically, ModesAndFailingSteps) {
    TempDir dir;
    const fs::path file = dir.path() / "f";
    // A fixed umask makes the expected modes independent of the environment. The old one is put
    // back below, as it belongs to the whole process.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(replace_file_atomically(file, std::string_view("a")));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
    ASSERT_TRUE(replace_file_atomically(file, std::string_view("b"),
                                        replace_options([](auto& o) { o.chmod_to = 0660; })));
    // The umask of 022 would clear the group write bit, so 0660 shows that the mode was set
    // explicitly after creation.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0660));
    ASSERT_TRUE(replace_file_atomically(file, std::string_view("c"),
                                        replace_options([](auto& o) { o.create_mode = 0600; })));
    // The file being replaced had mode 0660. That does not carry over, because the new contents
    // arrive in a new file.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
    ::umask(old_mask);

    // A folder in the way fails at the rename and is left alone.
    fs::create_directory(dir.path() / "sub");
    spit(dir.path() / "sub" / "inside", "x");
    auto over_folder = replace_file_atomically(dir.path() / "sub", std::string_view("x"));
    ASSERT_FALSE(over_folder);
    // The temporary file can be created and written beside the folder, so the trouble first shows
    // when a file is renamed onto a directory.
    EXPECT_EQ(over_folder.error().step, AtomicReplaceError::Step::rename);
    EXPECT_TRUE(fs::is_directory(dir.path() / "sub"));

    // A missing folder fails at creating the temporary file.
    auto no_folder = replace_file_atomically(dir.path() / "missing" / "f", std::string_view("x"));
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().step, AtomicReplaceError::Step::create);
    EXPECT_EQ(no_folder.error().error, ENOENT);
    // The file "f" and the folder "sub" are left, so the failed attempts cleaned up after
    // themselves.
    EXPECT_EQ(entry_count(dir.path()), 2u);
}

TEST(ReadFileBounded, ReadsAtTheLimitAndRefusesOneByteOver) {
    TempDir dir;
    // With a buffer of 65536 bytes the file takes two reads that return data, so the joining of
    // chunks is tested too.
    constexpr std::size_t kLimit = 70000;  // more than one read buffer
    spit(dir.path() / "at", std::string(kLimit, 'a'));
    spit(dir.path() / "over", std::string(kLimit + 1, 'b'));
    auto at = read_file_bounded(dir.path() / "at", kLimit);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, std::string(kLimit, 'a'));
    auto over = read_file_bounded(dir.path() / "over", kLimit);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, BoundedReadError::Kind::too_large);
    // The size is known here because the refusal rests on fstat, before any data is read: 70001
    // bytes against a limit of 70000.
    EXPECT_EQ(over.error().size, std::optional<std::uintmax_t>(kLimit + 1));
    spit(dir.path() / "empty", "");
    // A limit of 0 still admits an empty file, since 0 is not greater than 0.
    EXPECT_EQ(read_or_error(dir.path() / "empty", 0), "");
}

TEST(ReadFileBounded, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    using Kind = BoundedReadError::Kind;
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");
    spit(dir.path() / "real", "text");
    fs::create_symlink(dir.path() / "real", dir.path() / "link");

    auto pipe = read_file_bounded(dir.path() / "pipe", 100);  // does not wait for a writer
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().kind, Kind::not_regular);
    auto folder = read_file_bounded(dir.path() / "folder", 100);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, Kind::directory);
    auto missing = read_file_bounded(dir.path() / "missing", 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::open);
    EXPECT_EQ(missing.error().error, ENOENT);

    // Links are followed by default, so the text of the target comes back.
    EXPECT_EQ(read_or_error(dir.path() / "link", 100), "text");
    auto no_follow = read_file_bounded(dir.path() / "link", 100,
                                       read_options([](auto& o) { o.follow_symlinks = false; }));
    ASSERT_FALSE(no_follow);
    EXPECT_EQ(no_follow.error().kind, Kind::open);
    // With O_NOFOLLOW, open itself refuses a link with ELOOP, hence the kind open rather than
    // not_regular.
    EXPECT_EQ(no_follow.error().error, ELOOP);
    // The test process created this file and therefore owns it, so the ownership check lets it
    // through.
    EXPECT_EQ(read_or_error(dir.path() / "real", 100,
                            read_options([](auto& o) { o.require_own_file = true; })),
              "text");
}

}  // namespace
}  // namespace zorvan
