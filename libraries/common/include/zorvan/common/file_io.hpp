#pragma once
// Whole-file reads with a size limit, and replacing a file so that it holds either the
// old or the new contents, never part of them.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zorvan/common/result.hpp"

namespace zorvan {

// Writes all of data, going on after short writes and EINTR, and waiting on a
// non-blocking descriptor that is full. 0, or the errno of the write that failed.
// Async-signal-safe: only write and poll are called.
int write_all(int fd, std::string_view data);

struct BoundedReadOptions {
    // Off: a symbolic link at the path fails to open (ELOOP).
    bool follow_symlinks = true;
    // Opening a pipe without a writer does not wait; such a file is then refused.
    bool nonblocking = true;
    // Only a file owned by the effective user is read.
    bool require_own_file = false;
};

struct BoundedReadError {
    enum class Kind {
        open,          // error: errno
        stat,          // error: errno
        directory,     // the path names a folder
        not_regular,   // a pipe, device or socket, or not ours when that is asked for
        too_large,     // size: the size fstat gave, or nullopt when it grew while read
        read,          // error: errno
    };
    Kind kind;
    int error = 0;
    std::optional<std::uintmax_t> size;
};

// The whole regular file at path, if it holds at most max_bytes.
Result<std::string, BoundedReadError> read_file_bounded(const std::filesystem::path& path,
                                                        std::size_t max_bytes,
                                                        const BoundedReadOptions& options = {});

struct AtomicReplaceOptions {
    // The temporary file is "<folder>/<temporary_prefix><random letters and digits>".
    std::string temporary_prefix = ".tmp-";
    std::size_t random_length = 10;
    // Mode the temporary file is created with; the creation mask applies.
    mode_t create_mode = 0666;
    // Set exactly after creation (the mask does not apply), e.g. to keep an old file's bits.
    std::optional<mode_t> chmod_to;
    // Best effort: only a privileged process can give a file away.
    std::optional<std::pair<uid_t, gid_t>> owner;
};

struct AtomicReplaceError {
    enum class Step { create, chmod, write, sync, close, rename };
    Step step;
    int error = 0;
    // The temporary file's path; it is removed again by the time this is returned.
    std::filesystem::path temporary;
};

// Called with the temporary file open for writing; returns 0 or an errno value.
using FileWriter = std::function<int(int fd)>;

// Creates a new file beside path, lets write fill it, syncs it to disk, renames it over
// path and syncs the folder. On any failure path is left as it was and the temporary
// file is removed. A folder that cannot be synced after the rename is not an error.
Result<void, AtomicReplaceError> replace_file_atomically(const std::filesystem::path& path,
                                                         const FileWriter& write,
                                                         const AtomicReplaceOptions& options = {});
Result<void, AtomicReplaceError> replace_file_atomically(const std::filesystem::path& path,
                                                         std::string_view contents,
                                                         const AtomicReplaceOptions& options = {});

}  // namespace zorvan
