#pragma once
// Rows of a text file and the edits the row tools make to them, kept apart from the
// file system so they can be checked directly.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvan/common/result.hpp"

namespace shellbridge {

// Splits at line feeds; a carriage return right before a line feed is part of the
// separator, and a final line feed does not start a further, empty row.
std::vector<std::string_view> split_rows(std::string_view text);

// A file's rows together with what is needed to write them back in the file's own style.
struct TextRows {
    std::vector<std::string> rows;
    std::string line_ending = "\n";  // "\r\n" when most of the file's separators are
    bool final_line_feed = false;

    static TextRows parse(std::string_view text);
    std::string join() const;
};

// An edit naming rows that the file does not have.
struct RowRangeError {
    std::string message;
};

// "[1, 2, 3]".
std::string format_row_list(const std::vector<std::size_t>& rows);

// Replaces every non-overlapping occurrence, left to right; an empty pattern matches
// before every character and at the end.
std::string replace_all(std::string_view text, std::string_view pattern,
                        std::string_view replacement);

// Inserts `content` as one row before each listed row (numbers of the file before the
// edit); a number equal to the row count appends.
zorvan::Result<void, RowRangeError> insert_rows(TextRows& text,
                                                const std::vector<std::size_t>& rows,
                                                const std::string& content);

// Replaces the listed rows, or every occurrence of `substring` within them.
zorvan::Result<void, RowRangeError> update_rows(TextRows& text,
                                                const std::vector<std::size_t>& rows,
                                                const std::string& content,
                                                const std::optional<std::string>& substring);

// The listed rows that exist and do not hold `substring`, each once, in the order first
// listed. Every row holds the empty text.
std::vector<std::size_t> rows_without(const TextRows& text, const std::vector<std::size_t>& rows,
                                      std::string_view substring);

// Removes the listed rows (each once), or every occurrence of `substring` within them.
zorvan::Result<void, RowRangeError> delete_rows(TextRows& text,
                                                const std::vector<std::size_t>& rows,
                                                const std::optional<std::string>& substring);

}  // namespace shellbridge
