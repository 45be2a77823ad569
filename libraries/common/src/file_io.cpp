/*
 * Writes whole buffers to descriptors, reads files up to a size limit, and replaces files so that
 * a reader of the path sees the old contents or the new ones, not a mixture. Replacement writes a
 * temporary file beside the target, syncs it, and renames it over the path; the order of these
 * steps is what gives the guarantee. Failures come back as values that name the step and, where a
 * system call failed, its errno.
 */
#include "zorvan/common/file_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

#include "zorvan/common/unique_fd.hpp"

namespace zorvan {
namespace {

namespace fs = std::filesystem;

std::string random_letters(std::size_t length) {
    // Only needs to be unlikely to collide; O_EXCL settles any collision.
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // The bounds are inclusive and sizeof counts the terminating NUL: 36 characters give a sizeof
    // of 37, so the last index is 35.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) out.push_back(kAlphabet[pick(generator)]);
    return out;
}

}  // namespace

// Returns 0 once everything is written, else the errno of the failing write. On failure a leading
// part of the data may already have gone out.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // EWOULDBLOCK is EAGAIN on Linux.
            if (errno == EAGAIN) {
                // A non-blocking descriptor: wait until it takes more.
                pollfd ready{fd, POLLOUT, 0};
                ::poll(&ready, 1, -1);
                // The result of poll is not looked at, because the repeated write reports any real
                // error itself.
                continue;
            }
            return errno;
        }
        // A write may take less than it was offered, so the loop goes on with the remainder.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

Result<std::string, BoundedReadError> read_file_bounded(const fs::path& path,
                                                        std::size_t max_bytes,
                                                        const BoundedReadOptions& options) {
    using Kind = BoundedReadError::Kind;
    int flags = O_RDONLY | O_CLOEXEC;
    if (!options.follow_symlinks) flags |= O_NOFOLLOW;
    // Opening a FIFO for reading would otherwise block until a writer appears, before the type
    // check below could refuse it.
    if (options.nonblocking) flags |= O_NONBLOCK;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return unexpected(BoundedReadError{Kind::open, errno, {}});
    // The checks use the open descriptor rather than the path, so they describe the very file that
    // is read even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(BoundedReadError{Kind::stat, errno, {}});
    if (S_ISDIR(st.st_mode)) return unexpected(BoundedReadError{Kind::directory, 0, {}});
    // With require_own_file, a regular file of another user is reported under the same kind as a
    // device or FIFO.
    if (!S_ISREG(st.st_mode) || (options.require_own_file && st.st_uid != ::geteuid())) {
        return unexpected(BoundedReadError{Kind::not_regular, 0, {}});
    }
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size > max_bytes) return unexpected(BoundedReadError{Kind::too_large, 0, size});
    std::string text;
    // The size has been checked against max_bytes, so this reservation cannot exceed the limit.
    text.reserve(static_cast<std::size_t>(size));
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(BoundedReadError{Kind::read, errno, {}});
        }
        if (n == 0) break;
        // The limit is tested after each chunk, so text overshoots it by at most one buffer before
        // the refusal. That error has no size, since the full length is not known.
        text.append(buffer.data(), static_cast<std::size_t>(n));
        // The file may have grown since fstat.
        if (text.size() > max_bytes) return unexpected(BoundedReadError{Kind::too_large, 0, {}});
    }
    return text;
}

Result<void, AtomicReplaceError> replace_file_atomically(const fs::path& path,
                                                         const FileWriter& write,
                                                         const AtomicReplaceOptions& options) {
    using Step = AtomicReplaceError::Step;
    // The temporary file lives in the target's own folder because rename cannot move a file across
    // filesystems. A bare file name has no parent path and means the current folder.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path temporary;
    UniqueFd fd;
    // Only a name collision is worth another random name; any other error ends the loop at once.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temporary = folder / (options.temporary_prefix + random_letters(options.random_length));
        fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        options.create_mode));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return unexpected(AtomicReplaceError{Step::create, errno, temporary});
    // The error is taken by value, so the cleanup calls cannot overwrite the errno that gets
    // reported.
    auto fail = [&](Step step, int error) -> Result<void, AtomicReplaceError> {
        fd.reset();
        ::unlink(temporary.c_str());
        return unexpected(AtomicReplaceError{step, error, temporary});
    };
    // The mode given to open is reduced by the umask, while fchmod sets exactly the bits asked
    // for.
    if (options.chmod_to && ::fchmod(fd.get(), *options.chmod_to) != 0) {
        return fail(Step::chmod, errno);
    }
    if (options.owner &&
        (options.owner->first != ::geteuid() || options.owner->second != ::getegid())) {
        // Changing the owner usually needs privileges, so a failure here does not stop the
        // replacement.
        [[maybe_unused]] int ignored = ::fchown(fd.get(), options.owner->first,
                                                options.owner->second);
    }
    // The writer borrows the descriptor and must leave it open, since the sync below still uses
    // it. It returns 0 or an errno value.
    if (int error = write(fd.get()); error != 0) return fail(Step::write, error);
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0) return fail(Step::sync, errno);
    if (fd.close() != 0) return fail(Step::close, errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(Step::rename, errno);
    // The rename itself is made durable too; a folder that cannot be synced changes nothing.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return {};
}

Result<void, AtomicReplaceError> replace_file_atomically(const fs::path& path,
                                                         std::string_view contents,
                                                         const AtomicReplaceOptions& options) {
    // The view is captured without copying its text, which is enough because the writer runs
    // before this call returns.
    return replace_file_atomically(
        path, [contents](int fd) { return write_all(fd, contents); }, options);
}

}  // namespace zorvan
