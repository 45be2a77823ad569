#pragma once
// The editor's files folder and the documents in it: listing, checked names, reading,
// and saves that replace a document only once the new text is completely on disk.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/result.hpp"

namespace scribepad {

namespace fs = std::filesystem;

struct FileEntry {
    std::string name;
    bool is_dir = false;
    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// Documents larger than this are refused rather than loaded into the editor.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{16} << 20;

// ZORVAN_DOCUMENTS_DIR when set, else <home>/Documents/Nuvi/documents/Texteditor (home:
// HOME, else the user database, else /tmp). Created with its parents on every call.
zorvan::Result<fs::path, std::string> files_dir();

// Folders before files; within each, by the Unicode lower-cased names, byte by byte.
bool compare_file_entries(const FileEntry& a, const FileEntry& b);

// Full Unicode default lower-casing (a final capital sigma becomes final sigma).
std::string lowercase(std::string_view text);

// The folder's entries in list order: hidden names (leading "."), names that are not
// UTF-8 and unreadable entries are left out; a symbolic link counts as a file. An
// unreadable folder gives an empty list.
std::vector<FileEntry> list_entries(const fs::path& dir);

// The path of a name typed or chosen in a dialog, inside dir. Refused: an empty name,
// an absolute path, a ".." component, a name that ends in a folder, and any name that
// leads out of dir (through a symbolic link, say). The error says why.
zorvan::Result<fs::path, std::string> resolve_document_name(const fs::path& dir,
                                                            std::string_view name);

// The whole file as UTF-8 text; an error for folders, unreadable files, files larger
// than kMaxDocumentBytes and content that is not valid UTF-8.
zorvan::Result<std::string, std::string> read_document(const fs::path& path);

// Writes text to a new hidden file beside path, flushes it to disk and renames it over
// path, so path holds either the old or the new document, never part of one. An
// existing document keeps its permission bits; a new one gets 0666 less the umask.
zorvan::Result<void, std::string> write_document(const fs::path& path, std::string_view text);

// A path in double quotes with quotes, backslashes and control characters escaped.
using zorvan::debug_quoted;

}  // namespace scribepad
