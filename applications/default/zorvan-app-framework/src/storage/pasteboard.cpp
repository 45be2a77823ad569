/*
 * Stores the shared text in a single file and turns each failure into a sentence for the caller.
 * Writing goes through the atomic file replacement and reading through the bounded reader, both
 * under the same size limit. The helpers return their error code in a struct, and both methods
 * copy it into errno before building the message.
 */
#include "storage/pasteboard.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ipc/server_path.hpp"
#include "zorvan/common/file_io.hpp"
#include "zorvan/common/utf8.hpp"

namespace zorvan::framework {
namespace {

// Takes the reason from errno, so the caller must have set it just before.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

Result<Pasteboard, std::string> Pasteboard::general() {
    auto dir = ipc::runtime_dir(true);
    if (!dir) return unexpected(std::move(dir).error());
    return Pasteboard(std::filesystem::path(*dir) / "pasteboard.txt");
}

Result<void, std::string> Pasteboard::write_text(const std::string& text) const {
    // A text of exactly kMaxBytes (64 × 1,048,576 = 67,108,864 bytes) is still accepted, and
    // read_text uses the same limit.
    if (text.size() > kMaxBytes) return unexpected(std::string("text too large for the pasteboard"));
    using Step = AtomicReplaceError::Step;
    AtomicReplaceOptions options;
    options.temporary_prefix = file_.filename().string() + ".";
    options.random_length = 6;
    options.create_mode = 0600;
    auto written = replace_file_atomically(file_, text, options);
    if (written) return {};
    errno = written.error().error;
    switch (written.error().step) {
        case Step::create:
            return unexpected(errno_text("cannot create " + written.error().temporary.string()));
        case Step::rename:
            return unexpected(errno_text("cannot replace " + file_.string()));
        // These steps share the general message below; only create and rename name the file
        // concerned.
        case Step::chmod:
        case Step::write:
        case Step::sync:
        case Step::close:
            break;
    }
    return unexpected(errno_text("cannot write the pasteboard"));
}

Result<std::string, std::string> Pasteboard::read_text() const {
    using Kind = BoundedReadError::Kind;
    BoundedReadOptions options;
    options.follow_symlinks = false;
    options.nonblocking = false;
    options.require_own_file = true;
    auto text = read_file_bounded(file_, kMaxBytes, options);
    if (!text) {
        errno = text.error().error;
        switch (text.error().kind) {
            case Kind::open:
                // A missing file is the normal state before the first write, so it is reported as
                // an empty pasteboard and not as a failed open.
                if (errno == ENOENT) return unexpected(std::string("the pasteboard holds no text"));
                return unexpected(errno_text("cannot open " + file_.string()));
            case Kind::stat:
                return unexpected(errno_text("cannot stat the pasteboard"));
            case Kind::directory:
            case Kind::not_regular:
                return unexpected(std::string("the pasteboard file is not a private regular file"));
            case Kind::too_large:
                return unexpected(std::string("the pasteboard text is too large"));
            case Kind::read:
                break;
        }
        return unexpected(errno_text("cannot read the pasteboard"));
    }
    // Checked on the whole text: one invalid sequence refuses all of it.
    if (!valid_utf8(*text)) return unexpected(std::string("the pasteboard holds no plain text"));
    return std::move(*text);
}

}  // namespace zorvan::framework
