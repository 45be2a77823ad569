/*
 * Drives the handlers behind the window's clicks against real child processes and a view that
 * records each property change. A handler looks up the integration in the state's list, acts on
 * children, files or background tasks, and writes its outcome to the view. Saving and
 * disconnecting finish later: their tasks leave results in a queue, which `apply_config_results`
 * moves to the view, so tests join the tasks before applying. Starting a process is asynchronous
 * too, and its arguments can be checked only once the child has recorded itself.
 */
#include "main/handlers.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <functional>

#include "discovery/files.hpp"
#include "fake_integration_tree.hpp"
#include "recording_view.hpp"
#include "zorvan/testing/fake_credential_proxy.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace plugbay {
namespace {

using testing::FakeIntegrationTree;
using testing::RecordingView;
using testing::TempTree;
using testing::eventually;
using zorvan::testing::FakeCredentialProxy;
using zorvan::testing::LogCapture;
using namespace std::chrono_literals;

// Shared setup for most tests here. The order of the members matters: `state` is built from
// `clock`, and `fake` is destroyed last, so its folder outlives the state and the view.
struct Handlers {
    FakeIntegrationTree fake;
    ManualClock clock;
    AppState state{clock};
    RecordingView view;

    // The first record has two actions with the id "go", to show which one is run, and "auth"
    // beside "Auth", to show that ids are compared by case. The second has no executable path, so
    // nothing can be started for it.
    Handlers() {
        state.user_folder = fake.user_folder();
        IntegrationInfo with_actions = fake.info();
        with_actions.actions = {{"auth", "Auth", "--auth"}, {"go", "Go", "go"}, {"go", "Second", "second"},
                                {"Auth", "Cap", "cap"}};
        with_actions.field_value_1 = "v1";
        with_actions.field_value_2 = "v2";
        IntegrationInfo missing;
        missing.id = "missing";
        missing.name = "Missing";
        missing.actions = {{"go", "Go", "go"}};
        state.list = {with_actions, missing};
    }
    // Ends children that were told to go on for long, such as one sleeping for 60000. For a run
    // that is already gone `kill` just fails, and its result is ignored.
    ~Handlers() {
        for (auto& run : fake.runs()) ::kill(run.pid, SIGKILL);
    }
};

TEST(Handlers, SelectingOpensTheDetailView) {
    Handlers h;
    // Fills the view with leftovers of an earlier integration, so that each reset below is visible
    // as a change.
    h.view.config_status_value = "Configuration saved.";
    h.view.saving_value = true;
    h.view.action_status_value = "Error: x";
    h.view.auth_status_value = "Failed to start auth: x";
    h.view.action_ok_value = true;
    h.view.config_ok_value = true;
    handle_select_integration(h.state, h.view, "fake");
    EXPECT_EQ(h.view.selected_value, to_integration_item(h.state.list[0]));
    EXPECT_EQ(h.view.tools_value, (std::vector<std::string>{"t1", "t2"}));
    // The action with the id "auth" is left out of the list, since connecting has its own path.
    // "Auth" differs by case and stays, and both "go" entries are shown although only the first
    // can be run by id.
    EXPECT_EQ(h.view.actions_value, (std::vector<ActionItem>{{"go", "Go"}, {"go", "Second"}, {"Auth", "Cap"}}));
    EXPECT_EQ(h.view.config_value_1_value, "v1");
    EXPECT_EQ(h.view.config_value_2_value, "v2");
    EXPECT_EQ(h.view.config_status_value, "");
    EXPECT_FALSE(h.view.saving_value);
    EXPECT_EQ(h.view.action_status_value, "");
    EXPECT_EQ(h.view.auth_status_value, "");
    EXPECT_TRUE(h.view.detail_open_value);
    EXPECT_TRUE(h.view.action_ok_value && h.view.config_ok_value) << "flags untouched";

    // Counting calls, not comparing values, also catches a handler that writes a property with the
    // value it already had.
    auto calls = h.view.calls.size();
    handle_select_integration(h.state, h.view, "FAKE");
    EXPECT_EQ(h.view.calls.size(), calls) << "no record: nothing changes";
}

// Status texts belong to the integration whose run they describe. Selecting that integration again
// must not blank them, while selecting another one must, without stopping the runs.
TEST(Handlers, SelectingKeepsTheTextsOfTheIntegrationsOwnRuns) {
    Handlers h;
    // Both children have to be still running when the selection changes, otherwise there would be
    // no text to keep.
    h.fake.plan("--auth never\ngo sleep 60000\n");
    h.view.selected_value.id = "fake";
    handle_connect(h.state, h.view, "fake");
    ASSERT_EQ(h.view.auth_status_value, "pending");
    handle_run_action(h.state, h.view, "fake", "go");
    ASSERT_EQ(h.view.action_status_value, "running");
    handle_select_integration(h.state, h.view, "fake");
    EXPECT_EQ(h.view.auth_status_value, "pending");
    EXPECT_EQ(h.view.action_status_value, "running");
    handle_select_integration(h.state, h.view, "missing");
    EXPECT_EQ(h.view.auth_status_value, "");
    EXPECT_EQ(h.view.action_status_value, "");
    EXPECT_TRUE(h.state.children.auth_run()) << "the flow keeps running";
}

TEST(Handlers, ConnectStartsTheFlowOrSaysWhy) {
    Handlers h;
    h.fake.plan("--auth never\n");
    LogCapture log("plugbay");
    // An unknown id and a known record without an executable give the same text, and nothing is
    // logged because no start was attempted.
    handle_connect(h.state, h.view, "nope");
    EXPECT_EQ(h.view.auth_status_value, "Error: integration binary not found in bundle.");
    handle_connect(h.state, h.view, "missing");
    EXPECT_EQ(h.view.auth_status_value, "Error: integration binary not found in bundle.");
    EXPECT_TRUE(log.lines().empty());

    handle_connect(h.state, h.view, "fake");
    EXPECT_EQ(h.view.auth_status_value, "pending");
    EXPECT_EQ(
        log.texts(spdlog::level::info),
        (std::vector<std::string>{"Spawning auth flow: \"" + h.fake.binary().string() + "\" --auth",
                                  "Auth process started for fake"}));
    // The handler returns before the child has written its record, so reading it at once could
    // find nothing.
    ASSERT_TRUE(eventually([&] { return !h.fake.runs().empty(); }));
    EXPECT_EQ(h.fake.runs()[0].args, std::vector<std::string>{"--auth"});

    // An executable that has become writable by others is not started.
    ::chmod(h.fake.binary().c_str(), 0757);
    handle_connect(h.state, h.view, "fake");
    EXPECT_EQ(h.view.auth_status_value,
              "Failed to start auth: \"" + h.fake.binary().string() + "\" is writable by everyone");
    ::chmod(h.fake.binary().c_str(), 0755);
    // The mode was put back just before, so this failure comes from the absent file and not from
    // the permission check. Only the start of the message is compared, as the rest is the reason
    // for the failed start.
    std::filesystem::remove(h.fake.binary());
    handle_connect(h.state, h.view, "fake");
    EXPECT_TRUE(h.view.auth_status_value.starts_with("Failed to start auth: ")) << h.view.auth_status_value;
}

TEST(Handlers, RunActionStartsTheFirstMatchingActionOrSaysWhy) {
    Handlers h;
    h.fake.plan("go exit 0\n");
    // The three pairs fail for different reasons: no such integration, no executable, no such
    // action. The user gets one text for all of them.
    for (auto [id, action] : std::vector<std::pair<std::string, std::string>>{
             {"nope", "go"}, {"missing", "go"}, {"fake", "absent"}}) {
        // Set to true again on each turn, so that false afterwards can only come from the handler.
        h.view.action_ok_value = true;
        handle_run_action(h.state, h.view, id, action);
        EXPECT_EQ(h.view.action_status_value, "Error: action or binary not found.") << id << action;
        EXPECT_FALSE(h.view.action_ok_value);
    }
    LogCapture log("plugbay");
    h.view.action_ok_value = true;
    handle_run_action(h.state, h.view, "fake", "go");
    EXPECT_EQ(h.view.action_status_value, "running");
    EXPECT_TRUE(h.view.action_ok_value) << "untouched";
    EXPECT_EQ(log.texts(spdlog::level::info),
              (std::vector<std::string>{"Spawning action: \"" + h.fake.binary().string() + "\" go",
                                        "Action process started for fake (go)"}));
    // A second start stops the first run: let it record itself before.
    ASSERT_TRUE(eventually([&] { return h.fake.runs().size() == 1; }));
    // The detail view hides this action, but a run by id searches the full list of the record. It
    // starts the executable with the action's own argument, "--auth".
    handle_run_action(h.state, h.view, "fake", "auth");
    EXPECT_EQ(h.view.action_status_value, "running") << "the auth action is still found";
    ASSERT_TRUE(eventually([&] { return h.fake.runs().size() == 2; }));
    EXPECT_EQ(h.fake.runs()[0].args, std::vector<std::string>{"go"}) << "the first of two with one id";
    EXPECT_EQ(h.fake.runs()[1].args, std::vector<std::string>{"--auth"});

    // Unlike a successful start, which leaves the flag alone, a failed one sets it to false
    // together with the error text.
    std::filesystem::remove(h.fake.binary());
    handle_run_action(h.state, h.view, "fake", "go");
    EXPECT_TRUE(h.view.action_status_value.starts_with("Error: failed to start action: "))
        << h.view.action_status_value;
    EXPECT_FALSE(h.view.action_ok_value);
}

// Whether an integration is disabled is decided by the stored list; the flag in the state only
// mirrors it and is refreshed after the write.
TEST(Handlers, ToggleFollowsTheFile) {
    Handlers h;
    auto list_path = h.fake.user_folder() / "disabled-integrations.json";
    // There is no list file yet, which counts as nothing disabled, so the first toggle adds the id
    // and creates the file.
    handle_toggle_enabled(h.state, h.view, "fake");
    EXPECT_EQ(TempTree::read(list_path), "[\"fake\"]");
    EXPECT_TRUE(h.state.list[0].disabled);
    EXPECT_TRUE(h.view.selected_value.disabled);
    EXPECT_EQ(h.view.count("external_rows"), 1u);

    // The id is stored twice and "x" belongs to no record. Enabling must drop both copies, or the
    // integration would still read as disabled, and must leave the unknown entry in place, which
    // gives ["x"].
    TempTree::write(list_path, "[\"fake\", \"x\", \"fake\"]");
    h.state.list[0].disabled = false;  // the record disagrees; the file decides
    handle_toggle_enabled(h.state, h.view, "fake");
    EXPECT_EQ(TempTree::read(list_path), "[\"x\"]");
    EXPECT_FALSE(h.state.list[0].disabled);
    EXPECT_EQ(TempTree::mode(list_path), 0600u);
}

// The file is written before anything is shown: if the write fails, neither the view nor the
// record may claim the new state, and the log line is the only trace.
TEST(Handlers, AFailedToggleChangesNothingAndIsLogged) {
    struct Case {
        std::string name;
        bool home;
        std::string reason;
    };
    for (const auto& c : std::vector<Case>{{"no home", false, "No home directory"},
                                           {"folder blocked", true, std::strerror(ENOTDIR)}}) {
        Handlers h;
        if (c.home) {
            // The user folder's own path is taken by a regular file, so the list below it cannot
            // be created and the system reports ENOTDIR.
            TempTree::write(h.fake.user_folder(), "a file");
        } else {
            h.state.user_folder.reset();
        }
        LogCapture log("plugbay");
        handle_toggle_enabled(h.state, h.view, "fake");
        EXPECT_EQ(log.texts(spdlog::level::info),
                  (std::vector<std::string>{"Failed to toggle disabled state for fake: " + c.reason}))
            << c.name;
        EXPECT_TRUE(h.view.calls.empty()) << c.name;
        EXPECT_FALSE(h.state.list[0].disabled) << c.name;
    }
}

// Follows one integration through a save and a disconnect. Each has two halves: the handler hands
// the work to a task, and the outcome reaches the record and the view only when the results are
// applied.
TEST(Handlers, SaveAndDisconnectReportThroughTheResults) {
    Handlers h;
    auto proxy = FakeCredentialProxy::start();
    ASSERT_TRUE(proxy) << proxy.error();
    h.state.proxy.base_url = (*proxy)->url();
    // The section must be known before the save, since it names the file and the fields that the
    // two values belong to. They come back differently: the first is shown as "[configured]", the
    // second as typed.
    h.state.sections.insert("fake", McpConfigSection{"fake.yaml", true,
                                                     {{"Key", "key", true, "fake-key"},
                                                      {"Book", "book", false, std::nullopt}}});
    h.view.config_status_value = "old";
    h.view.detail_open_value = true;
    h.view.selected_value.id = "fake";
    handle_save_config(h.state, h.view, "fake", "secret", "book");
    EXPECT_TRUE(h.view.saving_value);
    EXPECT_EQ(h.view.config_status_value, "");
    // This id has no section, so its task ends in a failed result. It is queued beside the good
    // one to show that it does not overwrite the text of the integration on display.
    handle_save_config(h.state, h.view, "nope", "a", "b");
    // Without the join, the results might not be in the queue yet and applying would find nothing.
    h.state.tasks.join_all();
    // Drops the calls made by the save handlers, so the counts below cover the applying step
    // alone.
    h.view.calls.clear();
    apply_config_results(h.state, h.view);
    EXPECT_FALSE(h.view.saving_value);
    // Both results are taken; only the shown integration's speaks in its detail view.
    EXPECT_EQ(h.view.count("config_status"), 1u);
    EXPECT_EQ(h.view.config_status_value, "Configuration saved.");
    EXPECT_TRUE(h.view.config_ok_value);
    EXPECT_EQ(h.state.results.size(), 0u);
    EXPECT_EQ(h.view.count("selected"), 1u) << "only the successful save refreshes";
    EXPECT_EQ(h.state.list[0].status, IntegrationStatus::Connected);
    EXPECT_EQ(h.view.config_value_1_value, "[configured]");
    EXPECT_EQ(h.view.config_value_2_value, "book");

    h.view.calls.clear();
    // Set by hand, because `handle_disconnect` gets no view and cannot set it; the check below
    // shows that applying the result clears it.
    h.view.saving_value = true;
    handle_disconnect(h.state, "fake");
    EXPECT_TRUE(h.view.calls.empty()) << "no property changes at the click";
    h.state.tasks.join_all();
    apply_config_results(h.state, h.view);
    EXPECT_EQ(h.view.config_status_value, "Disconnected.");
    EXPECT_TRUE(h.view.config_ok_value);
    EXPECT_FALSE(h.view.saving_value);
    // Disconnecting takes the record back from Connected to SetupNeeded, and the first value,
    // which read "[configured]", becomes empty.
    EXPECT_EQ(h.state.list[0].status, IntegrationStatus::SetupNeeded);
    EXPECT_EQ(h.view.config_value_1_value, "");
}

// A failure must not trigger the refresh that a success does, as nothing on disk has changed. The
// result is pushed straight into the queue, so no task or proxy is needed.
TEST(Handlers, AFailedResultChangesOnlyTheThreeProperties) {
    Handlers h;
    h.state.results.push(ConfigResult{"fake", "Error: Unknown integration: fake", false});
    h.view.saving_value = true;
    h.view.detail_open_value = true;
    h.view.selected_value.id = "fake";
    apply_config_results(h.state, h.view);
    // Comparing the whole list of calls fixes their order as well: saving ends and the flag is set
    // before the text appears.
    EXPECT_EQ(h.view.calls, (std::vector<std::string>{"saving", "config_ok", "config_status"}));
    EXPECT_EQ(h.view.config_status_value, "Error: Unknown integration: fake");
    EXPECT_FALSE(h.view.config_ok_value);
}

TEST(Handlers, CloseDetailAndAGoneWindow) {
    Handlers h;
    h.view.detail_open_value = true;
    h.view.auth_status_value = "pending";
    h.view.action_status_value = "running";
    // Closing clears the text of the auth flow but leaves that of the action.
    handle_close_detail(h.view);
    EXPECT_FALSE(h.view.detail_open_value);
    EXPECT_EQ(h.view.auth_status_value, "");
    EXPECT_EQ(h.view.action_status_value, "running");

    h.view.calls.clear();
    // From here the view reports its window as gone. Every handler called below must then return
    // early, without starting a child or writing a file, and not merely skip the display.
    h.view.alive = false;
    handle_select_integration(h.state, h.view, "fake");
    handle_connect(h.state, h.view, "fake");
    handle_run_action(h.state, h.view, "fake", "go");
    handle_toggle_enabled(h.state, h.view, "fake");
    handle_save_config(h.state, h.view, "fake", "", "");
    handle_close_detail(h.view);
    EXPECT_TRUE(h.view.calls.empty());
    EXPECT_FALSE(h.state.children.auth_run());
    EXPECT_FALSE(std::filesystem::exists(h.fake.user_folder() / "disabled-integrations.json"));
}

// Every line that names the executable quotes its path, so one with a blank reads as one.
TEST(Handlers, LogLinesQuoteTheExecutablesPath) {
    // The id is also the file name of the executable, so a blank in the id puts one in the path.
    // The tree is built directly because `Handlers` uses the default id.
    FakeIntegrationTree fake("notes sync");
    fake.plan("--auth exit 0\ngo exit 0\n");
    ManualClock clock;
    AppState state{clock};
    RecordingView view;
    state.user_folder = fake.user_folder();
    IntegrationInfo info = fake.info();
    info.actions = {{"go", "Go", "go"}};
    state.list = {info};
    const std::string path = "\"" + fake.binary().string() + "\"";
    // Guards the test itself: without a blank in the path, the quoting would prove little.
    ASSERT_NE(path.find(' '), std::string::npos);

    using Line = std::pair<spdlog::level::level_enum, std::string>;
    const auto connect = [&] { handle_connect(state, view, "notes sync"); };
    const auto run = [&] { handle_run_action(state, view, "notes sync", "go"); };
    // The path appears twice, once in the line's own prefix and once in the reason, and has to be
    // quoted in both. A refusal is a warning, while normal starts are logged as info.
    const Line refused{spdlog::level::warn,
                       "Refusing to start " + path + ": " + path + " is writable by everyone"};
    struct Case {
        const char* name;
        mode_t mode;
        std::function<void()> call;
        std::vector<Line> lines;
    };
    // Mode 0757 lets everyone write to the executable, which is enough to refuse it for either
    // kind of start. No "Spawning" line is expected then, so the check has to come before that
    // line is logged.
    const std::vector<Case> cases = {
        {"auth flow",
         0755,
         connect,
         {{spdlog::level::info, "Spawning auth flow: " + path + " --auth"},
          {spdlog::level::info, "Auth process started for notes sync"}}},
        {"action",
         0755,
         run,
         {{spdlog::level::info, "Spawning action: " + path + " go"},
          {spdlog::level::info, "Action process started for notes sync (go)"}}},
        {"refused auth flow", 0757, connect, {refused}},
        {"refused action", 0757, run, {refused}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod(fake.binary().c_str(), c.mode);
        // Created anew for each case and after the mode is set, so it holds just the lines of the
        // one call that follows.
        LogCapture log("plugbay");
        c.call();
        std::vector<Line> lines;
        for (const auto& line : log.lines()) lines.emplace_back(line.level, line.text);
        EXPECT_EQ(lines, c.lines);
    }
    // This test has no `Handlers` destructor to end its children, so it does so itself. An empty
    // slot is skipped; otherwise the child is killed and waited for, so that it is reaped before
    // its folder is removed.
    for (auto* slot : {&state.children.auth_run(), &state.children.action_run()}) {
        if (!*slot) continue;
        ::kill((*slot)->child.pid(), SIGKILL);
        EXPECT_TRUE((*slot)->child.wait(10s));
    }
}

}  // namespace
}  // namespace plugbay
