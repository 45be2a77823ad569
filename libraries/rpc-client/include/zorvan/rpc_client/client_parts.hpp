#pragma once
// What both clients hold and start: the configuration, the connection with its
// reconnection task, and the caches with their sweep. Each client's Inner derives
// from ClientParts and adds how its caches are emptied; only the clients' sources
// include this header.

#include "zorvan/net/asio.hpp"

#include <memory>
#include <string>
#include <utility>

#include "zorvan/common/logging.hpp"
#include "zorvan/common/result.hpp"
#include "zorvan/rpc_client/stop_signal.hpp"

namespace zorvan::rpc_client {

template <typename Config, typename Connection, typename Cache>
struct ClientParts {
    using Error = typename decltype(std::declval<const Config&>().validate())::error_type;

    ClientParts(Config cfg, std::shared_ptr<Connection> connection, std::shared_ptr<Cache> cache,
                const std::string& log_target)
        : config(std::move(cfg)),
          connection_manager(std::move(connection)),
          cache_manager(std::move(cache)),
          log(zorvan::log::get(log_target)) {}

    // Validates config, connects, and starts the reconnection task and the sweep on
    // the calling task's executor. Inner is constructed as ClientParts is.
    template <typename Inner>
    static boost::asio::awaitable<Result<std::shared_ptr<Inner>, Error>> open(
        Config config, std::string log_target) {
        auto valid = config.validate();
        if (!valid) co_return unexpected(std::move(valid).error());
        auto executor = co_await boost::asio::this_coro::executor;
        auto cache = std::make_shared<Cache>(config);
        auto connection = std::make_shared<Connection>(config, executor);
        auto connected = co_await connection->connect();
        if (!connected) co_return unexpected(std::move(connected).error());
        auto inner = std::make_shared<Inner>(std::move(config), std::move(connection),
                                             std::move(cache), log_target);
        inner->connection_manager->start_reconnection_task();
        boost::asio::co_spawn(executor, sweep(inner->cache_manager, inner->sweep_stop),
                              boost::asio::detached);
        co_return std::move(inner);
    }

    // Ends the sweep, the reconnection task and the connection.
    void stop() {
        sweep_stop.stop();
        connection_manager->shutdown();
    }

    Config config;
    std::shared_ptr<Connection> connection_manager;
    std::shared_ptr<Cache> cache_manager;
    StopSignal sweep_stop;
    std::shared_ptr<spdlog::logger> log;

  private:
    static boost::asio::awaitable<void> sweep(std::shared_ptr<Cache> cache, StopSignal stop) {
        co_await cache->cleanup_task(std::move(stop));
    }
};

}  // namespace zorvan::rpc_client
