/*
 * Runs shell commands through the execute_command tool and compares reports, history, refusals,
 * time-outs and cut output with exact texts. The fixture gives each test its own temporary
 * directory and server, so the history starts empty and files do not leak between tests. Helpers
 * call the tools by name, as a client would. Two tests drive handle_request on an io_context
 * instead, to see in which order requests finish and whether immediate answers equal those of the
 * task. The last test formats a report without running anything.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>
#include <utility>  // before Asio: its awaitable.hpp needs std::exchange

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "command_runner.hpp"
#include "shell_server.hpp"
#include "test_support.hpp"

namespace shellbridge {
namespace {

using nlohmann::json;
using testing::call_text;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

class shellbridgeCommandTools : public ::testing::Test {
  protected:
    // Must stay declared before server, whose initialiser reads dir.path(); members are built in
    // this order and destroyed in reverse, so the directory also outlives the server.
    TempDir dir;
    ShellServer server{[this] {
        ShellServerOptions options;
        options.working_dir = dir.path();
        // Small enough for the 5000 bytes of the capping test to exceed it.
        options.output_limit = 1000;
        // A short grace keeps the time-out test, whose shell ignores SIGTERM, from waiting long.
        options.kill_grace = std::chrono::milliseconds(300);
        return options;
    }()};

    testing::CallText run(const std::string& command, std::optional<int> timeout = std::nullopt) {
        json arguments = {{"command", command}};
        // Without a value the key is left out and the tool's default applies. The test is for
        // presence, so a time-out of 0 is still sent.
        if (timeout) arguments["timeout"] = *timeout;
        return call_text(server, "execute_command", arguments);
    }
    // The default of 50 is also the number of runs the history keeps, so it shows all of them.
    std::string history(int count = 50) {
        return call_text(server, "get_command_history", {{"count", count}}).text;
    }
};

// The report with its duration replaced, which varies.
std::string without_duration(const std::string& report) {
    // Matches exactly two decimals, so "Duration: 0.03s" becomes "Duration: T" while a duration in
    // another format stays and makes the comparison fail.
    return std::regex_replace(report, std::regex("Duration: [0-9]+\\.[0-9]{2}s"), "Duration: T");
}

TEST_F(shellbridgeCommandTools, ReportsOfCompletedRuns) {
    struct Case {
        std::string command;
        bool is_error;
        std::string report;
    };
    // Standard output is shown as it came and followed by one line feed, so "word\n" leaves a
    // blank line; standard error ends the report and gets none. "(empty)" stands for zero bytes,
    // hence two spaces are shown as they are. A shell ended by a signal has no exit code and
    // reports N/A. The byte \377 cannot occur in UTF-8 and turns into U+FFFD, the bytes EF BF BD;
    // that literal is split because the "b" after it would be read as another hex digit.
    const std::vector<Case> cases = {
        {"true", false,
         "Command: true\nStatus: Success\nReturn Code: 0\nDuration: T\n\n--- STDOUT ---\n(empty)\n"
         "--- STDERR ---\n(empty)"},
        {"echo word", false,
         "Command: echo word\nStatus: Success\nReturn Code: 0\nDuration: T\n\n--- STDOUT "
         "---\nword\n\n--- STDERR ---\n(empty)"},
        {"echo oops >&2; exit 3", true,
         "Command: echo oops >&2; exit 3\nStatus: Failed\nReturn Code: 3\nDuration: T\n\n--- "
         "STDOUT ---\n(empty)\n--- STDERR ---\noops\n"},
        {"kill -9 $$", true,
         "Command: kill -9 $$\nStatus: Failed\nReturn Code: N/A\nDuration: T\n\n--- STDOUT "
         "---\n(empty)\n--- STDERR ---\n(empty)"},
        {"printf '  '", false,
         "Command: printf '  '\nStatus: Success\nReturn Code: 0\nDuration: T\n\n--- STDOUT ---\n  "
         "\n--- STDERR ---\n(empty)"},
        {"printf 'a\\377b'", false,
         "Command: printf 'a\\377b'\nStatus: Success\nReturn Code: 0\nDuration: T\n\n--- STDOUT "
         "---\na\xEF\xBF\xBD"
         "b\n--- STDERR ---\n(empty)"},
        {"pwd", false,
         "Command: pwd\nStatus: Success\nReturn Code: 0\nDuration: T\n\n--- STDOUT ---\n" +
             dir.path() + "\n\n--- STDERR ---\n(empty)"},
        // Standard input is the null device, never the protocol channel.
        {"cat", false,
         "Command: cat\nStatus: Success\nReturn Code: 0\nDuration: T\n\n--- STDOUT ---\n(empty)\n"
         "--- STDERR ---\n(empty)"},
        // SIGPIPE is back to its default in the child.
        {"yes | head -n 1", false,
         "Command: yes | head -n 1\nStatus: Success\nReturn Code: 0\nDuration: T\n\n--- STDOUT "
         "---\ny\n\n--- STDERR ---\n(empty)"},
    };
    for (const Case& c : cases) {
        auto result = run(c.command);
        EXPECT_EQ(result.is_error, c.is_error) << c.command;
        EXPECT_EQ(without_duration(result.text), c.report);
    }
}

TEST_F(shellbridgeCommandTools, BlockedPatterns) {
    // The match ignores case and finds the pattern anywhere in the text, so even "echo mkfs",
    // which would just print a word, is refused. Each command is tested on the predicate and
    // through the tool, which must agree.
    for (const char* command : {"rm -rf /", "RM -RF /tmp/shellbridge-nothing", "rm -rf /*",
                                "echo mkfs", "echo MKFS.ext4", ":(){:|:&};:"}) {
        EXPECT_TRUE(is_blocked_command(command)) << command;
        auto result = run(command);
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.text, "Error: This command has been blocked for safety reasons.");
    }
    // A refused command leaves no history entry, unlike one that was accepted but could not be
    // started.
    EXPECT_EQ(history(), "No command history available.");
    // These go to the predicate alone, since run() would start them for real.
    for (const char* command : {"rm  -rf /", "rm -rf ./build", "rm -fr /x", "echo mkf s"}) {
        EXPECT_FALSE(is_blocked_command(command)) << command;
    }
    // The accepted relative form is run for real: build exists only in the temporary directory, so
    // its removal also shows that commands start in the working directory.
    std::filesystem::create_directory(dir / "build");
    EXPECT_FALSE(run("rm -rf ./build").is_error);
    EXPECT_FALSE(std::filesystem::exists(dir / "build"));
}

TEST_F(shellbridgeCommandTools, StartFailures) {
    // The NUL is appended as a character because a plain literal would be cut at it. The command
    // is thus 8 bytes long, and the tool must refuse it instead of running "echo a".
    auto nul = run(std::string("echo a") + '\0' + "b");
    EXPECT_TRUE(nul.is_error);
    EXPECT_EQ(nul.text, "Failed to execute command: nul byte found in provided data");

    // The directory is removed after the server has moved into it, so error 2 comes from the
    // missing working directory and not from the command.
    std::filesystem::create_directory(dir / "gone");
    call_text(server, "change_directory", {{"path", "gone"}});
    std::filesystem::remove(dir / "gone");
    auto missing = run("true");
    EXPECT_EQ(missing.text, "Failed to execute command: No such file or directory (os error 2)");

    // A run that did not start is still recorded, as failed and without a return code. The "]" in
    // the pattern closes the time stamp, which ties the match to the command itself.
    std::string report = history();
    EXPECT_NE(report.find("] true\n   Status: Failed | Return Code: N/A |"), std::string::npos)
        << report;
}

TEST_F(shellbridgeCommandTools, TimeOutEndsTheWholeProcessGroup) {
    // A background child that would outlive the shell, and a shell that ignores SIGTERM.
    std::string pid_file = dir / "child.pid";
    auto started = Clock::now();
    // An ignored signal stays ignored in child processes, so sleep does not react to SIGTERM
    // either. The shell writes the child's process id before it waits, which lets the test find
    // the child once the shell is gone.
    auto result = run("trap '' TERM; sleep 60 & echo $! > " + pid_file + "; wait", 1);
    // Half of the 60-second sleep: a server that merely waited for the command would go past this
    // bound.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30)) << "the shell was not killed";
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text, "Command timed out after 1 seconds");

    pid_t child = static_cast<pid_t>(std::stol(testing::read_bytes(pid_file)));
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // Gone, or a zombie waiting for its new parent.
    auto alive = [&] {
        // In this file the state letter follows the name in parentheses, so ") Z" marks a zombie.
        // An empty text counts as a process that is gone.
        std::string stat = testing::read_bytes("/proc/" + std::to_string(child) + "/stat");
        return !stat.empty() && stat.find(") Z") == std::string::npos;
    };
    // Polls, because the child may vanish a little after the tool has answered.
    while (alive() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive()) << "background child " << child << " survived the time-out";

    std::smatch m;
    // Kept in a variable because the match results point into this string and are read further
    // down.
    std::string report = history();
    ASSERT_TRUE(std::regex_search(report, m,
                                  std::regex("Status: Failed \\| Return Code: N/A \\| Duration: "
                                             "([0-9]+)ms")))
        << report;
    // The history counts milliseconds, so a run stopped by the 1-second limit shows 1000 or more.
    EXPECT_GE(std::stoul(m[1]), 1000u);
}

TEST_F(shellbridgeCommandTools, TimeOutTextNamesTheLimitInUse) {
    // Zero is a limit like any other, neither "no limit" nor the default, and the message repeats
    // it.
    EXPECT_EQ(run("sleep 5", 0).text, "Command timed out after 0 seconds");
}

TEST_F(shellbridgeCommandTools, OutputIsCappedPerStreamAndSaysSo) {
    // Writes 5000 letters to standard output and one short line to standard error. The first 1000
    // letters are kept and the notice follows on its own line; "fine" is complete because each
    // stream has its own allowance. Cutting the output does not turn the run into a failure.
    auto result = run("head -c 5000 /dev/zero | tr '\\0' a; echo fine >&2");
    EXPECT_FALSE(result.is_error);
    std::string expected_stdout =
        std::string(1000, 'a') + "\n[stdout truncated: only the first 1000 bytes are shown]";
    EXPECT_NE(result.text.find("--- STDOUT ---\n" + expected_stdout + "\n--- STDERR ---\nfine\n"),
              std::string::npos)
        << result.text.substr(result.text.size() - 200);
}

TEST_F(shellbridgeCommandTools, LoginPathBecomesThePathOfCommands) {
    ShellServerOptions options;
    options.working_dir = dir.path();
    // The new entry goes in front, so the test can look for it directly after the heading,
    // whatever the machine's own PATH holds.
    options.login_path = std::string("/opt/custom/bin:") + std::getenv("PATH");
    ShellServer with_path(options);
    auto result = call_text(with_path, "execute_command", {{"command", "echo $PATH"}});
    EXPECT_NE(result.text.find("--- STDOUT ---\n/opt/custom/bin:"), std::string::npos)
        << result.text;
}

TEST_F(shellbridgeCommandTools, HistoryIsBoundedAndNewestFirst) {
    // Runs "echo 0" to "echo 50", one more than the history keeps.
    for (int i = 0; i < 51; ++i) run("echo " + std::to_string(i));
    std::string all = history(100);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(all.rfind("Command History:\n" + std::string(60, '=') + "\n", 0), 0u);
    std::regex entry(
        "([0-9]+)\\. \\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\] echo ([0-9]+)\n"
        "   Status: Success \\| Return Code: 0 \\| Duration: [0-9]+ms\n\n");
    std::vector<int> commands;
    int number = 0;
    for (auto it = std::sregex_iterator(all.begin(), all.end(), entry);
         it != std::sregex_iterator(); ++it) {
        // The numbers rise from 1 without a gap while the commands fall: entry 1 is "echo 50" and
        // entry 50 is "echo 1". A line that does not fit the pattern is skipped and shows up as a
        // gap or a wrong size.
        EXPECT_EQ(std::stoi((*it)[1]), ++number);
        commands.push_back(std::stoi((*it)[2]));
    }
    ASSERT_EQ(commands.size(), 50u) << all;
    EXPECT_EQ(commands.front(), 50);
    EXPECT_EQ(commands.back(), 1);  // run 0 was dropped

    // Count 0 gives the heading with no entries, not the "No command history available." text of
    // an empty history.
    EXPECT_EQ(history(0), "Command History:\n" + std::string(60, '=') + "\n");
    std::string two = history(2);
    EXPECT_NE(two.find("1. ["), std::string::npos);
    EXPECT_NE(two.find("2. ["), std::string::npos);
    EXPECT_EQ(two.find("3. ["), std::string::npos);
    // Without arguments the count is 10.
    std::string ten = call_text(server, "get_command_history", json()).text;
    EXPECT_NE(ten.find("10. ["), std::string::npos);
    EXPECT_EQ(ten.find("11. ["), std::string::npos);
}

TEST_F(shellbridgeCommandTools, ALongCommandHoldsUpNoOtherCall) {
    boost::asio::io_context context;
    std::vector<std::string> finished;
    auto launch = [&](std::string name, std::string command) {
        // The completion handler runs after launch has returned, so it copies name; finished is
        // held by reference and lives until the context has run dry.
        boost::asio::co_spawn(
            context,
            server.handle_request(
                "tools/call", {{"name", "execute_command"}, {"arguments", {{"command", command}}}}),
            [&finished, name](std::exception_ptr, RpcOutcome) { finished.push_back(name); });
    };
    launch("slow", "sleep 3");
    launch("fast", "true");
    boost::asio::co_spawn(context, server.handle_request("ping", nullptr),
                          [&](std::exception_ptr, RpcOutcome) { finished.push_back("ping"); });
    // All three requests share this one thread, so finished needs no lock. If the slow command
    // blocked the thread instead of suspending, the other two would wait behind it and "slow"
    // would come first.
    context.run();
    // Just the last place is checked, as the order of the other two is not fixed.
    EXPECT_EQ(finished.back(), "slow");
}

// What the reading thread answers itself is exactly what the request's task would have
// answered; a request that needs the file system or a child process is left to its task.
TEST_F(shellbridgeCommandTools, ImmediateAnswersMatchTheTaskAnswers) {
    // Runs one request to its end on a context of its own. run() returns when no work is left, so
    // the completion handler has set outcome before it is dereferenced.
    auto task_answer = [&](const std::string& method, const json& params) {
        boost::asio::io_context context;
        std::optional<RpcOutcome> outcome;
        boost::asio::co_spawn(context, server.handle_request(method, params),
                              [&](std::exception_ptr, RpcOutcome result) { outcome = result; });
        context.run();
        return *outcome;
    };
    // Turns success and error alike into one text, so code and message of an error are compared
    // too.
    auto text_of = [](const RpcOutcome& o) {
        return o ? o->dump() : std::to_string(o.error().code) + " " + o.error().message;
    };
    // Refusals belong here as well: unknown methods, missing parameters, an unknown tool. The
    // execute_command call with a "task" member is answered at once although the tool itself needs
    // a task, so it is turned down before anything runs.
    const std::vector<std::pair<std::string, json>> immediate = {
        {"initialize", {{"protocolVersion", "2025-03-26"}}},
        {"ping", nullptr},
        {"tools/list", json::object()},
        {"prompts/list", nullptr},
        {"resources/templates/list", nullptr},
        {"completion/complete", json::object()},
        {"prompts/get", json::object()},
        {"no/such/method", nullptr},
        {"tools/call", nullptr},
        {"tools/call", {{"arguments", json::object()}}},
        {"tools/call", {{"name", "nope"}}},
        {"tools/call", {{"name", "execute_command"}, {"task", json::object()}}},
        {"tools/call", {{"name", "get_current_directory"}}},
        {"tools/call", {{"name", "get_current_directory"}, {"arguments", {{"x", 1}}}}},
    };
    for (const auto& [method, params] : immediate) {
        auto now = server.answer_at_once(method, params);
        // Stops the test here if there is no answer, since the next line dereferences it.
        ASSERT_TRUE(now) << method << " " << params.dump();
        EXPECT_EQ(text_of(*now), text_of(task_answer(method, params)))
            << method << " " << params.dump();
    }
    // These tools have an empty answer_now, so no immediate answer may come back. That includes
    // get_command_history, which is registered without one.
    const std::vector<json> tasks = {
        {{"name", "execute_command"}, {"arguments", {{"command", "touch ran"}}}},
        {{"name", "write_file"}, {"arguments", {{"path", "written"}, {"content", "x"}}}},
        {{"name", "change_directory"}, {"arguments", {{"path", "/"}}}},
        {{"name", "read_file"}, {"arguments", {{"path", "written"}}}},
        {{"name", "list_directory"}},
        {{"name", "get_command_history"}},
        {{"name", "insert_file_content"},
         {"arguments", {{"path", "inserted"}, {"content", "x"}, {"row", 0}}}},
    };
    for (const json& params : tasks) {
        EXPECT_FALSE(server.answer_at_once("tools/call", params)) << params.dump();
    }
    // An empty answer is not enough: the call must not have begun the work either. A started
    // request would have left one of these files or moved the working directory to "/".
    EXPECT_FALSE(testing::exists(dir / "ran"));
    EXPECT_FALSE(testing::exists(dir / "written"));
    EXPECT_FALSE(testing::exists(dir / "inserted"));
    EXPECT_EQ(server.working_dir(), dir.path());
}

TEST(shellbridgeReportFormat, DurationHasTwoDecimals) {
    CommandReport r;
    r.command = "x";
    r.success = true;
    r.return_code = 0;
    // Tells rounding from cutting: 1.006 gives 1.01 when rounded and 1.00 when cut.
    r.seconds = 1.006;
    // A lone line feed is output, so it is printed, followed by the usual separator, instead of
    // "(empty)".
    r.stdout_text = "\n";
    EXPECT_EQ(format_command_report(r),
              "Command: x\nStatus: Success\nReturn Code: 0\nDuration: 1.01s\n\n--- STDOUT "
              "---\n\n\n--- STDERR ---\n(empty)");
}

}  // namespace
}  // namespace shellbridge
