#include "document_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "storage/app_storage.hpp"
#include "zorvan/common/utf8.hpp"

namespace scribepad {

using zorvan::unexpected;

namespace {

std::string errno_text(int error) {
    return std::strerror(error);
}

fs::path home_base() {
    if (auto home = zorvan::framework::home_dir()) return *home;
    return "/tmp";
}

// True when path lies below base (both resolved), not at base itself.
bool strictly_inside(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        // A trailing empty component stands for a final "/" of base.
        if (b->empty()) break;
        if (p == path.end() || *p != *b) return false;
    }
    for (; p != path.end(); ++p) {
        if (!p->empty()) return true;
    }
    return false;
}

// A name for the temporary file of a save: hidden, so the file list never shows it,
// and short, so it fits wherever the document's own name fits.
std::string temporary_name() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
    std::string name = ".scribepad-save-";
    for (int i = 0; i < 10; ++i) name.push_back(kAlphabet[pick(generator)]);
    return name;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now so that a failing close can be reported.
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

zorvan::Result<fs::path, std::string> files_dir() {
    fs::path dir;
    if (auto explicit_dir = zorvan::env_utf8("ZORVAN_DOCUMENTS_DIR");
        explicit_dir && !explicit_dir->empty()) {
        dir = *explicit_dir;
    } else {
        dir = home_base() / "Documents" / "Nuvi" / "documents" / "Texteditor";
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
    if (!fs::is_directory(dir, ec)) return unexpected(dir.string() + ": not a directory");
    return dir;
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
        if (name.empty() || name.front() == '.' || !zorvan::valid_utf8(name)) continue;
        bool is_dir = entry->d_type == DT_DIR;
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
    if (name.find('\0') != std::string_view::npos || !zorvan::valid_utf8(name)) {
        return unexpected(std::string("the file name contains characters that are not allowed"));
    }
    const fs::path relative{std::string(name)};
    if (name.front() == '/' || relative.is_absolute()) {
        return unexpected(std::string("absolute paths are not allowed"));
    }
    for (const auto& part : relative) {
        if (part == "..") return unexpected(std::string("\"..\" is not allowed in a file name"));
    }
    if (relative.filename().empty() || relative.filename() == ".") {
        return unexpected(std::string("the name does not name a file"));
    }
    const fs::path candidate = dir / relative;
    // Symbolic links are followed here so that none can lead a document out of the folder.
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(dir, ec);
    if (ec) return unexpected("the files folder cannot be resolved: " + ec.message());
    const fs::path resolved = fs::weakly_canonical(candidate, ec);
    if (ec) return unexpected("the name cannot be resolved: " + ec.message());
    if (!strictly_inside(resolved, base)) {
        return unexpected(std::string("the name leads outside the files folder"));
    }
    return candidate;
}

zorvan::Result<std::string, std::string> read_document(const fs::path& path) {
    // Non-blocking, so that a named pipe is refused instead of waiting for a writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return unexpected(std::string("it is a folder"));
    if (!S_ISREG(st.st_mode)) return unexpected(std::string("it is not a regular file"));
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxDocumentBytes) {
        return unexpected(fmt::format("the file is too large ({} bytes; at most {} MiB)",
                                      st.st_size, kMaxDocumentBytes >> 20));
    }
    std::string text;
    std::array<char, 65536> buffer{};
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(errno_text(errno));
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        // The file may have grown since fstat.
        if (text.size() > kMaxDocumentBytes) {
            return unexpected(
                fmt::format("the file is too large (at most {} MiB)", kMaxDocumentBytes >> 20));
        }
    }
    if (!zorvan::valid_utf8(text)) return unexpected(std::string("it is not valid UTF-8 text"));
    return text;
}

zorvan::Result<void, std::string> write_document(const fs::path& path, std::string_view text) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    struct stat existing {};
    bool keep_mode = false;
    if (::stat(path.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) return unexpected(std::string("it is a folder"));
        keep_mode = S_ISREG(existing.st_mode);
    }

    fs::path temporary;
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        temporary = folder / temporary_name();
        raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (raw < 0 && errno != EEXIST) return unexpected(errno_text(errno));
    }
    if (raw < 0) return unexpected(std::string("no temporary file could be created"));
    Fd fd(raw);
    auto fail = [&](int error) -> zorvan::Result<void, std::string> {
        ::unlink(temporary.c_str());
        return unexpected(errno_text(error));
    };
    if (keep_mode && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) return fail(errno);
    if (!write_all(fd.get(), text)) return fail(errno);
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (fd.close() != 0) return fail(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
    // The rename itself is made durable too; a folder that cannot be synced changes nothing.
    Fd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
    return {};
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace scribepad
