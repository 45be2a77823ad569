#pragma once
// Starts the real shellbridge binary with pipes on its three standard streams and
// speaks to it line by line.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace shellbridge::testing {

struct LaunchOptions {
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
    std::optional<std::string> cwd;
};

class LineClient {
  public:
    explicit LineClient(const std::string& binary, const LaunchOptions& options = {});
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    void send_raw(const std::string& bytes);
    void send(const nlohmann::json& message) { send_raw(message.dump() + "\n"); }
    // The next line of standard output without its line feed; nullopt at end or time-out.
    std::optional<std::string> read_line(
        std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The next message whose id is `id`; other messages read meanwhile are kept.
    std::optional<nlohmann::json> response(
        const nlohmann::json& id, std::chrono::milliseconds limit = std::chrono::seconds(60));
    nlohmann::json request(const nlohmann::json& id, const std::string& method,
                           const nlohmann::json& params = nullptr);
    // initialize + notifications/initialized; returns the initialize response.
    nlohmann::json handshake(const std::string& version = "2025-03-26");

    void close_input();
    // Stops reading the server's standard output: its writes then fail.
    void close_output();
    // Exit status (or 128 + signal); nullopt when it did not end in time.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::string stderr_text();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::vector<nlohmann::json> kept_;
    std::thread stderr_reader_;
    std::mutex stderr_mutex_;
    std::string stderr_;
    std::optional<int> status_;
};

}  // namespace shellbridge::testing
