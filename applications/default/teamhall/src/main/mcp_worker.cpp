/*
 * Runs one coroutine that takes requests from a channel, turns each into a call on the MCP client
 * and sends the outcome back as a response. The loop has two modes: with a client it serves the
 * replay queue, then its own reloads, then the channel; without one it alternates between connect
 * attempts and timed waits on the channel. Call results pass through shared bookkeeping that
 * decides whether an outage starts, goes on or ends, and whether an update goes back into the
 * waiting queue. State belongs to this single coroutine and has no lock, so calls must stay one
 * after another.
 */
#include "main/mcp_worker.hpp"

#include "zorvan/net/asio.hpp"

#include <algorithm>
#include <deque>
#include <optional>

#include "zorvan/common/logging.hpp"
#include "zorvan/net/async.hpp"

namespace teamhall {

using zorvan::unexpected;

namespace asio = boost::asio;
namespace net = zorvan::net;
using steady = std::chrono::steady_clock;

namespace {

// Kept apart from the prefix table because a LoadRoleFiles request has two answers but only one
// entry there, which serves the tasks half.
constexpr std::string_view kReadLearningsPrefix = "Read learnings failed: ";
constexpr const char* kInvalidRolePath = "Invalid role path";

// Decides what survives an outage: requests named here are queued and sent later. Creates, deletes
// and loads are not among them and get an error instead, so a new alternative added here will also
// be replayed after a reconnect.
bool is_update(const WorkerRequest& request) {
    return std::holds_alternative<request::UpdateDirective>(request) ||
           std::holds_alternative<request::UpdateRole>(request) ||
           std::holds_alternative<request::UpdatePrimeDirective>(request) ||
           std::holds_alternative<request::UpdateTasks>(request) ||
           std::holds_alternative<request::UpdateLearnings>(request);
}

// Both ids are checked before joining, so the result has exactly one slash: "ops" and "lead" give
// "ops/lead", while "ops/x" and "lead" give nothing. Callers must handle the empty result before
// any call to the service.
std::optional<std::string> role_path(const std::string& directive_id, const std::string& role_id) {
    if (!valid_role_path_part(directive_id) || !valid_role_path_part(role_id)) return std::nullopt;
    return directive_id + "/" + role_id;
}

// The next request, or nothing when the deadline passed first; `closed` is set when
// every sender is gone and nothing is left.
asio::awaitable<std::optional<WorkerRequest>> recv_until(net::Receiver<WorkerRequest>& rx,
                                                         steady::time_point deadline,
                                                         bool& closed) {
    // The same notifier is woken by the timer and handed to the channel, so one wait covers both
    // events. The handler holds its own copy because it can still run, with an error code, after
    // this coroutine has returned.
    net::Notifier waiter;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([waiter](boost::system::error_code ec) {
        // Cancelling the timer completes the handler with an error; only a real expiry may wake
        // the waiter.
        if (!ec) waiter.notify();
    });
    // A wake-up does not say what caused it, so each round looks at the channel again. The pop
    // comes before the deadline check: a request that is already there when time runs out is still
    // returned and not left for the next turn.
    for (;;) {
        std::optional<WorkerRequest> out;
        auto status = rx.pop_or_wait(out, &waiter);
        if (status == net::PopStatus::Received) {
            timer.cancel();
            co_return out;
        }
        if (status == net::PopStatus::Disconnected) {
            timer.cancel();
            closed = true;
            co_return std::nullopt;
        }
        if (steady::now() >= deadline) co_return std::nullopt;
        co_await net::async_wait(waiter);
    }
}

// Lets a success response be built before the outcome is checked. The value is moved out, but the
// outcome still tests as a success, which reply() relies on; after a failure the empty value is
// discarded there.
template <typename T>
T value_or_empty(mcp::Outcome<T>& outcome) {
    return outcome ? std::move(*outcome) : T{};
}

class Worker {
  public:
    Worker(net::Receiver<WorkerRequest>& requests, net::Sender<WorkerResponse>& responses,
           WorkerSettings& settings)
        : requests_(requests), responses_(responses), settings_(settings) {}

    asio::awaitable<void> run() {
        for (;;) {
            // An empty client_ is what selects the disconnected mode. Every path that loses the
            // connection resets it through begin_outage(), so the next round comes here.
            if (!client_) {
                bool go_on = co_await disconnected_turn();
                if (!go_on) break;
                continue;
            }
            std::optional<WorkerRequest> next;
            bool own = false;
            // The channel is not read until both queues are drained. Updates kept from an outage
            // therefore reach the service before anything the UI sent later, and the reloads then
            // show their effect.
            if (!replay_.empty()) {
                next = std::move(replay_.front());
                replay_.pop_front();
            } else if (!reloads_.empty()) {
                next = std::move(reloads_.front());
                reloads_.pop_front();
                // Marks the request as one the UI did not ask for, which changes how reply()
                // treats a lost connection.
                own = true;
            } else {
                next = co_await net::async_recv(requests_);
                // Nothing received means every sender is gone, so the worker ends.
                if (!next) break;
                if (!client_->connected()) {
                    // Gone while idle: connect again before serving it.
                    begin_outage(nullptr, "MCP connection closed");
                    held_ = std::move(next);
                    continue;
                }
            }
            bool go_on = co_await serve(std::move(*next), own);
            if (!go_on) break;
        }
        client_.reset();
    }

  private:
    // The wait before the next connect attempt: none after a connection whose calls were
    // answered, else the back-off step of the attempts made since; the last step repeats.
    std::chrono::milliseconds backoff_wait() const {
        // With the default steps, the first failed attempt raises the count to 1 and waits
        // steps[0], 1 s; the second waits 2 s; the seventh would index 6, is capped at 5 and waits
        // 30 s. The zero case must return early, since the subtraction below would wrap around.
        if (unanswered_attempts_ == 0) return std::chrono::milliseconds(0);
        const auto& steps = settings_.backoff;
        if (steps.empty()) return std::chrono::milliseconds(1000);
        return steps[std::min<std::size_t>(unanswered_attempts_ - 1, steps.size() - 1)];
    }

    // Without a connection: try one when due, else wait for a request until then.
    asio::awaitable<bool> disconnected_turn() {
        // next_attempt_ starts at the clock's epoch, so the first turn tries to connect at once.
        if (steady::now() >= next_attempt_) {
            auto connected = co_await mcp::McpClient::connect(settings_.endpoint, settings_.client);
            // A service that takes the connection and drops it unanswered counts as a
            // failed attempt: the back-off starts over only once a call is answered.
            ++unanswered_attempts_;
            if (connected) {
                client_.emplace(std::move(*connected));
                // Only a connection made during an outage needs a replay and reloads. A first
                // connect that succeeds skips this, and nothing is loaded until the UI asks. The
                // outage flag itself stays set until a call is answered.
                if (outage_) {
                    // Kept updates first, in order; then what the outage may have hidden.
                    replay_.insert(replay_.end(), std::make_move_iterator(kept_.begin()),
                                   std::make_move_iterator(kept_.end()));
                    kept_.clear();
                    // The request taken when the idle connection was found gone goes behind the
                    // kept updates.
                    if (held_) replay_.push_back(std::move(*std::exchange(held_, std::nullopt)));
                    reloads_.clear();
                    reloads_.emplace_back(request::LoadTree{});
                    reloads_.emplace_back(request::LoadAvailableTools{});
                    // Asked for only while the front matter is still unknown; once it has been
                    // read, a reconnect does not load the prime directive again.
                    if (!prime_front_matter_) reloads_.emplace_back(request::GetPrimeDirective{});
                }
                co_return true;
            }
            mark_outage(connected.error().message);
            // The count was raised before this, so a failed attempt waits at least the first
            // back-off step.
            next_attempt_ = steady::now() + backoff_wait();
            // Only the first failed connect of an outage sends this error. Later attempts just
            // refresh why_, and requests arriving meanwhile still get their own errors.
            if (!outage_reported_) {
                outage_reported_ = true;
                WorkerResponse error = response::Error{"MCP connect failed: " + why_};
                bool sent = co_await answer(std::move(error));
                if (!sent) co_return false;
            }
            // A held request waits for one connect attempt only. When that fails it is treated
            // like any other request without a connection: kept if it is an update, refused
            // otherwise.
            if (held_) {
                WorkerRequest held = std::move(*std::exchange(held_, std::nullopt));
                co_return co_await unserved(std::move(held));
            }
            co_return true;
        }
        bool closed = false;
        auto next = co_await recv_until(requests_, next_attempt_, closed);
        if (closed) co_return false;
        // The deadline passed without a request; returning true brings the loop back here, now
        // with an attempt due.
        if (!next) co_return true;
        co_return co_await unserved(std::move(*next));
    }

    // A request while there is no connection: an update waits, the rest fail now.
    asio::awaitable<bool> unserved(WorkerRequest request) {
        // With the default limit of 256, the 257th waiting update falls through and is refused
        // with its error, while the ones already queued stay. The limit is checked only here, not
        // when begin_outage() rebuilds the queue.
        if (is_update(request) && kept_.size() < settings_.kept_updates) {
            kept_.push_back(std::move(request));
            co_return true;
        }
        co_return co_await refuse(request, why_);
    }

    // Answers a request that cannot be served with its error(s).
    asio::awaitable<bool> refuse(const WorkerRequest& request, const std::string& why) {
        WorkerResponse first = response::Error{std::string(error_prefix(request)) + why};
        // A role file load is answered once for tasks and once for learnings, so a refusal must
        // also send two errors. The result of the first send is ignored; the second one reports a
        // closed channel.
        if (std::holds_alternative<request::LoadRoleFiles>(request)) {
            (void)co_await answer(std::move(first));
            WorkerResponse second = response::Error{std::string(kReadLearningsPrefix) + why};
            co_return co_await answer(std::move(second));
        }
        co_return co_await answer(std::move(first));
    }

    // False means nobody reads responses any more. Callers pass it up unchanged until run() leaves
    // its loop, so it must not be used to signal a failed call.
    asio::awaitable<bool> answer(WorkerResponse response) {
        auto status = co_await net::async_send(responses_, std::move(response));
        if (status == net::SendStatus::Closed) {
            zorvan::log::get("teamhall")->info("Response channel closed, MCP worker exiting");
            co_return false;
        }
        co_return true;
    }

    // The log tells an outage once as it starts and once as it ends.
    void mark_outage(const std::string& why) {
        // Updated before the early return, so refusals quote the latest cause even though the log
        // has only the first one.
        why_ = why;
        if (outage_) return;
        outage_ = true;
        zorvan::log::get("teamhall")->warn("MCP service unavailable: {}", why);
    }

    // After a call: one that the service answered ends an outage and the back-off.
    void settle(bool answered) {
        // An error returned over a live connection also counts as answered. A call that died with
        // the connection changes nothing here, so the attempt count keeps growing and the back-off
        // goes on.
        if (!answered) return;
        unanswered_attempts_ = 0;
        if (!outage_) return;
        outage_ = false;
        outage_reported_ = false;
        zorvan::log::get("teamhall")->info("MCP service available again");
    }

    // After a failed call: a gone connection starts an outage, and an update that it
    // took along waits for the next connection.
    bool lost_connection(const WorkerRequest& request, const std::string& why) {
        // False covers two cases, a connection that is still up and a lost one whose request is
        // not an update; in both the caller still owes an error answer. True means the update is
        // queued again and must not be answered now, or the UI would see an error for an edit that
        // is still going out.
        if (client_->connected()) return false;
        bool keep = is_update(request);
        begin_outage(keep ? &request : nullptr, why);
        return keep;
    }

    // The updates not yet sent wait again, in order; the reloads are made anew.
    void begin_outage(const WorkerRequest* unsent, const std::string& why) {
        // Destroys the client, so references to it held by callers are dead from here on.
        client_.reset();
        mark_outage(why);
        next_attempt_ = steady::now() + backoff_wait();
        // Rebuilds the queue in sending order. If A was in flight with updates B and C still in
        // the replay queue, kept_ becomes A, B, C, and the next connection sends them in that
        // order.
        std::deque<WorkerRequest> again;
        if (unsent) again.push_back(*unsent);
        for (auto& r : replay_) {
            if (is_update(r)) again.push_back(std::move(r));
        }
        replay_.clear();
        // Dropped without an answer, as nobody asked for them; the next connection during the
        // outage queues them afresh.
        reloads_.clear();
        for (auto& r : kept_) again.push_back(std::move(r));
        kept_ = std::move(again);
    }

    // A reload of the worker's own that the connection took down says nothing: the next
    // connection makes it again.
    template <typename T>
    asio::awaitable<bool> reply(const WorkerRequest& request, mcp::Outcome<T>& outcome,
                                WorkerResponse success, bool own) {
        // Must come before the connection is examined for loss: settling can clear the attempt
        // count that begin_outage() uses for the next wait.
        settle(outcome || client_->connected());
        if (outcome) co_return co_await answer(std::move(success));
        std::string message = std::string(error_prefix(request)) + outcome.error().message;
        // client_ is empty here only if lost_connection() has just started an outage. A reload
        // that fails on a live connection still sends its error, since no reconnect would repeat
        // it.
        if (lost_connection(request, outcome.error().message) || (own && !client_)) co_return true;
        WorkerResponse error = response::Error{std::move(message)};
        co_return co_await answer(std::move(error));
    }

    asio::awaitable<bool> serve(WorkerRequest request, bool own = false) {
        // Valid only up to reply(), which may reset client_. The request and the outcome are
        // locals of this coroutine, so the references handed to reply() stay valid while it is
        // awaited.
        auto& client = *client_;
        // The case numbers are positions in the WorkerRequest variant. Reordering its alternatives
        // without changing the cases makes std::get throw, and the prefix table in error_prefix()
        // follows the same order.
        switch (request.index()) {
            case 0: {
                auto r = co_await client.list_tree();
                WorkerResponse ok = response::TreeLoaded{value_or_empty(r)};
                co_return co_await reply(request, r, std::move(ok), own);
            }
            case 1: {
                auto& q = std::get<request::GetDirective>(request);
                auto r = co_await client.get_directive(q.directive_id);
                // The ids and the load value of the request travel back with the detail, so the
                // receiver can tell which load this answers. The same holds for roles.
                WorkerResponse ok = response::DirectiveLoaded{
                    r ? std::move(*r) : mcp::DirectiveDetail{}, q.directive_id, q.load};
                co_return co_await reply(request, r, std::move(ok), own);
            }
            case 2: {
                auto& q = std::get<request::CreateDirective>(request);
                auto r = co_await client.create_directive(q.id, q.name);
                WorkerResponse ok = response::DirectiveCreated{q.id};
                co_return co_await reply(request, r, std::move(ok), own);
            }
            case 3: {
                auto& q = std::get<request::UpdateDirective>(request);
                auto r =
                    co_await client.update_directive(q.directive_id, q.name, q.description, q.body);
                WorkerResponse ok = response::DirectiveUpdated{};
                co_return co_await reply(request, r, std::move(ok), own);
            }
            case 4: {
                auto& q = std::get<request::DeleteDirective>(request);
                auto r = co_await client.delete_directive(q.directive_id);
                WorkerResponse ok = response::DirectiveDeleted{};
                co_return co_await reply(request, r, std::move(ok), own);
            }
            case 5: {
                auto& q = std::get<request::GetRole>(request);
                auto r = co_await client.get_role(q.directive_id, q.role_id);
                WorkerResponse ok = response::RoleLoaded{r ? std::move(*r) : mcp::RoleDetail{},
                                                         q.directive_id, q.role_id, q.load};
                co_return co_await reply(request, r, std::move(ok), own);
            }
            case 6: {
                auto& q = std::get<request::CreateRole>(request);
                auto r = co_await client.create_role(q.directive_id, q.id, q.name);
                WorkerResponse ok = response::RoleCreated{q.directive_id, q.id};
                co_return co_await reply(request, r, std::move(ok), own);
            }
            case 7: {
                auto& q = std::get<request::UpdateRole>(request);
                auto r = co_await client.update_role(q.directive_id, q.role_id, q.name,
                                                     q.description, q.autonomy, q.tools, q.body);
                WorkerResponse ok = response::RoleUpdated{};
                co_return co_await reply(request, r, std::move(ok), own);
            }
            case 8: {
                auto& q = std::get<request::DeleteRole>(request);
                auto r = co_await client.delete_role(q.directive_id, q.role_id);
                WorkerResponse ok = response::RoleDeleted{};
                co_return co_await reply(request, r, std::move(ok), own);
            }
            case 9: {
                const std::uint64_t load = std::get<request::GetPrimeDirective>(request).load;
                auto r = co_await client.read_prime_directive();
                // Saved before the answer goes out, because the response carries the body alone
                // and a later update has to put the front matter back.
                if (r) prime_front_matter_ = r->front_matter;
                WorkerResponse ok = response::PrimeDirectiveLoaded{r ? r->body : "", load};
                co_return co_await reply(request, r, std::move(ok), own);
            }
            case 10: {
                // The window edits the body alone; the front matter read with it goes back
                // in front of it as it came.
                auto& q = std::get<request::UpdatePrimeDirective>(request);
                auto r = co_await client.update_prime_directive(prime_front_matter_.value_or("") +
                                                                q.body);
                WorkerResponse ok = response::PrimeDirectiveUpdated{};
                co_return co_await reply(request, r, std::move(ok), own);
            }
            case 11: {
                auto r = co_await client.list_available_tools();
                WorkerResponse ok = response::AvailableToolsLoaded{value_or_empty(r)};
                co_return co_await reply(request, r, std::move(ok), own);
            }
            case 12:
                // The own flag is not passed on, as the worker never queues this request for
                // itself.
                co_return co_await load_role_files(std::get<request::LoadRoleFiles>(request));
            case 13: {
                auto& q = std::get<request::UpdateTasks>(request);
                auto path = role_path(q.directive_id, q.role_id);
                // Refused without contacting the service, so the outage state and the back-off
                // stay as they are.
                if (!path) co_return co_await refuse(request, kInvalidRolePath);
                auto r = co_await client.update_tasks(*path, q.content);
                WorkerResponse ok = response::TasksUpdated{};
                co_return co_await reply(request, r, std::move(ok), own);
            }
            case 14: {
                auto& q = std::get<request::UpdateLearnings>(request);
                auto path = role_path(q.directive_id, q.role_id);
                if (!path) co_return co_await refuse(request, kInvalidRolePath);
                auto r = co_await client.update_learnings(*path, q.content);
                WorkerResponse ok = response::LearningsUpdated{};
                co_return co_await reply(request, r, std::move(ok), own);
            }
            default:
                break;
        }
        co_return true;
    }

    // Two halves: a failed tasks read does not stop the learnings read, and a closed
    // channel on the first answer drops only that answer.
    asio::awaitable<bool> load_role_files(const request::LoadRoleFiles& q) {
        // A copy in variant form, needed because refuse() and error_prefix() take the whole
        // request.
        WorkerRequest request = q;
        auto path = role_path(q.directive_id, q.role_id);
        if (!path) co_return co_await refuse(request, kInvalidRolePath);
        auto tasks = co_await client_->read_tasks(*path);
        WorkerResponse first =
            tasks ? WorkerResponse(response::TasksLoaded{*tasks, q.directive_id, q.role_id})
                  : WorkerResponse(response::Error{std::string(error_prefix(request)) +
                                                   tasks.error().message});
        // Settled after each half, so a tasks read that was answered ends the outage even if the
        // learnings read then loses the connection.
        settle(tasks || client_->connected());
        (void)co_await net::async_send(responses_, std::move(first));
        // begin_outage() destroys the client, so the learnings read cannot be tried. Its error is
        // sent here with the same cause, which keeps the count at two answers for each request.
        if (!tasks && !client_->connected()) {
            std::string why = tasks.error().message;
            begin_outage(nullptr, why);
            WorkerResponse second = response::Error{std::string(kReadLearningsPrefix) + why};
            co_return co_await answer(std::move(second));
        }
        auto learnings = co_await client_->read_learnings(*path);
        settle(learnings || client_->connected());
        WorkerResponse second =
            learnings
                ? WorkerResponse(response::LearningsLoaded{*learnings, q.directive_id, q.role_id})
                : WorkerResponse(response::Error{std::string(kReadLearningsPrefix) +
                                                 learnings.error().message});
        // No update is passed on, since a read is not repeated; its error still goes out below.
        if (!learnings && !client_->connected()) begin_outage(nullptr, learnings.error().message);
        co_return co_await answer(std::move(second));
    }

    // These three refer to the parameters of run_mcp_worker(), whose coroutine frame must outlive
    // the worker.
    net::Receiver<WorkerRequest>& requests_;
    net::Sender<WorkerResponse>& responses_;
    WorkerSettings& settings_;

    std::optional<mcp::McpClient> client_;
    std::deque<WorkerRequest> kept_;     // updates waiting for a connection
    std::deque<WorkerRequest> replay_;   // served before the channel once connected
    std::deque<WorkerRequest> reloads_;  // the worker's own, after the replay
    std::optional<WorkerRequest> held_;  // taken while the connection had gone
    bool outage_ = false;                // from a failed connect or lost connection to an answer
    bool outage_reported_ = false;       // the outage's connect failure was answered
    std::optional<std::string> prime_front_matter_;  // set once the prime directive was read
    std::size_t unanswered_attempts_ = 0;            // connect attempts since a call was answered
    steady::time_point next_attempt_{};
    // Cause of the latest failure, quoted when requests are refused during an outage.
    std::string why_;
};

}  // namespace

bool valid_role_path_part(std::string_view id) {
    // Only the exact names "." and ".." are refused; "a..b" or "..." passes.
    if (id.empty() || id == "." || id == "..") return false;
    return std::none_of(id.begin(), id.end(), [](char c) {
        // Where char is signed, bytes of non-ASCII UTF-8 text are negative and would count as
        // control characters; the cast makes 0xC3 compare as 195, so such ids are accepted.
        auto b = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || b < 0x20 || b == 0x7F;
    });
}

std::string_view error_prefix(const WorkerRequest& request) {
    // One entry for each variant alternative, in the same order: index 0 is the tree load and
    // index 12 the tasks read. The lookup has no bounds check, so a new alternative needs its
    // entry at the matching position.
    static constexpr std::string_view kPrefixes[] = {
        "Load tree failed: ",
        "Get directive failed: ",
        "Create directive failed: ",
        "Update directive failed: ",
        "Delete directive failed: ",
        "Get role failed: ",
        "Create role failed: ",
        "Update role failed: ",
        "Delete role failed: ",
        "Get prime directive failed: ",
        "Update prime directive failed: ",
        "Load available tools failed: ",
        "Read tasks failed: ",
        "Update tasks failed: ",
        "Update learnings failed: ",
    };
    return kPrefixes[request.index()];
}

asio::awaitable<void> run_mcp_worker(net::Receiver<WorkerRequest> requests,
                                     net::Sender<WorkerResponse> responses,
                                     WorkerSettings settings) {
    {
        // The worker keeps references, so the channel ends and settings are taken by value and
        // live in this coroutine's frame. The inner block makes the worker end before they are
        // released.
        Worker worker(requests, responses, settings);
        co_await worker.run();
    }
    // The client went with the worker; then the sender, then the receiver.
    { auto gone = std::move(responses); }
    { auto gone = std::move(requests); }
}

}  // namespace teamhall
