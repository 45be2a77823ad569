#pragma once
// Digests, hexadecimal text and random bytes, from OpenSSL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::rpc_client {

// Lower-case hexadecimal, two digits a byte, high nibble first.
std::string hex_lower(const unsigned char* data, std::size_t size);

// MD5 (RFC 1321) of the bytes of text, as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view text);
// The same digits appended to out; nothing is appended when the digest fails.
void append_md5_hex(std::string& out, std::string_view text);

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(const unsigned char* data, std::size_t size);

// count bytes from the system's cryptographically secure source; false when it fails.
bool secure_random_bytes(std::vector<unsigned char>& out, std::size_t count);

}  // namespace zorvan::rpc_client
