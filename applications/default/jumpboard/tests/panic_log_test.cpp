// The crash report of the checkers program, from a real child process.
#include "main/panic_log.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace jumpboard {
namespace {

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs `crash` in a child with the hook installed; returns what it wrote to stderr.
template <typename Crash>
std::string crash_child(Crash crash, int* status) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        install_panic_hook();
        crash();
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    ::waitpid(pid, status, 0);
    return out;
}

TEST(PanicLog, FatalSignalIsReportedToStderrAndTheLog) {
    const std::size_t before = read_file(kPanicLogPath).size();
    int status = 0;
    std::string err = crash_child([] { ::raise(SIGSEGV); }, &status);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_NE(err.find("PANIC: segmentation fault (SIGSEGV)\nBacktrace:\n"), std::string::npos) << err;
    std::string log = read_file(kPanicLogPath);
    ASSERT_GT(log.size(), before);
    EXPECT_NE(log.substr(before).find("PANIC: segmentation fault"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::lstat(kPanicLogPath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(PanicLog, UncaughtExceptionNamesItsMessage) {
    int status = 0;
    // Thrown on a thread of its own, so that nothing catches it.
    std::string err = crash_child(
        [] { std::thread([] { throw std::runtime_error("board exploded"); }).join(); }, &status);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_NE(err.find("PANIC: uncaught exception: board exploded"), std::string::npos) << err;
}

}  // namespace
}  // namespace jumpboard
