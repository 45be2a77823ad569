#pragma once
// The socket both local service clients (AI and speech) open: ws:// only, a Host header
// that names the port, and the connect limit bounding the closing handshake as well.

#include <chrono>
#include <string>

#include "zorvan/common/result.hpp"
#include "zorvan/net/client_socket.hpp"

namespace zorvan::framework::ai {

boost::asio::awaitable<Result<net::ClientSocket, net::ClientConnectError>> connect_service_socket(
    const std::string& endpoint, std::chrono::milliseconds limit);

}  // namespace zorvan::framework::ai
