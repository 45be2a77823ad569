#include "startup.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>  // before Asio: its awaitable.hpp needs std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "command_runner.hpp"
#include "logging_setup.hpp"
#include "mcp_server.hpp"
#include "shell_server.hpp"

namespace shellbridge {
namespace {

namespace asio = boost::asio;

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

unsigned worker_count() {
    return std::max(2U, std::thread::hardware_concurrency());
}

}  // namespace

int run() {
    // A client that has gone away must fail writes, not kill the process.
    ::signal(SIGPIPE, SIG_IGN);

    std::optional<asio::io_context> context;
    try {
        context.emplace(static_cast<int>(worker_count()));
    } catch (const std::exception&) {
        write_stderr("Failed building the Runtime\n");
        return 1;
    }

    init_logging();
    logger()->info("Starting Vantrel MCP Server v0.1.0");
    std::unique_ptr<ShellServer> server = ShellServer::create();

    // Commands run in process groups of their own, so a signal that ends the server
    // would not reach them: pass it on, then end the way the signal would have.
    std::optional<asio::signal_set> ending;
    ending.emplace(*context, SIGINT, SIGTERM, SIGHUP);
    ending->async_wait([](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        signal_running_commands(SIGTERM);
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    });

    auto work = asio::make_work_guard(*context);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < worker_count(); ++i) {
        workers.emplace_back([&context] { context->run(); });
    }

    std::promise<zorvan::Result<void, ServeError>> done;
    auto finished = done.get_future();
    auto mcp = std::make_unique<McpServer>(
        *context,
        [&server](std::string method, nlohmann::json params) {
            return server->handle_request(std::move(method), std::move(params));
        },
        STDIN_FILENO, STDOUT_FILENO,
        [&server](const std::string& method, const nlohmann::json& params) {
            return server->answer_at_once(method, params);
        });
    asio::co_spawn(*context, mcp->serve(),
                   [&done](std::exception_ptr error, zorvan::Result<void, ServeError> result) {
                       if (error) {
                           result = zorvan::unexpected(ServeError{ServeError::Kind::Service,
                                                                  "the service task failed",
                                                                  "ServiceError::TaskFailed"});
                       }
                       done.set_value(std::move(result));
                   });
    auto result = finished.get();
    work.reset();
    boost::system::error_code ignored;
    ending->cancel(ignored);
    context->stop();
    for (auto& t : workers) t.join();
    // Whatever owns timers, descriptors or signal waits goes before the context whose
    // services those use. Tasks left behind by an abnormal end go with the context, and
    // they may still refer to the server state, which therefore goes last.
    mcp.reset();
    ending.reset();
    context.reset();
    server.reset();

    if (result) return 0;
    const ServeError& e = result.error();
    if (e.kind == ServeError::Kind::Handshake) {
        write_stderr("Error starting server: " + e.description + "\n");
    }
    write_stderr("Error: " + e.diagnostic + "\n");
    return 1;
}

}  // namespace shellbridge
