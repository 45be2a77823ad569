#pragma once
// The guest's two channel ends to the host and the start-up handshake.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/codec.hpp"
#include "ipc/messages.hpp"
#include "ipc/unique_fd.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::framework::ipc {

// A failure of the channel: the text is what logs and start-up errors show.
struct IpcError {
    std::string text;
    bool disconnected = false;
};

class IpcChannel {
public:
    IpcChannel(UniqueFd sender, UniqueFd receiver)
        : sender_(std::move(sender)), receiver_(std::move(receiver)) {}
    IpcChannel(IpcChannel&&) noexcept = default;
    IpcChannel& operator=(IpcChannel&&) noexcept = default;
    ~IpcChannel();

    // Encodes and sends one message; does not wait for the host. The error text is
    // "Failed to send IPC message: " and the cause.
    Result<void, IpcError> send(const GuestToHost& message) const;

    // One pending message, nullopt when nothing is pending, or an error: "disconnected",
    // a transport error, or a payload that does not decode.
    Result<std::optional<HostToGuest>, IpcError> try_recv() const;

    // Blocking receive, used by the handshake only.
    Result<HostToGuest, IpcError> recv_blocking() const;

    int sender_fd() const { return sender_.get(); }
    int receiver_fd() const { return receiver_.get(); }

private:
    // Released in this order: the send end first, then the receive end.
    UniqueFd sender_;
    UniqueFd receiver_;
    mutable std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>();
};

// Connects to the host named by ZORVAN_IPC_SERVER, hands it its channel ends, waits
// without time limit for Initialize and answers InitializeAck. The error is a fixed
// phrase followed by ": " and the cause where there is one.
Result<std::pair<IpcChannel, InitData>, std::string> connect_and_init_with_capabilities(
    const GuestCapabilities& capabilities);

// The payload of the bootstrap message: the u64 values 0 and 1, little-endian.
std::vector<std::uint8_t> bootstrap_payload();

}  // namespace zorvan::framework::ipc
