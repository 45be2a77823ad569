#pragma once
// The ten tools: what tools/list shows of them and how tools/call runs them.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without it
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "parameter_records.hpp"
#include "tool_result.hpp"
#include "zorvan/common/result.hpp"

namespace shellbridge {

class ShellServer;

// The tool's result, or the reader's message when the arguments did not fit.
using ToolOutcome = zorvan::Result<ToolResult, ReadError>;
using ToolInvoker =
    std::function<boost::asio::awaitable<ToolOutcome>(ShellServer&, nlohmann::json arguments)>;
// For a tool that touches neither the file system nor a child process and waits for
// nothing: the same answer as the invoker, given on the calling thread.
using ToolAnswer = std::function<ToolOutcome(ShellServer&, const nlohmann::json& arguments)>;

struct ToolEntry {
    std::string name;
    std::string description;
    std::shared_ptr<const nlohmann::json> input_schema;
    ToolInvoker invoke;
    ToolAnswer answer_now;  // empty for tools that must run as a task

    // The entry as tools/list shows it.
    nlohmann::json describe() const;
};

class ToolCatalogue {
  public:
    void add(ToolEntry entry);
    // Exact, case-sensitive lookup.
    const ToolEntry* find(std::string_view name) const;
    // In the order of registration.
    const std::vector<ToolEntry>& entries() const { return entries_; }

  private:
    std::vector<ToolEntry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Builds the catalogue of the ten tools.
ToolCatalogue tool_router();

}  // namespace shellbridge
