// One frame-loop turn (pump, render, present) at 1280x800: with nothing changed, with one
// label changed, and with everything repainted. Only the guest's side is timed; the test
// host's reads of what the guest sent happen outside the timed part and are reported
// apart (host_read_ns_per_frame). Beside them: a copy of one frame from a hot and from a
// cold cache, and the two system calls every unchanged turn makes.
#include <QtCore/QVariant>
#include <QtQuick/QQuickItem>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <future>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "ipc/channel.hpp"
#include "ipc/packet.hpp"
#include "platform/guest_window.hpp"
#include "support/guest_handshake.hpp"
#include "support/test_host.hpp"

namespace zorvan::framework {
namespace {

using namespace ipc;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 800;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;
// The host reads now and then, as a compositor would; the socket queue holds far more
// than a batch.
constexpr std::uint64_t kDrainEvery = 64;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

struct Fixture {
    ipc::testsupport::TestHost host;
    std::optional<GuestRuntime> runtime;
    std::optional<GuestWindow> window;
    QQuickItem* root = nullptr;
    std::uint64_t turns = 0;
    // What the host's reads cost, kept apart from the guest's turns.
    double host_seconds = 0;
    std::uint64_t host_messages = 0;

    Fixture() {
        setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", host.dir().c_str(), 1);
        setenv("SPDLOG_LEVEL", "off", 1);
        framework::testsupport::HandshakeReplies replies;  // the acknowledgement and the surfaces
        auto made = framework::testsupport::handshake(
            host, framework::testsupport::window_of_size(kWidth, kHeight),
            [] { return GuestRuntime::new_with_capabilities(capabilities::kScribepad); }, &replies);
        runtime.emplace(std::move(*made));
        window.emplace(std::move(*GuestWindow::from_runtime(*runtime)));
        window->set_pause_enabled(false);
        root = *window->load(QUrl("qrc:/qt/qml/ZorvanPlatformBench/bench/BenchWindow.qml"));
        for (int i = 0; i < 4; ++i) guest_turn([] {});
    }

    // One turn on the guest's side, after `change` (the application's own work, timed
    // with it); returns its time. The host's reads run afterwards, untimed.
    template <class Change>
    double guest_turn(Change&& change) {
        const auto start = Clock::now();
        change();
        (void)run_frame_turn(*runtime, *window, {}, FrameLoopOptions{false, false});
        const auto end = Clock::now();
        if (++turns % kDrainEvery == 0) drain();
        return seconds_between(start, end);
    }

    void drain() {
        const auto start = Clock::now();
        while (host.try_receive()) ++host_messages;
        host_seconds += seconds_between(start, Clock::now());
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

template <class Change>
void run_turns(benchmark::State& state, Change&& change) {
    Fixture& f = fixture();
    f.drain();
    const double host_before = f.host_seconds;
    const std::uint64_t messages_before = f.host_messages;
    for (auto _ : state) state.SetIterationTime(f.guest_turn(change));
    f.drain();
    const std::uint64_t messages = f.host_messages - messages_before;
    if (messages > 0) {
        state.counters["host_read_ns_per_frame"] =
            (f.host_seconds - host_before) * 1e9 / static_cast<double>(messages);
    }
}

void BM_TurnUnchanged(benchmark::State& state) {
    run_turns(state, [] {});
}
BENCHMARK(BM_TurnUnchanged)->UseManualTime();

void BM_TurnOneLabelChanged(benchmark::State& state) {
    int n = 0;
    run_turns(state, [&] { fixture().root->setProperty("label", QString::number(++n)); });
}
BENCHMARK(BM_TurnOneLabelChanged)->UseManualTime();

void BM_TurnFullRepaint(benchmark::State& state) {
    int n = 0;
    run_turns(state, [&] {
        fixture().root->setProperty("shade",
                                    (++n % 2) == 0 ? QString("#203040") : QString("#304050"));
    });
}
BENCHMARK(BM_TurnFullRepaint)->UseManualTime();

// Both buffers stay in the cache from one copy to the next.
void BM_MemcpyFrameHot(benchmark::State& state) {
    std::vector<std::uint8_t> src(kFrameBytes, 0x5A), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyFrameHot);

// Both buffers are flushed from every cache level before each (timed) copy, as a frame
// the renderer wrote long ago and a surface the host last read.
void BM_MemcpyFrameCold(benchmark::State& state) {
#if defined(__x86_64__) || defined(__i386__)
    std::vector<std::uint8_t> src(kFrameBytes, 0x5A), dst(src.size(), 0);
    auto flush = [](const std::vector<std::uint8_t>& buffer) {
        for (std::size_t i = 0; i < buffer.size(); i += 64) _mm_clflush(buffer.data() + i);
    };
    for (auto _ : state) {
        flush(src);
        flush(dst);
        _mm_mfence();
        const auto start = Clock::now();
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        state.SetIterationTime(seconds_between(start, Clock::now()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
#else
    state.SkipWithError("cache flushing is only written for x86");
#endif
}
BENCHMARK(BM_MemcpyFrameCold)->UseManualTime();

// A guest's channel to a host that does not read from it here.
struct Channels {
    IpcChannel guest;
    UniqueFd host_receive;
    UniqueFd host_send;

    static Channels make() {
        auto to_host = make_channel_pair();
        auto to_guest = make_channel_pair();
        if (!to_host || !to_guest) std::abort();
        return Channels{IpcChannel(std::move(to_host->first), std::move(to_guest->first)),
                        std::move(to_host->second), std::move(to_guest->second)};
    }
};

// The receive each turn starts with: nothing is pending.
void BM_SyscallRecvEmpty(benchmark::State& state) {
    Channels c = Channels::make();
    for (auto _ : state) {
        auto received = c.guest.try_recv();
        if (!received || received->has_value()) {
            state.SkipWithError("the channel was not empty");
            return;
        }
        benchmark::DoNotOptimize(received);
    }
}
BENCHMARK(BM_SyscallRecvEmpty);

// The FramePresented each turn ends with, encoded and sent as the channel does; the host
// side drains outside the timed part.
void BM_SyscallSendFramePresented(benchmark::State& state) {
    Channels c = Channels::make();
    FramePresented frame{1, 0, 0, {}, std::nullopt};
    std::uint64_t sent = 0;
    for (auto _ : state) {
        ++frame.frame_id;
        const auto start = Clock::now();
        auto ok = c.guest.send(GuestToHost{frame});
        state.SetIterationTime(seconds_between(start, Clock::now()));
        if (!ok) {
            state.SkipWithError(ok.error().text.c_str());
            return;
        }
        if (++sent % kDrainEvery == 0) {
            while (true) {
                auto packet = recv_packet(c.host_receive.get(), false);
                if (!packet || !packet->has_value()) break;
            }
        }
    }
}
BENCHMARK(BM_SyscallSendFramePresented)->UseManualTime();

// The two calls every unchanged turn makes, together: the floor of a turn.
void BM_SyscallsOfATurn(benchmark::State& state) {
    Channels c = Channels::make();
    FramePresented frame{1, 0, 0, {}, std::nullopt};
    std::uint64_t sent = 0;
    for (auto _ : state) {
        ++frame.frame_id;
        const auto start = Clock::now();
        auto received = c.guest.try_recv();
        auto ok = c.guest.send(GuestToHost{frame});
        state.SetIterationTime(seconds_between(start, Clock::now()));
        if (!received || received->has_value() || !ok) {
            state.SkipWithError("the channel failed");
            return;
        }
        if (++sent % kDrainEvery == 0) {
            while (true) {
                auto packet = recv_packet(c.host_receive.get(), false);
                if (!packet || !packet->has_value()) break;
            }
        }
    }
}
BENCHMARK(BM_SyscallsOfATurn)->UseManualTime();

}  // namespace
}  // namespace zorvan::framework
