// Resting edits on a hand-moved clock, and the UI's request queue with its outbox.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "main/pending_edits.hpp"
#include "main/request_queue.hpp"

namespace teamhall {
namespace {

using namespace std::chrono_literals;
using request::UpdateDirective;
using request::UpdateLearnings;
using request::UpdatePrimeDirective;
using request::UpdateRole;
using request::UpdateTasks;

// Checks how edits rest until they are due and how the resulting requests pass through a bounded
// channel with an outbox. Recording an edit fills a slot in PendingEdits, flushing turns due slots
// into requests on the queue, and drain() reads them from the channel's far end. No worker runs
// and time moves only when a test advances the clock, so results are exact. The queue tests at the
// end build their own channel and read it directly.
class PendingEditsTest : public ::testing::Test {
  protected:
    // Shared with the edits below, so advancing it here ages them. It has to be declared before
    // them.
    std::shared_ptr<zorvan::net::ManualClock> clock = std::make_shared<zorvan::net::ManualClock>();
    WorkerChannels channels = make_worker_channels();
    // Refers into the channels, which must therefore be declared first and outlive it.
    RequestQueue& queue = *channels.requests;
    PendingEdits edits{clock};

    // Takes what is in the channel now, without waiting. Requests in the outbox are not seen until
    // offer() has moved them.
    std::vector<WorkerRequest> drain() {
        std::vector<WorkerRequest> out;
        for (;;) {
            auto next = channels.request_receiver.try_recv();
            if (!next) break;
            out.push_back(std::move(*next));
        }
        return out;
    }
};

TEST_F(PendingEditsTest, AnEditIsDueAfterExactly1500MsOfRest) {
    edits.record_directive("d", TextField::Name, "N", queue);
    clock->advance(1000ms);
    edits.record_directive("d", TextField::Name, "Na", queue);  // restarts the rest
    clock->advance(1499ms);
    // The first edit is 2499 ms old, but the second one restarted the rest and is only 1499 ms
    // old.
    EXPECT_FALSE(flush_pending_edits(edits, queue));
    clock->advance(999us);  // 1499.999 ms: the fraction does not count
    EXPECT_FALSE(flush_pending_edits(edits, queue));
    EXPECT_TRUE(drain().empty());
    clock->advance(1us);
    EXPECT_TRUE(flush_pending_edits(edits, queue));
    // One request with the latest text; the earlier "N" was replaced and never sent.
    EXPECT_EQ(drain(), (std::vector<WorkerRequest>{UpdateDirective{"d", "Na", {}, {}}}));
    EXPECT_TRUE(edits.empty());
    EXPECT_FALSE(edits.directive);
    EXPECT_FALSE(flush_pending_edits(edits, queue));
}

TEST_F(PendingEditsTest, FieldsOfOneItemMergeAndSeparatePausesSendSeparately) {
    edits.record_directive("d", TextField::Name, "N", queue);
    clock->advance(500ms);
    // Comes within the rest of the name edit, so both fields join one request and wait another
    // full 1500 ms.
    edits.record_directive("d", TextField::Body, "B", queue);
    clock->advance(1500ms);
    flush_pending_edits(edits, queue);
    edits.record_role("d", "r", TextField::Description, "about", queue);
    clock->advance(1600ms);
    flush_pending_edits(edits, queue);
    // The description has already been sent and its slot cleared, so this request carries the body
    // alone.
    edits.record_role("d", "r", TextField::Body, "text", queue);
    clock->advance(1500ms);
    flush_pending_edits(edits, queue);
    EXPECT_EQ(drain(),
              (std::vector<WorkerRequest>{
                  UpdateDirective{"d", "N", {}, "B"},
                  UpdateRole{"d", "r", {}, "about", {}, {}, {}},  // never autonomy or tools
                  UpdateRole{"d", "r", {}, {}, {}, {}, "text"}}));
}

// Recorded in a different order from the one they must leave in: directive, role, prime directive,
// tasks, learnings.
TEST_F(PendingEditsTest, DueSlotsGoInTheirFixedOrder) {
    edits.record_learnings("d", "r", "L", queue);
    edits.record_tasks("d", "r", "T", queue);
    edits.record_prime("P");
    edits.record_role("d", "r", TextField::Name, "R", queue);
    edits.record_directive("d", TextField::Name, "D", queue);
    clock->advance(1500ms);
    EXPECT_TRUE(flush_pending_edits(edits, queue));
    EXPECT_EQ(drain(), (std::vector<WorkerRequest>{
                           UpdateDirective{"d", "D", {}, {}},
                           UpdateRole{"d", "r", "R", {}, {}, {}, {}}, UpdatePrimeDirective{"P"},
                           UpdateTasks{"d", "r", "T"}, UpdateLearnings{"d", "r", "L"}}));
}

// A slot holds one item. Recording another item sends the resting one at once under its own ids,
// so its text cannot end up on the new item.
TEST_F(PendingEditsTest, AnotherItemQueuesTheRestingOneUnderItsOwnIds) {
    edits.record_directive("a", TextField::Name, "A", queue);
    edits.record_directive("b", TextField::Body, "B", queue);
    edits.record_role("d", "r1", TextField::Name, "R1", queue);
    edits.record_role("d", "r2", TextField::Name, "R2", queue);
    // The role id is the same but the directive differs, which makes it another item and sends
    // d/r2.
    edits.record_role("e", "r2", TextField::Name, "E", queue);
    edits.record_tasks("d", "r1", "T1", queue);
    edits.record_tasks("d", "r2", "T2", queue);
    edits.record_learnings("d", "r1", "L1", queue);
    edits.record_learnings("d", "r1", "L1b", queue);  // same role: replaced, not sent
    // The clock has not moved: these were sent by the change of item, not by resting.
    EXPECT_EQ(drain(),
              (std::vector<WorkerRequest>{
                  UpdateDirective{"a", "A", {}, {}}, UpdateRole{"d", "r1", "R1", {}, {}, {}, {}},
                  UpdateRole{"d", "r2", "R2", {}, {}, {}, {}}, UpdateTasks{"d", "r1", "T1"}}));
    clock->advance(1500ms);
    flush_pending_edits(edits, queue);
    // The last item recorded in each slot, now rested.
    EXPECT_EQ(drain(),
              (std::vector<WorkerRequest>{
                  UpdateDirective{"b", {}, {}, "B"}, UpdateRole{"e", "r2", "E", {}, {}, {}, {}},
                  UpdateTasks{"d", "r2", "T2"}, UpdateLearnings{"d", "r1", "L1b"}}));
}

TEST_F(PendingEditsTest, FlushingAllIgnoresTheRestAndAClockBehindTheEditWaits) {
    edits.record_prime("P");
    edits.record_tasks("d", "r", "T", queue);
    EXPECT_FALSE(flush_pending_edits(edits, queue));
    // All sends edits that have had no rest, which the flush just before left alone.
    EXPECT_TRUE(flush_pending_edits(edits, queue, FlushMode::All));
    EXPECT_EQ(drain(),
              (std::vector<WorkerRequest>{UpdatePrimeDirective{"P"}, UpdateTasks{"d", "r", "T"}}));
    // An instant later than now (a clock that went back) is not due.
    edits.prime = "Q";
    edits.prime_edited_at = clock->now() + 10s;
    clock->advance(5s);
    // The edit still lies 5 s ahead of the clock, so it has no rest yet.
    EXPECT_FALSE(flush_pending_edits(edits, queue));
}

TEST_F(PendingEditsTest, AnEditThatFindsTheChannelFullWaitsInTheOutbox) {
    // Fills the channel to its capacity, since nothing is reading from it.
    for (int i = 0; i < 32; ++i) queue.send(request::LoadTree{});
    edits.record_prime("P");
    clock->advance(1500ms);
    EXPECT_TRUE(flush_pending_edits(edits, queue));
    // The slot is cleared although the channel had no room: from here on the queue's outbox holds
    // the edit.
    EXPECT_FALSE(edits.prime);
    EXPECT_EQ(queue.waiting(), 1u);
    EXPECT_EQ(drain().size(), 32u);
    // Draining made room in the channel, but the waiting request moves only on this call.
    queue.offer();
    EXPECT_EQ(drain(), (std::vector<WorkerRequest>{UpdatePrimeDirective{"P"}}));
}

TEST(RequestQueueTest, RequestsThatDoNotFitKeepTheirOrderAndOverflowIsDropped) {
    auto [tx, rx] = zorvan::net::make_channel<WorkerRequest>(kRequestCapacity);
    RequestQueue queue(std::move(tx), 3);
    // 32 requests fill the channel and "32", "33" and "34" fill the outbox.
    for (int i = 0; i < 35; ++i) {
        EXPECT_TRUE(queue.send(request::GetDirective{std::to_string(i)}));
    }
    EXPECT_FALSE(queue.send(request::GetDirective{"35"}));  // the outbox holds 3
    EXPECT_EQ(queue.waiting(), 3u);
    std::vector<std::string> seen;
    // Index 1 is GetDirective's place in the request variant, so reordering the variant breaks
    // this line.
    for (int i = 0; i < 2; ++i) seen.push_back(std::get<1>(*rx.try_recv()).directive_id);
    queue.offer();
    // Two places were free, so "32" and "33" moved up and "34" still waits.
    EXPECT_EQ(queue.waiting(), 1u);
    // A new request goes behind the waiting one, not past it.
    EXPECT_TRUE(queue.send(request::GetDirective{"36"}));
    while (auto next = rx.try_recv()) seen.push_back(std::get<1>(*next).directive_id);
    // The channel is empty now, so "34" and "36" both move, in that order.
    queue.offer();
    while (auto next = rx.try_recv()) seen.push_back(std::get<1>(*next).directive_id);
    std::vector<std::string> expected;
    // "35" is missing from the expected list because it was refused when the outbox was full.
    for (int i = 0; i < 35; ++i) expected.push_back(std::to_string(i));
    expected.push_back("36");
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(queue.waiting(), 0u);
}

TEST(RequestQueueTest, AClosedChannelDiscardsAtOnce) {
    auto [tx, rx] = zorvan::net::make_channel<WorkerRequest>(kRequestCapacity);
    RequestQueue queue(std::move(tx));
    { auto gone = std::move(rx); }
    // No reader can come back to a closed channel, so the request is refused and not put in the
    // outbox.
    EXPECT_FALSE(queue.send(request::LoadTree{}));
    EXPECT_EQ(queue.waiting(), 0u);
}

}  // namespace
}  // namespace teamhall
