// Whole-file reading and writing.

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "file_io.hpp"
#include "row_editing.hpp"
#include "shell_server.hpp"
#include "text.hpp"

namespace shellbridge {
namespace {

// The rows from `start` through `end` (inclusive), joined by line feeds.
std::string select_rows(std::string_view text, std::optional<std::size_t> start_row,
                        std::optional<std::size_t> end_row) {
    // Row numbers count from 0 here, since they index this vector directly. With three rows, start
    // 1 and end 1 give first = 1 and stop = 2, so just the middle row is returned.
    std::vector<std::string_view> rows = split_rows(text);
    std::size_t n = rows.size();
    // A start past the last row is clamped to n, which leaves the loop below nothing to do instead
    // of indexing beyond the vector.
    std::size_t first = std::min(start_row.value_or(0), n);
    std::size_t stop = n;
    // The end is compared before 1 is added, so even the largest possible row number cannot wrap
    // round to 0.
    if (end_row && *end_row < n) stop = *end_row + 1;
    std::string out;
    // A start after the end selects nothing.
    for (std::size_t i = first; i < stop; ++i) {
        // The line feed goes in front of each row but the first, so none is added after the last.
        if (i > first) out += '\n';
        out += rows[i];
    }
    return out;
}

// nlohmann's messages carry their own position; ours ends " at line L column C".
std::string json_error_text(const nlohmann::json::parse_error& e, std::string_view text) {
    std::string what = e.what();
    std::string description = what;
    // Keeps what follows the first ": " after "column ". If either piece is missing, the whole
    // message stays as the description.
    if (std::size_t column = what.find("column "); column != std::string::npos) {
        if (std::size_t colon = what.find(": ", column); colon != std::string::npos) {
            description = what.substr(colon + 2);
        }
    }
    // nlohmann counts bytes from 1; the offending character is the last one it read.
    std::size_t index = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    // Columns are counted in bytes from the last line feed. For "{\n  x}" with the fault reported
    // at byte 5, index is 4, the line feed at 1 sets line to 2 and line_start to 2, and the column
    // becomes 4 - 2 + 1 = 3.
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::size_t column = index - line_start + 1;
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Drops a carriage return only when a line feed follows directly: "a\r\nb" becomes "a\nb", while a
// lone "\r" stays and "\r\r\n" becomes "\r\n".
std::string normalise_line_ends(const std::string& content) {
    std::string out;
    out.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
        out += content[i];
    }
    return out;
}

}  // namespace

ToolResult ShellServer::read_file(const ReadFileRequest& request) {
    std::string path = resolve_path(request.path);
    auto status = file_status(path);
    if (!status) return ToolResult::failure("Error: File '" + request.path + "' not found");
    if (!S_ISREG(status->st_mode)) {
        return ToolResult::failure("Error: '" + request.path + "' is not a file");
    }
    // The size comes from a fresh look-up, so a file that vanishes after the type check is
    // reported here. The limit is tested before any contents are loaded.
    auto again = file_status(path);
    if (!again) return ToolResult::failure("Error reading file metadata: " + again.error());
    auto size = static_cast<std::uint64_t>(again->st_size);
    if (size > kReadFileLimit) {
        return ToolResult::failure("Error: File size (" + std::to_string(size) +
                                   " bytes) exceeds maximum allowed size (" +
                                   std::to_string(kReadFileLimit) + " bytes)");
    }
    auto text = read_whole_file(path, true);
    if (!text) return ToolResult::failure("Error reading file: " + text.error());

    // Without row bounds the text is moved through untouched rather than split and joined again.
    std::string selection = (request.start_row || request.end_row)
                                ? select_rows(*text, request.start_row, request.end_row)
                                : std::move(*text);
    if (!request.as_json) return ToolResult::success(std::move(selection));
    try {
        // Just the selected rows are parsed, so line and column in an error count from the first
        // selected row, not from the top of the file.
        nlohmann::json value = nlohmann::json::parse(selection);
        return ToolResult::success(
            value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const nlohmann::json::parse_error& e) {
        return ToolResult::failure("Error parsing JSON: " + json_error_text(e, selection));
    }
}

ToolResult ShellServer::write_file(const WriteFileRequest& request) {
    bool append = request.mode == "append";
    // Anything but the two modes is refused before the file system is touched.
    if (!append && request.mode != "overwrite") {
        return ToolResult::failure("Error: Invalid mode '" + request.mode +
                                   "'. Use 'overwrite' or 'append'.");
    }
    std::string path = resolve_path(request.path);
    std::string parent = parent_directory(path);
    // A failed look-up of any kind counts as a missing parent; if it cannot be created, that error
    // is what the client sees.
    if (!parent.empty() && !file_status(parent)) {
        if (auto made = create_directories(parent); !made) {
            return ToolResult::failure("Error creating directory '" + utf8_lossy(parent) +
                                       "': " + made.error());
        }
    }
    // Converted before writing, so the byte count in the reply is that of the converted text:
    // "a\r\nb" is reported as 3 bytes.
    std::string content = normalise_line_ends(request.content);
    // Declared before the lock and therefore destroyed after it, so a mutex held here outlives the
    // lock on it.
    std::shared_ptr<std::mutex> keep;
    auto lock = file_locks_.lock(path, keep);
    auto written = append ? append_to_file(path, content) : replace_file_contents(path, content);
    if (!written) return ToolResult::failure("Error writing file: " + written.error());
    return ToolResult::success("Successfully wrote " + std::to_string(content.size()) +
                               " bytes to '" + utf8_lossy(path) + "'");
}

}  // namespace shellbridge
