#pragma once

namespace jumpboard {

// On a crash (an uncaught exception or a fatal signal) appends "PANIC: ", the cause
// and a backtrace to /tmp/checkers-debug.log and writes the same to standard error.
// The log is opened without following links, created 0600, and skipped when it
// belongs to another user.
void install_panic_hook();

// The file the hook appends to.
inline constexpr const char* kPanicLogPath = "/tmp/checkers-debug.log";

}  // namespace jumpboard
