/*
 * Gives tests scratch directories, raw file access and a synchronous way to run a server tool. The
 * file helpers work on the real file system, so a test can prepare or check state without going
 * through the server. Tool calls are layered: call_text uses call, which drives the server's
 * coroutine to completion on a local io_context, then checks the result's shape and unpacks it.
 */
#include "test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>  // before Asio: its awaitable.hpp needs std::exchange

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace shellbridge::testing {

TempDir::TempDir() {
    // mkdtemp overwrites the X's in place, so the pattern must be a mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "shellbridge-test-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Canonical, so that paths shown by the server compare equal.
    path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make every folder writable again, in case a test took permissions away.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped because permissions() follows them and could alter a target outside
        // this tree. The change happens before increment() descends, so a locked folder can be
        // opened.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // A failed open also makes the insertion fail, so this check covers both.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened yields an empty string, just like an empty file.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

unsigned permissions(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Drops the file type bits: 0100644 becomes 0644.
    return st.st_mode & 07777;
}

RpcOutcome call(ShellServer& server, const std::string& tool, const nlohmann::json& arguments) {
    boost::asio::io_context context;
    std::optional<RpcOutcome> outcome;
    nlohmann::json params = {{"name", tool}};
    if (!arguments.is_null()) params["arguments"] = arguments;
    boost::asio::co_spawn(context, server.handle_request("tools/call", params),
                          [&](std::exception_ptr error, RpcOutcome result) {
                              // Rethrowing here carries the exception out of context.run() to the
                              // caller.
                              if (error) std::rethrow_exception(error);
                              outcome = std::move(result);
                          });
    context.run();
    return std::move(*outcome);
}

CallText call_text(ShellServer& server, const std::string& tool, const nlohmann::json& arguments) {
    RpcOutcome outcome = call(server, tool, arguments);
    if (!outcome) {
        ADD_FAILURE() << tool << " answered RPC error " << outcome.error().code << ": "
                      << outcome.error().message;
        return {};
    }
    const nlohmann::json& result = *outcome;
    EXPECT_EQ(result.size(), 2u) << result.dump();
    EXPECT_EQ(result.at("content").size(), 1u);
    EXPECT_EQ(result.at("content").at(0).at("type"), "text");
    return {result.at("content").at(0).at("text").get<std::string>(),
            result.at("isError").get<bool>()};
}

}  // namespace shellbridge::testing
