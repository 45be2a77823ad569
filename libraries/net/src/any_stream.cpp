/*
 * Hands each read or write, together with its handler, to the TLS stream when there is one and
 * otherwise to the TCP stream.
 */
#include "any_stream.hpp"

namespace zorvan::net::detail {

void AnyStream::read_some(const BufferList<boost::asio::mutable_buffer>& buffers,
                          AnyIoHandler handler) {
    if (tls_) {
        tls_->async_read_some(buffers, std::move(handler));
    } else {
        plain_->async_read_some(buffers, std::move(handler));
    }
}

void AnyStream::write_some(const BufferList<boost::asio::const_buffer>& buffers,
                           AnyIoHandler handler) {
    if (tls_) {
        tls_->async_write_some(buffers, std::move(handler));
    } else {
        // Dereferenced without a check: the constructors set plain_ whenever they leave tls_
        // empty.
        plain_->async_write_some(buffers, std::move(handler));
    }
}

}  // namespace zorvan::net::detail
