#pragma once
// The free-text edits that rest until the user pauses: each kind of edit becomes one
// update request once it has rested 1500 ms. Main thread only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/request_queue.hpp"
#include "zorvan/net/clock.hpp"

namespace teamhall {

inline constexpr std::int64_t EDIT_REST_MS = 1500;

struct PendingDirectiveUpdate {
    std::string directive_id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> body;
};

struct PendingRoleUpdate {
    std::string directive_id;
    std::string role_id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> autonomy;
    std::optional<std::vector<std::string>> tools;
    std::optional<std::string> body;
};

struct PendingRoleText {
    std::string directive_id;
    std::string role_id;
    std::string content;
};

enum class TextField { Name, Description, Body };

class PendingEdits {
  public:
    using Instant = zorvan::net::Clock::TimePoint;

    explicit PendingEdits(std::shared_ptr<const zorvan::net::Clock> clock);

    // Each restarts its slot's rest. An edit for another item than the one resting in
    // the slot first queues the resting one under its own ids.
    void record_directive(const std::string& directive_id, TextField field, std::string text,
                          RequestQueue& queue);
    void record_role(const std::string& directive_id, const std::string& role_id, TextField field,
                     std::string text, RequestQueue& queue);
    void record_prime(std::string text);
    void record_tasks(const std::string& directive_id, const std::string& role_id, std::string text,
                      RequestQueue& queue);
    void record_learnings(const std::string& directive_id, const std::string& role_id,
                          std::string text, RequestQueue& queue);

    bool empty() const;
    Instant now() const { return clock_->now(); }

    std::optional<PendingDirectiveUpdate> directive;
    std::optional<Instant> directive_edited_at;
    std::optional<PendingRoleUpdate> role;
    std::optional<Instant> role_edited_at;
    std::optional<std::string> prime;
    std::optional<Instant> prime_edited_at;
    std::optional<PendingRoleText> tasks;
    std::optional<Instant> tasks_edited_at;
    std::optional<PendingRoleText> learnings;
    std::optional<Instant> learnings_edited_at;

  private:
    std::shared_ptr<const zorvan::net::Clock> clock_;
};

enum class FlushMode {
    Rested,  // only the slots that have rested EDIT_REST_MS
    All,     // every slot whatever its rest (before exit, and before an editor load)
};

// Queues every due slot in the order directive, role, prime, tasks, learnings; true
// when it took at least one.
bool flush_pending_edits(PendingEdits& edits, RequestQueue& queue,
                         FlushMode mode = FlushMode::Rested);

// Before the editor asks for an item: what was typed into the item it leaves goes out
// first. The worker serves requests in order, so the load of any item, that one again
// included, is answered with every edit typed before it.
void send_before_load(PendingEdits& edits, RequestQueue& queue);

}  // namespace teamhall
