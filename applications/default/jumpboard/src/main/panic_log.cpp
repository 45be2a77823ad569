/*
 * Reports a crash to the log file and standard error, then lets the process die in the usual way.
 * Fatal signals arrive through on_signal and uncaught exceptions through on_terminate; both name a
 * cause and call report, which gathers one backtrace for both outputs.
 */
#include "main/panic_log.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "zorvan/common/file_io.hpp"

namespace jumpboard {
namespace {

// Only async-signal-safe calls from here on: the hook may run inside a signal handler.
void write_text(int fd, const char* text) { (void)zorvan::write_all(fd, text); }

int open_log() {
    int fd = ::open(kPanicLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st{};
    // The checks use the open descriptor, not the path, so they describe the very file that will
    // be written.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void report(const char* cause) {
    void* frames[64];
    int count = ::backtrace(frames, 64);
    int log = open_log();
    for (int fd : {log, static_cast<int>(STDERR_FILENO)}) {
        // Without a usable log the descriptor is -1, and standard error still gets the report.
        if (fd < 0) continue;
        write_text(fd, "PANIC: ");
        write_text(fd, cause);
        write_text(fd, "\nBacktrace:\n");
        ::backtrace_symbols_fd(frames, count, fd);
    }
    if (log >= 0) ::close(log);
}

void on_signal(int sig) {
    const char* cause = "fatal signal";
    switch (sig) {
        case SIGSEGV: cause = "segmentation fault (SIGSEGV)"; break;
        case SIGBUS: cause = "bus error (SIGBUS)"; break;
        case SIGILL: cause = "illegal instruction (SIGILL)"; break;
        case SIGFPE: cause = "arithmetic error (SIGFPE)"; break;
        case SIGABRT: cause = "aborted (SIGABRT)"; break;
        default: break;
    }
    report(cause);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void on_terminate() {
    std::string cause = "terminate called";
    if (auto current = std::current_exception()) {
        try {
            // Rethrowing is how the handler gets at the exception's type and text.
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            cause = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            cause = "uncaught exception of unknown type";
        }
    }
    report(cause.c_str());
    ::signal(SIGABRT, SIG_DFL);
    // SIGABRT is back at its default by now, so this abort does not enter on_signal and report a
    // second time.
    std::abort();
}

}  // namespace

void install_panic_hook() {
    // backtrace() loads its unwinder lazily; do it now, not inside a crash.
    void* warm[1];
    ::backtrace(warm, 1);
    std::set_terminate(on_terminate);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        struct sigaction action{};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        // The default action returns as the handler is entered, so the same signal cannot start a
        // second report.
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace jumpboard
