#pragma once
// One crew window in an in-process stand-in host, for the window's benchmarks. One
// window per process: the benchmarks of one program share it. Only the guest's turn is
// timed; the host's reads of the frames happen between iterations.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "crew/crew_window.hpp"
#include "runtime/guest_capabilities.hpp"
#include "support/bench_guest.hpp"
#include "support/test_input.hpp"

namespace teamhall::bench {

namespace fw = zorvan::framework;
using Clock = std::chrono::steady_clock;

struct CrewFixture : fw::testsupport::BenchGuest {
    std::unique_ptr<crew::CrewWindow> crew_window;
    std::shared_ptr<crew::DirectiveListModel> directives = std::make_shared<crew::DirectiveListModel>();
    std::shared_ptr<crew::RoleListModel> roles = std::make_shared<crew::RoleListModel>();
    std::shared_ptr<crew::StringListModel> role_tools = std::make_shared<crew::StringListModel>();
    std::shared_ptr<crew::StringListModel> tool_options = std::make_shared<crew::StringListModel>();
    std::shared_ptr<crew::StringListModel> tool_option_ids = std::make_shared<crew::StringListModel>();
    std::shared_ptr<crew::StringListModel> tool_option_descriptions =
        std::make_shared<crew::StringListModel>();

    CrewFixture() : BenchGuest(fw::capabilities::kTeamhall, 960, 600) {
        crew_window = std::move(*crew::CrewWindow::create(*window));
        crew_window->set_directives(directives);
        crew_window->set_roles(roles);
        crew_window->set_role_tool_list(role_tools);
        crew_window->set_tool_options(tool_options);
        crew_window->set_tool_option_ids(tool_option_ids);
        crew_window->set_tool_option_descriptions(tool_option_descriptions);
    }
};

// Kept to the end of the process: the toolkit's own statics are gone by the time a
// static's destructor would take the window down.
inline CrewFixture& fixture() {
    static CrewFixture* f = new CrewFixture;
    return *f;
}

}  // namespace teamhall::bench
