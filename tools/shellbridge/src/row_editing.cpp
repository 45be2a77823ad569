/*
 * Edits text by 0-based row number. The text is split into rows, changed by insert, update or
 * delete, and joined again with a single line ending. The three edits first check their whole row
 * list, so a refused edit leaves the rows untouched. Row numbers refer to the numbering before the
 * edit, which is why inserting and deleting work from the highest row down.
 */
#include "row_editing.hpp"

#include <algorithm>
#include <functional>

namespace shellbridge {
namespace {

// For row 7 of a three-row file the text ends in "[7] (the file has 3 row(s))". Inserting adds the
// allowed range, which includes the position just after the last row.
std::string out_of_range_text(const std::vector<std::size_t>& bad, std::size_t row_count,
                              bool inserting) {
    std::string text = "Error: Row(s) out of range: " + format_row_list(bad) + " (the file has " +
                       std::to_string(row_count) + " row(s)";
    if (inserting) {
        text += "; content can be inserted at rows 0 to " + std::to_string(row_count);
    }
    return text + ")";
}

// Every listed row must lie below `limit`; the edit is refused before anything changes.
zorvan::Result<void, RowRangeError> check_rows(const std::vector<std::size_t>& rows,
                                               std::size_t limit, std::size_t row_count,
                                               bool inserting) {
    std::vector<std::size_t> bad;
    for (std::size_t r : rows) {
        if (r >= limit) bad.push_back(r);
    }
    if (bad.empty()) return {};
    return zorvan::unexpected(RowRangeError{out_of_range_text(bad, row_count, inserting)});
}

// A stray continuation byte or an invalid lead byte counts as one byte, so a caller stepping
// through malformed text still moves forward.
std::size_t utf8_char_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

}  // namespace

// The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b", with
// no empty row after the final line feed; empty text gives no rows.
std::vector<std::string_view> split_rows(std::string_view text) {
    std::vector<std::string_view> rows;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            rows.push_back(text.substr(start));
            break;
        }
        std::size_t end = lf;
        // Without the start test an empty row would look at the byte before it, which for a
        // leading line feed lies outside the text.
        if (end > start && text[end - 1] == '\r') --end;
        rows.push_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return rows;
}

// Copies the rows, so the result does not depend on the input text. The more frequent ending wins:
// two CRLF and one LF make join write CRLF throughout, while a tie keeps the initial line_ending.
TextRows TextRows::parse(std::string_view text) {
    TextRows out;
    for (std::string_view row : split_rows(text)) out.rows.emplace_back(row);
    out.final_line_feed = !text.empty() && text.back() == '\n';
    std::size_t crlf = 0;
    std::size_t lf = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        if (i > 0 && text[i - 1] == '\r') {
            ++crlf;
        } else {
            ++lf;
        }
    }
    if (crlf > lf) out.line_ending = "\r\n";
    return out;
}

std::string TextRows::join() const {
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += line_ending;
        out += rows[i];
    }
    // Deleting the only row of "a\n" thus gives empty text rather than a lone line ending.
    if (final_line_feed && !rows.empty()) out += line_ending;
    return out;
}

std::string format_row_list(const std::vector<std::size_t>& rows) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(rows[i]);
    }
    return out + "]";
}

std::string replace_all(std::string_view text, std::string_view pattern,
                        std::string_view replacement) {
    std::string out;
    // An empty pattern matches around each character: "ab" with "-" becomes "-a-b-". Stepping by
    // UTF-8 length keeps the replacement out of multi-byte characters.
    if (pattern.empty()) {
        std::size_t i = 0;
        while (i < text.size()) {
            out += replacement;
            // A cut-off sequence at the end can promise more bytes than remain; the minimum keeps
            // the index within the text.
            std::size_t n =
                std::min(utf8_char_length(static_cast<unsigned char>(text[i])), text.size() - i);
            out += text.substr(i, n);
            i += n;
        }
        out += replacement;
        return out;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t found = text.find(pattern, start);
        if (found == std::string_view::npos) break;
        out += text.substr(start, found - start);
        out += replacement;
        // The search resumes after the match and never rescans the replacement, so replacing "a"
        // with "aa" ends. "aaa" with "aa" replaced by "b" gives "ba".
        start = found + pattern.size();
    }
    out += text.substr(start);
    return out;
}

zorvan::Result<void, RowRangeError> insert_rows(TextRows& text,
                                                const std::vector<std::size_t>& rows,
                                                const std::string& content) {
    const std::size_t count = text.rows.size();
    // The limit is one above the count because inserting at the count appends. Inserting X at 0
    // and 2 into a, b, c gives X, a, b, X, c; a row listed twice receives the content twice.
    if (auto checked = check_rows(rows, count + 1, count, true); !checked) return checked;
    std::vector<std::size_t> order = rows;
    // Highest first, so each number still refers to the numbering before the edit.
    std::sort(order.begin(), order.end(), std::greater<>());
    for (std::size_t r : order) {
        auto at = static_cast<std::ptrdiff_t>(std::min(r, text.rows.size()));
        text.rows.insert(text.rows.begin() + at, content);
    }
    return {};
}

zorvan::Result<void, RowRangeError> update_rows(TextRows& text,
                                                const std::vector<std::size_t>& rows,
                                                const std::string& content,
                                                const std::optional<std::string>& substring) {
    const std::size_t count = text.rows.size();
    if (auto checked = check_rows(rows, count, count, false); !checked) return checked;
    // Replacing keeps the row count, so the list needs no sorting here.
    for (std::size_t r : rows) {
        std::string& row = text.rows[r];
        row = substring ? replace_all(row, *substring, content) : content;
    }
    return {};
}

// Lists the chosen rows that lack the substring, each once and in the order given, passing over
// numbers out of range. It looks at the current rows, so a call after the substring was deleted
// would give a different answer.
std::vector<std::size_t> rows_without(const TextRows& text, const std::vector<std::size_t>& rows,
                                      std::string_view substring) {
    std::vector<std::size_t> out;
    for (std::size_t r : rows) {
        if (r >= text.rows.size()) continue;
        if (std::find(out.begin(), out.end(), r) != out.end()) continue;
        if (text.rows[r].find(substring) == std::string::npos) out.push_back(r);
    }
    return out;
}

zorvan::Result<void, RowRangeError> delete_rows(TextRows& text,
                                                const std::vector<std::size_t>& rows,
                                                const std::optional<std::string>& substring) {
    const std::size_t count = text.rows.size();
    if (auto checked = check_rows(rows, count, count, false); !checked) return checked;
    // With a substring only the matching text goes; a row left empty still counts as a row.
    if (substring) {
        for (std::size_t r : rows) {
            if (!substring->empty()) text.rows[r] = replace_all(text.rows[r], *substring, "");
        }
        return {};
    }
    std::vector<std::size_t> order = rows;
    std::sort(order.begin(), order.end(), std::greater<>());
    // A row named twice is still one row: removing it again would take its neighbour.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    // Rows 1, 3, 1 of a, b, c, d become 3, 1: d goes first, then b, leaving a, c.
    for (std::size_t r : order) {
        text.rows.erase(text.rows.begin() + static_cast<std::ptrdiff_t>(r));
    }
    return {};
}

}  // namespace shellbridge
