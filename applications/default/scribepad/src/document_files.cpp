/*
 * Lists, names, reads and saves the documents in the editor's folder. A name from the user goes
 * through resolve_document_name first, and the path it returns is what read_document and
 * write_document expect, since those two do not check where a path leads. Failures come back as
 * short phrases that a caller can put after its own "Could not open" or "Could not save". No state
 * is kept between calls, so each one sees the folder as it is at that moment.
 */
#include "document_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "storage/app_storage.hpp"
#include "zorvan/common/file_io.hpp"
#include "zorvan/common/utf8.hpp"

namespace scribepad {

using zorvan::unexpected;

namespace {

std::string errno_text(int error) {
    return std::strerror(error);
}

// True when path lies below base (both resolved), not at base itself.
bool strictly_inside(const fs::path& path, const fs::path& base) {
    // Compares whole components, not characters: with base /a/b the path /a/bc is refused,
    // although its string starts with the same letters.
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        // A trailing empty component stands for a final "/" of base.
        if (b->empty()) break;
        if (p == path.end() || *p != *b) return false;
    }
    // Something that is not empty must remain after base. "/a/b/" leaves just an empty component
    // and so counts as base itself.
    for (; p != path.end(); ++p) {
        if (!p->empty()) return true;
    }
    return false;
}

}  // namespace

zorvan::Result<fs::path, std::string> files_dir() {
    return zorvan::framework::AppStorage::named_documents_dir("Texteditor");
}

std::string lowercase(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool compare_file_entries(const FileEntry& a, const FileEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    // std::string compares as unsigned bytes, a proper prefix first.
    return lowercase(a.name) < lowercase(b.name);
}

std::vector<FileEntry> list_entries(const fs::path& dir) {
    std::vector<FileEntry> entries;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return entries;
    while (dirent* entry = ::readdir(handle)) {
        std::string_view name = entry->d_name;
        // The test for a leading dot also drops the "." and ".." entries that readdir reports.
        if (name.empty() || name.front() == '.' || !zorvan::valid_utf8(name)) continue;
        bool is_dir = entry->d_type == DT_DIR;
        // Some file systems do not report a type, so it has to be looked up. The link itself is
        // examined, not its target, which matches d_type: a link to a folder is listed as a file
        // in both cases.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode);
        }
        entries.push_back({std::string(name), is_dir});
    }
    ::closedir(handle);
    std::stable_sort(entries.begin(), entries.end(), compare_file_entries);
    return entries;
}

zorvan::Result<fs::path, std::string> resolve_document_name(const fs::path& dir,
                                                            std::string_view name) {
    if (name.empty()) return unexpected(std::string("the file name is empty"));
    // A path handed to the system as a C string would end at the first zero byte and name another
    // file than the one checked.
    if (name.find('\0') != std::string_view::npos || !zorvan::valid_utf8(name)) {
        return unexpected(std::string("the file name contains characters that are not allowed"));
    }
    const fs::path relative{std::string(name)};
    if (name.front() == '/' || relative.is_absolute()) {
        return unexpected(std::string("absolute paths are not allowed"));
    }
    // Looks at components, so "a/../b.txt" is refused while "a..b.txt" is a valid name.
    for (const auto& part : relative) {
        if (part == "..") return unexpected(std::string("\"..\" is not allowed in a file name"));
    }
    // "notes/" has an empty last component and "notes/." has a dot; both name a folder.
    if (relative.filename().empty() || relative.filename() == ".") {
        return unexpected(std::string("the name does not name a file"));
    }
    const fs::path candidate = dir / relative;
    // Symbolic links are followed here so that none can lead a document out of the folder.
    std::error_code ec;
    // The folder is resolved too, because it may itself be reached through a link, and then a
    // resolved candidate would not match it. weakly_canonical accepts a missing last part, which
    // lets a new document pass.
    const fs::path base = fs::weakly_canonical(dir, ec);
    if (ec) return unexpected("the files folder cannot be resolved: " + ec.message());
    const fs::path resolved = fs::weakly_canonical(candidate, ec);
    if (ec) return unexpected("the name cannot be resolved: " + ec.message());
    if (!strictly_inside(resolved, base)) {
        return unexpected(std::string("the name leads outside the files folder"));
    }
    // The resolved form serves only the comparison; the caller gets the name as given, below dir.
    return candidate;
}

zorvan::Result<std::string, std::string> read_document(const fs::path& path) {
    using Kind = zorvan::BoundedReadError::Kind;
    // Non-blocking (the default), so that a named pipe is refused instead of waiting for a writer.
    auto text = zorvan::read_file_bounded(path, kMaxDocumentBytes);
    if (!text) {
        const zorvan::BoundedReadError& error = text.error();
        switch (error.kind) {
            case Kind::directory:
                return unexpected(std::string("it is a folder"));
            case Kind::not_regular:
                return unexpected(std::string("it is not a regular file"));
            case Kind::too_large:
                // Without a size the file grew while it was read.
                if (error.size) {
                    // Shifting by 20 turns bytes into MiB: 16 << 20 bytes are shown as 16.
                    return unexpected(fmt::format("the file is too large ({} bytes; at most {} MiB)",
                                                  *error.size, kMaxDocumentBytes >> 20));
                }
                return unexpected(
                    fmt::format("the file is too large (at most {} MiB)", kMaxDocumentBytes >> 20));
            case Kind::open:
            case Kind::stat:
            case Kind::read:
                break;
        }
        // The remaining kinds are failed system calls, whose errno value says what went wrong.
        return unexpected(errno_text(error.error));
    }
    if (!zorvan::valid_utf8(*text)) return unexpected(std::string("it is not valid UTF-8 text"));
    return std::move(*text);
}

zorvan::Result<void, std::string> write_document(const fs::path& path, std::string_view text) {
    struct stat existing {};
    zorvan::AtomicReplaceOptions options;
    // Hidden, so the file list never shows it, and short, so it fits wherever the
    // document's own name fits.
    options.temporary_prefix = ".scribepad-save-";
    options.random_length = 10;
    // The document is replaced by a new file, so the old mode has to be read now and handed on, or
    // it would be lost. The mask keeps the permission bits together with set-user-ID, set-group-ID
    // and sticky. When stat fails, as for a new document, chmod_to stays unset.
    if (::stat(path.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) return unexpected(std::string("it is a folder"));
        if (S_ISREG(existing.st_mode)) options.chmod_to = existing.st_mode & 07777;
    }
    auto saved = zorvan::replace_file_atomically(path, text, options);
    if (saved) return {};
    // EEXIST at this step is about the temporary name. The system's own text, "File exists", would
    // read as a complaint about the document.
    if (saved.error().step == zorvan::AtomicReplaceError::Step::create &&
        saved.error().error == EEXIST) {
        return unexpected(std::string("no temporary file could be created"));
    }
    return unexpected(errno_text(saved.error().error));
}

}  // namespace scribepad
