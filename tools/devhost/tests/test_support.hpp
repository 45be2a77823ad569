#pragma once
// Helpers shared by devhost's tests: a private temporary directory per test and the
// options that start the minimal guest in it.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "devhost/host_options.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace devhost::testing {

// Generous: the tests also run under sanitizers on slow two-core machines.
inline constexpr std::chrono::milliseconds kTimeout{60000};

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "devhost-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline HostOptions minimal_guest_options(const TempDir& dir) {
    HostOptions o;
    o.guest_argv = {zorvan::testing::program_relative(MINIMAL_GUEST_BINARY)};
    o.socket_name = dir / "host.sock";
    o.data_dir = dir / "data";
    o.guest_stderr_path = dir / "guest.err";
    o.timeout = kTimeout;
    return o;
}

}  // namespace devhost::testing
