#pragma once
// Drives a guest program under the stand-in host from a test: start-up with its log
// captured, input through host events, pixels of the presented frame and waits over
// fresh frames. Fixtures derive from it beside ::testing::Test and keep their own options.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "devhost/host.hpp"
#include "devhost/input_events.hpp"
#include "devhost/testing/frame_pixels.hpp"

namespace devhost::testing {

inline std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The options every program test starts from: socket, data folder and guest log inside
// `folder`, a 30 s time-out. The fixture adds its environment and window.
inline HostOptions guest_options(const std::filesystem::path& folder, std::string binary) {
    HostOptions options;
    options.guest_argv = {std::move(binary)};
    options.socket_name = (folder / "host.sock").string();
    options.data_dir = (folder / "data").string();
    options.guest_stderr_path = (folder / "guest.log").string();
    options.timeout = std::chrono::seconds(30);
    return options;
}

class GuestDriver {
  public:
    using Millis = std::chrono::milliseconds;

    // The host alone, the guest not started yet.
    void create_guest(HostOptions options) {
        log_path_ = options.guest_stderr_path.value_or(std::string());
        auto created = Host::create(std::move(options));
        ASSERT_TRUE(created) << created.error();
        host.emplace(std::move(*created));
    }

    // Create, start and wait for the first frame; a failure is fatal to the caller, who
    // checks ::testing::Test::HasFatalFailure() before going on.
    void start_guest(HostOptions options) {
        create_guest(std::move(options));
        if (::testing::Test::HasFatalFailure()) return;
        auto started = host->start();
        ASSERT_TRUE(started) << started.error() << "\n" << guest_log();
        ASSERT_TRUE(host->wait_fresh_frame()) << guest_log();
    }

    // CloseWindow, then the exit status the guest ended with.
    Result<zorvan::ExitStatus, std::string> close_guest() {
        EXPECT_TRUE(host->close_window());
        return host->wait_exit();
    }

    // CloseWindow and a clean exit.
    void stop_guest() {
        ASSERT_TRUE(host->close_window());
        auto status = host->wait_exit();
        ASSERT_TRUE(status) << status.error();
        EXPECT_TRUE(status->success()) << status->describe() << "\n" << guest_log();
        host.reset();
    }

    std::string guest_log() const { return log_path_.empty() ? std::string() : read_whole_file(log_path_); }

    void send(const ipc::HidEvent& event) {
        auto sent = host->send_input(event);
        ASSERT_TRUE(sent) << sent.error();
    }
    void click(float x, float y) {
        send(devhost::pointer_down(x, y, ipc::MouseButton::Left));
        send(devhost::pointer_up(x, y, ipc::MouseButton::Left));
        ASSERT_TRUE(host->wait_fresh_frame());
    }
    void move(float x, float y) {
        send(devhost::pointer_move(x, y));
        ASSERT_TRUE(host->wait_fresh_frame());
    }
    void type(std::string_view text) {
        auto events = devhost::typing_events(text);
        ASSERT_TRUE(events) << events.error();
        for (const auto& event : *events) send(event);
        ASSERT_TRUE(host->wait_fresh_frame());
    }

    Rgb pixel(std::uint32_t x, std::uint32_t y) const {
        if (!host) return {};
        auto view = host->presented_surface();
        EXPECT_TRUE(view) << view.error();
        return view ? pixel_of(*view, x, y) : Rgb{};
    }
    std::size_t digest(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) const {
        if (!host) return 0;
        auto view = host->presented_surface();
        return view ? digest_of(*view, x0, y0, x1, y1) : 0;
    }

    // Fresh frames until `done` holds, pumping `pump` between them; false after `limit`
    // or when a frame does not come.
    bool wait_for(const std::function<bool()>& done, Millis limit = Millis(30000),
                  Millis pump = Millis(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!host->wait_fresh_frame()) return false;
            if (done()) return true;
            host->pump_for(pump);
        }
        return false;
    }
    bool wait_for_colour(std::uint32_t x, std::uint32_t y, Rgb colour, Millis pump = Millis(10)) {
        return wait_for([&] { return pixel(x, y) == colour; }, Millis(30000), pump);
    }

    std::optional<Host> host;

  private:
    std::string log_path_;
};

}  // namespace devhost::testing
