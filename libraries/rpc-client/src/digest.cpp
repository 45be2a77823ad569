#include "zorvan/rpc_client/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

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
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[static_cast<unsigned>(data[i] >> 4)]);
        out.push_back(kDigits[static_cast<unsigned>(data[i] & 0x0f)]);
    }
    return out;
}

std::string md5_hex(std::string_view text) {
    return digest_hex(EVP_md5(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string sha256_hex(const unsigned char* data, std::size_t size) {
    return digest_hex(EVP_sha256(), data, size);
}

bool secure_random_bytes(std::vector<unsigned char>& out, std::size_t count) {
    out.assign(count, 0);
    std::size_t done = 0;
    while (done < count) {
        std::size_t chunk = std::min<std::size_t>(count - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return false;
        done += chunk;
    }
    return true;
}

}  // namespace zorvan::rpc_client
