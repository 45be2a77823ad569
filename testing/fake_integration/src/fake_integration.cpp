// A stand-in integration executable. It appends one line per run to "<itself>.record":
//   args=<argument 1>\x1f<argument 2>...   fds=<open descriptors>   pid=<pid> pgid=<pgid>
// and does what "<itself>.plan" says for its first argument, one rule a line:
//   --auth late <ms> <config file>      waits, then appends "refresh_token: fake-token"
//   --auth empty <config file>          appends "refresh_token:" (no value)
//   --auth indented <config file>       appends "  refresh_token: fake-token"
//   --auth never                        writes nothing
//   <arg> exit <code> | signal <number> | sleep <ms> | grandchild <pid file> | stubborn
// (grandchild: forks a child that stays, writes its pid, and stays; stubborn: ignores
// SIGTERM and stays.) Arguments with blanks stand in double quotes.
// After an --auth rule it stays until it is killed. Unknown arguments exit 0.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string open_descriptors() {
    std::string out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return "?";
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == own) continue;
        if (!out.empty()) out += ',';
        out += entry->d_name;
    }
    ::closedir(dir);
    return out;
}

void append(const std::string& path, const std::string& line) {
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

[[noreturn]] void stay() {
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    std::string args;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) args += '\x1f';
        args += argv[i];
    }
    append(self + ".record", "args=" + args + "\tfds=" + open_descriptors() +
                                 "\tpid=" + std::to_string(::getpid()) +
                                 "\tpgid=" + std::to_string(::getpgrp()));
    const std::string first = argc > 1 ? argv[1] : "";
    std::ifstream plan(self + ".plan");
    std::string line;
    while (std::getline(plan, line)) {
        std::istringstream words(line);
        std::string arg;
        std::string what;
        words >> std::quoted(arg) >> what;
        if (arg != first) continue;
        if (what == "late") {
            long ms = 0;
            std::string file;
            words >> ms >> std::quoted(file);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            append(file, "refresh_token: fake-token");
            stay();
        }
        if (what == "empty" || what == "indented") {
            std::string file;
            words >> std::quoted(file);
            append(file, what == "empty" ? "refresh_token:" : "  refresh_token: fake-token");
            stay();
        }
        if (what == "never") stay();
        if (what == "stubborn") {
            ::signal(SIGTERM, SIG_IGN);
            append(self + ".record", "ready");
            stay();
        }
        if (what == "exit") {
            int code = 0;
            words >> code;
            return code;
        }
        if (what == "signal") {
            int sig = 0;
            words >> sig;
            ::signal(sig, SIG_DFL);
            ::raise(sig);
            stay();
        }
        if (what == "sleep") {
            long ms = 0;
            words >> ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return 0;
        }
        if (what == "grandchild") {
            std::string file;
            words >> std::quoted(file);
            pid_t pid = ::fork();
            if (pid == 0) stay();
            append(file, std::to_string(pid));
            stay();
        }
    }
    return 0;
}
