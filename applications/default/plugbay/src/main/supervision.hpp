#pragma once
// The integration executables as children: at most one authorisation run and one action
// run are watched at a time; each leads its own process group, nothing of the parent's
// but the standard streams is inherited, and every child that ends is reaped.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zorvan/common/child_process.hpp"
#include "zorvan/common/result.hpp"

namespace plugbay {

class IntegrationsView;
struct AppState;

using MonotonicInstant = std::chrono::steady_clock::time_point;

class MonotonicClock {
  public:
    virtual ~MonotonicClock() = default;
    virtual MonotonicInstant now() const = 0;
};

class SteadyClock final : public MonotonicClock {
  public:
    MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }
};

class ManualClock final : public MonotonicClock {
  public:
    MonotonicInstant now() const override { return now_; }
    void advance(std::chrono::nanoseconds by) { now_ += by; }
    void set(MonotonicInstant at) { now_ = at; }

  private:
    MonotonicInstant now_{std::chrono::seconds(1000)};
};

struct RunningChild {
    std::string integration_id;
    zorvan::ChildProcess child;
    MonotonicInstant started;
};

struct SupervisionLimits {
    std::chrono::milliseconds auth_check_interval{500};
    std::chrono::seconds run_time_limit{300};
    // A replaced run gets SIGTERM, and SIGKILL when it outlives this.
    std::chrono::milliseconds replace_grace{2000};
};

// (later - earlier), zero when the clock reading went backwards.
std::chrono::nanoseconds elapsed_between(MonotonicInstant earlier, MonotonicInstant later);

// "exit status: 2", "signal: 15 (SIGTERM)", "signal: 6 (SIGABRT) (core dumped)".
std::string wait_status_text(int raw_status);
// The Linux name of signals 1 to 31, "" otherwise.
std::string_view signal_name(int signal);

class Supervisor {
  public:
    explicit Supervisor(const MonotonicClock& clock, SupervisionLimits limits = {});
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    const MonotonicClock& clock() const { return clock_; }
    const SupervisionLimits& limits() const { return limits_; }

    // Starts path with the one argument; the run takes the slot, and the run it replaces
    // is stopped (SIGTERM, then SIGKILL) and reaped in later turns.
    zorvan::Result<void, std::string> start_auth(const std::string& id,
                                                 const std::filesystem::path& path);
    zorvan::Result<void, std::string> start_action(const std::string& id,
                                                   const std::filesystem::path& path,
                                                   const std::string& arg);

    std::optional<RunningChild>& auth_run() { return auth_run_; }
    std::optional<RunningChild>& action_run() { return action_run_; }
    bool auth_running_for(const std::string& id) const;
    bool action_running_for(const std::string& id) const;

    MonotonicInstant last_auth_check() const { return last_auth_check_; }
    void set_last_auth_check(MonotonicInstant at) { last_auth_check_ = at; }

    // Takes a run out of its slot and keeps reaping it; with stop, it is stopped first.
    void retire(RunningChild run, bool stop);
    // Sends the due SIGKILLs and reaps the ended children; never blocks.
    void reap();
    std::size_t retired_count() const { return retired_.size(); }

  private:
    struct Retired {
        zorvan::ChildProcess child;
        std::optional<MonotonicInstant> kill_at;
    };

    zorvan::Result<RunningChild, std::string> spawn(const std::string& id,
                                                    const std::filesystem::path& path,
                                                    const std::string& arg);

    const MonotonicClock& clock_;
    SupervisionLimits limits_;
    std::optional<RunningChild> auth_run_;
    std::optional<RunningChild> action_run_;
    std::vector<Retired> retired_;
    MonotonicInstant last_auth_check_;
};

// One frame-loop turn's checks, the authorisation run first.
void check_auth_run(AppState& state, IntegrationsView& view);
void check_action_run(AppState& state, IntegrationsView& view);

}  // namespace plugbay
