#include "service.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/auth_provider.hpp"
#include "blocking_pool.hpp"
#include "capability/capability_client.hpp"
#include "crypto.hpp"
#include "session_cleanup_task.hpp"
#include "user_store.hpp"
#include "zorvan/common/logging.hpp"

namespace accountd {

namespace asio = boost::asio;

namespace {

using ServeFn = decltype(ServiceBindings::serve);

asio::awaitable<void> server_task(std::string address, UserManager manager, ServeFn serve) {
    auto served = co_await serve(std::move(address), std::move(manager));
    if (!served)
        zorvan::log::get("accountd")->error("Server error: {}", served.error().to_string());
}

// Wipes the database key on every way out of start-up.
struct KeyHolder {
    std::string key;
    KeyHolder() = default;
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    ~KeyHolder() { wipe(key); }
};

}  // namespace

std::string ServiceError::to_string() const {
    if (const auto* e = std::get_if<ConfigError>(&error_)) return e->to_string();
    if (const auto* e = std::get_if<UserError>(&error_)) return e->to_string();
    return std::get<IoError>(error_).message;
}

std::string ServiceError::debug() const {
    if (const auto* e = std::get_if<ConfigError>(&error_)) return e->debug();
    if (const auto* e = std::get_if<UserError>(&error_)) return e->debug();
    return "IoError(" + debug_quoted(std::get<IoError>(error_).message) + ")";
}

std::string listen_address(const UserManagerConfig& config) {
    return config.host + ":" + std::to_string(config.port);
}

asio::awaitable<zorvan::Result<void, ServiceError>> run_service(
    ServiceBindings bindings, std::shared_ptr<BlockingPool> blocking) {
    using Failure = zorvan::Unexpected<ServiceError>;
    if (bindings.init_logging) zorvan::log::init("accountd=info");
    auto log = zorvan::log::get("accountd");
    log->info("Starting accountd");

    auto loaded = load_config_from(config_candidates(), bindings.env);
    if (!loaded) co_return Failure(std::move(loaded).error());
    const UserManagerConfig config = std::move(loaded).value();

    const bool keychain =
        bindings.env("ZORVAN_ENCRYPTION") == std::optional<std::string>("keychain");
    for (const std::string& warning : default_secret_warnings(config, keychain)) {
        log->warn("{}", warning);
    }

    KeyHolder key;
    if (!keychain && config.database.key) {
        key.key = *config.database.key;
    } else if (bindings.resolve_db_key) {
        // Named, not a temporary: GCC 12 mishandles temporaries across a co_await.
        KeyRequest request{kServiceId, config.database.identity_capability, kDbKeyCredentialId};
        key.key = co_await bindings.resolve_db_key(std::move(request));
    } else {
        co_return Failure(UserError::internal("no database key resolution is bound in this build"));
    }
    log->info("DB encryption key acquired");

    auto store =
        co_await blocking->call([&] { return UserStore::open(config.database.path, key.key); });
    if (!store) co_return Failure(std::move(store).error());

    std::shared_ptr<AuthProvider> auth = create_auth_provider(config.auth, *store, blocking);

    std::string service_url = config.capability.service_url;
    std::string admin_token = config.capability.admin_token;
    auto capability_client = co_await capability::CapabilityClient::connect(
        std::move(service_url), std::move(admin_token), std::move(bindings.connect_capability));
    if (!capability_client) co_return Failure(std::move(capability_client).error());

    UserManager manager{config, *store, auth, *capability_client, blocking};

    auto executor = co_await asio::this_coro::executor;
    if (config.session.cleanup_interval_secs == 0) {
        log->warn("session.cleanup_interval_secs is 0; expired sessions are removed every second");
    }
    asio::co_spawn(executor,
                   session_cleanup_task(*store, blocking, config.session.cleanup_interval_secs),
                   asio::detached);
    if (bindings.serve) {
        asio::co_spawn(executor, server_task(listen_address(config), manager, bindings.serve),
                       asio::detached);
    }

    // Until here SIGINT keeps its default action and ends the process at once.
    asio::signal_set signals(executor);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) co_return Failure(IoError{ec.message()});
    if (bindings.on_serving) bindings.on_serving();
    co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Failure(IoError{ec.message()});

    log->info("Shutting down accountd");
    // The server task, the cleanup task and every connection end with the runtime,
    // which the process entry stops next.
    co_return zorvan::Result<void, ServiceError>{};
}

int run_process(ServiceBindings bindings) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<asio::io_context> io;
    std::shared_ptr<BlockingPool> blocking;
    std::vector<std::thread> workers;
    try {
        io = std::make_unique<asio::io_context>(static_cast<int>(threads));
        blocking = std::make_shared<BlockingPool>(bindings.blocking_threads);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }
    auto work = asio::make_work_guard(*io);
    try {
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io->run(); });
    } catch (const std::exception& e) {
        io->stop();
        for (auto& t : workers) t.join();
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }

    std::promise<zorvan::Result<void, ServiceError>> finished;
    asio::co_spawn(*io, run_service(std::move(bindings), blocking),
                   [&finished](std::exception_ptr failure, zorvan::Result<void, ServiceError> r) {
                       if (failure) {
                           std::string what = "unexpected failure";
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               what = e.what();
                           } catch (...) {
                           }
                           r = zorvan::unexpected(ServiceError(UserError::internal(what)));
                       }
                       finished.set_value(std::move(r));
                   });
    zorvan::Result<void, ServiceError> result = finished.get_future().get();

    // Shut the runtime down: no task runs any more once the workers are joined. The
    // blocking pool ends before the io_context, whose destruction drops the tasks.
    work.reset();
    io->stop();
    for (auto& t : workers) t.join();
    blocking->shutdown();
    io.reset();
    blocking.reset();

    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().debug().c_str());
        std::fflush(stderr);
        return 1;
    }
    return 0;
}

}  // namespace accountd
