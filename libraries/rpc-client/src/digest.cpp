/*
 * Hashes text and bytes to hex and supplies random bytes: MD5 runs here through OpenSSL, with
 * md5_hex a wrapper over the appending form, while the rest hands its buffers to shared helpers.
 */
#include "zorvan/rpc_client/digest.hpp"

#include <openssl/evp.h>

#include "zorvan/common/hex.hpp"
#include "zorvan/common/random.hpp"

namespace zorvan::rpc_client {

std::string hex_lower(const unsigned char* data, std::size_t size) {
    return zorvan::to_hex(std::span<const std::uint8_t>(data, size));
}

std::string md5_hex(std::string_view text) {
    std::string out;
    append_md5_hex(out, text);
    return out;
}

void append_md5_hex(std::string& out, std::string_view text) {
    // Fetched once, and one context per thread: a cache key is made on every lookup, and
    // EVP_Digest would fetch the algorithm and allocate a context for each.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    struct Context {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Context context;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Initializing again resets the thread's context, so nothing carries over from an earlier
    // call. When a step fails, out stays as it was, and md5_hex then returns an empty string.
    if (md5 == nullptr || context.ctx == nullptr ||
        EVP_DigestInit_ex(context.ctx, md5, nullptr) != 1 ||
        EVP_DigestUpdate(context.ctx, text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context.ctx, digest, &length) != 1) {
        return;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    // The high half of a byte comes first: 0xA7 adds 'a', then '7'.
    for (unsigned int i = 0; i < length; ++i) {
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 0x0F];
    }
}

std::string sha256_hex(const unsigned char* data, std::size_t size) {
    return zorvan::sha256_hex(std::span<const std::uint8_t>(data, size));
}

// The old contents of out are lost whatever the outcome, so its bytes count only when this returns
// true.
bool secure_random_bytes(std::vector<unsigned char>& out, std::size_t count) {
    out.assign(count, 0);
    return zorvan::fill_random(out);
}

}  // namespace zorvan::rpc_client
