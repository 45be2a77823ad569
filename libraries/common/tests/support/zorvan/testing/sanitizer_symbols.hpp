#pragma once
// For tests that use up every descriptor. ThreadSanitizer matches a report against its
// suppressions by the report's function names, and it finds those by reading the program's
// file: with no descriptor left it reads nothing, and a report it would have suppressed
// (see cmake/tsan-suppressions.txt) fails the test. Once read, the names stay known.

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace zorvan::testing {

// Call while descriptors are still free.
inline void read_sanitizer_symbols() {
#if defined(__SANITIZE_THREAD__)
    char name[256];
    __sanitizer_symbolize_pc(reinterpret_cast<void*>(&read_sanitizer_symbols), "%F", name,
                             sizeof name);
#endif
}

}  // namespace zorvan::testing
