/*
 * Opens a service socket from an endpoint string, with one time limit for both connecting and
 * closing.
 */
#include "ai/service_socket.hpp"

#include <utility>

#include "zorvan/net/ws_url.hpp"

namespace zorvan::framework::ai {

// The coroutine body runs only once awaited and endpoint is a reference, so the string must live
// until then.
boost::asio::awaitable<Result<net::ClientSocket, net::ClientConnectError>> connect_service_socket(
    const std::string& endpoint, std::chrono::milliseconds limit) {
    auto url = net::parse_ws_url(endpoint);
    if (!url) co_return unexpected(net::ClientConnectError{false, url.error(), 0});
    net::ClientOptions options;
    options.connect_timeout = limit;
    options.close_timeout = limit;
    options.host_port = net::ClientOptions::HostPort::Always;
    co_return co_await net::ClientSocket::connect(std::move(*url), std::move(options));
}

}  // namespace zorvan::framework::ai
