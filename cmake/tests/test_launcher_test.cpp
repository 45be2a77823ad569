// The test launcher on real child processes: it passes the test's own outcome through,
// and fails a test that leaves a process running, naming it and ending it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "zorvan/testing/program_relative.hpp"

namespace {

struct Outcome {
    int code = -1;
    std::string output;
};

Outcome launch(const std::string& script) {
    const std::string command = zorvan::testing::program_relative(ZORVAN_TEST_LAUNCHER) +
                                " /bin/sh -c '" + script + "' 2>&1";
    Outcome out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out.output += buffer;
    const int status = ::pclose(pipe);
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST(TestLauncher, PassesTheOutcomeAndFailsATestThatLeavesAProcess) {
    struct Case {
        const char* script;
        int code;
        bool names_a_leftover;
    };
    const std::vector<Case> cases = {
        {"exit 0", 0, false},
        {"exit 3", 3, false},
        {"kill -TERM $$", 128 + SIGTERM, false},
        {"sleep 300 & exit 0", 1, true},
        {"sleep 300 & exit 4", 4, true},
        // The leftover's own children fall to the launcher and are ended too: until
        // they are, they hold the output open and the launch would not return.
        {"sh -c \"sleep 300 & sleep 300\" & exit 0", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const Outcome out = launch(c.script);
        EXPECT_EQ(out.code, c.code) << out.output;
        EXPECT_EQ(out.output.find("left") != std::string::npos, c.names_a_leftover) << out.output;
        const std::regex pid_line(R"(pid (\d+): )");
        for (std::sregex_iterator it(out.output.begin(), out.output.end(), pid_line), end;
             it != end; ++it) {
            const int pid = std::stoi((*it)[1]);
            EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "pid " << pid << " still there";
        }
        if (c.names_a_leftover) {
            EXPECT_NE(out.output.find("sleep 300"), std::string::npos) << out.output;
        }
    }
}

}  // namespace
