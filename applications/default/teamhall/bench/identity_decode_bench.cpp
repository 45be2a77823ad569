// Strict decoding of a 1,000-node identity_list_tree text (100 directives with 9 roles
// each) beside nlohmann::json::parse of the same text.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "mcp/identity_records.hpp"

namespace {

using nlohmann::json;

// Both benchmarks call this before their timed loop, so building the text is not measured. The 100
// directives and their 900 roles make the 1,000 nodes, and dump() without arguments writes them
// without line breaks or indentation.
std::string tree_text() {
    json tree = json::array();
    for (int d = 0; d < 100; ++d) {
        json roles = json::array();
        for (int r = 0; r < 9; ++r) {
            // A braced list of plain strings becomes a JSON array; only a list of key and value
            // pairs becomes an object. Odd roles are "high", so each directive has four of them
            // and five "low".
            roles.push_back({{"id", "role-" + std::to_string(r)},
                             {"name", "Role " + std::to_string(r)},
                             {"directive", "directive-" + std::to_string(d)},
                             {"description", "Does the work of role " + std::to_string(r)},
                             {"autonomy", r % 2 ? "high" : "low"},
                             {"tools", {"web_search", "file_read"}},
                             {"files", {"notes.md"}}});
        }
        tree.push_back({{"id", "directive-" + std::to_string(d)},
                        {"name", "Directive " + std::to_string(d)},
                        {"description", "What directive " + std::to_string(d) + " is for"},
                        {"roles", std::move(roles)}});
    }
    return tree.dump();
}

void BM_StrictTreeDecode(benchmark::State& state) {
    const std::string text = tree_text();
    for (auto _ : state) {
        auto trees = teamhall::mcp::decode_directive_trees(text);
        // The count is tested only after the result is known to hold a value.
        if (!trees || trees->size() != 100) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(trees);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StrictTreeDecode)->Unit(benchmark::kMicrosecond);

void BM_NlohmannTreeParse(benchmark::State& state) {
    const std::string text = tree_text();
    for (auto _ : state) {
        auto value = json::parse(text);
        // The parsed value is also destroyed inside the loop, so freeing it is part of the
        // measured time. A malformed text would throw from parse.
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannTreeParse)->Unit(benchmark::kMicrosecond);

}  // namespace
