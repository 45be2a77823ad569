#include "service.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/auth_provider.hpp"
#include "blocking_pool.hpp"
#include "capability/capability_client.hpp"
#include "crypto.hpp"
#include "session_cleanup_task.hpp"
#include "user_store.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/credential_manager_client/db_key.hpp"
#include "zorvan/net/descriptor_limit.hpp"
#include "zorvan/net/runtime.hpp"

namespace accountd {

namespace asio = boost::asio;

asio::awaitable<zorvan::Result<std::string, UserError>> resolve_db_key(KeyRequest request) {
    namespace cm = zorvan::credential_manager_client;
    // Named locals, not temporaries built inside the co_await: GCC 12 destroys those twice.
    std::string service_id = std::move(request.service_id);
    std::string identity = std::move(request.identity_capability);
    std::string credential_id = std::move(request.credential_id);
    std::string db_path = std::move(request.db_path);
    cm::DbKeyOptions options;  // not the default argument, which would be such a temporary
    auto key = co_await cm::resolve_db_key(std::move(service_id), std::move(identity),
                                           std::move(credential_id), std::move(db_path),
                                           std::move(options));
    if (!key) co_return zorvan::unexpected(UserError::storage(key.error().to_string()));
    co_return std::move(key).value();
}

namespace {

using ServeFn = decltype(ServiceBindings::serve);

// What ends the wait of start-up: the interrupt, or the server failing. Both are handled
// on one strand, so a failure that comes before the wait begins is not lost.
struct StopSignal {
    explicit StopSignal(asio::strand<asio::any_io_executor> on)
        : strand(std::move(on)), signals(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::signal_set signals;
    std::optional<UserError> failure;
};

// A server that ends by an error or an exception ends the service, with a log line:
// without its listener the service would run on unreachable.
asio::awaitable<void> server_task(std::string address, UserManager manager, ServeFn serve,
                                  std::shared_ptr<StopSignal> stop) {
    std::optional<UserError> failure;
    try {
        auto served = co_await serve(std::move(address), std::move(manager));
        if (served) co_return;
        failure = std::move(served).error();
    } catch (const std::exception& e) {
        failure = UserError::internal(e.what());
    } catch (...) {
        failure = UserError::internal("unexpected failure");
    }
    zorvan::log::get("accountd")->error("Server error: {}", failure->to_string());
    asio::post(stop->strand, [stop, error = std::move(*failure)]() mutable {
        stop->failure = std::move(error);
        stop->signals.cancel();
    });
}

struct StopReason {
    boost::system::error_code wait_error;
    std::optional<UserError> failure;
};

// Runs on the stop signal's strand.
asio::awaitable<StopReason> wait_for_stop(std::shared_ptr<StopSignal> stop) {
    StopReason reason;
    if (!stop->failure) {
        co_await stop->signals.async_wait(
            asio::redirect_error(asio::use_awaitable, reason.wait_error));
    }
    reason.failure = stop->failure;
    co_return reason;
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
    } else {
        // Named, not a temporary: GCC 12 mishandles temporaries across a co_await.
        KeyRequest request{kServiceId, config.database.identity_capability, kDbKeyCredentialId,
                           config.database.path};
        auto resolved = co_await bindings.resolve_db_key(std::move(request));
        if (!resolved) co_return Failure(std::move(resolved).error());
        key.key = std::move(resolved).value();
    }
    log->info("DB encryption key acquired");

    auto store =
        co_await blocking->call([&] { return UserStore::open(config.database.path, key.key); });
    if (!store) co_return Failure(std::move(store).error());

    std::shared_ptr<AuthProvider> auth = create_auth_provider(config.auth, *store, blocking);

    std::string service_url = config.capability.service_url;
    std::string admin_token = config.capability.admin_token;
    capability::ConfigureClient configure = std::move(bindings.configure_capability);
    Clock clock = system_clock_seconds;
    auto capability_client = co_await capability::CapabilityClient::connect(
        std::move(service_url), std::move(admin_token), std::move(configure), std::move(clock));
    if (!capability_client) co_return Failure(std::move(capability_client).error());

    UserManager manager{config, *store, auth, *capability_client, blocking};

    auto executor = co_await asio::this_coro::executor;
    if (config.session.cleanup_interval_secs == 0) {
        log->warn("session.cleanup_interval_secs is 0; expired sessions are removed every second");
    }
    asio::co_spawn(executor,
                   session_cleanup_task(*store, blocking, config.session.cleanup_interval_secs),
                   asio::detached);

    // From here SIGINT is ours; before, it kept its default action and ended the process.
    auto stop = std::make_shared<StopSignal>(asio::make_strand(executor));
    boost::system::error_code ec;
    stop->signals.add(SIGINT, ec);
    if (ec) co_return Failure(IoError{ec.message()});
    if (bindings.serve) {
        asio::co_spawn(executor, server_task(listen_address(config), manager, bindings.serve, stop),
                       asio::detached);
    }
    if (bindings.on_serving) bindings.on_serving();
    auto strand = stop->strand;
    StopReason reason = co_await asio::co_spawn(strand, wait_for_stop(stop), asio::use_awaitable);
    if (reason.failure) co_return Failure(std::move(*reason.failure));
    if (reason.wait_error) co_return Failure(IoError{reason.wait_error.message()});

    log->info("Shutting down accountd");
    // The server task, the cleanup task and every connection end with the runtime,
    // which the process entry stops next.
    co_return zorvan::Result<void, ServiceError>{};
}

int run_process(ServiceBindings bindings) {
    // Each connection holds a descriptor: the server sizes its connection limit by this.
    zorvan::net::raise_descriptor_limit();
    // As many workers as the cores the process may run on, not as the machine has.
    const unsigned threads = zorvan::net::usable_cores();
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
