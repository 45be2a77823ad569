/*
 * Splits a PHC string at its '$' signs and checks the fields from left to right. One index moves
 * past each field that is recognised, so an absent optional field leaves the index in place for
 * the next test. The first fault ends the parse with a fixed message, and fields left over at the
 * end are a fault too. The result owns copies, so it can outlive the text it was parsed from.
 */
#include "auth/phc_string.hpp"

#include <algorithm>

namespace accountd::auth {
namespace {

bool is_symbol_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_b64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

bool is_param_value_char(char c) {
    return is_b64_char(c) || c == '.' || c == '-';
}

// Keeps empty pieces and returns at least one: "a,,b" gives "a", "" and "b", and empty text gives
// one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

bool all_of(std::string_view text, bool (*pred)(char)) {
    return std::all_of(text.begin(), text.end(), pred);
}

}  // namespace

zorvan::Result<PhcString, std::string> parse_phc_string(std::string_view text) {
    if (text.empty()) return zorvan::unexpected(std::string("password hash string is empty"));
    if (text.front() != '$') {
        return zorvan::unexpected(std::string("password hash string must begin with '$'"));
    }
    // The leading '$' is cut off first, or it would produce an empty first field. For
    // "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA" this gives five fields, and the index ends at
    // 5.
    std::vector<std::string_view> fields = split(text.substr(1), '$');
    PhcString out;
    std::size_t i = 0;

    // Reading the first field needs no bounds check, as split never returns an empty list. A lone
    // "$" gives an empty identifier and is refused.
    std::string_view id = fields[i++];
    if (id.empty() || id.size() > 32 || !all_of(id, is_symbol_char)) {
        return zorvan::unexpected(std::string("invalid algorithm identifier"));
    }
    out.algorithm = std::string(id);

    // Has to come before the parameter test, which would also accept "v=19" because it contains
    // '='.
    if (i < fields.size() && fields[i].starts_with("v=")) {
        std::string_view digits = fields[i++].substr(2);
        // Nine digits reach at most 999999999, which fits in 32 bits, so stoul cannot throw and
        // the cast loses nothing.
        if (digits.empty() || digits.size() > 9 ||
            !all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
            return zorvan::unexpected(std::string("invalid version field"));
        }
        out.version = static_cast<std::uint32_t>(std::stoul(std::string(digits)));
    }

    // '=' is not in the Base64 set used here, so its presence tells parameters from a salt.
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        for (std::string_view param : split(fields[i++], ',')) {
            // Cuts at the first '='. In "m=1=2" the value would be "1=2", which is refused because
            // '=' is not a value character.
            std::size_t eq = param.find('=');
            if (eq == std::string_view::npos) {
                return zorvan::unexpected(std::string("invalid parameter field"));
            }
            std::string_view name = param.substr(0, eq);
            std::string_view value = param.substr(eq + 1);
            if (name.empty() || name.size() > 32 || !all_of(name, is_symbol_char) ||
                value.empty() || value.size() > 64 || !all_of(value, is_param_value_char)) {
                return zorvan::unexpected(std::string("invalid parameter field"));
            }
            out.params.emplace_back(std::string(name), std::string(value));
        }
    }

    // A trailing '$' leaves an empty field that fails the length test, so "$argon2id$" is an error
    // while "$argon2id" parses with empty salt and hash.
    if (i < fields.size()) {
        std::string_view salt = fields[i++];
        if (salt.size() < 4 || salt.size() > 64 || !all_of(salt, is_b64_char)) {
            return zorvan::unexpected(std::string("invalid salt field"));
        }
        out.salt = std::string(salt);
    }
    if (i < fields.size()) {
        std::string_view hash = fields[i++];
        if (hash.size() < 2 || !all_of(hash, is_b64_char)) {
            return zorvan::unexpected(std::string("invalid hash field"));
        }
        out.hash = std::string(hash);
    }
    if (i < fields.size()) {
        return zorvan::unexpected(std::string("too many fields in password hash string"));
    }
    return out;
}

}  // namespace accountd::auth
