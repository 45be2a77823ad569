/*
 * Turns icon names into UTF-8 glyph strings by way of a table read from a codepoints file. Loading
 * reads the file, checks its encoding and lets parse keep the lines that hold a name and a usable
 * hexadecimal code; glyph then looks a name up and encodes its code. Failures are logged and give
 * an empty table or the fallback glyph, so callers get a string either way. process_icon_table
 * holds one table for the whole process, loaded on first use.
 */
#include "discovery/icons.hpp"

#include <cstring>
#include <vector>

#include "discovery/files.hpp"
#include "discovery/scan.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/file_io.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"

namespace plugbay {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("plugbay::discovery");
    return log;
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> pieces(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // npos means that no piece is open; otherwise this is where the current piece began.
    std::size_t start = std::string_view::npos;
    while (i < line.size()) {
        auto c = zorvan::decode_utf8(line.substr(i));
        std::size_t length = c ? c->length : 1;
        // Bytes that do not decode count as part of a piece, one at a time, so the loop keeps
        // advancing on bad input.
        bool space = c && trim(line.substr(i, length)).empty();
        if (space && start != std::string_view::npos) {
            out.push_back(line.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += length;
    }
    // A piece that reaches the end of the line has no space after it to close it.
    if (start != std::string_view::npos) out.push_back(line.substr(start));
    return out;
}

// Accepts either letter case and one leading plus sign, but no "0x" prefix. "e871" gives 59505.
std::optional<std::uint32_t> parse_hex(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        // Tested after each digit, so value stays within 32 bits before the next multiplication
        // and the 64-bit sum cannot wrap, however long the text is.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// Does no range check itself; parse keeps surrogates and values above 0x10FFFF out of what it
// returns. 0xE871 takes the three-byte branch and gives EE A1 B1.
std::string utf8_encode(std::uint32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::unordered_map<std::string, std::uint32_t> IconTable::parse(std::string_view text) {
    std::unordered_map<std::string, std::uint32_t> codes;
    for (auto line : config_lines(text)) {
        auto parts = pieces(line);
        // Blank lines and lines with a name alone are skipped; pieces after the second are
        // ignored.
        if (parts.size() < 2) continue;
        auto code = parse_hex(parts[1]);
        if (!code || (*code >= 0xD800 && *code <= 0xDFFF) || *code > 0x10FFFF) continue;
        // When a name is repeated, the last usable line wins.
        codes[std::string(parts[0])] = *code;
    }
    return codes;
}

IconTable IconTable::load(const std::optional<std::filesystem::path>& base_dir) {
    if (!base_dir) {
        logger()->warn("Could not determine codepoints path");
        return {};
    }
    auto path = *base_dir / kCodepointsFile;
    auto text = zorvan::read_file_bounded(path, kMaxFileBytes);
    // Stays empty when the text is usable, so both kinds of failure share the warning below.
    std::string reason;
    if (!text) {
        reason = read_error_text(text.error());
    } else if (!zorvan::valid_utf8(*text)) {
        reason = "stream did not contain valid UTF-8";
    }
    if (!reason.empty()) {
        logger()->warn("Could not load icon codepoints from {}: {}",
                       zorvan::debug_quoted(path.string()), reason);
        return {};
    }
    IconTable table(parse(*text));
    logger()->info("Loaded {} icon codepoints", table.size());
    return table;
}

std::string IconTable::glyph(std::string_view name) const {
    auto it = codes_.find(std::string(name));
    if (it == codes_.end()) {
        logger()->warn("Unknown icon name '{}', using fallback", name);
        return std::string(kFallbackGlyph);
    }
    return utf8_encode(it->second);
}

const IconTable& process_icon_table() {
    // Initialised once, even with several threads calling. An empty table from a failed load is
    // kept too, with no second attempt.
    static const IconTable table = [] {
        auto base = executable_base_dir();
        // With neither a base directory nor an executable path the table is empty without a
        // warning; if only the base is missing, load logs it.
        if (!base && !executable_path()) return IconTable{};
        return IconTable::load(base);
    }();
    return table;
}

}  // namespace plugbay
