#pragma once
// One channel message over a Unix SOCK_SEQPACKET socket: the payload bytes in one
// packet, the transferred channel ends as SCM_RIGHTS descriptors in list order.
// A payload too large for one packet travels out of line in a sealed memfd, which
// is sent as the last descriptor of an empty packet.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipc/unique_fd.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::framework::ipc {

// A transport failure; text is for logs. `disconnected` is the peer having gone.
struct TransportError {
    std::string text;
    bool disconnected = false;
    int code = 0;  // errno, where the kernel gave one
};

struct Packet {
    std::vector<std::uint8_t> payload;
    std::vector<UniqueFd> fds;  // transferred channel ends, in list order
};

// Largest payload a message may carry, inline or out of line; a peer cannot make us
// allocate more.
inline constexpr std::size_t kMaxPayloadBytes = 256u << 20;

// Most descriptors one message may carry; more is a protocol error.
inline constexpr std::size_t kMaxTransferredFds = 8;

// Sends one message; never blocks for the peer to read (the socket's queue holds it).
Result<void, TransportError> send_packet(int socket, std::span<const std::uint8_t> payload,
                                         std::span<const int> fds = {});

// Receives one message. With wait=false returns nullopt when nothing is pending.
// End of file is a TransportError with disconnected set and text "disconnected".
Result<std::optional<Packet>, TransportError> recv_packet(int socket, bool wait);

// Creates a connected SOCK_SEQPACKET pair (close-on-exec).
Result<std::pair<UniqueFd, UniqueFd>, TransportError> make_channel_pair();

// Payloads at least this long go out of line; lowered when the kernel refuses one.
std::size_t inline_payload_limit();

}  // namespace zorvan::framework::ipc
