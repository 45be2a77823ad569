#pragma once

#include <filesystem>
#include <string>

namespace zorvan::testing {

// The build hands a test its programs and data as paths relative to the test program's
// folder (see zorvan_test_paths), so its compile command is the same in every clone.
// They are resolved against the program itself, not the working folder, because a test
// may change folder or pass the path on to a child.
inline std::string program_relative(const char* path) {
    static const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::string full = (folder / path).lexically_normal().string();
    if (full.size() > 1 && full.back() == '/') {
        full.pop_back();
    }
    return full;
}

}  // namespace zorvan::testing
