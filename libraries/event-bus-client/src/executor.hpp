#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zorvan::event_bus_client {

// The io_context's own executor behind a strand, so that background tasks and
// sockets get strands of their own rather than sharing the caller's.
inline boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& executor) {
    using Plain = boost::asio::io_context::executor_type;
    if (const auto* strand = executor.target<boost::asio::strand<Plain>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

}  // namespace zorvan::event_bus_client
