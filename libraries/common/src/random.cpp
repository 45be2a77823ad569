/*
 * Fills buffers with random bytes from the Linux kernel and builds version 4 UUIDs from them, as
 * bytes or as text. fill_random reports failure by its result, while uuid_v4 turns it into an
 * exception.
 */
#include "zorvan/common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace zorvan {

bool fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver fewer bytes than asked for, so each round requests what is still
        // missing.
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

UuidBytes uuid_v4() {
    UuidBytes bytes{};
    if (!fill_random(bytes)) {
        throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // Six bits are fixed by the UUID format: a random 0xFF becomes 0x4F here for version 4, and
    // 0xBF below for the variant.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return bytes;
}

std::string uuid_text(const UuidBytes& uuid) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[uuid[i] >> 4]);
        out.push_back(kHex[uuid[i] & 0x0F]);
    }
    return out;
}

std::string uuid_v4_text() {
    return uuid_text(uuid_v4());
}

}  // namespace zorvan
