/*
 * Renders bytes as lowercase hex, high digit first, and hashes data with OpenSSL's SHA-256 into
 * the same form.
 */
#include "zorvan/common/hex.hpp"

#include <openssl/evp.h>

namespace zorvan {

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The byte 0xA7 gives index 10 and then index 7, hence "a7".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest yields an empty string, which cannot be mistaken for a result because a real
    // one has 64 characters.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    return to_hex(std::span<const std::uint8_t>(digest, length));
}

std::string sha256_hex(std::string_view data) {
    return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace zorvan
