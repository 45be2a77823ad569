// The row-editing tools: read the whole file, edit its rows, write it back.

#include <functional>

#include "file_io.hpp"
#include "row_editing.hpp"
#include "shell_server.hpp"

namespace shellbridge {
namespace {

constexpr std::string_view kMissingRows = "Error: Must specify either 'row' or 'rows' parameter";

std::optional<std::vector<std::size_t>> row_list(
    const std::optional<std::size_t>& row, const std::optional<std::vector<std::size_t>>& rows) {
    if (row) return std::vector<std::size_t>{*row};
    return rows;
}

using Edit = std::function<zorvan::Result<void, RowRangeError>(TextRows&)>;

// Reads, edits and rewrites; nothing is written unless the edit succeeds.
ToolResult edit_file(const std::string& path, bool missing_is_empty, const Edit& edit,
                     std::string_view done, const std::vector<std::size_t>& rows) {
    TextRows text;
    if (!missing_is_empty || file_status(path)) {
        auto contents = read_whole_file(path, true);
        if (!contents) return ToolResult::failure("Error reading file: " + contents.error());
        text = TextRows::parse(*contents);
    }
    if (auto edited = edit(text); !edited) return ToolResult::failure(edited.error().message);
    if (auto written = replace_file_contents(path, text.join()); !written) {
        return ToolResult::failure("Error writing file: " + written.error());
    }
    return ToolResult::success("Successfully " + std::string(done) +
                               " content at row(s): " + format_row_list(rows));
}

}  // namespace

ToolResult ShellServer::insert_file_content(const InsertFileContentRequest& request) {
    std::string path = resolve_path(request.path);
    auto rows = row_list(request.row, request.rows);
    if (!rows) return ToolResult::failure(std::string(kMissingRows));
    std::shared_ptr<std::mutex> keep;
    auto lock = file_locks_.lock(path, keep);
    return edit_file(
        path, true, [&](TextRows& text) { return insert_rows(text, *rows, request.content); },
        "inserted", *rows);
}

ToolResult ShellServer::update_file_content(const UpdateFileContentRequest& request) {
    std::string path = resolve_path(request.path);
    if (!file_status(path)) {
        return ToolResult::failure("Error: File '" + request.path + "' not found");
    }
    auto rows = row_list(request.row, request.rows);
    if (!rows) return ToolResult::failure(std::string(kMissingRows));
    std::shared_ptr<std::mutex> keep;
    auto lock = file_locks_.lock(path, keep);
    return edit_file(
        path, false,
        [&](TextRows& text) {
            return update_rows(text, *rows, request.content, request.substring);
        },
        "updated", *rows);
}

ToolResult ShellServer::delete_file_content(const DeleteFileContentRequest& request) {
    std::string path = resolve_path(request.path);
    if (!file_status(path)) {
        return ToolResult::failure("Error: File '" + request.path + "' not found");
    }
    auto rows = row_list(request.row, request.rows);
    if (!rows) return ToolResult::failure(std::string(kMissingRows));
    std::shared_ptr<std::mutex> keep;
    auto lock = file_locks_.lock(path, keep);
    return edit_file(
        path, false, [&](TextRows& text) { return delete_rows(text, *rows, request.substring); },
        "deleted", *rows);
}

}  // namespace shellbridge
