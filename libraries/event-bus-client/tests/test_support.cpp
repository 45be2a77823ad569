#include "test_support.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "zorvan/common/logging.hpp"

namespace zorvan::event_bus_client::test {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool drive_until(ManualClock& clock, const std::function<bool()>& pred,
                 std::chrono::milliseconds limit, Duration max_step) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
        if (pred()) return true;
        auto next = clock.next_deadline();
        if (next && *next - clock.now() <= max_step) clock.advance_to_next();
    }
    return true;
}

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex records_mutex;
    std::vector<LogRecord> records;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(records_mutex);
        records.push_back(LogRecord{std::string(msg.logger_name.data(), msg.logger_name.size()),
                                    msg.level,
                                    std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

LogCapture::LogCapture(std::vector<std::string> extra) : sink_(std::make_shared<Sink>()) {
    std::vector<std::string> names = {"event_bus_client::client", "event_bus_client::connection",
                                      "event_bus_client::pool", "event_bus_client::retry",
                                      "event_bus_client::events"};
    names.insert(names.end(), extra.begin(), extra.end());
    for (const auto& name : names) {
        auto logger = zorvan::log::get(name);
        saved_.emplace_back(logger, logger->level());
        logger->sinks().push_back(sink_);
        logger->set_level(spdlog::level::trace);
    }
}

LogCapture::~LogCapture() {
    for (auto& [logger, level] : saved_) {
        auto& sinks = logger->sinks();
        std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
        logger->set_level(level);
    }
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(sink_->records_mutex);
    return sink_->records;
}

std::vector<std::string> LogCapture::texts(const std::string& logger) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
        if (r.logger == logger) out.push_back(r.text);
    }
    return out;
}

std::size_t LogCapture::count(const std::string& logger, const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : records()) {
        if (r.logger == logger && r.text.starts_with(prefix)) ++n;
    }
    return n;
}

bool LogCapture::contains(const std::string& logger, const std::string& text) const {
    for (const auto& r : records()) {
        if (r.logger == logger && r.text == text) return true;
    }
    return false;
}

bool LogCapture::any_text_contains(const std::string& fragment) const {
    for (const auto& r : records()) {
        if (r.text.find(fragment) != std::string::npos) return true;
    }
    return false;
}

bool LogCapture::wait_for(const std::string& logger, const std::string& prefix, std::size_t n,
                          std::chrono::milliseconds limit) const {
    return eventually([&] { return count(logger, prefix) >= n; }, limit);
}

}  // namespace zorvan::event_bus_client::test
