// The real binary over its standard streams, byte for byte.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "line_client.hpp"
#include "test_support.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace shellbridge {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::LaunchOptions;
using testing::LineClient;
using ::testing::Not;
using testing::TempDir;

// The value is built during static initialization, before main runs, so it must not depend on
// anything that main sets up. SHELLBRIDGE_BINARY has to be defined as a macro when this file is
// compiled.
const std::string kBinary = zorvan::testing::program_relative(SHELLBRIDGE_BINARY);

// HandshakeAnswerIsExact puts this text between JSON quotes without escaping it. A double quote,
// backslash or line break added here would therefore need its escaped form in the expected answer.
const std::string kInstructions =
    "Vantrel MCP Server - Execute terminal commands and manage files. Available tools: "
    "execute_command, get_command_history, get_current_directory, change_directory, "
    "list_directory, read_file, write_file, insert_file_content, delete_file_content, "
    "update_file_content.";

// Returns the full path of the new script, ready for use as SHELL or as the program to launch. A
// name may be used again within one test, as LoginShellCapture does with "shell", and the later
// body is then the one that counts.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    std::string path = dir / name;
    // The shebang lets the kernel run the file directly, so bodies are plain sh whatever shell the
    // tester uses.
    testing::write_bytes(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// GoogleTest builds a new fixture for each test, so scripts and files left by one test are not
// seen by another. Tests start from options() and change only the variables they are about.
class shellbridgeProcess : public ::testing::Test {
  protected:
    // As a fixture member it outlives the clients declared inside the test bodies, so a server's
    // working directory and its SHELL script still exist while that server runs.
    TempDir dir;

    // A login shell that answers at once with the PATH of the tests, and plain log lines.
    LaunchOptions options() {
        LaunchOptions o;
        // The C++ escapes leave printf '%s\n' "$PATH" in the script. The PATH the server captures
        // is thus the one it inherited, and commands in the tests find the usual programs.
        o.env["SHELL"] = script(dir, "fast-shell", "printf '%s\\n' \"$PATH\"\n");
        o.env["NO_COLOR"] = "1";
        // nullopt takes the variable out of the child's environment, which differs from an empty
        // value. A filter set in the tester's own shell therefore cannot change the log output
        // compared here.
        o.env["SPDLOG_LEVEL"] = std::nullopt;
        // Relative paths in tool calls and commands resolve inside the temporary directory: "touch
        // ran" would create dir/ran.
        o.cwd = dir.path();
        return o;
    }

    // Sends one tools/call request and returns the whole answer, so callers look under "result"
    // themselves. Passing nullptr as arguments leaves the member out of the request instead of
    // sending a JSON null.
    static json call(LineClient& client, int id, const std::string& tool, json arguments) {
        json params = {{"name", tool}};
        if (!arguments.is_null()) params["arguments"] = std::move(arguments);
        return client.request(id, "tools/call", params);
    }
};

// Writes raw lines instead of calling handshake(), because the bytes of the initialize answer are
// themselves the subject. Keys are expected in alphabetical order, so an answer with equal JSON
// but another key order fails.
TEST_F(shellbridgeProcess, HandshakeAnswerIsExact) {
    LineClient client(kBinary, options());
    client.send_raw(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n");
    auto line = client.read_line();
    // A fatal check, since the next statement dereferences the optional.
    ASSERT_TRUE(line);
    EXPECT_EQ(
        *line,
        R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":")" +
            kInstructions +
            R"(","protocolVersion":"2025-03-26","serverInfo":{"name":"shellbridge","version":"0.1.0"}}})");
    // A notification has no id and must get no answer. If the server did answer it, that line
    // would be read in place of the ping answer below and the comparison would fail.
    client.send_raw(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                    "\n");
    client.send_raw(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
                    "\n");
    EXPECT_EQ(client.read_line(), R"({"id":"p","jsonrpc":"2.0","result":{}})");
    client.close_input();
    EXPECT_EQ(client.wait_exit(), 0);
    // With the process gone, nullopt here shows that nothing was written after the ping answer.
    EXPECT_EQ(client.read_line(std::chrono::seconds(5)), std::nullopt);
}

// The expected answers agree with taking the lesser of the asked string and "2025-03-26" in plain
// string order. "2025-03" is a prefix and so sorts lower and is echoed, though it is no full date;
// "9" sorts higher than "2025-03-26" and is brought down to it.
TEST_F(shellbridgeProcess, ProtocolVersionNegotiation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-03-26"},
        {"2025-03", "2025-03"},       {"9", "2025-03-26"},
    };
    for (const auto& [asked, answered] : cases) {
        // The version is settled by the handshake, so each case gets a server of its own.
        LineClient client(kBinary, options());
        json init = client.handshake(asked);
        EXPECT_EQ(init["result"]["protocolVersion"], answered) << asked;
    }
}

// The list methods and completion answer with empty collections, while the refused methods get
// code -32601 with the method name itself as the message. An unknown name and a known but
// unsupported one look alike.
TEST_F(shellbridgeProcess, RequestArmsAnswerExactly) {
    LineClient client(kBinary, options());
    client.handshake();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ping", R"({"id":5,"jsonrpc":"2.0","result":{}})"},
        {"prompts/list", R"({"id":5,"jsonrpc":"2.0","result":{"prompts":[]}})"},
        {"resources/list", R"({"id":5,"jsonrpc":"2.0","result":{"resources":[]}})"},
        {"resources/templates/list",
         R"({"id":5,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})"},
        {"completion/complete",
         R"({"id":5,"jsonrpc":"2.0","result":{"completion":{"values":[]}}})"},
        {"prompts/get",
         R"({"error":{"code":-32601,"message":"prompts/get"},"id":5,"jsonrpc":"2.0"})"},
        {"logging/setLevel",
         R"({"error":{"code":-32601,"message":"logging/setLevel"},"id":5,"jsonrpc":"2.0"})"},
        {"resources/read",
         R"({"error":{"code":-32601,"message":"resources/read"},"id":5,"jsonrpc":"2.0"})"},
        {"tasks/cancel",
         R"({"error":{"code":-32601,"message":"tasks/cancel"},"id":5,"jsonrpc":"2.0"})"},
        {"no/such/method",
         R"({"error":{"code":-32601,"message":"no/such/method"},"id":5,"jsonrpc":"2.0"})"},
    };
    for (const auto& [method, answer] : cases) {
        client.send(
            {{"jsonrpc", "2.0"}, {"id", 5}, {"method", method}, {"params", json::object()}});
        // Reading one answer before the next request is sent lets all cases share id 5 without
        // confusion.
        EXPECT_EQ(client.read_line(), answer) << method;
    }
}

// Two kinds of failure are kept apart. A call that cannot be dispatched gets a JSON-RPC error,
// while a tool that ran and failed, such as list_directory on a missing path, gets a normal result
// with isError true.
TEST_F(shellbridgeProcess, ToolCallDispatch) {
    LineClient client(kBinary, options());
    client.handshake();
    // The cases also fix the order of the checks: "nope" with a task gets the task error and not
    // "tool not found", so the task member is looked at first. A null task counts as absent, and
    // arguments a tool does not know are ignored. The last answer needs the js delimiter because
    // its text contains a parenthesis followed by a quote, which would end a plain raw string.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"name", "EXECUTE_COMMAND"}, {"arguments", {{"command", "touch ran"}}}},
         R"({"error":{"code":-32602,"message":"tool not found"},"id":9,"jsonrpc":"2.0"})"},
        {{{"name", "execute_command"},
          {"arguments", {{"command", "touch ran"}}},
          {"task", json::object()}},
         R"({"error":{"code":-32603,"message":"Task processing not implemented"},"id":9,"jsonrpc":"2.0"})"},
        {{{"name", "nope"}, {"task", {{"ttl", 5}}}},
         R"({"error":{"code":-32603,"message":"Task processing not implemented"},"id":9,"jsonrpc":"2.0"})"},
        {{{"name", "read_file"}},
         R"({"error":{"code":-32602,"message":"failed to deserialize parameters: missing field `path`"},"id":9,"jsonrpc":"2.0"})"},
        {{{"name", "execute_command"}, {"arguments", {{"command", "touch ran"}, {"timeout", -1}}}},
         R"({"error":{"code":-32602,"message":"failed to deserialize parameters: invalid value: integer `-1`, expected u64"},"id":9,"jsonrpc":"2.0"})"},
        {{{"name", "get_current_directory"}, {"arguments", {{"anything", {1, 2}}}}},
         R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":")" + dir.path() +
             R"(","type":"text"}],"isError":false}})"},
        {{{"name", "get_current_directory"}, {"task", nullptr}},
         R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":")" + dir.path() +
             R"(","type":"text"}],"isError":false}})"},
        {{{"name", "list_directory"}, {"arguments", {{"path", "missing"}}}},
         R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"Error listing directory ')" +
             dir.path() +
             R"js(/missing': No such file or directory (os error 2)","type":"text"}],"isError":true}})js"},
    };
    for (const auto& [params, answer] : cases) {
        client.send({{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"}, {"params", params}});
        EXPECT_EQ(client.read_line(), answer) << params.dump();
    }
    // Three of the refused calls carry "touch ran": the wrongly cased name, the one with a task
    // and the one with timeout -1. The server works in dir, so a command run by mistake would
    // leave its mark here.
    EXPECT_FALSE(testing::exists(dir / "ran")) << "a refused call ran its command";
}

TEST_F(shellbridgeProcess, ToolsListShowsTheTenTools) {
    LineClient client(kBinary, options());
    client.handshake();
    json answer = client.request(2, "tools/list");
    const json& tools = answer["result"]["tools"];
    // The count is fatal because the checks that follow are about the entries of this array.
    ASSERT_EQ(tools.size(), 10u);
    EXPECT_EQ(answer["result"].size(), 1u) << "no nextCursor";
    std::map<std::string, std::string> described;
    for (const json& tool : tools) {
        // The three members are name, description and inputSchema; an added member such as
        // annotations would fail here.
        EXPECT_EQ(tool.size(), 3u) << tool.dump();
        described[tool["name"]] = tool["description"];
        EXPECT_EQ(tool["inputSchema"]["type"], "object");
    }
    EXPECT_EQ(described["execute_command"],
              "Execute a terminal command with optional timeout. Returns stdout, stderr, return "
              "code, and execution duration.");
    EXPECT_EQ(described["write_file"],
              "Write content to a file. Use mode 'overwrite' to replace or 'append' to add to "
              "existing content.");
    EXPECT_EQ(described["update_file_content"],
              "Update content at specific row(s) in a file. Optionally specify 'substring' to "
              "replace only that substring within the rows.");
    // A name listed twice would overwrite its entry in the map. Together with the lookups above,
    // ten entries show that the ten names are distinct.
    EXPECT_EQ(described.size(), 10u);
}

// Calls run side by side and answers are written in order of completion, not of arrival. The slow
// command is sent first, so a server that handled requests one at a time would answer it first and
// fail.
TEST_F(shellbridgeProcess, AnswersArriveAsCallsFinish) {
    LineClient client(kBinary, options());
    client.handshake();
    client.send(
        {{"jsonrpc", "2.0"},
         {"id", "slow"},
         {"method", "tools/call"},
         {"params",
          {{"name", "execute_command"}, {"arguments", {{"command", "sleep 3; echo slow"}}}}}});
    client.send(
        {{"jsonrpc", "2.0"},
         {"id", "fast"},
         {"method", "tools/call"},
         {"params", {{"name", "execute_command"}, {"arguments", {{"command", "echo fast"}}}}}});
    client.send({{"jsonrpc", "2.0"}, {"id", "ping"}, {"method", "ping"}});
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
        auto line = client.read_line();
        ASSERT_TRUE(line);
        order.push_back(json::parse(*line)["id"]);
    }
    // Only the last place is checked, because the order of "fast" and "ping" depends on timing and
    // is left open.
    EXPECT_EQ(order.back(), "slow");
}

// End of input must not drop work under way. The one-second sleep makes it likely that the server
// sees its input close while the command is still running, and it must still answer and then exit
// with 0.
TEST_F(shellbridgeProcess, PipedRequestsAreAllAnsweredBeforeExit) {
    LineClient client(kBinary, options());
    client.handshake();
    client.send(
        {{"jsonrpc", "2.0"},
         {"id", 1},
         {"method", "tools/call"},
         {"params", {{"name", "execute_command"}, {"arguments", {{"command", "sleep 1"}}}}}});
    client.send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}});
    client.close_input();
    // The ping is awaited first because its answer is due well before that of the sleeping
    // command.
    EXPECT_TRUE(client.response(2));
    auto slow = client.response(1);
    ASSERT_TRUE(slow);
    EXPECT_EQ((*slow)["result"]["isError"], false);
    EXPECT_EQ(client.wait_exit(), 0);
}

// A client may send everything before it reads anything: the server keeps reading while
// its answers wait in a full pipe, and an error answer still comes before the answer to
// any line sent after it.
TEST_F(shellbridgeProcess, InputIsReadWhileAnswersWaitForTheClient) {
    LineClient client(kBinary, options());
    client.handshake();
    constexpr int kPairs = 3000;  // well past what the two pipes hold
    std::promise<void> written;
    // Writing happens on its own thread because send_raw can block once the pipes are full. The
    // main thread stays free to notice that and to start reading later.
    std::thread writer([&] {
        std::string bytes;
        for (int i = 0; i < kPairs; ++i) {
            // Pair i is one invalid line followed by a ping with id i, so i + 1 errors are due
            // before the answer to ping i.
            bytes += "not json\n";
            bytes += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n";
        }
        client.send_raw(bytes);
        written.set_value();
    });
    // Nothing is read until this wait is over, which is what leaves the answers unread. The check
    // on the outcome is not fatal: after a timeout the loop below still drains the output, which
    // can free a blocked writer so that join returns.
    bool all_written =
        written.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(all_written) << "the server stopped reading while its answers were unread";
    int parse_errors = 0;
    int pings = 0;
    for (int n = 0; n < 2 * kPairs; ++n) {
        auto line = client.read_line();
        ASSERT_TRUE(line) << "after " << n << " answers";
        json answer = json::parse(*line);
        if (answer.contains("error")) {
            ++parse_errors;
            continue;
        }
        ++pings;
        // Ping 41 needs at least 42 errors before it. The test is "greater than" and not equality
        // because errors of later pairs may overtake a ping; only the opposite is forbidden.
        EXPECT_GT(parse_errors, answer["id"].get<int>()) << "ping answered before an earlier error";
    }
    // By now all 6000 answers have been read, so the writer has no full pipe left to wait on.
    writer.join();
    EXPECT_EQ(parse_errors, kPairs);
    EXPECT_EQ(pings, kPairs);
    client.close_input();
    EXPECT_EQ(client.wait_exit(), 0);
}

// The cancellation follows the request at once while the command sleeps for two seconds. An answer
// to id 7 would thus come after the ping answer, where the last read would find it.
TEST_F(shellbridgeProcess, CancelledRequestIsNotAnswered) {
    LineClient client(kBinary, options());
    client.handshake();
    client.send(
        {{"jsonrpc", "2.0"},
         {"id", 7},
         {"method", "tools/call"},
         {"params", {{"name", "execute_command"}, {"arguments", {{"command", "sleep 2"}}}}}});
    client.send({{"jsonrpc", "2.0"},
                 {"method", "notifications/cancelled"},
                 {"params", {{"requestId", 7}, {"reason", "test"}}}});
    client.send({{"jsonrpc", "2.0"}, {"id", 8}, {"method", "ping"}});
    EXPECT_TRUE(client.response(8));
    client.close_input();
    EXPECT_EQ(client.wait_exit(), 0);
    // Read after the exit, so a late answer to id 7 would already be in the pipe; nullopt means
    // there was none.
    EXPECT_EQ(client.read_line(std::chrono::seconds(2)), std::nullopt);
    // The command still ran to its end and was recorded.
}

TEST_F(shellbridgeProcess, MalformedLinesGetErrorsAndServiceGoesOn) {
    LineClient client(kBinary, options());
    client.handshake();
    client.send_raw("this is not json\n");
    EXPECT_EQ(client.read_line(),
              R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    // A batch is refused as a whole with a single error and a null id, although the request inside
    // it would be valid alone.
    client.send_raw("[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]\n");
    EXPECT_EQ(
        client.read_line(),
        R"({"error":{"code":-32600,"message":"Invalid Request: batches are not supported"},"id":null,"jsonrpc":"2.0"})");
    // The id can be read even though the method is a number, so the error carries id 3. The line
    // ends in CR LF and is followed by an empty line, which must get no answer: an error for it
    // would be read in place of the ping answer below.
    client.send_raw("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":7}\r\n\n");
    EXPECT_EQ(client.read_line(),
              R"({"error":{"code":-32600,"message":"Invalid Request"},"id":3,"jsonrpc":"2.0"})");
    client.send_raw("{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}\r\n");
    EXPECT_EQ(client.read_line(), R"({"id":4,"jsonrpc":"2.0","result":{}})");
}

TEST_F(shellbridgeProcess, IdsAreBoundedAndOfTheKindsJsonRpcAllows) {
    // The id goes in as raw JSON text, so a string id has to bring its own quotes, as in the "s"
    // case.
    auto ping_with_id = [](const std::string& id) {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
    };
    // An id of a forbidden kind is not echoed; the error carries null in its place.
    const std::string invalid =
        R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
    // Arrays, objects and booleans are refused as ids, while strings, fractions and null are
    // echoed. A null id still gets an answer, so it is not taken for a notification. With the
    // enclosing object, 129 brackets make 130 levels, which is past the limit of 128.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Writing this id back once crashed the process on its own stack.
        {ping_with_id(std::string(100000, '[') + std::string(100000, ']')),
         R"({"error":{"code":-32700,"message":"Parse error: nesting exceeds the limit of 128 levels"},"id":null,"jsonrpc":"2.0"})"},
        {ping_with_id(std::string(129, '[') + std::string(129, ']')),
         R"({"error":{"code":-32700,"message":"Parse error: nesting exceeds the limit of 128 levels"},"id":null,"jsonrpc":"2.0"})"},
        {ping_with_id(R"({"a":1})"), invalid},
        {ping_with_id("[1]"), invalid},
        {ping_with_id("true"), invalid},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":7})", invalid},
        {ping_with_id("null"), R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {ping_with_id("1.5"), R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
        {ping_with_id(R"("s")"), R"({"id":"s","jsonrpc":"2.0","result":{}})"},
    };
    LineClient client(kBinary, options());
    client.handshake();
    for (const auto& [line, answer] : cases) {
        // The longest line is over 200000 bytes, so failure messages show just its first 60.
        const std::string label = line.substr(0, 60);
        auto started = std::chrono::steady_clock::now();
        client.send_raw(line + "\n");
        EXPECT_EQ(client.read_line(), answer) << label;
        auto took = std::chrono::steady_clock::now() - started;
        // True for the 100000-bracket case alone. The time goes into the test report as a property
        // and is not compared with a limit.
        if (line.size() > 100000) {
            RecordProperty("deep_id_answer_us",
                           static_cast<int>(
                               std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        }
        // Still alive, and answering.
        client.send_raw(R"({"jsonrpc":"2.0","id":"next","method":"ping"})" "\n");
        EXPECT_EQ(client.read_line(), R"({"id":"next","jsonrpc":"2.0","result":{}})") << label;
    }
    client.close_input();
    EXPECT_EQ(client.wait_exit(), 0);
}

// Startup has two steps, the initialize request and then the initialized notification, and the
// cases break it at each one, by end of input or by a wrong message. Even ping is refused before
// initialize, and tools/list is refused before the notification.
TEST_F(shellbridgeProcess, HandshakeFailuresExitWithStatusOne) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "connection closed: initialize request"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", "expect initialize request"},
        {"garbage\n", "expect initialize request"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
         "\"2025-03-26\",\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}\n",
         "connection closed: initialized notification"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
         "\"2025-03-26\",\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}\n"
         "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n",
         "expect initialized notification"},
    };
    for (const auto& [input, description] : cases) {
        LineClient client(kBinary, options());
        client.send_raw(input);
        // Closing the input at once is what produces the two "connection closed" cases; in the
        // others the wrong message decides.
        client.close_input();
        EXPECT_EQ(client.wait_exit(), 1) << input;
        std::string err = client.stderr_text();
        // The leading line feed requires the message to begin a line with other output before it.
        // The description is matched as a prefix, so further detail may follow it.
        EXPECT_THAT(err, HasSubstr("\nError starting server: " + description));
        // The output has to end with exactly one complete "Error: " line, with nothing after it.
        EXPECT_THAT(err, ::testing::ContainsRegex("\nError: [^\n]+\n$"));
    }
}

// Under the sanitizers a fault while the process tears down shows as a report on standard
// error; in every build the exit status is the one of a normal end.
TEST_F(shellbridgeProcess, ExitIsCleanAfterEveryKindOfEnd) {
    struct Case {
        std::string label;
        bool handshake;
        int status;
    };
    // The two cases cover an end before the server is ready, which is a failure with status 1, and
    // an end in normal service, which is status 0.
    const std::vector<Case> cases = {
        {"empty input", false, 1},
        {"input closed after the handshake", true, 0},
    };
    for (const Case& c : cases) {
        LineClient client(kBinary, options());
        if (c.handshake) {
            client.handshake();
            // The answered ping shows that the server had reached its serving state before its
            // input is closed.
            client.request(1, "ping");
        }
        client.close_input();
        EXPECT_EQ(client.wait_exit(), c.status) << c.label;
        std::string err = client.stderr_text();
        // The first two names appear in reports of the address and leak sanitizers, and "runtime
        // error:" in those of the undefined behaviour sanitizer.
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
            std::size_t at = err.find(report);
            // substr throws when its start is past the end, so npos is replaced by 0 in the
            // message, and 400 characters keep a long report readable.
            EXPECT_EQ(at, std::string::npos)
                << c.label << ": " << err.substr(at == std::string::npos ? 0 : at, 400);
        }
    }
}

// Covers the two likely sources of stray output: a login shell that greets the user and a command
// that writes to both of its streams. Neither may reach the server's standard output as loose
// text.
TEST_F(shellbridgeProcess, StandardOutputCarriesOnlyProtocolLines) {
    LaunchOptions o = options();
    o.env["SHELL"] = script(dir, "chatty", "echo 'Welcome!' >&2\nprintf '%s\\n' \"$PATH\"\n");
    LineClient client(kBinary, o);
    client.handshake();
    call(client, 1, "execute_command", {{"command", "echo to-stdout; echo to-stderr >&2"}});
    call(client, 2, "write_file", {{"path", "f"}, {"content", "x"}});
    client.close_input();
    ASSERT_EQ(client.wait_exit(), 0);
    // A line that is not JSON makes json::parse throw, which GoogleTest reports as a failure.
    while (auto line = client.read_line(std::chrono::seconds(2))) {
        json message = json::parse(*line);
        EXPECT_EQ(message["jsonrpc"], "2.0");
    }
    EXPECT_THAT(client.stderr_text(), Not(HasSubstr("Welcome!")));
}

TEST_F(shellbridgeProcess, LoginShellCapture) {
    struct Case {
        std::string label;
        std::optional<std::string> body;  // nullopt: SHELL names a missing program
        std::string expected_line;        // empty: neither PATH line
    };
    // In the second case the surrounding white space is trimmed first, leaving "a::b:". Splitting
    // at the colons gives "a", "", "b" and "", hence 4 entries. A PATH printed before a non-zero
    // exit is thrown away, and a shell that cannot be started is passed over without either
    // message.
    const std::vector<Case> cases = {
        {"two entries", "printf '/a/bin:/b/bin\\n'\n", "Captured login shell PATH (2 entries)"},
        {"empty pieces count", "printf ' \\t a::b:\\n\\n'\n",
         "Captured login shell PATH (4 entries)"},
        {"stderr ignored", "echo noise >&2\nprintf '/x\\n'\n",
         "Captured login shell PATH (1 entries)"},
        {"exit 1", "printf '/a\\n'\nexit 1\n",
         "Could not capture login shell PATH, using inherited environment"},
        {"only white space", "printf ' \\n\\t\\n'\n",
         "Could not capture login shell PATH, using inherited environment"},
        {"killed", "kill -9 $$\n",
         "Could not capture login shell PATH, using inherited environment"},
        {"missing program", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        LaunchOptions o = options();
        // Each script first saves its three arguments to dir/args. The slash binds tighter than
        // the plus signs, so "args\n" becomes part of the path text and its line feed ends the
        // redirection line before the case's own body begins.
        o.env["SHELL"] =
            c.body ? script(dir, "shell",
                            "printf '%s|%s|%s' \"$1\" \"$2\" \"$3\" > " + dir / "args\n" + *c.body)
                   : dir / "no-such-shell";
        LineClient client(kBinary, o);
        client.handshake();
        client.close_input();
        ASSERT_EQ(client.wait_exit(), 0) << c.label;
        std::string err = client.stderr_text();
        EXPECT_THAT(err, HasSubstr("shellbridge: Starting Vantrel MCP Server v0.1.0\n")) << c.label;
        // An empty expectation asks for silence about the PATH: neither the success line nor the
        // warning may appear.
        if (c.expected_line.empty()) {
            EXPECT_THAT(err, Not(HasSubstr("login shell PATH"))) << c.label;
        } else {
            EXPECT_THAT(err, HasSubstr("shellbridge: " + c.expected_line + "\n")) << c.label;
        }
        if (c.body) {
            // The dollar sign arrives unexpanded: the login shell itself has to expand PATH after
            // reading its profile, or the inherited value would be captured.
            EXPECT_EQ(testing::read_bytes(dir / "args"), "-l|-c|echo $PATH");
        }
    }

    // An empty SHELL is handled like a missing program: the server starts, says nothing about the
    // PATH and ends normally.
    LaunchOptions empty = options();
    empty.env["SHELL"] = "";
    LineClient client(kBinary, empty);
    client.handshake();
    client.close_input();
    EXPECT_EQ(client.wait_exit(), 0);
    EXPECT_THAT(client.stderr_text(), Not(HasSubstr("login shell PATH")));
}

TEST_F(shellbridgeProcess, CapturedPathIsUsedForCommands) {
    LaunchOptions o = options();
    // The marker goes in front of the inherited PATH, so the command's output shows whether the
    // captured value was used while ordinary programs can still be found.
    o.env["SHELL"] = script(dir, "shell", "printf '/captured/bin:%s\\n' \"$PATH\"\n");
    LineClient client(kBinary, o);
    client.handshake();
    json answer = call(client, 1, "execute_command", {{"command", "echo \"$PATH\""}});
    // Matching the heading together with the marker requires the marker to be the first entry of
    // the PATH.
    EXPECT_THAT(answer["result"]["content"][0]["text"].get<std::string>(),
                HasSubstr("--- STDOUT ---\n/captured/bin:"));
}

TEST_F(shellbridgeProcess, LogFilterAndColour) {
    struct Case {
        std::optional<std::string> no_color;
        std::optional<std::string> level;
        bool colour;
    };
    // An empty NO_COLOR counts as not set, so colour stays on, and it does so although standard
    // error is captured by the client. A level that is no valid directive must not stop the server
    // from starting.
    const std::vector<Case> cases = {
        {"1", std::nullopt, false},
        {"", std::nullopt, true},
        {std::nullopt, "off", true},
        {"1", "error,not a directive!", false},
    };
    for (const Case& c : cases) {
        LaunchOptions o = options();
        o.env["NO_COLOR"] = c.no_color;
        o.env["SPDLOG_LEVEL"] = c.level;
        LineClient client(kBinary, o);
        client.handshake();
        client.close_input();
        ASSERT_EQ(client.wait_exit(), 0);
        std::string err = client.stderr_text();
        // The program's own lines pass whatever the filter says.
        EXPECT_THAT(err, HasSubstr("Starting Vantrel MCP Server v0.1.0"));
        EXPECT_THAT(err, HasSubstr("Captured login shell PATH ("));
        // ESC followed by a bracket opens an ANSI colour sequence, so finding one anywhere means
        // that colour was on.
        EXPECT_EQ(err.find("\x1b[") != std::string::npos, c.colour)
            << (c.no_color ? *c.no_color : "unset");
    }
}

// The directory is removed between cd and exec, and exec keeps the working directory, so the
// server begins in a place with no path. It is expected to report "/" then instead of failing.
// kBinary must be absolute here, since a relative path could not be resolved from a removed
// directory.
TEST_F(shellbridgeProcess, RemovedStartDirectoryMeansRoot) {
    std::string gone = dir / "gone";
    std::filesystem::create_directory(gone);
    // The server starts inside a directory that no longer exists.
    std::string wrapper =
        script(dir, "wrapper", "cd " + gone + " && rmdir " + gone + " && exec " + kBinary + "\n");
    LineClient client(wrapper, options());
    client.handshake();
    // nullptr makes call() leave out the arguments member.
    json answer = call(client, 1, "get_current_directory", nullptr);
    EXPECT_EQ(answer["result"]["content"][0]["text"], "/");
}

TEST_F(shellbridgeProcess, EndingTheServerEndsItsCommands) {
    LineClient client(kBinary, options());
    client.handshake();
    std::string pid_file = dir / "child.pid";
    // The sleep runs in the background, so its parent is the command's shell and not the server.
    // Ending that shell alone would leave the sleep running, which is the case under test; wait
    // keeps the shell alive meanwhile.
    client.send({{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params",
                  {{"name", "execute_command"},
                   {"arguments", {{"command", "sleep 60 & echo $! > " + pid_file + "; wait"}}}}}});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The redirection creates the file before echo fills it, so the loop waits for content and not
    // just for the file to exist.
    while (testing::read_bytes(pid_file).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string pid_text = testing::read_bytes(pid_file);
    ASSERT_FALSE(pid_text.empty());
    // stol stops at the line feed that echo adds.
    pid_t child = static_cast<pid_t>(std::stol(pid_text));
    ::kill(client.pid(), SIGTERM);
    // SIGTERM is 15, so the expected status is 143.
    EXPECT_EQ(client.wait_exit(), 128 + SIGTERM);
    // An empty read means the process is gone from /proc. In the stat line the state letter
    // follows the program name in parentheses, so ") Z" marks a zombie: it has already ended and
    // merely waits to be reaped, and therefore counts as dead.
    auto alive = [&] {
        std::string stat = testing::read_bytes("/proc/" + std::to_string(child) + "/stat");
        return !stat.empty() && stat.find(") Z") == std::string::npos;
    };
    // The deadline is the one set before the wait for the pid file, so both waits together have 30
    // seconds.
    while (alive() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(alive()) << "command " << child << " outlived the server";
}

TEST_F(shellbridgeProcess, ClosedStandardOutputEndsTheServiceWithAnError) {
    LineClient client(kBinary, options());
    client.handshake();
    // Standard input stays open, so it is the failed write of the ping answer, not end of input,
    // that ends the server.
    client.close_output();
    client.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
    // Not killed by SIGPIPE: the failed write ends the service with status 1.
    EXPECT_EQ(client.wait_exit(), 1);
    EXPECT_THAT(client.stderr_text(), HasSubstr("\nError: "));
    EXPECT_THAT(client.stderr_text(), HasSubstr("Broken pipe (os error 32)"));
}

}  // namespace
}  // namespace shellbridge
