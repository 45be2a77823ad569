// The toolkit guest end to end: the real test guest program with a QML window under
// the stand-in host, input in, frames out.
#include <gtest/gtest.h>

#include "devhost/host.hpp"
#include "test_support.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace devhost {
namespace {

using testing::kTimeout;
using testing::TempDir;

struct Pixel {
    std::uint8_t b, g, r, a;
};

class QmlGuest : public ::testing::Test {
protected:
    void start(bool hidden = false) {
        HostOptions o;
        o.guest_argv = {zorvan::testing::program_relative(QML_TEST_GUEST_BINARY)};
        o.socket_name = dir / "host.sock";
        o.data_dir = dir / "data";
        o.guest_env = {{"XDG_RUNTIME_DIR", dir.path().string()}};
        o.guest_stderr_path = dir / "guest.err";
        o.width = 400;
        o.height = 300;
        o.scale = 2.0f;
        o.start_hidden = hidden;
        o.timeout = kTimeout;
        auto created = Host::create(o);
        ASSERT_TRUE(created) << created.error();
        host.emplace(std::move(*created));
        auto started = host->start();
        ASSERT_TRUE(started) << started.error() << "\n" << stderr_text();
    }

    Pixel pixel(std::uint32_t x, std::uint32_t y) {
        auto view = host->presented_surface();
        EXPECT_TRUE(view) << view.error();
        const std::uint8_t* p = view->data + y * view->stride + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }

    void fresh_frame() {
        auto frame = host->wait_fresh_frame();
        ASSERT_TRUE(frame) << frame.error() << "\n" << stderr_text();
    }

    std::string stderr_text() { return testing::read_text(dir / "guest.err"); }

    TempDir dir;
    std::optional<Host> host;
};

TEST_F(QmlGuest, ClickAndTypingReachTheWindowAndChangeThePixels) {
    start();
    fresh_frame();
    // The square sits at (20, 20)-(80, 80) in surface pixels; host positions are
    // logical, so (25, 25) at scale 2 lands on (50, 50).
    Pixel before = pixel(50, 50);
    EXPECT_EQ(before.r, 0xFF);
    EXPECT_EQ(before.g, 0x00);
    ASSERT_TRUE(host->send_input(ipc::PointerDown{1, {25, 25}, ipc::MouseButton::Left, {}, {}, 1}));
    ASSERT_TRUE(host->send_input(ipc::PointerUp{1, {25, 25}, ipc::MouseButton::Left, {}, 2}));
    fresh_frame();
    Pixel after = pixel(50, 50);
    EXPECT_EQ(after.r, 0x00);
    EXPECT_EQ(after.g, 0xFF);

    // Text lands in the focused field at (100, 20)-(300, 50): black glyphs appear on
    // the blue background.
    auto field_ink = [&] {
        int dark = 0;
        for (std::uint32_t y = 20; y < 50; ++y) {
            for (std::uint32_t x = 100; x < 300; ++x) dark += pixel(x, y).b < 0x60 ? 1 : 0;
        }
        return dark;
    };
    const int ink_before = field_ink();
    ASSERT_TRUE(host->send_input(ipc::KeyDown{ipc::KeyCode::of(ipc::KeyCodeName::H), 0, {},
                                              std::string("H"), false, 3}));
    ASSERT_TRUE(host->send_input(ipc::Paste{"ello", 4}));
    fresh_frame();
    EXPECT_GT(field_ink(), ink_before);
    ASSERT_TRUE(host->close_window());
    auto exit = host->wait_exit();
    ASSERT_TRUE(exit) << exit.error();
    EXPECT_NE(stderr_text().find("clicked 1"), std::string::npos);
    EXPECT_NE(stderr_text().find("typed \"Hello\""), std::string::npos) << stderr_text();
}

TEST_F(QmlGuest, ResizeAnnouncesANewRingOnlyForANewSize) {
    start();
    fresh_frame();
    const std::uint32_t first_epoch = host->surfaces()->epoch;
    ASSERT_TRUE(host->resize(400, 300, 2.0f));  // the size it already has
    fresh_frame();
    EXPECT_EQ(host->surfaces()->epoch, first_epoch);
    ASSERT_TRUE(host->resize(500, 350, 2.0f));
    fresh_frame();
    ASSERT_TRUE(host->surfaces());
    EXPECT_EQ(host->surfaces()->epoch, first_epoch + 1);
    EXPECT_EQ(host->surfaces()->surfaces.at(0).width, 1000u);
    EXPECT_EQ(host->surfaces()->surfaces.at(0).height, 700u);
    // The new ring shows the whole window: its bottom right holds the background.
    Pixel corner = pixel(990, 690);
    EXPECT_EQ(corner.b, 0x80);
    EXPECT_EQ(corner.g, 0x40);
    EXPECT_EQ(corner.r, 0x20);
}

TEST_F(QmlGuest, HiddenWindowStillRendersAndMetricsAreAnswered) {
    start(true);
    const auto frames = host->frames_presented();
    fresh_frame();
    fresh_frame();
    EXPECT_GT(host->frames_presented(), frames);
    auto report = host->request_metrics(11, 22);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->echo_1, 11u);
    EXPECT_EQ(report->echo_2, 22u);
    EXPECT_EQ(report->value_7, 1u);
    ASSERT_TRUE(host->shutdown("bye", 0));
    auto exit = host->wait_exit();
    ASSERT_TRUE(exit) << exit.error();
    EXPECT_NE(stderr_text().find("Exiting test guest"), std::string::npos);
}

TEST_F(QmlGuest, HostThatDisappearsEndsTheProgramWithAnIpcError) {
    start();
    fresh_frame();
    host->close_channels();
    auto exit = host->wait_exit();
    ASSERT_TRUE(exit) << exit.error();
    // The guest notices on its next receive ("IPC error: ") or, when it is presenting
    // at that moment, on its send; either way it ends with the cause and no exit line.
    const std::string err = stderr_text();
    EXPECT_TRUE(err.find("IPC error: disconnected") != std::string::npos ||
                err.find("Failed to send IPC message: disconnected") != std::string::npos)
        << err;
    EXPECT_EQ(err.find("Exiting test guest"), std::string::npos);
    EXPECT_FALSE(exit->success());
}

}  // namespace
}  // namespace devhost
