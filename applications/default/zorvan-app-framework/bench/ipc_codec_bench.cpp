// The codec on the frame path: FramePresented out, bursts of Input in.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/codec.hpp"
#include "ipc/messages.hpp"

namespace {

namespace ipc = zorvan::framework::ipc;

// Times a full round trip. The 4096 bytes are reserved before the loop, so a message that fits in
// them costs no allocation of the output buffer inside the timing; what decoding allocates is
// still counted.
void BM_FramePresentedEncodeDecode(benchmark::State& state) {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(4096);
    ipc::FramePresented frame{3, 0, 1, {}, std::nullopt};
    for (auto _ : state) {
        ++frame.frame_id;
        ipc::encode_into(buffer, ipc::GuestToHost{frame});
        auto decoded = ipc::decode_guest_to_host(buffer);
        // Without this the compiler could drop the decode, as nothing else reads its result.
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramePresentedEncodeDecode);

// As the channel sends: encoded into the one buffer the channel keeps, whose capacity
// stays from one message to the next (it starts empty, like the channel's).
void BM_FramePresentedEncodeSendPath(benchmark::State& state) {
    std::vector<std::uint8_t> buffer;
    ipc::FramePresented frame{3, 0, 1, {}, std::nullopt};
    for (auto _ : state) {
        ++frame.frame_id;
        ipc::encode_into(buffer, ipc::GuestToHost{frame});
        // Handing out the data pointer and then clobbering memory makes the written bytes count as
        // observed, so the encode's stores can't be removed even though nobody reads them.
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramePresentedEncodeSendPath);

// encode() returns a fresh buffer each time; the send path never does this, the figure
// shows what the allocation would cost.
void BM_FramePresentedEncodeFresh(benchmark::State& state) {
    ipc::FramePresented frame{3, 0, 1, {}, std::nullopt};
    for (auto _ : state) {
        ++frame.frame_id;
        auto bytes = ipc::encode(ipc::GuestToHost{frame});
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramePresentedEncodeFresh);

// Builds 64 encoded messages, eight of each of the eight event kinds, each in its own buffer. The
// content depends only on i, so every run decodes the same bytes.
std::vector<std::vector<std::uint8_t>> input_burst() {
    ipc::KeyModifiers shift;
    shift.shift = true;
    std::vector<std::vector<std::uint8_t>> burst;
    for (std::uint64_t i = 0; i < 64; ++i) {
        ipc::HidEvent event;
        // Moves x by 3.5 each step, from 0 up to 220.5 at i = 63; such values are exact in a
        // float.
        const float x = static_cast<float>(i) * 3.5f;
        // Picks the kind by remainder: i = 13 gives 5, a KeyUp whose last field is 13.
        switch (i % 8) {
            case 0:
                event = ipc::PointerMove{1, {x, 200.0f}, {}, std::nullopt, i};
                break;
            // Unlike case 0 this move carries a modifier and a filled optional, so both forms of
            // PointerMove are decoded.
            case 1:
                event = ipc::PointerMove{1, {x, 201.5f}, shift, 0.5f, i};
                break;
            case 2:
                event =
                    ipc::PointerDown{1, {x, 202.0f}, ipc::MouseButton::Left, {}, std::nullopt, i};
                break;
            case 3:
                event = ipc::PointerUp{1, {x, 202.0f}, ipc::MouseButton::Left, {}, i};
                break;
            case 4:
                event = ipc::KeyDown{
                    ipc::KeyCode::of(ipc::KeyCodeName::A), 0, shift, std::string("A"), false, i};
                break;
            case 5:
                event = ipc::KeyUp{ipc::KeyCode::of(ipc::KeyCodeName::A), 0, shift, i};
                break;
            case 6:
                event = ipc::Scroll{{x, 10.0f}, ipc::ScrollDelta::pixels(0.0f, -3.5f), {}, i};
                break;
            default:
                // One non-ASCII character in three UTF-8 bytes, escaped so that the source file's
                // encoding doesn't matter.
                event = ipc::CompositionUpdate{"\xE3\x81\x8B", 1, i};
                break;
        }
        burst.push_back(ipc::encode(ipc::HostToGuest{ipc::Input{"main", event}}));
    }
    return burst;
}

void BM_InputBurstDecode64(benchmark::State& state) {
    // Built before the timed loop, so that encoding stays out of the decode figure.
    const auto burst = input_burst();
    std::size_t bytes = 0;
    for (const auto& m : burst) bytes += m.size();
    for (auto _ : state) {
        for (const auto& message : burst) {
            auto decoded = ipc::decode_host_to_guest(message);
            benchmark::DoNotOptimize(decoded);
        }
    }
    // An item is one message, not one burst: 10 iterations report 640 items. The casts keep the
    // multiplication signed.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(burst.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_InputBurstDecode64);

}  // namespace
