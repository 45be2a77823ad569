/*
 * Moves one message at a time over a Unix packet socket, with two routes for the payload. A
 * non-empty payload is tried inline first; once the kernel has refused a length, that length and
 * longer ones go into a sealed memfd, whose descriptor follows the caller's own in an empty
 * packet. The receiver peeks the length, takes bytes and descriptors together, and reads the memfd
 * back when descriptors came without bytes. Empty payloads take the memfd route too, because a
 * packet with neither bytes nor descriptors is read as the peer's close.
 */
#include "ipc/packet.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

namespace zorvan::framework::ipc {
namespace {

// Process-wide: once the kernel refuses a payload inline, payloads at least that
// long go out of line from then on.
std::atomic<std::size_t> g_inline_limit{std::numeric_limits<std::size_t>::max()};

TransportError errno_error(const char* what, int err) {
    return TransportError{std::string(what) + ": " + std::strerror(err), false, err};
}

TransportError disconnected() { return TransportError{"disconnected", true}; }

Result<void, TransportError> send_raw(int socket, std::span<const std::uint8_t> payload,
                                      std::span<const int> fds) {
    // The control buffer below has room for exactly this many, so a longer list would overrun it.
    if (fds.size() > kMaxTransferredFds) {
        return unexpected(TransportError{"too many descriptors in one message"});
    }
    iovec iov{};
    // An empty packet still needs one iovec entry so that it is delivered.
    static const std::uint8_t kNothing = 0;
    iov.iov_base = const_cast<std::uint8_t*>(payload.empty() ? &kNothing : payload.data());
    iov.iov_len = payload.size();
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxTransferredFds)] = {};
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        // CMSG_SPACE counts the padding after the data, CMSG_LEN leaves it out. The receiver
        // derives its count from cmsg_len: on 64-bit Linux three descriptors give 28, less the
        // 16-byte header, divided by 4, so 3.
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        // Without MSG_NOSIGNAL a send to a closed peer would raise SIGPIPE, which by default ends
        // the process, instead of giving EPIPE.
        ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n >= 0) return {};
        if (errno == EINTR) continue;
        int err = errno;
        if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return unexpected(disconnected());
        return unexpected(errno_error("sendmsg", err));
    }
}

Result<UniqueFd, TransportError> make_sealed_memfd(std::span<const std::uint8_t> payload) {
    UniqueFd fd(::memfd_create("zorvan-ipc-payload", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return unexpected(errno_error("memfd_create", errno));
    std::size_t written = 0;
    while (written < payload.size()) {
        ssize_t n = ::write(fd.get(), payload.data() + written, payload.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(errno_error("write memfd", errno));
        }
        written += static_cast<std::size_t>(n);
    }
    // Sealing has to follow the writes, as F_SEAL_WRITE refuses later ones. F_SEAL_SEAL then fixes
    // the set of seals.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        return unexpected(errno_error("seal memfd", errno));
    }
    return fd;
}

// An out-of-line payload must be a fully sealed memfd so the sender cannot change it
// under us; its size is its length.
Result<std::vector<std::uint8_t>, TransportError> read_sealed_memfd(int fd) {
    int seals = ::fcntl(fd, F_GET_SEALS);
    constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    // F_GET_SEALS fails on descriptors that do not support sealing, such as sockets, so those end
    // here too. Seals cannot be removed, so one check holds for the whole read.
    if (seals < 0 || (seals & kNeeded) != kNeeded) {
        return unexpected(TransportError{"out-of-line payload is not a sealed memory file"});
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) return unexpected(errno_error("fstat", errno));
    auto size = static_cast<std::size_t>(st.st_size);
    if (size > kMaxPayloadBytes) {
        return unexpected(TransportError{"out-of-line payload of " + std::to_string(size) +
                                         " bytes exceeds the limit"});
    }
    std::vector<std::uint8_t> out(size);
    // mmap rejects a length of zero, and an empty payload arrives as an empty memfd.
    if (size == 0) return out;
    // The descriptor shares its file offset with the sender, whose writes left it at the end, so a
    // plain read() would find nothing; the mapping starts at offset 0 regardless.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return unexpected(errno_error("mmap", errno));
    std::memcpy(out.data(), map, size);
    ::munmap(map, size);
    return out;
}

}  // namespace

std::size_t inline_payload_limit() { return g_inline_limit.load(std::memory_order_relaxed); }

Result<void, TransportError> send_packet(int socket, std::span<const std::uint8_t> payload,
                                         std::span<const int> fds) {
    if (payload.size() > kMaxPayloadBytes) {
        return unexpected(TransportError{"payload of " + std::to_string(payload.size()) +
                                         " bytes exceeds the limit"});
    }
    if (payload.size() < inline_payload_limit() && !payload.empty()) {
        auto sent = send_raw(socket, payload, fds);
        if (sent || sent.error().disconnected) return sent;
        // EMSGSIZE: too large for one packet. Remember the limit and go out of line.
        if (sent.error().code != EMSGSIZE && sent.error().code != ENOBUFS) return sent;
        // The limit only falls. If 300000 bytes are refused, 300000 and up skip the inline try
        // from then on, while 299999 is still tried. A failed exchange reloads limit, so the loop
        // ends once this or another thread has stored a value no larger than this payload.
        std::size_t limit = inline_payload_limit();
        while (payload.size() < limit &&
               !g_inline_limit.compare_exchange_weak(limit, payload.size(), std::memory_order_relaxed)) {
        }
    }
    // The memfd takes one of the eight places, so a message going this way can carry seven of the
    // caller's descriptors, against eight inline.
    if (fds.size() + 1 > kMaxTransferredFds) {
        return unexpected(TransportError{"too many descriptors in one message"});
    }
    auto memfd = make_sealed_memfd(payload);
    if (!memfd) return unexpected(std::move(memfd).error());
    std::vector<int> all(fds.begin(), fds.end());
    all.push_back(memfd->get());
    // The kernel takes its own reference to the file during sendmsg, so memfd may close its
    // descriptor on return.
    return send_raw(socket, {}, all);
}

Result<std::optional<Packet>, TransportError> recv_packet(int socket, bool wait) {
    int flags = MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT);
    // Learn the packet's size first so that nothing is ever truncated.
    ssize_t size;
    for (;;) {
        std::uint8_t probe = 0;
        // MSG_TRUNC makes recv return the packet's full length though the buffer holds one byte,
        // and MSG_PEEK leaves the packet queued for recvmsg.
        size = ::recv(socket, &probe, 1, MSG_PEEK | MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
        if (size >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return std::optional<Packet>{};
        if (errno == ECONNRESET) return unexpected(disconnected());
        return unexpected(errno_error("recv", errno));
    }
    Packet packet;
    packet.payload.resize(static_cast<std::size_t>(size));
    std::uint8_t empty_buffer = 0;
    iovec iov{};
    iov.iov_base = packet.payload.empty() ? &empty_buffer : packet.payload.data();
    iov.iov_len = packet.payload.empty() ? 1 : packet.payload.size();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxTransferredFds)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    for (;;) {
        n = ::recvmsg(socket, &msg, flags);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return std::optional<Packet>{};
        if (errno == ECONNRESET) return unexpected(disconnected());
        return unexpected(errno_error("recvmsg", errno));
    }
    // Descriptors are taken into packet.fds before the truncation check, so that an error return
    // closes those that did arrive instead of leaking them.
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
            packet.fds.emplace_back(fd);
        }
    }
    if (msg.msg_flags & MSG_CTRUNC) {
        return unexpected(TransportError{"message carried too many descriptors"});
    }
    if (n == 0 && packet.fds.empty()) {
        // SOCK_SEQPACKET reports the peer's close as a zero-length read.
        return unexpected(disconnected());
    }
    if (static_cast<std::size_t>(n) != packet.payload.size()) {
        packet.payload.resize(static_cast<std::size_t>(n));
    }
    // With two channel ends and a memfd, fds holds three; the last is taken off and the other two
    // keep their order. region closes the memfd once the bytes are copied.
    if (packet.payload.empty() && !packet.fds.empty()) {
        UniqueFd region = std::move(packet.fds.back());
        packet.fds.pop_back();
        auto bytes = read_sealed_memfd(region.get());
        if (!bytes) return unexpected(std::move(bytes).error());
        packet.payload = std::move(*bytes);
    }
    return std::optional<Packet>(std::move(packet));
}

Result<std::pair<UniqueFd, UniqueFd>, TransportError> make_channel_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return unexpected(errno_error("socketpair", errno));
    }
    return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

}  // namespace zorvan::framework::ipc
