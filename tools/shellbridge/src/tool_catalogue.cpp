/*
 * Builds the table that leads from a tool's name to its description, its schema and the code that
 * runs it. tool_router() fills the table; the templates before it wrap a ShellServer method so
 * that raw JSON arguments are first read into a typed record, and arguments that do not fit end
 * the call with the reader's error before the method runs. Entries sit in a vector that keeps the
 * listing order, and a map holds their positions by name. An entry with a filled answer_now can be
 * answered on the calling thread; the rest leave it empty and run as tasks.
 */
#include "tool_catalogue.hpp"

#include "shell_server.hpp"

namespace shellbridge {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

// An entry whose arguments are read into `Record` before `handler` runs.
template <typename Record, typename Handler>
ToolInvoker reading(Handler handler) {
    // The handler is captured in the closure, not in the coroutine frame, so the ToolInvoker and
    // the server must both outlive the running awaitable. The arguments are taken by value and
    // live in the frame.
    return [handler](ShellServer& server, json arguments) -> awaitable<ToolOutcome> {
        auto record = read_record<Record>(arguments);
        // Arguments that do not fit travel as ReadError; a tool that ran and failed gives a
        // ToolResult with is_error set, so the caller can tell the two apart.
        if (!record) co_return zorvan::unexpected(std::move(record).error());
        co_return co_await handler(server, std::move(*record));
    };
}

template <typename Record, typename Method>
ToolInvoker sync_tool(Method method) {
    // The method runs without a suspension point, so it holds its thread until it returns.
    return reading<Record>([method](ShellServer& server, Record record) -> awaitable<ToolResult> {
        co_return (server.*method)(record);
    });
}

ToolEntry entry(std::string name, std::string description, std::shared_ptr<const json> schema,
                ToolInvoker invoke, ToolAnswer answer_now = {}) {
    // An empty answer_now, the default, is the mark of a tool that has to run as a task.
    return {std::move(name), std::move(description), std::move(schema), std::move(invoke),
            std::move(answer_now)};
}

// An entry answered on the calling thread; its task runs the same function.
ToolEntry immediate_entry(std::string name, std::string description,
                          std::shared_ptr<const json> schema, ToolAnswer answer) {
    // The closure copies answer before the return below moves it into the entry. No record is read
    // here, so the function receives the raw arguments unchecked.
    ToolInvoker invoke = [answer](ShellServer& server, json arguments) -> awaitable<ToolOutcome> {
        co_return answer(server, arguments);
    };
    return entry(std::move(name), std::move(description), std::move(schema), std::move(invoke),
                 std::move(answer));
}

}  // namespace

// Copies the shared schema into the result; input_schema is dereferenced unchecked, so an entry
// must have one.
json ToolEntry::describe() const {
    return {{"name", name}, {"description", description}, {"inputSchema", *input_schema}};
}

void ToolCatalogue::add(ToolEntry entry) {
    // Runs before push_back, when the size is the position the entry will get (0 for the first),
    // and before the move, which may empty entry.name. A name added twice stays twice in
    // entries(), while find() gives the later one.
    index_[entry.name] = entries_.size();
    entries_.push_back(std::move(entry));
}

// The pointer leads into the vector, so a later add() may invalidate it. The index holds positions
// rather than pointers and therefore survives growth and copying.
const ToolEntry* ToolCatalogue::find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second];
}

ToolCatalogue tool_router() {
    ToolCatalogue c;
    c.add(entry("execute_command",
                "Execute a terminal command with optional timeout. Returns stdout, stderr, return "
                "code, and execution duration.",
                record_schema<ExecuteCommandRequest>(),
                reading<ExecuteCommandRequest>(
                    [](ShellServer& server, ExecuteCommandRequest r) -> awaitable<ToolResult> {
                        // execute_command is itself awaited, so it goes through reading directly;
                        // sync_tool would expect a finished ToolResult.
                        co_return co_await server.execute_command(std::move(r));
                    })));
    c.add(entry("get_command_history",
                "Get recent command execution history with timestamps, commands, and success "
                "status.",
                record_schema<GetCommandHistoryRequest>(),
                sync_tool<GetCommandHistoryRequest>(&ShellServer::get_command_history)));
    // This tool has no record type, so its schema is written by hand with no properties, and extra
    // arguments are ignored rather than refused.
    c.add(immediate_entry(
        "get_current_directory", "Get the current working directory.",
        std::make_shared<const json>(json{{"type", "object"}, {"properties", json::object()}}),
        [](ShellServer& server, const json&) -> ToolOutcome {
            return server.get_current_directory();
        }));
    c.add(entry("change_directory", "Change the current working directory.",
                record_schema<ChangeDirectoryRequest>(),
                sync_tool<ChangeDirectoryRequest>(&ShellServer::change_directory)));
    c.add(entry("list_directory",
                "List files and directories in the specified path (or current directory if not "
                "specified).",
                record_schema<ListDirectoryRequest>(),
                sync_tool<ListDirectoryRequest>(&ShellServer::list_directory)));
    c.add(entry("read_file",
                "Read the contents of a file. Optionally specify start_row and end_row for partial "
                "reading, or as_json to parse and pretty-print JSON.",
                record_schema<ReadFileRequest>(),
                sync_tool<ReadFileRequest>(&ShellServer::read_file)));
    c.add(entry("write_file",
                "Write content to a file. Use mode 'overwrite' to replace or 'append' to add to "
                "existing content.",
                record_schema<WriteFileRequest>(),
                sync_tool<WriteFileRequest>(&ShellServer::write_file)));
    c.add(entry("insert_file_content",
                "Insert content at specific row(s) in a file. Specify either 'row' for a single "
                "row or 'rows' for multiple rows.",
                record_schema<InsertFileContentRequest>(),
                sync_tool<InsertFileContentRequest>(&ShellServer::insert_file_content)));
    c.add(entry("delete_file_content",
                "Delete content from specific row(s) in a file. Optionally specify 'substring' to "
                "delete only that substring within the rows.",
                record_schema<DeleteFileContentRequest>(),
                sync_tool<DeleteFileContentRequest>(&ShellServer::delete_file_content)));
    c.add(entry("update_file_content",
                "Update content at specific row(s) in a file. Optionally specify 'substring' to "
                "replace only that substring within the rows.",
                record_schema<UpdateFileContentRequest>(),
                sync_tool<UpdateFileContentRequest>(&ShellServer::update_file_content)));
    return c;
}

}  // namespace shellbridge
