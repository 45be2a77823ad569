#pragma once
// WebSocket frames as a client puts them on the wire, for tests that speak the protocol
// by hand.

#include <cstdint>
#include <string>

namespace zorvan::net::testing {

// Masked with a zero key, so that the payload bytes stay as they are; the header
// announces `announced` bytes whatever follows.
inline std::string client_frame(bool final_frame, unsigned opcode, const std::string& payload,
                                std::uint64_t announced) {
    std::string frame;
    frame += static_cast<char>((final_frame ? 0x80 : 0x00) | opcode);
    if (announced < 126) {
        frame += static_cast<char>(0x80 | announced);
    } else if (announced <= 0xFFFF) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(announced >> 8);
        frame += static_cast<char>(announced & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((announced >> shift) & 0xFF);
        }
    }
    frame += std::string(4, '\0');
    return frame + payload;
}

// One whole text frame.
inline std::string client_frame(const std::string& payload) {
    return client_frame(true, 0x1, payload, payload.size());
}

}  // namespace zorvan::net::testing
