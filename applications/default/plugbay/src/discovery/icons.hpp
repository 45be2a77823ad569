#pragma once
// The icon font's code point table: icon names to the one character each stands for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plugbay {

inline constexpr std::string_view kFallbackGlyph = "\xEE\xA1\xB1";  // U+E871
inline constexpr std::string_view kCodepointsFile =
    "assets/icons/MaterialIconsRound-Regular.codepoints";

class IconTable {
  public:
    IconTable() = default;
    explicit IconTable(std::unordered_map<std::string, std::uint32_t> codes)
        : codes_(std::move(codes)) {}

    // Reads "<base>/assets/icons/...codepoints"; an empty table, with a warning, when that
    // fails. Without a base the table is empty and a warning says so.
    static IconTable load(const std::optional<std::filesystem::path>& base_dir);
    // One entry per line: name, white space, hexadecimal code; a later line wins.
    static std::unordered_map<std::string, std::uint32_t> parse(std::string_view text);

    // The name's character, or the fallback glyph with a warning.
    std::string glyph(std::string_view name) const;
    std::size_t size() const { return codes_.size(); }

  private:
    std::unordered_map<std::string, std::uint32_t> codes_;
};

// The application's own table, loaded once beside the executable on first use.
const IconTable& process_icon_table();

std::string utf8_encode(std::uint32_t code_point);

}  // namespace plugbay
