/*
 * Builds two close-on-exec pipes, spawns the program with their write ends as its standard output
 * and error, and hands the read ends to the caller. SpawnResources owns the pipes and the spawn
 * objects until then, so a return at any step releases what was not handed over. The argument and
 * environment strings are held in local vectors that must outlive the spawn call, since only
 * pointers into them are passed.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace shellbridge {
namespace {

// Inherited PATH entries are dropped before the override is added, so the child sees a single one:
// an override of "/opt/bin" makes "PATH=/opt/bin" the last entry.
std::vector<std::string> child_environment(const std::optional<std::string>& path_override) {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (path_override && std::strncmp(*entry, "PATH=", 5) == 0) continue;
        env.emplace_back(*entry);
    }
    if (path_override) env.push_back("PATH=" + *path_override);
    return env;
}

// The result points into `strings`, which must stay alive and unchanged while it is used. The
// closing null ends the list, as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct SpawnResources {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    // -1 marks an end that is not open or no longer owned; the destructor skips it.
    int pipes[2][2] = {{-1, -1}, {-1, -1}};

    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        for (auto& p : pipes) {
            for (int fd : p) {
                if (fd >= 0) ::close(fd);
            }
        }
    }
};

}  // namespace

zorvan::Result<SpawnedChild, int> spawn_child(const SpawnRequest& request) {
    SpawnResources r;
    posix_spawn_file_actions_init(&r.actions);
    posix_spawnattr_init(&r.attr);
    for (auto& p : r.pipes) {
        if (::pipe2(p, O_CLOEXEC) != 0) return zorvan::unexpected(errno);
    }
    // Standard input is the protocol channel: the child gets the null device instead.
    posix_spawn_file_actions_addopen(&r.actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies on 1 and 2 survive the exec, while the original pipe ends close themselves.
    posix_spawn_file_actions_adddup2(&r.actions, r.pipes[0][1], 1);
    posix_spawn_file_actions_adddup2(&r.actions, r.pipes[1][1], 2);
    if (request.cwd) posix_spawn_file_actions_addchdir_np(&r.actions, request.cwd->c_str());

    // The server ignores SIGPIPE; the child must not inherit that.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&r.attr, &defaults);
    posix_spawnattr_setsigmask(&r.attr, &empty);
    // Group 0 makes the child's own pid its group id, so a kill of -pid reaches its descendants in
    // that group.
    posix_spawnattr_setpgroup(&r.attr, 0);
    posix_spawnattr_setflags(
        &r.attr,
        static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));

    std::vector<std::string> args = request.argv;
    std::vector<std::string> env = child_environment(request.path_override);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    int rc = request.search_path ? ::posix_spawnp(&pid, request.program.c_str(), &r.actions,
                                                  &r.attr, argv.data(), envp.data())
                                 : ::posix_spawn(&pid, request.program.c_str(), &r.actions, &r.attr,
                                                 argv.data(), envp.data());
    // The posix_spawn calls return the error number rather than setting errno.
    if (rc != 0) return zorvan::unexpected(rc);

    SpawnedChild child;
    child.pid = pid;
    child.stdout_fd = r.pipes[0][0];
    child.stderr_fd = r.pipes[1][0];
    // The caller owns the read ends now. The write ends still close here, or the reader would
    // never see end of file.
    r.pipes[0][0] = -1;
    r.pipes[1][0] = -1;
    return child;
}

}  // namespace shellbridge
