#pragma once
// A workflow run: one task on the runtime with its own database connection, one MCP
// client per step. It reaches the window only through RunUpdate messages and is
// stopped, between two steps, only through its cancel channel.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "db/error.hpp"
#include "zorvan/net/channel.hpp"

namespace zorvan::net {
class Runtime;
}

namespace taskloom {

namespace run_update {
struct RunStarted {
    std::string run_id;
};
struct StepStarted {
    std::size_t index;
    std::string step_id;
};
struct StepCompleted {
    std::size_t index;
    std::string step_id;
    std::string output;
};
struct StepFailed {
    std::size_t index;
    std::string step_id;
    std::string error;
};
struct RunCompleted {
    std::string run_id;
};
struct RunFailed {
    std::string run_id;
    std::string error;
};
struct RunCancelled {
    std::string run_id;
};
}  // namespace run_update

using RunUpdate = std::variant<run_update::RunStarted, run_update::StepStarted, run_update::StepCompleted,
                               run_update::StepFailed, run_update::RunCompleted, run_update::RunFailed,
                               run_update::RunCancelled>;

struct CancelSignal {};

inline constexpr std::size_t kCancelCapacity = 8;
inline constexpr std::size_t kUpdateCapacity = 32;

// The window's ends of the latest run's channels; main thread only.
struct RunSlots {
    std::optional<zorvan::net::Sender<CancelSignal>> cancel;
    std::optional<zorvan::net::Receiver<RunUpdate>> updates;
};

struct RunConfig {
    std::string database_path;
    std::string workflow_id;
    std::string client_id;
    std::string endpoint;
};

// Success also when a step failed or the run was cancelled: those are recorded and
// reported here. An error only for a failure of the runner itself.
boost::asio::awaitable<Outcome<void>> run_workflow(RunConfig config,
                                                   zorvan::net::Sender<RunUpdate> updates,
                                                   zorvan::net::Receiver<CancelSignal> cancel);

// run_workflow, then RunFailed {"", message} for its error; the sender goes with it.
boost::asio::awaitable<void> run_workflow_task(RunConfig config, zorvan::net::Sender<RunUpdate> updates,
                                               zorvan::net::Receiver<CancelSignal> cancel);

// One cancel signal, waiting for room; dropped when the run has ended.
boost::asio::awaitable<void> send_cancel(zorvan::net::Sender<CancelSignal> cancel);

}  // namespace taskloom
