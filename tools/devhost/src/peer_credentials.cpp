/*
 * Asks the kernel who is at the other end of a connected Unix socket, and refuses a peer that runs
 * under a different user id than the host.
 */
#include "devhost/peer_credentials.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace devhost {

Result<PeerCredentials, std::string> peer_credentials(int socket) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return unexpected(std::string("SO_PEERCRED: ") + std::strerror(errno));
    }
    if (len != sizeof(cred)) return unexpected(std::string("SO_PEERCRED: short answer"));
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// The uid alone decides; the pid serves the error message and the gid is not looked at.
Result<void, std::string> check_peer_uid(const PeerCredentials& peer, uid_t own_uid) {
    if (peer.uid == own_uid) return {};
    return unexpected("refused peer pid " + std::to_string(peer.pid) + ": uid " +
                      std::to_string(peer.uid) + " is not the host's uid " +
                      std::to_string(own_uid));
}

}  // namespace devhost
