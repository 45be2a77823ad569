#pragma once
// The Model Context Protocol server layer over a pair of file descriptors: one JSON-RPC
// 2.0 message a line, the initialize handshake, and every later request handled in a
// task of its own with its answer written as soon as it is ready; a request that waits
// for nothing is answered at once instead.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "rpc_error.hpp"
#include "zorvan/common/result.hpp"

namespace shellbridge {

// How serving ended when it did not end normally.
struct ServeError {
    enum class Kind { Handshake, Service };
    Kind kind = Kind::Service;
    std::string description;  // for "Error starting server: "
    std::string diagnostic;   // for "Error: "
};

class McpServer {
  public:
    // Answers one request: a result object, or an error for the response.
    using Handler = std::function<boost::asio::awaitable<zorvan::Result<nlohmann::json, RpcError>>(
        std::string method, nlohmann::json params)>;

    // The handler's answer given on the reading thread, for a request that waits for
    // nothing; nothing when the request must run as a task of its own.
    using Immediate = std::function<std::optional<zorvan::Result<nlohmann::json, RpcError>>(
        const std::string& method, const nlohmann::json& params)>;

    McpServer(boost::asio::io_context& context, Handler handler, int input_fd, int output_fd,
              Immediate immediate = {});
    ~McpServer();
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    // Performs the handshake, then serves until the input ends and every request has
    // been answered.
    boost::asio::awaitable<zorvan::Result<void, ServeError>> serve();

    // The protocol version answered to a client that asked for `requested`.
    static std::string negotiate_version(const std::string& requested);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace shellbridge
