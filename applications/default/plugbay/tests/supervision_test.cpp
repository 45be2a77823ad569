/*
 * Starts real child processes through a fake integration and turns the application loop by hand,
 * calling check_auth_run and check_action_run on a state and a RecordingView. Limits and intervals
 * are measured on a ManualClock, which moves only when a test advances it, while the processes run
 * in real time and are awaited with eventually(). A run that is replaced or over its limit leaves
 * its slot first and is reaped in later turns. For that reason tests keep calling check_action_run
 * while they wait for a process to disappear.
 */
#include "main/supervision.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "discovery/files.hpp"
#include "fake_integration_tree.hpp"
#include "main/app_state.hpp"
#include "main/handlers.hpp"
#include "recording_view.hpp"
#include "stopped_children.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace plugbay {
namespace {

using testing::FakeIntegrationTree;
using testing::RecordingView;
using testing::eventually;
using testing::process_dead;
using testing::process_gone;
using zorvan::testing::LogCapture;
using namespace std::chrono_literals;

// An application state with one integration whose detail page is open, so outcomes are shown
// unless a test changes the view. The clock is declared before the state because members are built
// in that order and the state is built on the clock. The plan given to the fake maps an argument
// to what the process does: "go exit 2" makes a run started with "go" end with code 2.
struct Supervised {
    FakeIntegrationTree fake;
    ManualClock clock;
    AppState state{clock};
    RecordingView view;

    explicit Supervised(std::string id = "fake") : fake(std::move(id)) {
        state.user_folder = fake.user_folder();
        state.list = {fake.info()};
        view.detail_open_value = true;
        view.selected_value.id = fake.id();
    }
    // Runs before the members are destroyed, so the supervisor still exists while its children are
    // stopped, also after a failed assertion.
    ~Supervised() { testing::stop_children(state.children); }
    // Turns of the loop's action check until the slot is empty.
    bool finish_action() {
        // The result is false if the slot is still taken when eventually() gives up.
        return eventually([&] {
            check_action_run(state, view);
            return !state.children.action_run();
        });
    }
};

TEST(Supervision, WaitStatusTexts) {
    // The raw values follow the Linux wait status: an exit code sits in the second byte, so 2 << 8
    // is code 2; a signal sits in the low seven bits, and 0x80 marks a core dump. Signal 34 is a
    // real-time one without a name, so only its number is printed.
    const std::vector<std::pair<int, std::string>> cases = {
        {2 << 8, "exit status: 2"},
        {255 << 8, "exit status: 255"},
        {SIGTERM, "signal: 15 (SIGTERM)"},
        {SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGSTKFLT, "signal: 16 (SIGSTKFLT)"},
        {SIGSYS, "signal: 31 (SIGSYS)"},
        {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
        {34, "signal: 34"},
    };
    for (const auto& [raw, text] : cases) EXPECT_EQ(wait_status_text(raw), text) << raw;
    EXPECT_EQ(signal_name(0), "");
    EXPECT_EQ(signal_name(32), "");
}

TEST(Supervision, TheArgumentArrivesAsWrittenWithNothingInherited) {
    // A descriptor without close-on-exec: a plain spawn would pass it on.
    int leak = ::open("/dev/null", O_RDONLY);
    // A lower number would be a standard stream, which the child is expected to have open anyway,
    // and the check on its descriptors would prove nothing.
    ASSERT_GE(leak, 3);
    // Each text would change on its way through a shell or a word splitter: blanks would be
    // squeezed, the star expanded, a file "pwned" created, and "--auth x" cut in two.
    const std::vector<std::string> args = {" two  blanks ", "a; touch pwned", "$(touch pwned)", "`touch pwned`",
                                           "*", "--auth x"};
    for (const auto& arg : args) {
        Supervised s;
        auto started = s.state.children.start_action(s.fake.id(), s.fake.binary(), arg);
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(s.finish_action()) << arg;
        auto runs = s.fake.runs();
        ASSERT_EQ(runs.size(), 1u) << arg;
        EXPECT_EQ(runs[0].args, std::vector<std::string>{arg});
        EXPECT_EQ(runs[0].fds, (std::vector<int>{0, 1, 2})) << arg;
        EXPECT_EQ(runs[0].pgid, runs[0].pid) << "leads its own group";
        // A command run by a shell would leave its file in the child's working directory, so both
        // the integration's folder and the test's own are looked at.
        EXPECT_FALSE(std::filesystem::exists(s.fake.dir() / "pwned"));
        EXPECT_FALSE(std::filesystem::exists("pwned"));
        EXPECT_TRUE(process_gone(runs[0].pid)) << "reaped";
    }
    ::close(leak);
}

TEST(Supervision, ReportsHowAShownActionEnded) {
    struct Case {
        std::string plan;
        bool ok;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"go exit 0\n", true, "Action completed successfully."},
        {"go exit 2\n", false, "Error: process exited with exit status: 2."},
        {"go signal 15\n", false, "Error: process exited with signal: 15 (SIGTERM)."},
        {"go signal 9\n", false, "Error: process exited with signal: 9 (SIGKILL)."},
    };
    for (const auto& c : cases) {
        Supervised s;
        s.fake.plan(c.plan);
        // Starts as the opposite of the expected result, so the check passes only if the handler
        // really writes it.
        s.view.action_ok_value = !c.ok;
        LogCapture log("plugbay");
        ASSERT_TRUE(s.state.children.start_action(s.fake.id(), s.fake.binary(), "go"));
        ASSERT_TRUE(s.finish_action()) << c.plan;
        EXPECT_EQ(s.view.action_status_value, c.status) << c.plan;
        EXPECT_EQ(s.view.action_ok_value, c.ok) << c.plan;
        EXPECT_EQ(s.view.selected_value.id, "fake");
        EXPECT_EQ(s.view.tools_value, (std::vector<std::string>{"t1", "t2"}));
        EXPECT_EQ(s.view.count("system_rows"), 1u);
        // The shown record is refreshed, but the configuration inputs are not written, so whatever
        // they hold stays.
        EXPECT_EQ(s.view.count("config_value_1"), 0u);
        EXPECT_EQ(log.texts(spdlog::level::info),
                  (std::vector<std::string>{std::string("Action finished for fake (success=") +
                                            (c.ok ? "true" : "false") + ")"}));
    }
}

TEST(Supervision, AnActionNotShownChangesNoText) {
    // Covers both ways of not being shown: the page closed with this integration still selected,
    // and the page open on another one.
    for (bool open : {false, true}) {
        Supervised s;
        s.view.detail_open_value = open;
        if (open) s.view.selected_value.id = "other";
        s.view.action_status_value = "kept";
        s.fake.plan("go exit 1\n");
        ASSERT_TRUE(s.state.children.start_action(s.fake.id(), s.fake.binary(), "go"));
        ASSERT_TRUE(s.finish_action());
        EXPECT_EQ(s.view.action_status_value, "kept");
        EXPECT_EQ(s.view.count("selected"), 0u);
        EXPECT_EQ(s.view.count("external_rows"), 1u) << "the grids are rebuilt all the same";
    }
}

TEST(Supervision, AnActionOverTheLimitIsKilledWithItsGroupAndReaped) {
    Supervised s;
    auto grandchild_file = s.fake.dir() / "grandchild.pid";
    s.fake.plan("go grandchild \"" + grandchild_file.string() + "\"\n");
    LogCapture log("plugbay");
    ASSERT_TRUE(s.state.children.start_action(s.fake.id(), s.fake.binary(), "go"));
    // The clock must not move until the grandchild has written its pid; otherwise the kill could
    // come before there is a group of two to hit.
    ASSERT_TRUE(eventually([&] { return !testing::TempTree::read(grandchild_file).empty(); }));
    int grandchild = std::stoi(testing::TempTree::read(grandchild_file));
    // Read now, because the slot that holds the handle is empty after the time-out.
    int child = s.state.children.action_run()->child.pid();

    s.clock.advance(300s);
    check_action_run(s.state, s.view);
    ASSERT_TRUE(s.state.children.action_run()) << "300 s exactly is not over the limit";
    // The limit is exceeded only by more than 300 s, so a single nanosecond decides.
    s.clock.advance(1ns);
    check_action_run(s.state, s.view);
    EXPECT_FALSE(s.state.children.action_run());
    EXPECT_EQ(s.view.action_status_value, "Error: action timed out.");
    EXPECT_FALSE(s.view.action_ok_value);
    EXPECT_EQ(s.view.count("external_rows"), 0u) << "no rebuild on a time-out";
    EXPECT_EQ(log.texts(spdlog::level::info), (std::vector<std::string>{"Action timed out for fake"}));
    EXPECT_TRUE(eventually([&] {
        check_action_run(s.state, s.view);
        return process_gone(child);
    })) << "the killed child is reaped";
    // The grandchild is not a child of this process, which therefore cannot reap it. It is enough
    // that it is dead, whereas the child itself must be gone.
    EXPECT_TRUE(eventually([&] { return process_dead(grandchild); })) << "the kill reached the group";
    EXPECT_EQ(s.state.children.retired_count(), 0u);
}

TEST(Supervision, AReplacedRunIsStoppedAndReapedWithoutBlocking) {
    Supervised s;
    s.fake.plan("stubborn stubborn\nfirst sleep 60000\n");
    ASSERT_TRUE(s.state.children.start_action(s.fake.id(), s.fake.binary(), "stubborn"));
    int stubborn = s.state.children.action_run()->child.pid();
    // Waits until the process reports itself ready, so that the stop request cannot reach it
    // before it has begun to resist.
    ASSERT_TRUE(eventually([&] { return s.fake.record_text().find("ready") != std::string::npos; }));
    ASSERT_TRUE(s.state.children.start_action(s.fake.id(), s.fake.binary(), "first"));
    int first = s.state.children.action_run()->child.pid();
    ASSERT_TRUE(s.state.children.start_action(s.fake.id(), s.fake.binary(), "none"));
    // Each start moved the run before it out of the slot, which makes two retired runs, and
    // neither start waited for the old process to end.
    EXPECT_EQ(s.state.children.retired_count(), 2u);

    // SIGTERM ends the plain one; the stubborn one stays until its grace has passed.
    ASSERT_TRUE(eventually([&] {
        check_action_run(s.state, s.view);
        return process_gone(first);
    }));
    // The clock has not moved since the replacement, so the grace cannot have run out however long
    // the wait above took.
    EXPECT_FALSE(process_dead(stubborn));
    s.clock.advance(2s);
    ASSERT_TRUE(eventually([&] {
        check_action_run(s.state, s.view);
        return process_gone(stubborn);
    }));
    EXPECT_EQ(s.state.children.retired_count(), 0u);
}

TEST(Supervision, AuthorisationCompletesOnARefreshToken) {
    Supervised s;
    s.state.sections.insert("fake", McpConfigSection{"fake.yaml", false, {{"Key", "key", false, std::nullopt}}});
    auto config = s.fake.user_folder() / "fake.yaml";
    testing::TempTree::write(config, "key: v\n");
    s.fake.plan("--auth late 0 \"" + config.string() + "\"\n");
    LogCapture log("plugbay");
    ASSERT_TRUE(s.state.children.start_auth("fake", s.fake.binary()));
    int pid = s.state.children.auth_run()->child.pid();
    // The token must be on disk before the clock moves, since the check at 500 ms is expected to
    // find it.
    ASSERT_TRUE(eventually([&] { return has_refresh_token(config); }));

    s.view.auth_status_value = "pending";
    s.clock.advance(499ms);
    check_auth_run(s.state, s.view);
    EXPECT_TRUE(s.state.children.auth_run()) << "checked at most every 500 ms";
    s.clock.advance(1ms);
    check_auth_run(s.state, s.view);
    EXPECT_FALSE(s.state.children.auth_run());
    EXPECT_EQ(s.view.auth_status_value, "");
    EXPECT_EQ(s.view.selected_value.status, 2) << "Connected, shown as 2";
    // Unlike a finished action, a completed authorisation also reloads the configuration inputs.
    EXPECT_EQ(s.view.config_value_1_value, "v");
    EXPECT_EQ(log.texts(spdlog::level::info), (std::vector<std::string>{"Auth complete for fake"}));
    // Success drops the run from its slot without ending the process, so the test ends it itself.
    EXPECT_FALSE(process_dead(pid)) << "the flow is left running";
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] {
        check_action_run(s.state, s.view);
        return process_gone(pid);
    })) << "and reaped once it ends";
}

TEST(Supervision, AnAuthorisationOutcomeTouchesOnlyTheIntegrationShown) {
    Supervised s;
    s.state.sections.insert("fake", McpConfigSection{"fake.yaml", false, {{"Key", "key", false, std::nullopt}}});
    auto config = s.fake.user_folder() / "fake.yaml";
    // The token exists before the flow starts, so the first check that is due already completes
    // it.
    testing::TempTree::write(config, "refresh_token: t\n");
    s.fake.plan("--auth never\n");
    s.view.selected_value.id = "other";
    s.view.auth_status_value = "other text";
    ASSERT_TRUE(s.state.children.start_auth("fake", s.fake.binary()));
    s.clock.advance(500ms);
    check_auth_run(s.state, s.view);
    EXPECT_FALSE(s.state.children.auth_run());
    EXPECT_EQ(s.view.auth_status_value, "other text");
    EXPECT_EQ(s.view.count("selected"), 0u);
    EXPECT_EQ(s.view.count("system_rows"), 1u) << "the grids still follow the completion";
    // The stored record is updated although the page shows another integration; only the page's
    // own texts and selection are left alone.
    EXPECT_EQ(s.state.list[0].status, IntegrationStatus::Connected);
    // The flow never ends by itself and no slot refers to it any more.
    for (auto& run : s.fake.runs()) ::kill(run.pid, SIGKILL);
}

TEST(Supervision, AnAuthorisationWithoutATokenTimesOut) {
    struct Case {
        std::string plan_kind;  // what the flow writes
        bool shown;
    };
    // "empty" and "indented" do put the word refresh_token into the file, but in a form that must
    // not count as a token. The last case has the page closed, so the time-out must leave the
    // shown text at "pending".
    for (const auto& c : std::vector<Case>{{"never", true}, {"empty", true}, {"indented", true}, {"never", false}}) {
        Supervised s;
        s.state.sections.insert("fake", McpConfigSection{"fake.yaml", false, {{"Key", "key", false, std::nullopt}}});
        auto config = s.fake.user_folder() / "fake.yaml";
        testing::TempTree::write(config, "key: v\n");
        s.fake.plan("--auth " + c.plan_kind + " \"" + config.string() + "\"\n");
        if (!c.shown) s.view.detail_open_value = false;
        s.view.auth_status_value = "pending";
        ASSERT_TRUE(s.state.children.start_auth("fake", s.fake.binary()));
        int pid = s.state.children.auth_run()->child.pid();
        if (c.plan_kind != "never") {
            // Makes sure the unusable token is in the file during the checks; without the wait
            // these cases could pass as "never" does.
            ASSERT_TRUE(eventually([&] { return testing::TempTree::read(config).find("refresh_token") != std::string::npos; }));
        }
        // 600 turns of 500 ms make exactly 300 s. Each step equals the check interval, so no turn
        // is skipped as too early.
        for (int i = 0; i < 600; ++i) {
            s.clock.advance(500ms);
            check_auth_run(s.state, s.view);
            ASSERT_TRUE(s.state.children.auth_run()) << c.plan_kind << " turn " << i;
        }
        // 300 s have passed at the last check; the next one, 500 ms on, is over the limit.
        s.clock.advance(500ms);
        // At 300.5 s the run is over the limit.
        check_auth_run(s.state, s.view);
        EXPECT_FALSE(s.state.children.auth_run()) << c.plan_kind;
        EXPECT_EQ(s.view.auth_status_value, c.shown ? "Authorization timed out. Please try again." : "pending")
            << c.plan_kind;
        EXPECT_TRUE(eventually([&] {
            check_action_run(s.state, s.view);
            return process_gone(pid);
        })) << "killed and reaped";
    }
}

TEST(Supervision, ElapsedTimeNeverGoesNegative) {
    ManualClock clock;
    auto now = clock.now();
    // A reading earlier than the start gives zero, so a limit cannot be upset by a negative
    // duration.
    EXPECT_EQ(elapsed_between(now, now - 1s), 0ns);
    EXPECT_EQ(elapsed_between(now, now + 5ns), 5ns);
    AppState state(clock);
    RecordingView view;
    // The last check lies one second ahead of the clock, so the elapsed time is zero and below the
    // interval. The call must return without setting the stored time back to now.
    state.children.set_last_auth_check(now + 1s);
    check_auth_run(state, view);
    EXPECT_EQ(state.children.last_auth_check(), now + 1s) << "a reading before the last check skips it";
}

}  // namespace
}  // namespace plugbay
