#pragma once
// The network front: a WebSocket listener whose text frames are JSON-RPC requests, each
// answered by one text frame.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "user_manager.hpp"
#include "zorvan/common/result.hpp"
#include "zorvan/net/listener.hpp"

namespace accountd::server {

// Resolves and binds the address text ("host:port"), then accepts until cancelled.
// Fails with InternalError "Failed to bind to <address>: <reason>".
boost::asio::awaitable<zorvan::Result<void, UserError>> start(std::string address,
                                                              UserManager manager);

// The same; once listening, on_listening gets the bound endpoint (so that a port of 0,
// an ephemeral one, can be found out). A name of its own keeps `start` one function.
boost::asio::awaitable<zorvan::Result<void, UserError>> start_listening(
    std::string address, UserManager manager,
    std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening);

// The request loop of one WebSocket connection.
boost::asio::awaitable<void> serve_connection(zorvan::net::ServerConnection connection,
                                              UserManager manager);

// One request text to its reply text; never fails.
boost::asio::awaitable<std::string> handle_message(std::string_view text,
                                                   const UserManager& manager);

// The method table: decode, input checks, access check, operation, result record.
boost::asio::awaitable<zorvan::Result<nlohmann::json, UserError>> dispatch(
    const UserManager& manager, std::string method, nlohmann::json params);

}  // namespace accountd::server
