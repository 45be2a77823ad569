#include "quillet/image/mod/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace folioview::quillet::image {

namespace {

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto kTable = make_table();

std::string invalid_byte(std::size_t offset, unsigned char byte) {
    return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(byte), offset);
}

}  // namespace

zorvan::Result<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    const std::string_view body = text.substr(0, text.size() - padding);
    // Every symbol is checked first, so that a stray character is named as such.
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto byte = static_cast<unsigned char>(body[i]);
        if (kTable[byte] < 0) return zorvan::unexpected(invalid_byte(i, byte));
    }
    if (text.size() % 4 != 0) return zorvan::unexpected(std::string("Invalid padding"));
    const std::size_t tail = body.size() % 4;  // 0, 2 or 3 once the length is a multiple of 4
    if (tail == 1) return zorvan::unexpected(std::string("Invalid padding"));

    std::vector<std::uint8_t> out;
    out.reserve(body.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : body) {
        acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(c)]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Bits left over after the last full byte must be zero: anything else is not the
    // canonical encoding of any byte string.
    if (acc != 0) {
        const std::size_t last = body.size() - 1;
        return zorvan::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                              static_cast<unsigned>(
                                                  static_cast<unsigned char>(body[last])),
                                              last));
    }
    return out;
}

}  // namespace folioview::quillet::image
