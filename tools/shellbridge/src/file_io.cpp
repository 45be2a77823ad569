/*
 * Reads, appends to and replaces files, and answers questions about paths, reporting failures as
 * error text. The functions that hand a path to the system refuse one with a nul byte first, since
 * the call would see only the part before it. replace_file_contents chooses between an atomic
 * replacement, for regular and new files, and write_in_place for targets that must stay what they
 * are.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "text.hpp"
#include "zorvan/common/file_io.hpp"
#include "zorvan/common/unique_fd.hpp"

namespace shellbridge {
namespace {

bool has_nul(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

zorvan::Unexpected<IoError> os_error(int error_number) {
    return zorvan::unexpected(os_error_text(error_number));
}

using FileDescriptor = zorvan::UniqueFd;
using zorvan::write_all;

// Opens without waiting: a pipe nobody reads is an error, not a hang. Writes wait again.
int open_for_writing(const std::string& path, int flags) {
    // With O_NONBLOCK, opening a pipe that has no reader fails with ENXIO. The flag is cleared
    // afterwards so that a full pipe makes a write wait instead of failing with EAGAIN.
    int fd = ::open(path.c_str(), flags | O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The file is truncated before the data goes in, so a failure midway leaves it partly written.
zorvan::Result<void, IoError> write_in_place(const std::string& path, std::string_view data) {
    FileDescriptor fd(open_for_writing(path, O_CREAT | O_TRUNC));
    if (fd.get() < 0) return os_error(errno);
    if (int err = write_all(fd.get(), data); err != 0) return os_error(err);
    // Closed explicitly because some file systems report a failed write only here.
    if (fd.close() != 0) return os_error(errno);
    return {};
}

}  // namespace

// Follows links: the result describes the target, and a dangling link is an error.
zorvan::Result<struct stat, IoError> file_status(const std::string& path) {
    if (has_nul(path)) return zorvan::unexpected(IoError(kNulInPathText));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_error(errno);
    return st;
}

zorvan::Result<std::string, IoError> canonical_path(const std::string& path) {
    if (has_nul(path)) return zorvan::unexpected(IoError(kNulInPathText));
    // Given a null buffer, realpath allocates the result, which has to be freed. It fails unless
    // the whole path exists.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return os_error(errno);
    std::string out(resolved);
    std::free(resolved);
    return out;
}

zorvan::Result<std::string, IoError> read_whole_file(const std::string& path, bool utf8) {
    if (has_nul(path)) return zorvan::unexpected(IoError(kNulInPathText));
    // Without waiting for a writer, should the path name a pipe.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return os_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    // Pipes, sockets and devices may never end; a directory fails at reading below.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return zorvan::unexpected(IoError("not a regular file"));
    }
    std::string out;
    // The size is only a hint for the reservation. Reading goes on until end of file, so a file
    // that grows or reports size 0 is still read to its end.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    // Checked on the whole text, as a character may straddle two chunks.
    if (utf8 && !is_valid_utf8(out)) return zorvan::unexpected(IoError(kInvalidUtf8Text));
    return out;
}

zorvan::Result<void, IoError> append_to_file(const std::string& path, std::string_view data) {
    if (has_nul(path)) return zorvan::unexpected(IoError(kNulInPathText));
    // O_APPEND places each write at the current end, even if another process has extended the file
    // meanwhile.
    FileDescriptor fd(open_for_writing(path, O_CREAT | O_APPEND));
    if (fd.get() < 0) return os_error(errno);
    if (int err = write_all(fd.get(), data); err != 0) return os_error(err);
    if (fd.close() != 0) return os_error(errno);
    return {};
}

zorvan::Result<void, IoError> replace_file_contents(const std::string& path,
                                                    std::string_view data) {
    if (has_nul(path)) return zorvan::unexpected(IoError(kNulInPathText));
    std::string target = path;
    struct stat link {};
    // lstat looks at the link itself. The path is then swapped for its target, because a rename
    // onto the link would replace the link and leave the target unchanged.
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        // A dangling link is written through, which creates the file it names.
        if (resolved == nullptr) return write_in_place(path, data);
        target = resolved;
        std::free(resolved);
    }
    struct stat existing {};
    bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return os_error(EISDIR);
    // Devices, pipes and the like must never be replaced by a regular file.
    if (exists && !S_ISREG(existing.st_mode)) return write_in_place(target, data);
    if (exists) {
        // Renaming would get round a file that may not be written; ask the system first.
        FileDescriptor probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
        // Opened without O_TRUNC, so the probe leaves the contents alone.
        if (probe.get() < 0) return os_error(errno);
    }

    zorvan::AtomicReplaceOptions options;
    // Hidden, beside the target, named after it.
    std::size_t slash = target.rfind('/');
    // "/tmp/a.txt" gives ".a.txt.shellbridge-". Without a slash, npos + 1 wraps to 0 and the whole
    // name is used.
    options.temporary_prefix = "." + target.substr(slash + 1) + ".shellbridge-";
    options.random_length = 16;
    if (exists) {
        // The mask keeps the permission, set-id and sticky bits and drops the file type. For a new
        // file, mode and owner stay unset.
        options.chmod_to = existing.st_mode & 07777;
        options.owner = std::pair{existing.st_uid, existing.st_gid};
    }
    auto replaced = zorvan::replace_file_atomically(target, data, options);
    if (!replaced) return os_error(replaced.error().error);
    return {};
}

// Directories that already exist are not an error.
zorvan::Result<void, IoError> create_directories(const std::string& path) {
    if (has_nul(path)) return zorvan::unexpected(IoError(kNulInPathText));
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return os_error(ec.value());
    return {};
}

// Works on the text alone and ignores trailing and repeated slashes: "/a//b/" gives "/a" and "/a"
// gives "/". The result is empty for "/", for an empty path and for a bare name such as "a".
std::string parent_directory(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    std::size_t slash = path.rfind('/', end - 1);
    if (end <= 1 || slash == std::string::npos) return {};
    if (slash == 0) return "/";
    std::size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    return path.substr(0, parent_end);
}

}  // namespace shellbridge
