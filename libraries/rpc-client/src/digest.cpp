#include "zorvan/rpc_client/digest.hpp"

#include <openssl/evp.h>

#include "zorvan/common/hex.hpp"
#include "zorvan/common/random.hpp"

namespace zorvan::rpc_client {

namespace {

std::string digest_hex(const EVP_MD* md, const unsigned char* data, std::size_t size) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, out, &length, md, nullptr) != 1) return {};
    return hex_lower(out, length);
}

}  // namespace

std::string hex_lower(const unsigned char* data, std::size_t size) {
    return zorvan::to_hex(std::span<const std::uint8_t>(data, size));
}

std::string md5_hex(std::string_view text) {
    return digest_hex(EVP_md5(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string sha256_hex(const unsigned char* data, std::size_t size) {
    return zorvan::sha256_hex(std::span<const std::uint8_t>(data, size));
}

bool secure_random_bytes(std::vector<unsigned char>& out, std::size_t count) {
    out.assign(count, 0);
    return zorvan::fill_random(out);
}

}  // namespace zorvan::rpc_client
