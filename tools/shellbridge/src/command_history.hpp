#pragma once
// The record of command runs and the texts made from it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace shellbridge {

struct CommandHistoryEntry {
    std::chrono::system_clock::time_point timestamp;
    long utc_offset_seconds = 0;  // of the local time zone when the entry was made
    std::string command;
    bool success = false;
    std::optional<std::int32_t> return_code;
    std::uint64_t duration_ms = 0;

    // An entry stamped with the current local time.
    static CommandHistoryEntry now(std::string command, bool success,
                                   std::optional<std::int32_t> return_code,
                                   std::uint64_t duration_ms);
};

// The most recent runs, oldest first, bounded; shared by concurrent calls.
class CommandHistory {
  public:
    static constexpr std::size_t kCapacity = 50;

    void add(CommandHistoryEntry entry);
    // The history report with at most `count` entries, newest first.
    std::string report(std::size_t count) const;
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::deque<CommandHistoryEntry> entries_;
};

// One completed run as the execute_command tool reports it.
struct CommandReport {
    std::string command;
    bool success = false;
    std::optional<std::int32_t> return_code;
    double seconds = 0;
    std::string stdout_text;
    std::string stderr_text;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    std::size_t output_limit = 0;
};

std::string format_command_report(const CommandReport& report);

// "%Y-%m-%d %H:%M:%S" in the entry's local time.
std::string format_timestamp(const CommandHistoryEntry& entry);

}  // namespace shellbridge
