#pragma once
// File-system calls of the tools, with errors as the texts the client sees.

#include <string>
#include <string_view>

#include <sys/stat.h>

#include "zorvan/common/result.hpp"

namespace shellbridge {

// An error text: the system's message with its number, or one of the fixed texts.
using IoError = std::string;

// stat(2), following symbolic links.
zorvan::Result<struct stat, IoError> file_status(const std::string& path);

// realpath(3).
zorvan::Result<std::string, IoError> canonical_path(const std::string& path);

// The whole file; `utf8` refuses contents that are not UTF-8.
zorvan::Result<std::string, IoError> read_whole_file(const std::string& path, bool utf8);

// Appends, creating the file (0666 less the creation mask) when missing.
zorvan::Result<void, IoError> append_to_file(const std::string& path, std::string_view data);

// Replaces the file's contents through a temporary file beside it that is renamed over
// it, so a failure never leaves it half written; an existing file keeps its permission
// bits and owner, a new one gets 0666 less the creation mask. A symbolic link is
// followed to the file it names. Targets that are not regular files are written in place.
zorvan::Result<void, IoError> replace_file_contents(const std::string& path, std::string_view data);

// Creates the directory and every missing one above it.
zorvan::Result<void, IoError> create_directories(const std::string& path);

// The parent of an absolute path ("/a" for "/a/b", "/" for "/a"), or empty for "/".
std::string parent_directory(const std::string& path);

}  // namespace shellbridge
