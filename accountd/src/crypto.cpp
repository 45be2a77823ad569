/*
 * Thin forwarding helpers for random bytes, hexadecimal text, digests and ids, plus an in-place
 * wipe for secrets.
 */
#include "crypto.hpp"

#include <openssl/crypto.h>

#include "zorvan/common/hex.hpp"
#include "zorvan/common/random.hpp"

namespace accountd {

bool fill_random(std::span<std::uint8_t> out) {
    return zorvan::fill_random(out);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    return zorvan::to_hex(bytes);
}

std::string sha256_hex(std::string_view text) {
    return zorvan::sha256_hex(text);
}

std::string new_uuid_v4() {
    return zorvan::uuid_v4_text();
}

void wipe(std::string& secret) {
    // Must precede clear(), which sets the size to zero and would leave nothing to overwrite.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace accountd
