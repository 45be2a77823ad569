/*
 * Stamps finished command runs, keeps the latest of them in a deque guarded by a mutex, and
 * renders single runs or the whole record as text. An entry stores its time together with the UTC
 * offset in force when it was made, so a later change of time zone does not alter how it is shown.
 */
#include "command_history.hpp"

#include <ctime>

#include <fmt/format.h>

namespace shellbridge {

CommandHistoryEntry CommandHistoryEntry::now(std::string command, bool success,
                                             std::optional<std::int32_t> return_code,
                                             std::uint64_t duration_ms) {
    CommandHistoryEntry entry;
    entry.timestamp = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(entry.timestamp);
    std::tm local{};
    // If the conversion fails the offset stays 0 and the entry is shown in UTC.
    if (::localtime_r(&t, &local) != nullptr) entry.utc_offset_seconds = local.tm_gmtoff;
    entry.command = std::move(command);
    entry.success = success;
    entry.return_code = return_code;
    entry.duration_ms = duration_ms;
    return entry;
}

void CommandHistory::add(CommandHistoryEntry entry) {
    // Eviction and insertion share one lock, so no reader sees the deque between them.
    std::lock_guard lock(mutex_);
    while (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.push_back(std::move(entry));
}

std::size_t CommandHistory::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::string CommandHistory::report(std::size_t count) const {
    std::size_t limit = std::min(count, kCapacity);
    std::lock_guard lock(mutex_);
    // A count of 0 with entries present gives the heading alone, not this text.
    if (entries_.empty()) return "No command history available.";
    std::string out = "Command History:\n" + std::string(60, '=') + "\n";
    std::size_t number = 0;
    // Walks from the back, so number 1 is the newest: with runs A, B, C and a count of 2, the
    // report lists C, then B.
    for (auto it = entries_.rbegin(); it != entries_.rend() && number < limit; ++it) {
        ++number;
        const CommandHistoryEntry& e = *it;
        out += fmt::format("{}. [{}] {}\n   Status: {} | Return Code: {} | Duration: {}ms\n\n",
                           number, format_timestamp(e), e.command, e.success ? "Success" : "Failed",
                           e.return_code ? std::to_string(*e.return_code) : std::string("N/A"),
                           e.duration_ms);
    }
    return out;
}

std::string format_timestamp(const CommandHistoryEntry& entry) {
    // Adding the offset and then splitting the sum as UTC yields local time: 12:00 UTC with an
    // offset of 7200 prints as 14:00.
    std::time_t t = std::chrono::system_clock::to_time_t(entry.timestamp) +
                    static_cast<std::time_t>(entry.utc_offset_seconds);
    std::tm shifted{};
    ::gmtime_r(&t, &shifted);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &shifted);
    return buffer;
}

std::string format_command_report(const CommandReport& r) {
    // "(empty)" is kept for streams that wrote nothing. With a limit of 0 the text is empty yet
    // truncated, and only the notice appears.
    auto section = [&](const std::string& text, bool truncated, std::string_view stream) {
        std::string out = text.empty() && !truncated ? std::string("(empty)") : text;
        if (truncated) {
            out += fmt::format("\n[{} truncated: only the first {} bytes are shown]", stream,
                               r.output_limit);
        }
        return out;
    };
    return fmt::format(
        "Command: {}\nStatus: {}\nReturn Code: {}\nDuration: {:.2f}s\n\n--- STDOUT ---\n{}\n--- "
        "STDERR ---\n{}",
        r.command, r.success ? "Success" : "Failed",
        r.return_code ? std::to_string(*r.return_code) : std::string("N/A"), r.seconds,
        section(r.stdout_text, r.stdout_truncated, "stdout"),
        section(r.stderr_text, r.stderr_truncated, "stderr"));
}

}  // namespace shellbridge
