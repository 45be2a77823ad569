/*
 * Sends packets through real connected channel pairs and checks what arrives at the other end:
 * payload bytes, passed descriptors and the way failures are reported. A receive has three
 * outcomes, and the tests check them in this order: an error, success with no packet pending, or a
 * packet with payload and fds. Both ends live in one thread, so each send has to finish before the
 * matching receive starts. The last test bypasses send_packet and builds a raw message to reach a
 * case that the normal path should not produce.
 */
#include "ipc/packet.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace zorvan::framework::ipc {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    // Gives 7, 38, 69 and so on modulo 256. As 31 is odd, the sequence repeats only after 256
    // bytes, so data shifted by less than that is detected.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

TEST(Packet, NothingPendingIsEmptyNotAnError) {
    auto pair = make_channel_pair();
    ASSERT_TRUE(pair);
    // Passing false asks for no waiting. Nothing is ever sent on this pair, so a waiting call
    // would have nothing to wake it.
    auto got = recv_packet(pair->second.get(), false);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
}

TEST(Packet, PayloadsArriveWholeAndInOrder) {
    auto pair = make_channel_pair();
    ASSERT_TRUE(pair);
    // Sizes around the probe and buffer boundaries, plus one far beyond a socket buffer,
    // which must travel out of line.
    const std::size_t sizes[] = {1, 4, 4095, 4096, 4097, 65536, 300000, 8u << 20};
    for (std::size_t n : sizes) {
        auto bytes = pattern(n);
        // Nobody reads while this runs, so a send that waited for room in the socket buffer would
        // hang the test.
        auto sent = send_packet(pair->first.get(), bytes);
        ASSERT_TRUE(sent) << n << ": " << sent.error().text;
        auto got = recv_packet(pair->second.get(), true);
        ASSERT_TRUE(got) << got.error().text;
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->payload, bytes) << n;
        EXPECT_TRUE((*got)->fds.empty());
    }
    // Ensures that the last size, 8 MiB, is not below the inline limit.
    EXPECT_LE(inline_payload_limit(), 8u << 20);
}

TEST(Packet, TransfersDescriptorsInOrder) {
    auto pair = make_channel_pair();
    ASSERT_TRUE(pair);
    auto a = make_channel_pair();
    auto b = make_channel_pair();
    ASSERT_TRUE(a && b);
    // Only the numbers are passed; a and b still own their descriptors. The receiver gets new
    // descriptors for the same sockets.
    const int fds[2] = {a->first.get(), b->first.get()};
    const std::vector<std::uint8_t> payload = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(send_packet(pair->first.get(), payload, fds));
    auto got = recv_packet(pair->second.get(), true);
    ASSERT_TRUE(got && got->has_value());
    ASSERT_EQ((*got)->fds.size(), 2u);
    EXPECT_EQ((*got)->payload, payload);
    // The received ends talk to the peers we kept: order is preserved.
    const std::uint8_t one[] = {1, 1, 1, 1};
    const std::uint8_t two[] = {2, 2, 2, 2};
    ASSERT_TRUE(send_packet((*got)->fds[0].get(), one));
    ASSERT_TRUE(send_packet((*got)->fds[1].get(), two));
    auto from_a = recv_packet(a->second.get(), true);
    auto from_b = recv_packet(b->second.get(), true);
    ASSERT_TRUE(from_a && from_a->has_value() && from_b && from_b->has_value());
    EXPECT_EQ((*from_a)->payload[0], 1);
    EXPECT_EQ((*from_b)->payload[0], 2);
}

TEST(Packet, LargePayloadWithDescriptorsKeepsBoth) {
    auto pair = make_channel_pair();
    auto extra = make_channel_pair();
    ASSERT_TRUE(pair && extra);
    auto bytes = pattern(4u << 20);
    const int fds[1] = {extra->first.get()};
    ASSERT_TRUE(send_packet(pair->first.get(), bytes, fds));
    auto got = recv_packet(pair->second.get(), true);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->payload, bytes);
    // A payload sent out of line needs a descriptor of its own. The count of 1 shows that only the
    // caller's descriptor is handed over.
    EXPECT_EQ((*got)->fds.size(), 1u);
}

TEST(Packet, PeerCloseIsDisconnected) {
    auto pair = make_channel_pair();
    ASSERT_TRUE(pair);
    const std::uint8_t one[] = {9};
    ASSERT_TRUE(send_packet(pair->first.get(), one));
    pair->first.reset();
    // What was queued before the close still arrives, then the close is reported.
    auto queued = recv_packet(pair->second.get(), false);
    ASSERT_TRUE(queued && queued->has_value());
    // Waiting must not block once the peer is gone, so both modes have to report the same error.
    for (bool wait : {false, true}) {
        auto got = recv_packet(pair->second.get(), wait);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().disconnected);
        EXPECT_EQ(got.error().text, "disconnected");
    }
    // Writing to a closed peer can raise SIGPIPE, which would end the test process; an error
    // result is required instead.
    auto sent = send_packet(pair->second.get(), one);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().disconnected);
}

TEST(Packet, RejectsUnsealedOutOfLineRegion) {
    auto pair = make_channel_pair();
    ASSERT_TRUE(pair);
    // A writable memfd in place of a sealed one could change under the reader.
    int fd = memfd_create("unsealed", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abcd", 4), 4);
    char nothing = 0;
    // The message carries no bytes, only a descriptor. The receiver must tell it apart from a
    // closed peer, where a read also returns zero bytes.
    iovec iov{&nothing, 0};
    // The buffer is accessed as a cmsghdr, so it needs that alignment. CMSG_SPACE includes the
    // trailing padding, while the CMSG_LEN stored below leaves it out.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    ASSERT_EQ(sendmsg(pair->first.get(), &msg, 0), 0);
    // The queued message holds its own reference to the memfd, so closing this one does not take
    // it from the receiver.
    close(fd);
    auto got = recv_packet(pair->second.get(), true);
    ASSERT_FALSE(got);
    // A refused region is a different failure from a lost peer, and callers can tell by this flag.
    EXPECT_FALSE(got.error().disconnected);
}

}  // namespace
}  // namespace zorvan::framework::ipc
