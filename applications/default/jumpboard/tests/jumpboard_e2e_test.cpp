// The checkers guest end to end: the real program under the stand-in host, against the
// fake AI and speech services on ephemeral ports, named to it by its environment.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "devhost/host.hpp"
#include "zorvan/testing/fake_ai_service.hpp"
#include "zorvan/testing/fake_speech_service.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace jumpboard {
namespace {

namespace ipc = zorvan::framework::ipc;
using namespace std::chrono_literals;

// An 800x600 window: the board is 520 pixels, squares of 65, 8 pixels from the corner.
constexpr float kSquare = 65.0f;
ipc::Point centre(int square) {
    return {8.0f + static_cast<float>(square % 8) * kSquare + kSquare / 2,
            8.0f + static_cast<float>(square / 8) * kSquare + kSquare / 2};
}

struct Pixel {
    std::uint8_t b, g, r, a;
};

class JumpboardGame : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/jumpboard-e2e-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        host_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void start() {
        devhost::HostOptions o;
        o.guest_argv = {zorvan::testing::program_relative(JUMPBOARD_BINARY)};
        o.socket_name = (dir_ / "host.sock").string();
        o.data_dir = (dir_ / "data").string();
        o.guest_env = {{"XDG_RUNTIME_DIR", dir_.string()},
                       {"SPDLOG_LEVEL", "info"},
                       {"ZORVAN_AI_ENDPOINT", ai_.endpoint()},
                       {"ZORVAN_SPEECH_ENDPOINT", speech_.endpoint()}};
        o.guest_stderr_path = (dir_ / "guest.err").string();
        o.width = 800;
        o.height = 600;
        o.timeout = 60s;
        auto created = devhost::Host::create(o);
        ASSERT_TRUE(created) << created.error();
        host_.emplace(std::move(*created));
        auto started = host_->start();
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(host_->wait_fresh_frame());
    }

    Pixel at(int square) {
        auto view = host_->presented_surface();
        EXPECT_TRUE(view) << view.error();
        ipc::Point c = centre(square);
        const std::uint8_t* p = view->data + static_cast<std::size_t>(c.y) * view->stride +
                                static_cast<std::size_t>(c.x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    static bool red_piece(Pixel p) { return p.r > 0xC0 && p.g < 0x40; }
    static bool black_piece(Pixel p) { return p.b > 0x60 && p.r < 0x90; }

    void click(int square) {
        ipc::Point c = centre(square);
        ASSERT_TRUE(host_->send_input(ipc::PointerDown{1, c, ipc::MouseButton::Left, {}, {}, 1}));
        ASSERT_TRUE(host_->send_input(ipc::PointerUp{1, c, ipc::MouseButton::Left, {}, 2}));
        ASSERT_TRUE(host_->wait_fresh_frame());
    }

    // Frames until the predicate holds or the time is up.
    template <typename Pred>
    bool frames_until(Pred pred, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (!host_->wait_frame()) return false;
            if (pred()) return true;
        }
        return false;
    }

    std::filesystem::path dir_;
    zorvan::testing::FakeAiService ai_;
    zorvan::testing::FakeSpeechService speech_;
    std::optional<devhost::Host> host_;
};

TEST_F(JumpboardGame, RedMovesByClicksAndTheAiAnswersAndSpeaks) {
    std::mutex mutex;
    std::vector<std::string> spoken;
    speech_.on_speak([&](const std::string& text, const std::string&) {
        std::lock_guard lock(mutex);
        spoken.push_back(text);
    });
    ai_.script_reply("MOVE:22,31\nTALK:A bold opening.");
    start();
    // A move made before the client has its connection is answered by the fallback, not
    // by the scripted reply; a loaded machine can take seconds to connect.
    ASSERT_TRUE(ai_.wait_for_connections(1));
    ASSERT_TRUE(host_->wait_fresh_frame());
    EXPECT_TRUE(red_piece(at(41)));
    EXPECT_FALSE(red_piece(at(32)));
    click(41);
    click(32);
    EXPECT_TRUE(red_piece(at(32)));
    EXPECT_FALSE(red_piece(at(41)));
    // The scripted reply moves Black's piece from 22 to 31.
    EXPECT_TRUE(frames_until([&] { return black_piece(at(31)) && !black_piece(at(22)); }, 30s));
    ASSERT_TRUE(ai_.wait_for_received(1));
    EXPECT_NE(ai_.received().at(0).find("context_converse"), std::string::npos);
    auto said = [&] {
        std::lock_guard lock(mutex);
        return std::find(spoken.begin(), spoken.end(), "A bold opening.") != spoken.end();
    };
    EXPECT_TRUE(frames_until(said, 30s));
    ASSERT_TRUE(host_->close_window());
    auto exit = host_->wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->success());
}

TEST_F(JumpboardGame, SilentAiLeadsToTheFallbackMove) {
    ai_.script_silence();
    start();
    ASSERT_TRUE(ai_.wait_for_connections(1));
    ASSERT_TRUE(host_->wait_fresh_frame());
    click(41);
    click(32);
    // After more than 15 s without a reply Black plays its first valid move: 16 to 25.
    EXPECT_TRUE(frames_until([&] { return black_piece(at(25)) && !black_piece(at(16)); }, 40s));
}

}  // namespace
}  // namespace jumpboard
