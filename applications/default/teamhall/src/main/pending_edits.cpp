/*
 * Collects text edits in five slots, each paired with the time of its last edit, and turns them
 * into update requests on the queue. Recording an edit merges it into its slot or replaces the
 * content, and restarts the time; flushing takes the slots that are due and empties them. The
 * time, not the content, marks a slot as occupied, so the two must be set and cleared together.
 */
#include "main/pending_edits.hpp"

namespace teamhall {

namespace {

// Fields not edited stay unset, so the request carries only what was typed. A second edit of the
// same field replaces the first.
void set_field(TextField field, std::string text, std::optional<std::string>& name,
               std::optional<std::string>& description, std::optional<std::string>& body) {
    switch (field) {
        case TextField::Name:
            name = std::move(text);
            break;
        case TextField::Description:
            description = std::move(text);
            break;
        case TextField::Body:
            body = std::move(text);
            break;
    }
}

WorkerRequest directive_request(PendingDirectiveUpdate u) {
    return request::UpdateDirective{std::move(u.directive_id), std::move(u.name),
                                    std::move(u.description), std::move(u.body)};
}

WorkerRequest role_request(PendingRoleUpdate u) {
    return request::UpdateRole{std::move(u.directive_id), std::move(u.role_id),  std::move(u.name),
                               std::move(u.description),  std::move(u.autonomy), std::move(u.tools),
                               std::move(u.body)};
}

// Shared by all slots: checks whether the slot is due, empties it, then queues the request that
// build makes from its content.
template <typename Slot, typename Build>
bool take(std::optional<Slot>& slot, std::optional<PendingEdits::Instant>& at,
          const PendingEdits& edits, FlushMode mode, RequestQueue& queue, Build build) {
    if (!at) return false;
    if (mode == FlushMode::Rested) {
        auto now = edits.now();
        // A clock reading earlier than the edit leaves the slot waiting.
        if (now < *at) return false;
        // Whole milliseconds, rounded down: 1499.9 ms counts as 1499 and waits, 1500 is taken.
        // Edits at 0 and 1000 ms go out together, at 2500 ms at the earliest.
        auto rested = std::chrono::duration_cast<std::chrono::milliseconds>(now - *at).count();
        if (rested < EDIT_REST_MS) return false;
    }
    // Content and time are cleared together, so the next flush cannot send the same edit twice.
    auto content = std::exchange(slot, std::nullopt);
    at.reset();
    if (content) queue.send(build(std::move(*content)));
    return true;
}

}  // namespace

PendingEdits::PendingEdits(std::shared_ptr<const zorvan::net::Clock> clock)
    : clock_(std::move(clock)) {}

void PendingEdits::record_directive(const std::string& directive_id, TextField field,
                                    std::string text, RequestQueue& queue) {
    // One slot holds one directive. Without this send, text typed into the previous directive
    // would be merged under the new id.
    if (directive && directive->directive_id != directive_id) {
        queue.send(directive_request(std::move(*directive)));
        directive.reset();
    }
    if (!directive) directive = PendingDirectiveUpdate{directive_id, {}, {}, {}};
    set_field(field, std::move(text), directive->name, directive->description, directive->body);
    directive_edited_at = clock_->now();
}

void PendingEdits::record_role(const std::string& directive_id, const std::string& role_id,
                               TextField field, std::string text, RequestQueue& queue) {
    // Both ids are compared, since roles of two directives may share a role id.
    if (role && (role->directive_id != directive_id || role->role_id != role_id)) {
        queue.send(role_request(std::move(*role)));
        role.reset();
    }
    if (!role) role = PendingRoleUpdate{directive_id, role_id, {}, {}, {}, {}, {}};
    set_field(field, std::move(text), role->name, role->description, role->body);
    role_edited_at = clock_->now();
}

void PendingEdits::record_prime(std::string text) {
    prime = std::move(text);
    prime_edited_at = clock_->now();
}

void PendingEdits::record_tasks(const std::string& directive_id, const std::string& role_id,
                                std::string text, RequestQueue& queue) {
    // Each edit carries the whole text, so for the same role the older text is simply replaced;
    // only another role's text has to be queued first. No reset is needed, as the slot is assigned
    // right after.
    if (tasks && (tasks->directive_id != directive_id || tasks->role_id != role_id)) {
        auto t = std::move(*tasks);
        queue.send(request::UpdateTasks{std::move(t.directive_id), std::move(t.role_id),
                                        std::move(t.content)});
    }
    tasks = PendingRoleText{directive_id, role_id, std::move(text)};
    tasks_edited_at = clock_->now();
}

void PendingEdits::record_learnings(const std::string& directive_id, const std::string& role_id,
                                    std::string text, RequestQueue& queue) {
    if (learnings && (learnings->directive_id != directive_id || learnings->role_id != role_id)) {
        auto l = std::move(*learnings);
        queue.send(request::UpdateLearnings{std::move(l.directive_id), std::move(l.role_id),
                                            std::move(l.content)});
    }
    learnings = PendingRoleText{directive_id, role_id, std::move(text)};
    learnings_edited_at = clock_->now();
}

bool PendingEdits::empty() const {
    // Goes by the times, the same test that take() uses to see whether a slot is occupied.
    return !directive_edited_at && !role_edited_at && !prime_edited_at && !tasks_edited_at &&
           !learnings_edited_at;
}

bool flush_pending_edits(PendingEdits& edits, RequestQueue& queue, FlushMode mode) {
    bool took = false;
    // The |= operator does not short-circuit, so the later slots are still tried after one has
    // been taken.
    took |= take(edits.directive, edits.directive_edited_at, edits, mode, queue, directive_request);
    took |= take(edits.role, edits.role_edited_at, edits, mode, queue, role_request);
    took |= take(edits.prime, edits.prime_edited_at, edits, mode, queue, [](std::string body) {
        return WorkerRequest(request::UpdatePrimeDirective{std::move(body)});
    });
    took |= take(edits.tasks, edits.tasks_edited_at, edits, mode, queue, [](PendingRoleText t) {
        return WorkerRequest(request::UpdateTasks{std::move(t.directive_id), std::move(t.role_id),
                                                  std::move(t.content)});
    });
    took |=
        take(edits.learnings, edits.learnings_edited_at, edits, mode, queue, [](PendingRoleText t) {
            return WorkerRequest(request::UpdateLearnings{
                std::move(t.directive_id), std::move(t.role_id), std::move(t.content)});
        });
    return took;
}

void send_before_load(PendingEdits& edits, RequestQueue& queue) {
    // Ignores the rest time: an edit typed 10 ms ago is queued too, ahead of the load that the
    // caller sends next.
    flush_pending_edits(edits, queue, FlushMode::All);
}

}  // namespace teamhall
