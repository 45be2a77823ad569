/*
 * Starts a workflow run as a detached coroutine on the runtime's io_context and asks it to stop
 * through a channel. start_run resets the step rows, raises the running flag and leaves the cancel
 * sender and the update receiver in the shared slots, while the task gets the opposite ends.
 * stop_run later finds the cancel sender there.
 */
#include "main/run_callbacks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zorvan/net/runtime.hpp"

namespace taskloom {

namespace asio = boost::asio;
namespace net = zorvan::net;

RunCallbacks::RunCallbacks(net::Runtime& runtime, std::string database_path, std::string client_id,
                           std::string endpoint, WindowRef window, std::shared_ptr<StepListModel> steps,
                           std::shared_ptr<RunSlots> run_slots)
    : runtime_(runtime),
      database_path_(std::move(database_path)),
      client_id_(std::move(client_id)),
      endpoint_(std::move(endpoint)),
      window_(std::move(window)),
      steps_(std::move(steps)),
      slots_(std::move(run_slots)) {}

void RunCallbacks::start_run() {
    auto window = window_.lock();
    if (!window) return;
    std::string workflow_id = window->selected_workflow_id();
    if (workflow_id.empty()) return;
    // Each row goes back to pending with no output, so results of an earlier run don't mix with
    // the new one.
    for (std::size_t i = 0; i < steps_->row_count(); ++i) {
        StepItem row = steps_->row(i);
        row.output.clear();
        row.pending = true;
        row.completed = row.failed = row.running = false;
        steps_->set_row(i, std::move(row));
    }
    window->set_is_running(true);
    auto [cancel_tx, cancel_rx] = net::make_channel<CancelSignal>(kCancelCapacity);
    auto [update_tx, update_rx] = net::make_channel<RunUpdate>(kUpdateCapacity);
    // The slots are filled before the task is spawned, so a stop that follows at once finds this
    // run's sender.
    slots_->cancel.emplace(std::move(cancel_tx));
    slots_->updates.emplace(std::move(update_rx));
    RunConfig config{database_path_, std::move(workflow_id), client_id_, endpoint_};
    asio::co_spawn(runtime_.io_context(),
                   run_workflow_task(std::move(config), std::move(update_tx), std::move(cancel_rx)),
                   asio::detached);
}

void RunCallbacks::stop_run() {
    auto window = window_.lock();
    if (!window) return;
    if (slots_->cancel) {
        asio::co_spawn(runtime_.io_context(), send_cancel(*slots_->cancel), asio::detached);
    }
    // The flag drops right away, without waiting for the task to take the cancel signal, and also
    // when no sender is stored.
    window->set_is_running(false);
}

}  // namespace taskloom
