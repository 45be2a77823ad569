#pragma once
// The UI thread's way to the worker: one attempt that never waits; a request that
// does not fit waits, in order, in a bounded outbox that is offered again each turn.

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "main/worker_messages.hpp"
#include "zorvan/net/channel.hpp"

namespace teamhall {

class RequestQueue {
  public:
    static constexpr std::size_t kOutboxCapacity = 256;

    explicit RequestQueue(zorvan::net::Sender<WorkerRequest> sender,
                          std::size_t outbox_capacity = kOutboxCapacity);

    // Queues the request behind every request already waiting; false when it is
    // dropped (the outbox overflowed, logged, or the worker is gone).
    bool send(WorkerRequest request);
    // Moves waiting requests into the channel while it has room; once per turn.
    void offer();

    std::size_t waiting() const { return outbox_.size(); }

  private:
    zorvan::net::Sender<WorkerRequest> sender_;
    std::deque<WorkerRequest> outbox_;
    std::size_t outbox_capacity_;
};

struct WorkerChannels {
    std::shared_ptr<RequestQueue> requests;
    zorvan::net::Receiver<WorkerRequest> request_receiver;
    zorvan::net::Sender<WorkerResponse> response_sender;
    zorvan::net::Receiver<WorkerResponse> responses;
};

// The request channel (32) and the response channel (64).
WorkerChannels make_worker_channels();

}  // namespace teamhall
