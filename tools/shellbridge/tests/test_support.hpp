#pragma once
// Temporary folders and small file helpers for the tests.

#include <string>

#include <nlohmann/json.hpp>

#include "shell_server.hpp"

namespace shellbridge::testing {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);
bool exists(const std::string& path);
unsigned permissions(const std::string& path);

// Runs one tools/call through the server's dispatch on a private runtime.
RpcOutcome call(ShellServer& server, const std::string& tool, const nlohmann::json& arguments);

// The text and error flag of a tools/call result; fails the test on an RPC error.
struct CallText {
    std::string text;
    bool is_error = false;
};
CallText call_text(ShellServer& server, const std::string& tool, const nlohmann::json& arguments);

}  // namespace shellbridge::testing
