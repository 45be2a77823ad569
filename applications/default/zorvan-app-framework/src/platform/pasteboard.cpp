/*
 * Keeps one text in a file under the runtime directory, so separate processes can exchange it.
 * Writing fills a temporary sibling and renames it over the shared name, so a reader opens either
 * the old text or the complete new one. Reading checks the opened file's kind, owner, size and
 * encoding before handing back its bytes.
 */
#include "platform/pasteboard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ipc/server_path.hpp"
#include "ipc/unique_fd.hpp"
#include "zorvan/common/utf8.hpp"

namespace zorvan::framework {
namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

Result<Pasteboard, std::string> Pasteboard::general() {
    auto dir = ipc::runtime_dir(true);
    if (!dir) return unexpected(std::move(dir).error());
    return Pasteboard(std::filesystem::path(*dir) / "pasteboard.txt");
}

Result<void, std::string> Pasteboard::write_text(const std::string& text) const {
    if (text.size() > kMaxBytes) return unexpected(std::string("text too large for the pasteboard"));
    std::string tmpl = file_.string() + ".XXXXXX";
    // The call replaces the X's in tmpl itself, so tmpl then names the created file for the rename
    // and the cleanup.
    ipc::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // mkostemp creates with mode 0600
    if (!fd) return unexpected(errno_text("cannot create " + tmpl));
    std::size_t written = 0;
    // A write may be partial: if 6 of 10 bytes go out, the next pass sends 4 from offset 6. Empty
    // text skips the loop and leaves a zero-length file.
    while (written < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Taken before unlink, which may overwrite errno.
            std::string error = errno_text("cannot write the pasteboard");
            ::unlink(tmpl.c_str());
            return unexpected(error);
        }
        written += static_cast<std::size_t>(n);
    }
    fd.reset();
    if (::rename(tmpl.c_str(), file_.c_str()) != 0) {
        std::string error = errno_text("cannot replace " + file_.string());
        ::unlink(tmpl.c_str());
        return unexpected(error);
    }
    return {};
}

Result<std::string, std::string> Pasteboard::read_text() const {
    ipc::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) return unexpected(std::string("the pasteboard holds no text"));
        return unexpected(errno_text("cannot open " + file_.string()));
    }
    // Asks the descriptor, not the path, since a concurrent write_text may rename another file
    // into place.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return unexpected(errno_text("cannot stat the pasteboard"));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return unexpected(std::string("the pasteboard file is not a private regular file"));
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) {
        return unexpected(std::string("the pasteboard text is too large"));
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(errno_text("cannot read the pasteboard"));
        }
        // The file ended before the size fstat gave; the resize below drops the unfilled zero
        // bytes.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (!valid_utf8(text)) return unexpected(std::string("the pasteboard holds no plain text"));
    return text;
}

}  // namespace zorvan::framework
