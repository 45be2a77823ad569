#pragma once
// A connection's stream below the HTTP and WebSocket layers: plain TCP or TLS over TCP,
// chosen when the connection is made. With one stream type those layers are compiled
// once instead of once for each kind of connection; what differs is a branch per read
// and write.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zorvan::net::detail {

// A read's or write's completion handler of any type behind one type: the TCP and TLS
// operations under it are compiled once instead of once for each operation of the layers
// above. It completes where the handler it holds would have: on that handler's executor,
// as a continuation when that one is.
class AnyIoHandler {
  public:
    using executor_type = boost::asio::any_io_executor;

    template <typename Handler>
    AnyIoHandler(Handler&& handler, const executor_type& fallback)
        : executor_(boost::asio::get_associated_executor(handler, fallback)),
          continuation_(boost_asio_handler_cont_helpers::is_continuation(handler)),
          held_(std::make_unique<Held<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

    executor_type get_executor() const noexcept { return executor_; }

    void operator()(boost::system::error_code ec, std::size_t transferred) {
        // The handler leaves its memory before it runs, as Asio's own do.
        held_.release()->complete(ec, transferred);
    }

    friend bool asio_handler_is_continuation(AnyIoHandler* handler) {
        return handler->continuation_;
    }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void complete(boost::system::error_code ec, std::size_t transferred) = 0;
    };
    template <typename Handler>
    struct Held final : Base {
        explicit Held(Handler&& h) : handler(std::move(h)) {}
        explicit Held(const Handler& h) : handler(h) {}
        void complete(boost::system::error_code ec, std::size_t transferred) override {
            Handler local(std::move(handler));
            delete this;
            std::move(local)(ec, transferred);
        }
        Handler handler;
    };

    executor_type executor_;
    bool continuation_;
    std::unique_ptr<Base> held_;
};

// The first buffers of a sequence, the empty ones left out: one buffer sequence type for
// the operations under the layers above. A read or write may take fewer bytes than it
// was offered, and the layers above go on from there.
template <typename Buffer>
class BufferList {
  public:
    static constexpr std::size_t kMost = 16;

    template <typename Sequence>
    explicit BufferList(const Sequence& buffers) {
        const auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && count_ < kMost;
             ++it) {
            const Buffer buffer(*it);
            if (buffer.size() != 0) items_[count_++] = buffer;
        }
    }

    const Buffer* begin() const noexcept { return items_.data(); }
    const Buffer* end() const noexcept { return items_.data() + count_; }

  private:
    std::array<Buffer, kMost> items_{};
    std::size_t count_ = 0;
};

class AnyStream {
  public:
    using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using executor_type = boost::beast::tcp_stream::executor_type;
    // The TCP stream, also under TLS: what Beast's get_lowest_layer() finds, for
    // deadlines and for closing.
    using next_layer_type = boost::beast::tcp_stream;

    explicit AnyStream(boost::beast::tcp_stream plain) : plain_(std::move(plain)) {}
    explicit AnyStream(Tls tls) : tls_(std::move(tls)) {}
    AnyStream(const executor_type& executor, boost::asio::ssl::context& context)
        : tls_(std::in_place, executor, context) {}
    explicit AnyStream(const executor_type& executor) : plain_(std::in_place, executor) {}

    executor_type get_executor() noexcept { return next_layer().get_executor(); }
    next_layer_type& next_layer() noexcept {
        return tls_ ? boost::beast::get_lowest_layer(*tls_) : *plain_;
    }
    const next_layer_type& next_layer() const noexcept {
        return tls_ ? boost::beast::get_lowest_layer(*tls_) : *plain_;
    }
    // The TLS layer; none on a plain connection.
    Tls* tls() noexcept { return tls_ ? &*tls_ : nullptr; }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto&& handler, const MutableBuffers& to) {
                read_some(BufferList<boost::asio::mutable_buffer>(to),
                          AnyIoHandler(std::forward<decltype(handler)>(handler), get_executor()));
            },
            token, buffers);
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto&& handler, const ConstBuffers& from) {
                write_some(BufferList<boost::asio::const_buffer>(from),
                           AnyIoHandler(std::forward<decltype(handler)>(handler), get_executor()));
            },
            token, buffers);
    }

  private:
    // Defined in any_stream.cpp: compiled once for the whole library.
    void read_some(const BufferList<boost::asio::mutable_buffer>& buffers, AnyIoHandler handler);
    void write_some(const BufferList<boost::asio::const_buffer>& buffers, AnyIoHandler handler);

    // Exactly one is set.
    std::optional<boost::beast::tcp_stream> plain_;
    std::optional<Tls> tls_;
};

// The WebSocket layer closes the connection through these: as TLS does when there is
// TLS, else as TCP does.
template <typename Handler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    if (auto* tls = stream.tls()) {
        async_teardown(role, *tls, std::forward<Handler>(handler));
    } else {
        async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
    }
}

inline void teardown(boost::beast::role_type role, AnyStream& stream,
                     boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    if (auto* tls = stream.tls()) {
        teardown(role, *tls, ec);
    } else {
        teardown(role, stream.next_layer(), ec);
    }
}

}  // namespace zorvan::net::detail
