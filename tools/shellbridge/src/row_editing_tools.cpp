// The row-editing tools: read the whole file, edit its rows, write it back.

#include <algorithm>
#include <functional>

#include "file_io.hpp"
#include "row_editing.hpp"
#include "shell_server.hpp"

namespace shellbridge {
namespace {

constexpr std::string_view kMissingRows = "Error: Must specify either 'row' or 'rows' parameter";

// Puts both request forms into one list. `row` wins when both are sent, so row 3 with rows [5, 6]
// gives [3]. The result is empty only when neither was sent; an empty `rows` list counts as given.
std::optional<std::vector<std::size_t>> row_list(
    const std::optional<std::size_t>& row, const std::optional<std::vector<std::size_t>>& rows) {
    if (row) return std::vector<std::size_t>{*row};
    return rows;
}

// What an edit adds to the success text, or why the file is left as it was.
using Edit = std::function<zorvan::Result<std::string, RowRangeError>(TextRows&)>;

// Reads, edits and rewrites; nothing is written unless the edit succeeds.
ToolResult edit_file(const std::string& path, bool missing_is_empty, const Edit& edit,
                     std::string_view done, const std::vector<std::size_t>& rows) {
    TextRows text;
    // With `missing_is_empty`, a path without a file skips the read and leaves `text` with no
    // rows, so an insert at row 0 appends. Without it the read is tried regardless, and a file
    // that vanished since the caller's check ends as a read error.
    if (!missing_is_empty || file_status(path)) {
        auto contents = read_whole_file(path, true);
        if (!contents) return ToolResult::failure("Error reading file: " + contents.error());
        text = TextRows::parse(*contents);
    }
    // `edit` changes the rows in memory only, so returning on its error drops whatever it had
    // already changed. On success it hands back the tail of the answer, often empty.
    auto edited = edit(text);
    if (!edited) return ToolResult::failure(edited.error().message);
    if (auto written = replace_file_contents(path, text.join()); !written) {
        return ToolResult::failure("Error writing file: " + written.error());
    }
    return ToolResult::success("Successfully " + std::string(done) +
                               " content at row(s): " + format_row_list(rows) + *edited);
}

// An edit of the rows that hold `substring`. When no listed row holds it the edit is
// refused, so the file is not rewritten; rows that do not hold it are named in the answer.
template <typename Apply>
zorvan::Result<std::string, RowRangeError> substring_edit(TextRows& text,
                                                          const std::vector<std::size_t>& rows,
                                                          const std::optional<std::string>& substring,
                                                          Apply apply) {
    std::vector<std::size_t> without;
    // Looked up before `apply`, which may remove or replace the very text searched for; afterwards
    // a row that did hold it could look like one that did not.
    if (substring) without = rows_without(text, rows, *substring);
    if (auto applied = apply(text); !applied) return zorvan::unexpected(applied.error());
    if (without.empty()) return std::string();
    // `without` names each row once, so the request is reduced the same way before the sizes are
    // compared. For rows [2, 2, 5] with the text missing from 5, `named` is [2, 5] and `without`
    // is [5]: a partial edit. Missing from both, it is 2 against 2 and the edit is refused, even
    // though `apply` succeeded.
    std::vector<std::size_t> named = rows;
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    const std::string quoted = "'" + *substring + "'";
    if (without.size() == named.size()) {
        return zorvan::unexpected(RowRangeError{"Error: Substring " + quoted +
                                                " not found in row(s): " +
                                                format_row_list(without) +
                                                "; the file was left unchanged"});
    }
    return ". Substring " + quoted + " was not found in row(s) " + format_row_list(without) +
           ", which were left unchanged.";
}

}  // namespace

ToolResult ShellServer::insert_file_content(const InsertFileContentRequest& request) {
    std::string path = resolve_path(request.path);
    auto rows = row_list(request.row, request.rows);
    if (!rows) return ToolResult::failure(std::string(kMissingRows));
    // `keep` has to be declared before `lock`: locals are destroyed in reverse order, so the mutex
    // is unlocked while `keep` still owns it. The lock covers the read, the edit and the write in
    // edit_file.
    std::shared_ptr<std::mutex> keep;
    auto lock = file_locks_.lock(path, keep);
    return edit_file(
        path, true,
        [&](TextRows& text) -> zorvan::Result<std::string, RowRangeError> {
            if (auto inserted = insert_rows(text, *rows, request.content); !inserted) {
                return zorvan::unexpected(inserted.error());
            }
            return std::string();
        },
        "inserted", *rows);
}

ToolResult ShellServer::update_file_content(const UpdateFileContentRequest& request) {
    std::string path = resolve_path(request.path);
    // Comes before the row check, so a missing file is reported first, under the path as the
    // client sent it.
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
            return substring_edit(text, *rows, request.substring, [&](TextRows& t) {
                return update_rows(t, *rows, request.content, request.substring);
            });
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
        path, false,
        [&](TextRows& text) {
            return substring_edit(text, *rows, request.substring, [&](TextRows& t) {
                // With a substring the rows stay and lose just that text; without one, whole rows
                // go and substring_edit adds nothing to the answer.
                return delete_rows(t, *rows, request.substring);
            });
        },
        "deleted", *rows);
}

}  // namespace shellbridge
