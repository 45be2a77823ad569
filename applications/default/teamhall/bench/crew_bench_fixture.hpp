#pragma once
// One crew window in an in-process stand-in host, for the window's benchmarks. One
// window per process: the benchmarks of one program share it. Only the guest's turn is
// timed; the host's reads of the frames happen between iterations.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>

#include "crew/crew_window.hpp"
#include "platform/guest_window.hpp"
#include "runtime/frame_loop.hpp"
#include "runtime/guest_capabilities.hpp"
#include "runtime/guest_runtime.hpp"
#include "support/test_host.hpp"
#include "support/test_input.hpp"

namespace teamhall::bench {

namespace fw = zorvan::framework;
using Clock = std::chrono::steady_clock;

struct CrewFixture {
    fw::ipc::testsupport::TestHost host;
    std::optional<fw::GuestRuntime> runtime;
    std::optional<fw::GuestWindow> window;
    std::unique_ptr<crew::CrewWindow> crew_window;
    std::shared_ptr<crew::DirectiveListModel> directives = std::make_shared<crew::DirectiveListModel>();
    std::shared_ptr<crew::RoleListModel> roles = std::make_shared<crew::RoleListModel>();
    std::shared_ptr<crew::StringListModel> role_tools = std::make_shared<crew::StringListModel>();
    std::shared_ptr<crew::StringListModel> tool_options = std::make_shared<crew::StringListModel>();
    std::shared_ptr<crew::StringListModel> tool_option_ids = std::make_shared<crew::StringListModel>();
    std::shared_ptr<crew::StringListModel> tool_option_descriptions =
        std::make_shared<crew::StringListModel>();

    CrewFixture() {
        setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", host.dir().c_str(), 1);
        setenv("SPDLOG_LEVEL", "off", 1);
        auto guest = std::async(std::launch::async, [] {
            return fw::GuestRuntime::new_with_capabilities(fw::capabilities::kTeamhall);
        });
        host.accept_guest();
        fw::ipc::Initialize init;
        init.guest_id = fw::ipc::GuestId::random();
        fw::ipc::WindowConfig w;
        w.id = "main";
        w.width = 960;
        w.height = 600;
        w.physical_width = 960;
        w.physical_height = 600;
        w.scale_factor = 1.0f;
        init.windows = {w};
        host.send(init);
        host.receive();
        host.receive();
        runtime.emplace(std::move(*guest.get()));
        window.emplace(std::move(*fw::GuestWindow::from_runtime(*runtime)));
        window->set_pause_enabled(false);
        crew_window = std::move(*crew::CrewWindow::create(*window));
        crew_window->set_directives(directives);
        crew_window->set_roles(roles);
        crew_window->set_role_tool_list(role_tools);
        crew_window->set_tool_options(tool_options);
        crew_window->set_tool_option_ids(tool_option_ids);
        crew_window->set_tool_option_descriptions(tool_option_descriptions);
    }

    double turn() {
        const auto start = Clock::now();
        (void)fw::run_frame_turn(*runtime, *window, {}, fw::FrameLoopOptions{false, false});
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        while (host.try_receive()) {
        }
        return seconds;
    }

    void send(fw::ipc::HidEvent event) { host.send(fw::ipc::Input{"main", std::move(event)}); }
};

// Kept to the end of the process: the toolkit's own statics are gone by the time a
// static's destructor would take the window down.
inline CrewFixture& fixture() {
    static CrewFixture* f = new CrewFixture;
    return *f;
}

}  // namespace teamhall::bench
