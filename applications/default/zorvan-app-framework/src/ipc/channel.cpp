/*
 * Connects a guest to its host and carries messages between them over Unix sockets. Start-up
 * follows a fixed order: connect to the named server, create one socket pair for each direction,
 * hand the host its two ends, wait for Initialize, then answer with InitializeAck. After that the
 * IpcChannel works alone: send encodes and writes, try_recv polls and recv_blocking waits.
 * Failures come back as results, and channel errors also say whether the peer has gone.
 */
#include "ipc/channel.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ipc/packet.hpp"
#include "ipc/server_path.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"

namespace zorvan::framework::ipc {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("zorvan_app_framework::ipc");
    return log;
}

// The disconnected flag is carried along so that callers can tell a closed peer from other
// failures without reading the text.
IpcError from_transport(const TransportError& e) { return IpcError{e.text, e.disconnected}; }

Result<UniqueFd, std::string> connect_server(const std::string& name) {
    auto path = server_socket_path(name, false);
    if (!path) return unexpected(std::move(path).error());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison leaves room for the terminating zero that the copy below includes. On Linux
    // sun_path has 108 bytes, so the longest path accepted is 107 characters.
    if (path->size() >= sizeof(addr.sun_path)) {
        return unexpected("socket path too long: " + *path);
    }
    std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
    // Sequenced packets keep message boundaries, so the receiver never has to split or join a byte
    // stream.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(std::string("socket: ") + std::strerror(errno));
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
        // A signal interrupted the call before it connected, which is no failure, so it is tried
        // again.
        if (errno == EINTR) continue;
        return unexpected(*path + ": " + std::strerror(errno));
    }
    return fd;
}

}  // namespace

// The explicit resets close the sending end before the receiving end, whatever order the members
// are declared in.
IpcChannel::~IpcChannel() {
    sender_.reset();
    receiver_.reset();
}

Result<void, IpcError> IpcChannel::send(const GuestToHost& message) const {
    // The method is const but writes to buffer_, which is reused from call to call. It takes no
    // lock, so two threads must not send on the same channel at once.
    encode_into(buffer_, message);
    auto sent = send_packet(sender_.get(), buffer_);
    if (!sent) {
        return unexpected(IpcError{"Failed to send IPC message: " + sent.error().text,
                                   sent.error().disconnected});
    }
    return {};
}

Result<std::optional<HostToGuest>, IpcError> IpcChannel::try_recv() const {
    // The call does not wait. An empty optional means that nothing has arrived yet, which callers
    // must keep apart from an error.
    auto packet = recv_packet(receiver_.get(), false);
    if (!packet) return unexpected(from_transport(packet.error()));
    if (!packet->has_value()) return std::optional<HostToGuest>{};
    // Channel ends are never sent to a guest after start-up; any that arrive are closed
    // when the packet goes out of scope.
    auto decoded = decode_host_to_guest((*packet)->payload);
    // The packet has already been taken off the socket, so a later call goes on with the next one.
    if (!decoded) return unexpected(IpcError{decoded.error().text()});
    return std::optional<HostToGuest>(std::move(*decoded));
}

Result<HostToGuest, IpcError> IpcChannel::recv_blocking() const {
    for (;;) {
        auto packet = recv_packet(receiver_.get(), true);
        if (!packet) return unexpected(from_transport(packet.error()));
        // A receive that brings neither a packet nor an error is not passed on; the loop simply
        // waits again.
        if (!packet->has_value()) continue;
        auto decoded = decode_host_to_guest((*packet)->payload);
        if (!decoded) return unexpected(IpcError{decoded.error().text()});
        return std::move(*decoded);
    }
}

// The bytes are the same on each call; what differs from one start-up to the next is the pair of
// descriptors sent with them.
std::vector<std::uint8_t> bootstrap_payload() {
    std::vector<std::uint8_t> out(16, 0);
    out[8] = 1;
    return out;
}

Result<std::pair<IpcChannel, InitData>, std::string> connect_and_init_with_capabilities(
    const GuestCapabilities& capabilities) {
    auto name = zorvan::env_utf8("ZORVAN_IPC_SERVER");
    if (!name) return unexpected(std::string("ZORVAN_IPC_SERVER not set"));
    logger()->info("Connecting to host IPC server: {}", *name);

    auto server = connect_server(*name);
    if (!server) return unexpected("Failed to connect to IPC server: " + server.error());

    auto guest_to_host = make_channel_pair();
    if (!guest_to_host) {
        return unexpected("Failed to create guest->host channel: " + guest_to_host.error().text);
    }
    auto host_to_guest = make_channel_pair();
    if (!host_to_guest) {
        return unexpected("Failed to create host->guest channel: " + host_to_guest.error().text);
    }
    // Each pair is (our end, the host's end).
    auto& [g2h_send, g2h_host_recv] = *guest_to_host;
    auto& [h2g_recv, h2g_host_send] = *host_to_guest;

    // Position alone tells the two descriptors apart: the end the host sends on comes first, then
    // the end it receives on. get() only lends them, so they must stay open until the packet has
    // been sent.
    const int transferred[2] = {h2g_host_send.get(), g2h_host_recv.get()};
    auto sent = send_packet(server->get(), bootstrap_payload(), transferred);
    if (!sent) return unexpected("Failed to send channels to host: " + sent.error().text);
    // The host now holds its ends; dropping ours leaves the host the only holder, so
    // either side sees the other's exit as a disconnect.
    h2g_host_send.reset();
    g2h_host_recv.reset();

    IpcChannel channel(std::move(g2h_send), std::move(h2g_recv));
    logger()->info("IPC channels established, waiting for initialization...");

    auto first = channel.recv_blocking();
    if (!first) return unexpected("Failed to receive init message: " + first.error().text);
    // init points into first, so first has to stay alive and unchanged for as long as init is
    // used.
    auto* init = std::get_if<Initialize>(&*first);
    if (init == nullptr) {
        return unexpected(std::string("Expected Initialize message, got something else"));
    }
    logger()->info("Received initialization for guest {}, windows={}", debug_text(init->guest_id),
                   init->windows.size());
    // This check must come before the front() call below, which is undefined on an empty list.
    if (init->windows.empty()) return unexpected(std::string("No initial window"));

    const HostCapabilities& host = init->capabilities;
    if (host.client_id) logger()->info("Host provided client_id: {}", *host.client_id);
    if (host.language) logger()->info("Host provided language: {}", *host.language);
    if (host.locale) logger()->info("Host provided locale: {}", *host.locale);
    logger()->info("Host color_scheme: {}", debug_text(host.color_scheme));

    // This is a reference into init->windows, which is moved into the acknowledgement further
    // down. Everything needed from it has to be copied into data before that.
    const WindowConfig& first_window = init->windows.front();
    InitData data;
    data.guest_id = init->guest_id;
    data.window_id = first_window.id;
    data.width = first_window.width;
    data.height = first_window.height;
    data.physical_width = first_window.physical_width;
    data.physical_height = first_window.physical_height;
    data.scale_factor = first_window.scale_factor;
    data.window_mode = first_window.mode;
    data.client_id = host.client_id;
    data.language = host.language;
    data.locale = host.locale;
    data.color_scheme = host.color_scheme;

    logger()->info("Sending InitializeAck to host...");
    // The host gets its guest id and window list back, together with the capabilities passed in by
    // the caller.
    InitializeAck ack{init->guest_id, capabilities, std::move(init->windows)};
    if (auto ok = channel.send(GuestToHost{std::move(ack)}); !ok) {
        // The channel's own text starts with its fixed phrase; keep only the cause.
        static constexpr std::string_view kPrefix = "Failed to send IPC message: ";
        std::string cause = ok.error().text;
        if (cause.starts_with(kPrefix)) cause.erase(0, kPrefix.size());
        return unexpected("Failed to send InitializeAck: " + cause);
    }
    logger()->info("InitializeAck sent successfully");
    // The server socket has served its purpose once the acknowledgement is out, as all later
    // traffic uses the two channels. On the early returns above, the destructors close whatever
    // was open.
    server->reset();
    return std::make_pair(std::move(channel), std::move(data));
}

}  // namespace zorvan::framework::ipc
