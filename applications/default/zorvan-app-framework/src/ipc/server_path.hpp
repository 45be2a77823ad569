#pragma once

#include <string>
#include <string_view>

#include "zorvan/common/result.hpp"

namespace zorvan::framework::ipc {

// The socket path for a server name: an absolute path is used as is; a bare name
// lives in $XDG_RUNTIME_DIR/zorvan/ or else /tmp/zorvan-<uid>/. With create_dir the
// directory is made (mode 0700) and checked to be the user's own, not a symlink.
Result<std::string, std::string> server_socket_path(std::string_view name, bool create_dir);

// The per-user runtime directory above (created and checked like the socket's).
Result<std::string, std::string> runtime_dir(bool create);

}  // namespace zorvan::framework::ipc
