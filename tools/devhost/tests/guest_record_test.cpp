/*
 * Checks the record the host keeps of what a guest sent, and the text made from it. The first test
 * fixes the exact one-line description of several message types. The second adds messages to a
 * GuestRecord and checks that neighbouring frames share one entry, while counts and report lines
 * still account for every frame.
 */
#include "devhost/guest_record.hpp"

#include <gtest/gtest.h>

#include "runtime/guest_capabilities.hpp"

namespace devhost {
namespace {

ipc::FramePresented frame(std::uint32_t epoch, std::uint64_t id, std::uint8_t surface) {
    ipc::FramePresented f;
    f.epoch = epoch;
    f.frame_id = id;
    f.surface_index = surface;
    return f;
}

TEST(devhostGuestRecord, DescribesTheMessagesGuestsSend) {
    ipc::InitializeAck ack;
    ack.guest_id = *ipc::GuestId::parse("550e8400-e29b-41d4-a716-446655440000");
    ack.capabilities = zorvan::framework::capabilities::kPlugbay;
    ack.windows.resize(1);
    EXPECT_EQ(describe(ack),
              "InitializeAck guest_id=550e8400-e29b-41d4-a716-446655440000 windows=1 flags=1,0,0 "
              "size=8192x8192 mode=0 number=1 selector=0 native_resolution=none "
              "initial_window_size=900x580 ring_size=3");

    ipc::AnnounceGpuSurfaces announce;
    announce.epoch = 1;
    announce.count = 1;
    announce.surfaces.push_back({0, 800, 600, 3200, ipc::SurfaceHandle::io_surface(123)});
    EXPECT_EQ(describe(announce),
              "AnnounceGpuSurfaces epoch=1 count=1 [0: 800x600 stride=3200 id=123]");

    EXPECT_EQ(describe(frame(1, 0, 0)), "FramePresented epoch=1 frame=0 surface=0");

    ipc::MetricsReport report;
    report.echo_1 = 5;
    report.echo_2 = 7;
    // Only the two echoes are set above; the rest of the line shows the defaults of a new report,
    // among them value_7=1.
    EXPECT_EQ(describe(report),
              "MetricsReport echo_1=5 echo_2=7 value_3=0 value_4=0 value_5=0 value_6=0 value_7=1 "
              "windows=0");
}

TEST(devhostGuestRecord, KeepsRunsOfFramesSmall) {
    GuestRecord record;
    ipc::MetricsReport report;
    record.add(report);
    // The surfaces run 0, 1, 2, 0, 1, so the last frame of this run has id 4 and surface 1.
    for (std::uint64_t i = 0; i < 5; ++i) record.add(frame(1, i, static_cast<std::uint8_t>(i % 3)));
    record.add(report);
    record.add(frame(1, 5, 2));
    record.add(frame(1, 6, 0));

    // Four entries from nine messages: report, five frames, report, two frames. The report in the
    // middle ends the first run.
    ASSERT_EQ(record.entries().size(), 4u);
    EXPECT_EQ(record.entries()[1].count, 5u);
    EXPECT_EQ(record.entries()[1].last_frame, frame(1, 4, 1));
    // Counts go by message, not by entry: 5 + 2 frames.
    EXPECT_EQ(record.count(10), 7u);  // FramePresented
    EXPECT_EQ(record.count(3), 2u);   // MetricsReport
    EXPECT_EQ(record.count(0), 0u);

    auto lines = record.report_lines();
    // One line per report, three for the run of five and two for the run of two: 1 + 3 + 1 + 2.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], "FramePresented epoch=1 frame=0 surface=0");
    EXPECT_EQ(lines[2], "... 3 more FramePresented");
    EXPECT_EQ(lines[3], "FramePresented epoch=1 frame=4 surface=1");
    // Two frames: both shown, nothing between.
    EXPECT_EQ(lines[5], "FramePresented epoch=1 frame=5 surface=2");
    EXPECT_EQ(lines[6], "FramePresented epoch=1 frame=6 surface=0");
}

}  // namespace
}  // namespace devhost
