#pragma once
// Server side of WsConnection, shared by ws_connection.cpp and ws_server.cpp.

#include "zorvan/net/asio.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "zorvan/net/ws_connection.hpp"

namespace zorvan::net::detail {

// Reads the opening request on an accepted socket and either answers the upgrade or
// declines it with the HTTP status that decide() returns for the request target
// (0 accepts).
boost::asio::awaitable<Result<WsConnection, std::string>> accept_ws(
    boost::asio::ip::tcp::socket socket, std::function<unsigned(std::string_view)> decide,
    WsOptions options);

}  // namespace zorvan::net::detail
