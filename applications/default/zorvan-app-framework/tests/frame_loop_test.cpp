// The frame loop against an in-process host on real channels, with a renderer that fills
// the current surface the way a guest drawing on its own does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "runtime/frame_loop.hpp"
#include "runtime/guest_capabilities.hpp"
#include "runtime/guest_runtime.hpp"
#include "support/guest_handshake.hpp"
#include "support/test_host.hpp"

namespace zorvan::framework {
namespace {

using ipc::testsupport::TestHost;
using testsupport::handshake;
using testsupport::HandshakeReplies;

// Writes one byte into the current surface; without a ring it fails as the toolkit
// window does.
class FillRenderer final : public FrameRenderer {
public:
    // Only Resized is counted. The other messages are passed over, so taking messages never makes
    // a turn fail.
    Result<void, std::string> take(GuestRuntime&, const std::vector<AppMessage>& messages) override {
        for (const auto& m : messages) {
            if (std::holds_alternative<AppMessage::Resized>(m.value)) ++resizes;
        }
        return {};
    }
    // The count goes up before the allocator is asked for, so renders counts attempts, including
    // one that ends in an error for lack of a ring.
    Result<bool, std::string> render(GuestRuntime& runtime) override {
        ++renders;
        auto allocator = runtime.gpu_allocator();
        if (!allocator) return unexpected(std::move(allocator).error());
        auto surface = (*allocator)->current_surface();
        if (!surface) return unexpected(std::move(surface).error());
        (*surface)->base_address[0] = static_cast<std::uint8_t>(renders);
        return true;
    }
    // The pointer is only kept for comparison, never written through. It shows whether the
    // renderer was handed the next slot rather than the one just sent.
    void presented(GpuSurface* next) override {
        ++presents;
        bound = next;
    }

    int renders = 0;
    int presents = 0;
    int resizes = 0;
    GpuSurface* bound = nullptr;
};

// Each test starts from a finished handshake with a 64x48 window and an announced ring. It then
// plays both ends in turn: queue host messages, run one or more turns, and read what the guest
// sent.
class FrameLoop : public ::testing::Test {
protected:
    // The variables must be set before the handshake, because the guest takes the host's socket
    // and its data folder from them. A failed ASSERT here keeps the test body from running, so the
    // bodies can dereference runtime without checking it.
    void SetUp() override {
        setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        HandshakeReplies replies;
        auto made = handshake(
            host, testsupport::window_of_size(64, 48),
            [] { return GuestRuntime::new_with_capabilities(capabilities::kScribepad); }, &replies);
        ASSERT_TRUE(std::holds_alternative<ipc::InitializeAck>(replies.ack));
        ASSERT_TRUE(std::holds_alternative<ipc::AnnounceGpuSurfaces>(replies.surfaces));
        ASSERT_TRUE(made) << made.error();
        runtime.emplace(std::move(*made));
    }
    void TearDown() override {
        unsetenv("ZORVAN_IPC_SERVER");
        unsetenv("ZORVAN_APP_DATA_DIR");
    }

    // The value is true while the loop should go on and false after a quit; an error means the
    // turn itself failed.
    Result<bool, std::string> turn(const FrameStep& step = {}) {
        return run_frame_turn(*runtime, renderer, step, options);
    }

    // Every frame the host has been told of since the last call.
    std::vector<ipc::FramePresented> frames() {
        std::vector<ipc::FramePresented> out;
        // Messages of other kinds are taken off the queue and dropped here, so a test that cares
        // about them must read the host directly, as the resize test does.
        while (auto m = host.try_receive()) {
            if (auto* f = std::get_if<ipc::FramePresented>(&*m)) out.push_back(*f);
        }
        return out;
    }

    static ipc::VisibilityChanged visibility(bool visible) {
        ipc::VisibilityChanged v;
        v.visible = visible;
        v.minimized = false;
        return v;
    }

    // Members are destroyed in reverse order, so with host above runtime the guest's end goes away
    // while the host still exists.
    TestHost host;
    // Empty until SetUp has completed the handshake, since a runtime can only come out of one.
    std::optional<GuestRuntime> runtime;
    FillRenderer renderer;
    FrameLoopOptions options{false, false};
};

TEST_F(FrameLoop, PresentNamesTheCurrentSurfaceAndMovesTheRingOn) {
    auto& ring = **runtime->gpu_allocator();
    const std::size_t slots = ring.ring_len();
    // With a single slot every index would be 0, and a moving ring would look the same as a still
    // one.
    ASSERT_GT(slots, 1u);
    // One turn more than there are slots makes the ring wrap. With three slots the four frames
    // name surfaces 0, 1, 2, 0, while their frame ids run on as 0, 1, 2, 3.
    for (std::uint64_t i = 0; i < slots + 1; ++i) ASSERT_TRUE(*turn());
    auto sent = frames();
    ASSERT_EQ(sent.size(), slots + 1);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].epoch, runtime->announced_epoch);
        EXPECT_EQ(sent[i].frame_id, i);
        EXPECT_EQ(sent[i].surface_index, i % slots);
        EXPECT_TRUE(sent[i].rects.empty());
        EXPECT_FALSE(sent[i].extra);
    }
    // After slots + 1 presents the ring stands at slot 1, and that must be the surface last handed
    // to presented().
    EXPECT_EQ(renderer.bound, *ring.current_surface());
}

TEST_F(FrameLoop, PresentWithNoBoundSurfaceFailsAndSendsNothing) {
    runtime->drop_gpu_allocator();
    auto presented = runtime->present();
    ASSERT_FALSE(presented);
    EXPECT_EQ(presented.error(), "GPU allocator not initialized");
    // The loop ends with the same text before anything is presented.
    auto ran = run_frame_loop(*runtime, renderer, {}, options);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "GPU allocator not initialized");
    EXPECT_EQ(renderer.presents, 0);
    EXPECT_TRUE(frames().empty());
}

TEST_F(FrameLoop, QuitDuringATurnStillRunsTheStepAndDrawsNothing) {
    struct Case {
        const char* name;
        bool host_closes;
        StepOutcome step_says;
    };
    // The host's quit is never cleared, so it comes last.
    const Case cases[] = {{"step quits", false, StepOutcome::Quit},
                          {"host closes", true, StepOutcome::Continue}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(*turn());
        // Drops the warm-up turn's frame, so that the check at the end of the case sees only what
        // the quitting turn sent.
        frames();
        const int renders_before = renderer.renders;
        ipc::Input input;
        input.event = ipc::PointerMove{};
        host.send(input);
        // The close sits between two messages that must both still arrive. It does not reach the
        // step itself, so the step sees two messages in either case, although the host sends three
        // in the second.
        if (c.host_closes) host.send(ipc::CloseWindow{});
        host.send(ipc::WindowOpened{});
        std::vector<AppMessage> seen;
        auto going = turn([&](const std::vector<AppMessage>& messages) -> Result<StepOutcome, std::string> {
            seen = messages;
            return c.step_says;
        });
        ASSERT_TRUE(going) << going.error();
        EXPECT_FALSE(*going);
        // The turn's other messages still reach the step, the unconsumed host one too.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<AppMessage::Hid>(seen[0].value));
        auto* other = std::get_if<AppMessage::Host>(&seen[1].value);
        ASSERT_NE(other, nullptr);
        EXPECT_TRUE(std::holds_alternative<ipc::WindowOpened>(other->message));
        EXPECT_EQ(renderer.renders, renders_before);
        EXPECT_TRUE(frames().empty());
        // Only the host's close sets the flag. A step that quits leaves it false, so the next case
        // can go on with the same runtime.
        EXPECT_EQ(runtime->quit_requested, c.host_closes);
    }
}

TEST_F(FrameLoop, AResizeWhoseAllocationFailsEndsTheLoopAtTheNextFrame) {
    ASSERT_TRUE(*turn());
    frames();
    const std::uint32_t epoch = runtime->announced_epoch;
    ipc::Resize resize;
    resize.width = 9000;
    resize.height = 48;
    resize.physical_width = 9000;  // beyond the application's largest surface
    resize.physical_height = 48;
    resize.scale_factor = 1.0f;
    host.send(resize);
    int steps = 0;
    // One turn covers it all: the renderer and the step both get the resize, then the turn fails
    // for want of an allocator and its error ends the loop. That is why steps stops at 1.
    auto ran = run_frame_loop(*runtime, renderer, [&](const std::vector<AppMessage>& m) {
        ++steps;
        // EXPECT is needed here, since a failing ASSERT returns void and this lambda returns a
        // Result.
        EXPECT_EQ(m.size(), 1u);
        return Result<StepOutcome, std::string>(StepOutcome::Continue);
    }, options);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "GPU allocator not initialized");
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(renderer.resizes, 1);
    EXPECT_FALSE(runtime->has_gpu_allocator());
    EXPECT_EQ(runtime->announced_epoch, epoch);
    // No new ring was announced and no frame named one.
    while (auto m = host.try_receive()) {
        EXPECT_FALSE(std::holds_alternative<ipc::AnnounceGpuSurfaces>(*m));
        EXPECT_FALSE(std::holds_alternative<ipc::FramePresented>(*m));
    }
}

TEST_F(FrameLoop, PresentOnlyWhileVisibleSkipsHiddenTurns) {
    options.present_only_while_visible = true;
    ASSERT_TRUE(*turn());
    ASSERT_EQ(frames().size(), 1u);

    host.send(visibility(false));
    // The first of these turns takes in the visibility message and already skips its drawing, so
    // renders stays at the 1 from the visible turn.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(*turn());
    EXPECT_FALSE(runtime->visible);
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(renderer.renders, 1);

    host.send(visibility(true));
    ASSERT_TRUE(*turn());
    auto sent = frames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame_id, 1u);  // the ring did not move while hidden
    EXPECT_EQ(sent[0].surface_index, 1u);

    // The toolkit guests' default: hidden or not, every turn presents.
    options.present_only_while_visible = false;
    host.send(visibility(false));
    ASSERT_TRUE(*turn());
    EXPECT_EQ(frames().size(), 1u);
}

}  // namespace
}  // namespace zorvan::framework
