// Round trips over standard input and output beside the same lines echoed by cat over
// two pipes, and reading the tail of a large file beside sed doing the same.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "line_client.hpp"

namespace {

using nlohmann::json;
using shellbridge::testing::LaunchOptions;
using shellbridge::testing::LineClient;

// One server for every benchmark; its login shell answers at once.
struct Fixture {
    std::string dir;
    std::string big_file;
    std::size_t rows = 0;
    std::unique_ptr<LineClient> client;
    int next_id = 1;

    Fixture() {
        std::string pattern = std::filesystem::temp_directory_path() / "shellbridge-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir = pattern;
        std::string shell = dir + "/shell";
        std::ofstream(shell) << "#!/bin/sh\nprintf '%s\\n' \"$PATH\"\n";
        ::chmod(shell.c_str(), 0755);

        // Rows of 80 bytes up to just under the read_file limit.
        big_file = dir + "/big.txt";
        std::ofstream out(big_file);
        std::string row(79, 'x');
        std::size_t size = 0;
        while (size + 80 <= 10485760 - 80) {
            out << row << '\n';
            size += 80;
            ++rows;
        }

        LaunchOptions options;
        options.env["SHELL"] = shell;
        options.env["NO_COLOR"] = "1";
        options.cwd = dir;
        client = std::make_unique<LineClient>(SHELLBRIDGE_BINARY, options);
        client->handshake();
    }
    ~Fixture() {
        client.reset();
        std::filesystem::remove_all(dir);
    }

    json round_trip(const std::string& method, const json& params) {
        return client->request(next_id++, method, params);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The floor for a round trip over two pipes: cat sends every request line back, and the
// client reads it as the answer, since it carries the request's id.
void BM_PipeEchoRoundTrip(benchmark::State& state) {
    LineClient cat("/bin/cat");
    int id = 1;
    for (auto _ : state) benchmark::DoNotOptimize(cat.request(id++, "ping"));
}
BENCHMARK(BM_PipeEchoRoundTrip)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_PingRoundTrip(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.round_trip("ping", nullptr));
}
BENCHMARK(BM_PingRoundTrip)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_ToolCallRoundTrip(benchmark::State& state) {
    Fixture& f = fixture();
    json params = {{"name", "get_current_directory"}, {"arguments", json::object()}};
    for (auto _ : state) benchmark::DoNotOptimize(f.round_trip("tools/call", params));
}
BENCHMARK(BM_ToolCallRoundTrip)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_ReadFileLastTenRows(benchmark::State& state) {
    Fixture& f = fixture();
    json params = {{"name", "read_file"},
                   {"arguments", {{"path", f.big_file}, {"start_row", f.rows - 10}}}};
    for (auto _ : state) {
        json answer = f.round_trip("tools/call", params);
        if (answer["result"]["content"][0]["text"].get<std::string>().size() != 10 * 80 - 1) {
            state.SkipWithError("unexpected read_file answer");
        }
    }
}
BENCHMARK(BM_ReadFileLastTenRows)->Unit(benchmark::kMillisecond);

void BM_SedLastTenRows(benchmark::State& state) {
    Fixture& f = fixture();
    std::string command =
        "sed -n '" + std::to_string(f.rows - 9) + "," + std::to_string(f.rows) + "p' " + f.big_file;
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
        if (out.size() != 10 * 80) state.SkipWithError("unexpected sed output");
    }
}
BENCHMARK(BM_SedLastTenRows)->Unit(benchmark::kMillisecond);

}  // namespace
