#pragma once
// Who is on the other end of a Unix socket, and whether the host talks to it.

#include <sys/types.h>

#include <string>

#include "zorvan/common/result.hpp"

namespace devhost {

using zorvan::Result;
using zorvan::unexpected;

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// SO_PEERCRED of a connected socket: the credentials the peer had when it connected.
Result<PeerCredentials, std::string> peer_credentials(int socket);

// Only a peer running as `own_uid` is accepted; the error says who was refused.
Result<void, std::string> check_peer_uid(const PeerCredentials& peer, uid_t own_uid);

}  // namespace devhost
