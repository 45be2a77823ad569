#pragma once
// The save and disconnect tasks: plain values into the configuration file, secret values
// to the credential proxy (HTTP/1.1 on a loopback address), and the results they report.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/scan.hpp"

namespace plugbay {

struct ConfigResult {
    std::string id;
    std::string message;
    bool ok = false;
    friend bool operator==(const ConfigResult&, const ConfigResult&) = default;
};

// Results in the order the tasks finish; none is dropped for a later one.
class ResultQueue {
  public:
    void push(ConfigResult result);
    std::optional<ConfigResult> pop();
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::deque<ConfigResult> results_;
};

inline constexpr std::string_view kDefaultProxyUrl = "http://127.0.0.1:8080";
inline constexpr const char* kProxyUrlVariable = "ZORVAN_CREDENTIAL_PROXY_URL";

// "http://" + a loopback address (127.0.0.0/8 or [::1]) + an optional port, and nothing
// after it but an optional "/". The base address without the slash, or nullopt.
std::optional<std::string> loopback_http_base(std::string_view url);
// The variable's address when it passes loopback_http_base, else the default (with a
// warning when the variable was set).
std::string proxy_base_from_environment();

struct ProxySettings {
    std::string base_url = std::string(kDefaultProxyUrl);
    // Each exchange, from connecting to the reply's last byte.
    std::chrono::milliseconds total_timeout{10000};
    std::chrono::milliseconds connect_timeout{10000};
    std::size_t max_reply_bytes = 64 * 1024;
};

struct TaskContext {
    const ConfigSections* sections = nullptr;
    std::optional<std::filesystem::path> user_folder;
    ProxySettings proxy;
};

// Each runs to its end on the calling thread and returns the one result.
ConfigResult save_config_task(const TaskContext& context, const std::string& id,
                              const std::string& value_1, const std::string& value_2);
ConfigResult disconnect_task(const TaskContext& context, const std::string& id);

// Runs the tasks on threads of their own and joins them when dropped; a task ends within
// its exchanges' time limits.
class TaskThreads {
  public:
    TaskThreads() = default;
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;
    ~TaskThreads();

    template <typename F>
    void start(F task) {
        std::lock_guard lock(mutex_);
        join_finished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back(Task{std::thread([task = std::move(task), done]() mutable {
                                    task();
                                    done->store(true);
                                }),
                                done});
    }
    void join_all();
    std::size_t unjoined() const;

  private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the threads whose task has returned; called with the lock held.
    void join_finished();

    mutable std::mutex mutex_;
    std::vector<Task> threads_;
};

// The standard reason phrase of an HTTP status, "<unknown status code>" for others.
std::string_view reason_phrase(long status);

}  // namespace plugbay
