/*
 * Passes UI requests to the worker without waiting and without reordering them. send first lets
 * offer drain the outbox and tries the channel itself only when nothing is left waiting; otherwise
 * the request joins the back. make_worker_channels builds both channels and gives the request
 * sender to the shared RequestQueue.
 */
#include "main/request_queue.hpp"

#include "zorvan/common/logging.hpp"

namespace teamhall {

RequestQueue::RequestQueue(zorvan::net::Sender<WorkerRequest> sender, std::size_t outbox_capacity)
    : sender_(std::move(sender)), outbox_capacity_(outbox_capacity) {}

bool RequestQueue::send(WorkerRequest request) {
    offer();
    if (outbox_.empty()) {
        // push_or_wait leaves the value where it is when the channel is full.
        auto status = sender_.push_or_wait(request, nullptr);
        if (status == zorvan::net::PushStatus::Sent) return true;
        if (status == zorvan::net::PushStatus::Closed) return false;
    }
    // Reached when the channel is full or older requests still wait; at capacity the newcomer is
    // dropped and the waiting ones stay.
    if (outbox_.size() >= outbox_capacity_) {
        zorvan::log::get("teamhall")->error("Request queue full; a request was dropped");
        return false;
    }
    outbox_.push_back(std::move(request));
    return true;
}

void RequestQueue::offer() {
    while (!outbox_.empty()) {
        auto status = sender_.push_or_wait(outbox_.front(), nullptr);
        if (status == zorvan::net::PushStatus::Full) return;
        if (status == zorvan::net::PushStatus::Closed) {
            // Nothing waiting can be delivered any more; with the outbox empty, send goes on to
            // the channel and returns false.
            outbox_.clear();
            return;
        }
        outbox_.pop_front();
    }
}

WorkerChannels make_worker_channels() {
    auto [request_tx, request_rx] = zorvan::net::make_channel<WorkerRequest>(kRequestCapacity);
    auto [response_tx, response_rx] = zorvan::net::make_channel<WorkerResponse>(kResponseCapacity);
    return WorkerChannels{std::make_shared<RequestQueue>(std::move(request_tx)),
                          std::move(request_rx), std::move(response_tx), std::move(response_rx)};
}

}  // namespace teamhall
