#pragma once
// The fixed part of a WebSocket frame header, for the layers under Beast that follow
// the frames in the bytes they pass on.

#include <array>
#include <cstddef>
#include <cstdint>

namespace zorvan::net::detail {

// A header is 2 to 14 bytes; both sizes that vary follow from the second byte.
using FrameHeaderBytes = std::array<unsigned char, 14>;

inline std::size_t frame_header_size(const FrameHeaderBytes& header) {
    const unsigned length_code = header[1] & 0x7Fu;
    const std::size_t extended = length_code == 126 ? 2 : length_code == 127 ? 8 : 0;
    const std::size_t mask = (header[1] & 0x80u) != 0 ? 4 : 0;
    return 2 + extended + mask;
}

struct FrameHeader {
    unsigned opcode = 0;
    bool final_frame = false;
    bool reserved_bits = false;
    bool masked = false;
    std::uint64_t length = 0;
    // The length took more bytes than it needed, or set the top bit.
    bool odd_length = false;
};

// Reads a header whose frame_header_size() bytes are all in.
inline FrameHeader read_frame_header(const FrameHeaderBytes& header) {
    FrameHeader read;
    read.opcode = header[0] & 0x0Fu;
    read.final_frame = (header[0] & 0x80u) != 0;
    read.reserved_bits = (header[0] & 0x70u) != 0;
    read.masked = (header[1] & 0x80u) != 0;
    const unsigned length_code = header[1] & 0x7Fu;
    read.length = length_code;
    if (length_code >= 126) {
        const std::size_t bytes = length_code == 126 ? 2 : 8;
        read.length = 0;
        for (std::size_t i = 0; i < bytes; ++i) read.length = (read.length << 8) | header[2 + i];
        read.odd_length = (length_code == 126 && read.length < 126) ||
                          (length_code == 127 && read.length <= 0xFFFF) ||
                          (read.length >> 63) != 0;
    }
    return read;
}

}  // namespace zorvan::net::detail
