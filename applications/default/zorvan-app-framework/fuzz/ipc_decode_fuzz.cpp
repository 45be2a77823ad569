// Fuzzes the three decoders. Whatever decodes must re-encode to exactly the bytes it was
// decoded from (every encoding is canonical and trailing bytes are ignored, so the
// re-encoding is a prefix of the input) and decode again to the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ipc/codec.hpp"
#include "ipc/messages.hpp"

namespace {

using zorvan::framework::ipc::encode;

[[noreturn]] void fail() {
    std::abort();
}

template <typename Decode>
void check(std::span<const std::uint8_t> input, Decode&& decode) {
    auto first = decode(input);
    if (!first) {
        if (first.error().text().empty()) fail();
        return;
    }
    const std::vector<std::uint8_t> bytes = encode(*first);
    if (bytes.size() > input.size()) fail();
    if (!std::equal(bytes.begin(), bytes.end(), input.begin())) fail();
    auto second = decode(std::span<const std::uint8_t>(bytes));
    if (!second) fail();
    if (encode(*second) != bytes) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ipc = zorvan::framework::ipc;
    const std::span<const std::uint8_t> input(data, size);
    check(input, [](std::span<const std::uint8_t> b) { return ipc::decode_host_to_guest(b); });
    check(input, [](std::span<const std::uint8_t> b) { return ipc::decode_guest_to_host(b); });
    check(input, [](std::span<const std::uint8_t> b) { return ipc::decode_hid_event(b); });
    if (auto event = ipc::decode_hid_event(input)) {
        if (ipc::debug_text(*event).empty()) fail();
    }
    if (auto message = ipc::decode_host_to_guest(input)) {
        if (ipc::variant_name(*message).empty()) fail();
    }
    return 0;
}
