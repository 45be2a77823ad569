/*
 * Reads and raises this process's soft limit on open descriptors and works out how many more it
 * can open. The limit comes from getrlimit, the number in use from /proc/self/fd. A failure to
 * read either one is reported as 0.
 */
#include "zorvan/net/descriptor_limit.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <fstream>

namespace zorvan::net {

namespace {

// The most a limit may be raised to: an unlimited hard limit still stops at the
// kernel's fs.nr_open.
rlim_t kernel_ceiling(rlim_t hard) {
    if (hard != RLIM_INFINITY) return hard;
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long ceiling = 0;
    if (in >> ceiling && ceiling > 0) return static_cast<rlim_t>(ceiling);
    return 1024 * 1024;
}

}  // namespace

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const rlim_t target = kernel_ceiling(limit.rlim_max);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return descriptor_limit();
    rlimit raised = limit;
    raised.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &raised);
    // The raise may be refused, so the limit is read again and the caller gets the one in force.
    return descriptor_limit();
}

std::uint64_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return kernel_ceiling(RLIM_INFINITY);
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // The directory's own descriptor was among them.
    return count > 0 ? count - 1 : 0;
}

std::size_t descriptors_left(std::size_t spare) {
    const std::uint64_t limit = descriptor_limit();
    const std::uint64_t used = open_descriptors() + spare;
    // Checked first because the unsigned subtraction would wrap: with a limit of 1024, 1000 open
    // and 50 spare, used is 1050 and the answer is 0.
    if (limit <= used) return 0;
    return static_cast<std::size_t>(limit - used);
}

}  // namespace zorvan::net
