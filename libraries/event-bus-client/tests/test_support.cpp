/*
 * Implements the polling and log queries that the tests use to follow work running on other
 * threads. Conditions are polled in real time, while the manual clock is moved only between
 * checks. Log queries read the captured records afresh on each call, which lets a wait for a
 * record be built from repeated counts.
 */
#include "test_support.hpp"

namespace zorvan::event_bus_client::test {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        // Checked only after pred() has failed, so a condition that comes true during the last
        // sleep still counts.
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
        // Work may have finished during the pause; checking again avoids moving the clock further
        // than needed.
        if (pred()) return true;
        auto next = clock.next_deadline();
        // With no sleeper, or one too far ahead, the clock stays put and the loop goes on polling.
        // At a max_step of 300s, a sleeper 301s away is left asleep.
        if (next && *next - clock.now() <= max_step) clock.advance_to_next();
    }
    return true;
}

namespace {

std::vector<std::string> with_client_loggers(std::vector<std::string> extra) {
    std::vector<std::string> names = {"event_bus_client::client", "event_bus_client::connection",
                                      "event_bus_client::pool", "event_bus_client::retry",
                                      "event_bus_client::events"};
    names.insert(names.end(), extra.begin(), extra.end());
    return names;
}

}  // namespace

LogCapture::LogCapture(std::vector<std::string> extra)
    : capture_(with_client_loggers(std::move(extra))) {}

std::vector<LogRecord> LogCapture::records() const { return capture_.lines(); }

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
        // An empty prefix matches each record of the logger.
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
    // Records captured before the call count too, so n is a total and not a number of new records.
    return eventually([&] { return count(logger, prefix) >= n; }, limit);
}

}  // namespace zorvan::event_bus_client::test
