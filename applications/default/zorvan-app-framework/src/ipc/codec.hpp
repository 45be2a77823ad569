#pragma once
// The byte encoding of the host IPC messages and input events:
// u32 variant index, fixed-width little-endian numbers, one byte per bool and optional tag,
// text and byte lists with a u64 length, lists with a u64 count. Both directions of both
// message sets, since the stand-in host uses the same code.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipc/messages.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::framework::ipc {

enum class DecodeErrorKind : std::uint8_t {
    EndOfInput,    // fewer bytes left than a field needs
    InvalidValue,  // variant or enum index out of range
    InvalidBool,   // bool byte other than 0 or 1
    InvalidTag,    // optional tag other than 0 or 1
    InvalidUtf8,   // text that is not valid UTF-8
    InvalidUuid,   // GuestId length prefix other than 16
};

struct DecodeError {
    DecodeErrorKind kind = DecodeErrorKind::EndOfInput;
    std::size_t offset = 0;  // byte offset in the message of the offending read
    std::string message;     // the full text, e.g. "unexpected end of input at byte 12:
                             // needed 8 bytes, 3 left"

    const std::string& text() const { return message; }
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The name of a kind ("EndOfInput", ...).
std::string_view decode_error_kind_name(DecodeErrorKind kind);

// Encoding cannot fail. Each returns a fresh buffer that starts with 4096 bytes of capacity.
std::vector<std::uint8_t> encode(const HostToGuest& message);
std::vector<std::uint8_t> encode(const GuestToHost& message);
std::vector<std::uint8_t> encode(const HidEvent& event);

// Clears `out` and writes the encoding into it, reusing its capacity (the frame path).
void encode_into(std::vector<std::uint8_t>& out, const HostToGuest& message);
void encode_into(std::vector<std::uint8_t>& out, const GuestToHost& message);
void encode_into(std::vector<std::uint8_t>& out, const HidEvent& event);

// Decoding one channel message. Bytes after the last field are ignored. A list's announced
// count reserves at most 1 MiB worth of elements; a length prefix beyond the remaining bytes
// is EndOfInput before anything is allocated.
Result<HostToGuest, DecodeError> decode_host_to_guest(std::span<const std::uint8_t> bytes);
Result<GuestToHost, DecodeError> decode_guest_to_host(std::span<const std::uint8_t> bytes);
Result<HidEvent, DecodeError> decode_hid_event(std::span<const std::uint8_t> bytes);

}  // namespace zorvan::framework::ipc
