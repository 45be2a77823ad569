#pragma once
// Captures what one module logs, at every level, for the duration of a test.

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zorvan/common/logging.hpp"

namespace zorvan::testing {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

class LogCapture {
  public:
    // Attach before the module's tasks start and detach after they are gone: the
    // logger's sink list is not guarded against concurrent logging.
    explicit LogCapture(const std::string& target)
        : logger_(zorvan::log::get(target)),
          sink_(std::make_shared<Sink>()),
          level_(logger_->level()) {
        logger_->set_level(spdlog::level::trace);
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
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
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex lines_mutex;
        std::vector<LogLine> lines;

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(lines_mutex);
            lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum level_;
};

}  // namespace zorvan::testing
