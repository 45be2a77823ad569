/*
 * Runs real processes through ChildProcess and checks its launch options, exit status, signalling
 * and clean-up. The tests start standard Unix programs and observe them from outside, through
 * files the children write, /proc, and direct kill and waitpid calls. Work in other processes
 * happens at its own pace, so waits have a deadline of ten seconds instead of a fixed sleep.
 */
#include "zorvan/common/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A file that does not exist reads as an empty string, and the polling loops below depend on that.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The process id keeps test runs that overlap apart. The folder is emptied first, since an earlier
// process may have had the same id and left files behind.
std::filesystem::path scratch(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() /
               ("zorvan-child-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(ChildProcess, WithoutPathSearchABareNameIsNotFound) {
    zorvan::ChildLaunch launch;
    launch.argv = {"sh", "-c", "exit 0"};
    launch.search_path = false;
    auto child = zorvan::ChildProcess::spawn(launch);
    // posix_spawn reports the missing file either at once or as exit code 127.
    if (child) {
        auto status = child->wait(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (zorvan::ExitStatus{true, 127, 0}));
    } else {
        EXPECT_NE(child.error().find("cannot start sh"), std::string::npos);
    }
}

TEST(ChildProcess, KeepsTheRawWaitStatus) {
    zorvan::ChildLaunch launch;
    launch.argv = {"/bin/sh", "-c", "exit 3"};
    launch.search_path = false;
    auto child = zorvan::ChildProcess::spawn(launch);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->wait(10s));
    // The raw status checked next is that of a finished child, so the wait has to come first.
    ASSERT_TRUE(child->raw_status());
    EXPECT_TRUE(WIFEXITED(*child->raw_status()));
    EXPECT_EQ(WEXITSTATUS(*child->raw_status()), 3);
    // Once a child is reaped, the system may give its id to an unrelated process, which a late
    // signal would hit.
    EXPECT_FALSE(child->signal(SIGTERM)) << "a reaped child is never signalled";
}

TEST(ChildProcess, ASignalReachesTheWholeGroup) {
    auto dir = scratch("group");
    zorvan::ChildLaunch launch;
    // The grandchild writes its id, then outlives its parent's wait unless the group dies.
    launch.argv = {"/bin/sh", "-c", "sleep 60 & echo $! > " + (dir / "grandchild").string() + "; wait"};
    launch.search_path = false;
    // Without a group of its own the shell would share the group of the test process.
    launch.own_process_group = true;
    auto child = zorvan::ChildProcess::spawn(launch);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->leads_group());
    // A group leader is recognised by a group id equal to its own process id.
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The shell needs time to start the sleep and write its id. Killing the group before that
    // would leave no grandchild to check.
    while (slurp(dir / "grandchild").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    pid_t grandchild = std::stoi(slurp(dir / "grandchild"));
    ASSERT_TRUE(child->signal(SIGKILL));
    auto status = child->wait(10s);
    ASSERT_TRUE(status);
    // This covers the shell alone; the loop below shows that the signal also reached the sleep.
    EXPECT_EQ(status->signal, SIGKILL);
    // The grandchild was re-parented and is reaped by init; it must be gone or a zombie.
    deadline = std::chrono::steady_clock::now() + 10s;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        std::string stat = slurp("/proc/" + std::to_string(grandchild) + "/stat");
        // In /proc the state letter follows the command name in parentheses, so ") Z " marks a
        // zombie. An empty text means that the process entry has gone.
        gone = stat.empty() || stat.find(") Z ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(gone);
    std::filesystem::remove_all(dir);
}

TEST(ChildProcess, ClosesInheritableDescriptorsWhenAsked) {
    auto dir = scratch("fds");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // no close-on-exec: a plain spawn would pass them on
    // The run with false proves that the pipe really is inherited by default; without it the run
    // with true could pass for the wrong reason.
    for (bool close_others : {false, true}) {
        zorvan::ChildLaunch launch;
        auto out = dir / (close_others ? "closed" : "open");
        // Here self is the ls process, so the listing shows the descriptors that came down to it
        // through the shell.
        launch.argv = {"/bin/sh", "-c", "ls /proc/self/fd > " + out.string()};
        launch.search_path = false;
        launch.close_other_fds = close_others;
        auto child = zorvan::ChildProcess::spawn(launch);
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(child->wait(10s));
        std::string listing = slurp(out);
        // The newlines on both sides make the number match a whole line, so descriptor 5 is not
        // found inside 15. The one put in front covers the first line.
        bool has_pipe = ("\n" + listing).find("\n" + std::to_string(fds[1]) + "\n") != std::string::npos;
        EXPECT_EQ(has_pipe, !close_others) << listing;
    }
    ::close(fds[0]);
    ::close(fds[1]);
    std::filesystem::remove_all(dir);
}

TEST(ChildProcess, LeftRunningWhenDroppedIfAsked) {
    zorvan::ChildLaunch launch;
    // Not through a shell: a shell may fork the command, and killing the shell would
    // leave it running.
    launch.argv = {"/bin/sleep", "60"};
    launch.search_path = false;
    // The child object is destroyed at the end of the inner block, and with this setting the
    // process must survive that.
    launch.stop_on_destroy = false;
    pid_t pid = -1;
    {
        auto child = zorvan::ChildProcess::spawn(launch);
        ASSERT_TRUE(child) << child.error();
        pid = child->pid();
    }
    // Signal 0 delivers nothing and merely reports whether the process id exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
    int status = 0;
    // Nobody else reaps the child now that its object is gone. That waitpid returns its id also
    // shows that the destructor had not collected it.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
