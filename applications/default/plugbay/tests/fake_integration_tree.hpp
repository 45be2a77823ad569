/*
 * Gives process tests a real executable to start and a way to see what it was started with. The
 * tree copies the binary into a temporary folder, `plan` writes text beside it for the child to
 * follow, and `runs` parses the record text found there afterwards. Because children work on their
 * own time, tests write the plan before a start and poll with `eventually` until the record shows
 * the run. The remaining helpers tell whether a process has ended.
 */
#pragma once
// An integration folder holding a copy of the fake integration executable, with its plan
// and record files beside it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/scan.hpp"
#include "temp_tree.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace plugbay::testing {

struct FakeRun {
    std::vector<std::string> args;
    std::vector<int> fds;
    int pid = 0;
    int pgid = 0;
};

class FakeIntegrationTree {
  public:
    explicit FakeIntegrationTree(std::string id = "fake") : id_(std::move(id)) {
        dir_ = tree_ / "integrations" / id_;
        // The chmod calls fix the modes at 0755 whatever the umask is, since code under test may
        // refuse files that others can write.
        std::filesystem::create_directories(dir_);
        ::chmod((tree_ / "integrations").c_str(), 0755);
        ::chmod(dir_.c_str(), 0755);
        // Each tree owns its copy, so a test can change its mode or remove it without touching the
        // built binary. A missing source makes `copy_file` throw.
        std::filesystem::copy_file(zorvan::testing::program_relative(FAKE_INTEGRATION_BINARY),
                                   binary());
        ::chmod(binary().c_str(), 0755);
    }

    const std::string& id() const { return id_; }
    const TempTree& tree() const { return tree_; }
    std::filesystem::path dir() const { return dir_; }
    std::filesystem::path binary() const { return dir_ / id_; }
    std::filesystem::path user_folder() const { return tree_ / "home" / ".nuvi"; }

    void plan(const std::string& text) const { TempTree::write(binary().string() + ".plan", text); }
    std::string record_text() const { return TempTree::read(binary().string() + ".record"); }

    // Reads the record anew on each call, so polling sees runs as they are added. A line
    // "args=go\x1fx", tab, "fds=0,1", tab, "pid=7" gives args {go, x}, fds {0, 1} and pid 7; pgid
    // stays 0. Lines that do not start with "args=" are skipped, as are unknown keys.
    std::vector<FakeRun> runs() const {
        std::vector<FakeRun> out;
        std::istringstream lines(record_text());
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.starts_with("args=")) continue;
            FakeRun run;
            std::istringstream fields(line);
            std::string field;
            while (std::getline(fields, field, '\t')) {
                auto eq = field.find('=');
                auto key = field.substr(0, eq);
                auto value = field.substr(eq + 1);
                if (key == "args") {
                    std::istringstream parts(value);
                    std::string part;
                    while (std::getline(parts, part, '\x1f')) run.args.push_back(part);
                    if (value.empty()) run.args.clear();
                } else if (key == "fds") {
                    std::istringstream parts(value);
                    std::string part;
                    while (std::getline(parts, part, ',')) run.fds.push_back(std::stoi(part));
                } else if (key == "pid") {
                    run.pid = std::stoi(value);
                } else if (key == "pgid") {
                    run.pgid = std::stoi(value);
                }
            }
            out.push_back(std::move(run));
        }
        return out;
    }

    // Has no actions; tests that need some add them to the returned value.
    IntegrationInfo info() const {
        IntegrationInfo i;
        i.id = id_;
        i.name = "Fake";
        i.binary_path = binary();
        i.status = IntegrationStatus::Connected;
        i.tools = {"t1", "t2"};
        return i;
    }

  private:
    TempTree tree_;
    std::string id_;
    std::filesystem::path dir_;
};

// Waits, in real time, until the condition holds.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it runs at least once, even with a zero
    // timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Gone, or a zombie that is not ours (reaped by its new parent later).
inline bool process_gone(int pid) {
    // Signal 0 delivers nothing and only checks that the pid exists. EPERM means it does exist, so
    // ESRCH alone counts as gone.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace plugbay::testing

namespace plugbay::testing {

// Ended: gone, or a zombie left to another parent.
inline bool process_dead(int pid) {
    if (process_gone(pid)) return true;
    // Read with plain calls: the process may be reaped between the open and the read,
    // which a stream turns into an exception.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return true;
    const std::string stat(buffer, static_cast<std::size_t>(n));
    // The state letter follows the command name, which may itself hold parentheses, so the last
    // one is searched for. In "7 (a) b) Z" it is at index 7, and index 9 holds the state.
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

}  // namespace plugbay::testing
