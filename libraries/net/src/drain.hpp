#pragma once
// Reading what a peer still sends before the socket closes: closed in the middle of a
// message, the peer's unread bytes would turn the close into a reset that loses the
// close frame sent just before.

#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core.hpp>

namespace zorvan::net::detail {

// Shuts the sending side of `lowest` (a beast::basic_stream), reads and discards until
// the peer closes or `limit` passes, then closes it.
template <typename Lowest>
struct DrainOp {
    Lowest& lowest;
    std::chrono::milliseconds limit;
    std::unique_ptr<std::array<char, 4096>> sink;
    bool started = false;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
        if (!started) {
            started = true;
            boost::system::error_code ignored;
            lowest.socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
            lowest.expires_after(limit);
        } else if (ec) {
            lowest.close();
            self.complete(boost::system::error_code{});
            return;
        }
        lowest.async_read_some(boost::asio::buffer(*sink), std::move(self));
    }
};

template <typename Stream, typename Handler>
auto async_drain(Stream& next, std::chrono::milliseconds limit, Handler&& handler) {
    auto& lowest = boost::beast::get_lowest_layer(next);
    using Lowest = std::remove_reference_t<decltype(lowest)>;
    return boost::asio::async_compose<Handler, void(boost::system::error_code)>(
        DrainOp<Lowest>{lowest, limit, std::make_unique<std::array<char, 4096>>()}, handler,
        next.get_executor());
}

}  // namespace zorvan::net::detail
