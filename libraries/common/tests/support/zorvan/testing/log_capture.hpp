#pragma once
// Captures what some modules log, at every level, for the duration of a test.

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zorvan/common/logging.hpp"

namespace zorvan::testing {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    std::string logger;
};

namespace detail {

struct LogRecorder {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

// One per logger, added to its sinks the first time a test captures it and never
// taken out by a test: a logger's sink list is not guarded against concurrent logging, and the
// module's tasks may still be logging on other threads while a capture goes away.
// Captures come and go on the tap instead, under the lock a line is written under.
class LogTap final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    static std::shared_ptr<LogTap> of(const std::shared_ptr<spdlog::logger>& logger) {
        static std::mutex taps_mutex;
        static std::map<std::shared_ptr<spdlog::logger>, std::shared_ptr<LogTap>> taps;
        std::lock_guard lock(taps_mutex);
        auto& tap = taps[logger];
        if (!tap) tap = std::make_shared<LogTap>();
        // Set up again when logging was (re)initialised since, which replaces the sinks.
        auto& sinks = logger->sinks();
        if (std::find(sinks.begin(), sinks.end(), tap) == sinks.end()) sinks.push_back(tap);
        return tap;
    }
    void add(const std::shared_ptr<LogRecorder>& recorder) {
        std::lock_guard lock(mutex_);
        recorders_.push_back(recorder);
    }
    // Returns once no line is being written to the recorder.
    void remove(const std::shared_ptr<LogRecorder>& recorder) {
        std::lock_guard lock(mutex_);
        std::erase(recorders_, recorder);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        for (const auto& recorder : recorders_) {
            std::lock_guard lock(recorder->mutex);
            recorder->lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                                       std::string(msg.logger_name.data(), msg.logger_name.size())});
        }
    }
    void flush_() override {}

  private:
    std::vector<std::shared_ptr<LogRecorder>> recorders_;
};

}  // namespace detail

class LogCapture {
  public:
    explicit LogCapture(const std::string& target) : LogCapture(std::vector<std::string>{target}) {}
    explicit LogCapture(const std::vector<std::string>& targets)
        : recorder_(std::make_shared<detail::LogRecorder>()) {
        for (const auto& target : targets) {
            auto logger = zorvan::log::get(target);
            auto tap = detail::LogTap::of(logger);
            tap->add(recorder_);
            attached_.push_back({logger, std::move(tap), logger->level()});
            logger->set_level(spdlog::level::trace);
        }
    }
    ~LogCapture() {
        for (auto it = attached_.rbegin(); it != attached_.rend(); ++it) {
            it->tap->remove(recorder_);
            it->logger->set_level(it->level);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const {
        std::lock_guard lock(recorder_->mutex);
        return recorder_->lines;
    }
    // The texts of the lines at one level that start with prefix.
    std::vector<std::string> texts(spdlog::level::level_enum level,
                                   const std::string& prefix = {}) const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.level == level && line.text.rfind(prefix, 0) == 0) out.push_back(line.text);
        }
        return out;
    }
    std::size_t count(spdlog::level::level_enum level, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& line : lines()) {
            if (line.level == level && line.text == text) ++n;
        }
        return n;
    }
    bool contains(spdlog::level::level_enum level, const std::string& text) const {
        return count(level, text) > 0;
    }
    // True when any line at any level contains the text.
    bool mentions(const std::string& text) const {
        for (const auto& line : lines()) {
            if (line.text.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Waits until count lines at that level start with prefix.
    bool wait_for(spdlog::level::level_enum level, const std::string& prefix, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (texts(level, prefix).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

  private:
    struct Attached {
        std::shared_ptr<spdlog::logger> logger;
        std::shared_ptr<detail::LogTap> tap;
        spdlog::level::level_enum level;
    };
    std::shared_ptr<detail::LogRecorder> recorder_;
    std::vector<Attached> attached_;
};

}  // namespace zorvan::testing
