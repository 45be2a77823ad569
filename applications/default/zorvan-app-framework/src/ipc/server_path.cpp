/*
 * Turns a server name into a socket path. Bare names are joined to a per-user directory, which
 * must pass the ownership and mode checks before its path is returned; absolute names skip the
 * directory and its checks. Failures come back as text for the caller.
 */
#include "ipc/server_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zorvan::framework::ipc {
namespace {

// The directory must be a real directory owned by us and closed to others, so that
// nobody else can plant a socket or a symlink in it.
Result<void, std::string> check_private_dir(const std::string& dir) {
    struct stat st{};
    // lstat does not follow a link, so a symlink to a directory fails the S_ISDIR test.
    if (::lstat(dir.c_str(), &st) != 0) {
        return unexpected(dir + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return unexpected(dir + " is not a directory");
    if (st.st_uid != ::geteuid()) return unexpected(dir + " is owned by another user");
    // Mode 0755 leaves 0055 and is refused; 0700 leaves 0 and passes.
    if ((st.st_mode & 0077) != 0) return unexpected(dir + " is open to other users");
    return {};
}

Result<void, std::string> ensure_private_dir(const std::string& dir, bool create) {
    // An existing entry is no error yet, as the check below judges it. Just the last path
    // component is made, so the parent must exist.
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return unexpected("cannot create " + dir + ": " + std::strerror(errno));
    }
    return check_private_dir(dir);
}

}  // namespace

Result<std::string, std::string> runtime_dir(bool create) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        std::string dir = std::string(xdg) + "/zorvan";
        // A failure here is returned, with no fallback to /tmp.
        if (auto ok = ensure_private_dir(dir, create); !ok) return unexpected(std::move(ok).error());
        return dir;
    }
    std::string dir = "/tmp/zorvan-" + std::to_string(::geteuid());
    if (auto ok = ensure_private_dir(dir, create); !ok) return unexpected(std::move(ok).error());
    return dir;
}

Result<std::string, std::string> server_socket_path(std::string_view name, bool create_dir) {
    if (name.empty()) return unexpected(std::string("empty server name"));
    if (name.find('\0') != std::string_view::npos) {
        return unexpected(std::string("server name contains a NUL byte"));
    }
    if (name.front() == '/') return std::string(name);
    if (name.find('/') != std::string_view::npos || name == "." || name == "..") {
        return unexpected("server name " + std::string(name) +
                          " is neither an absolute path nor a plain name");
    }
    auto dir = runtime_dir(create_dir);
    if (!dir) return unexpected(std::move(dir).error());
    return *dir + "/" + std::string(name);
}

}  // namespace zorvan::framework::ipc
