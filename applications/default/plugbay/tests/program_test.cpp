// The plugbay program under the stand-in host: the real binary copied into a temporary
// bundle beside integrations whose executables are copies of the fake integration, a
// temporary HOME, and the fake credential proxy on an ephemeral port. The checks read the
// presented pixels, the files, the proxy's records, the integrations' records and the log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "devhost/host.hpp"
#include "devhost/input_events.hpp"
#include "program_fixture.hpp"
#include "zorvan/common/child_process.hpp"

namespace plugbay {
namespace {

using namespace std::chrono_literals;
using namespace plugbay::testing;
namespace fs = std::filesystem;
namespace ipc = zorvan::framework::ipc;

TEST_F(Program, WithoutTheHostsServerNameItSaysErrorAndEndsWithStatusOne) {
    bundle.add(notes_sync());
    ::unsetenv("ZORVAN_IPC_SERVER");
    zorvan::ChildLaunch launch;
    launch.argv = {bundle.executable().string()};
    launch.search_path = false;
    launch.env = {{"HOME", home().string()}, {"NO_COLOR", "1"}};
    launch.stderr_path = (temp.root() / "guest.log").string();
    auto child = zorvan::ChildProcess::spawn(launch);
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait(30s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (zorvan::ExitStatus{true, 1, 0}));
    const std::string log = guest_log();
    EXPECT_EQ(log.rfind("Error: ", 0), 0u) << log;
    EXPECT_NE(log.find("ZORVAN_IPC_SERVER"), std::string::npos) << log;
}

}  // namespace
}  // namespace plugbay
