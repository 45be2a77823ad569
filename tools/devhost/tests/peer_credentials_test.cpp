/*
 * Asks a Unix socket for the process at its other end, then tests the uid check on hand-made
 * values, which needs no socket or second user.
 */
#include "devhost/peer_credentials.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace devhost {
namespace {

TEST(devhostPeerCredentials, ReportsTheConnectedProcess) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    // Both ends belong to this process, so its own pid and effective ids are the expected answer.
    auto peer = peer_credentials(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->gid, ::getegid());
}

TEST(devhostPeerCredentials, FailsOnSomethingThatIsNotASocket) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto peer = peer_credentials(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_FALSE(peer);
    EXPECT_NE(peer.error().find("SO_PEERCRED"), std::string::npos);
}

TEST(devhostPeerCredentials, AcceptsOnlyTheHostsOwnUid) {
    EXPECT_TRUE(check_peer_uid(PeerCredentials{42, 1000, 1000}, 1000));
    auto refused = check_peer_uid(PeerCredentials{42, 65534, 65534}, 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refused peer pid 42: uid 65534 is not the host's uid 1000");
    // Root is no exception either way.
    EXPECT_FALSE(check_peer_uid(PeerCredentials{1, 0, 0}, 1000));
    // The peer's gid of 0 equals the host's uid here and still does not help: the uid decides.
    EXPECT_FALSE(check_peer_uid(PeerCredentials{1, 1000, 0}, 0));
}

}  // namespace
}  // namespace devhost
