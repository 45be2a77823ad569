#pragma once
// An in-process guest for what a real guest never does, or does only at its own pace: the
// test speaks the guest's side of the channel and makes real shared surfaces.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "devhost/host.hpp"
#include "iosurface_bridge/iosurface.h"
#include "ipc/channel.hpp"
#include "ipc/codec.hpp"
#include "ipc/packet.hpp"
#include "ipc/unique_fd.hpp"
#include "test_support.hpp"

namespace devhost::testing {

using zorvan::framework::ipc::UniqueFd;

struct FakeGuest {
    UniqueFd to_host;    // guest-to-host send end
    UniqueFd from_host;  // host-to-guest receive end

    static FakeGuest connect(const std::string& path) {
        namespace zipc = zorvan::framework::ipc;
        UniqueFd server(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        EXPECT_EQ(::connect(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        auto g2h = zipc::make_channel_pair();
        auto h2g = zipc::make_channel_pair();
        EXPECT_TRUE(g2h && h2g);
        const int ends[2] = {h2g->second.get(), g2h->second.get()};
        EXPECT_TRUE(zipc::send_packet(server.get(), zipc::bootstrap_payload(), ends));
        return FakeGuest{std::move(g2h->first), std::move(h2g->first)};
    }

    ipc::HostToGuest receive() {
        auto packet = zorvan::framework::ipc::recv_packet(from_host.get(), true);
        EXPECT_TRUE(packet && packet->has_value());
        auto decoded = ipc::decode_host_to_guest((*packet)->payload);
        EXPECT_TRUE(decoded);
        return *decoded;
    }

    void send(const ipc::GuestToHost& message) {
        EXPECT_TRUE(zorvan::framework::ipc::send_packet(to_host.get(), ipc::encode(message)));
    }

    // The next message the host sent, if one comes within the time.
    std::optional<ipc::HostToGuest> receive_within(std::chrono::milliseconds timeout) {
        pollfd p{from_host.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        return receive();
    }
};

// A ring as a guest's allocation makes it: real shared surfaces of one colour, released
// when the ring goes, as the next allocation releases the ring before it.
class GuestRing {
  public:
    GuestRing(std::uint32_t epoch, std::uint32_t width, std::uint32_t height,
              std::array<std::uint8_t, 4> bgra)
        : epoch_(epoch), width_(width), height_(height) {
        const std::uint32_t stride = (width * 4 + 63) & ~63u;
        surface_ = zorvan_iosurface_create_bgra8(static_cast<std::int32_t>(width),
                                                 static_cast<std::int32_t>(height),
                                                 static_cast<std::int32_t>(stride));
        EXPECT_NE(surface_, nullptr);
        auto* base = static_cast<std::uint8_t*>(zorvan_iosurface_get_base_address(surface_));
        for (std::size_t i = 0; base != nullptr && i < std::size_t(stride) * height; i += 4) {
            std::memcpy(base + i, bgra.data(), 4);
        }
    }
    ~GuestRing() { zorvan_iosurface_release(surface_); }
    GuestRing(const GuestRing&) = delete;
    GuestRing& operator=(const GuestRing&) = delete;

    ipc::AnnounceGpuSurfaces announcement() const {
        ipc::AnnounceGpuSurfaces announce;
        announce.epoch = epoch_;
        announce.count = 1;
        announce.surfaces.push_back(
            {0, width_, height_, zorvan_iosurface_get_bytes_per_row(surface_),
             ipc::SurfaceHandle::io_surface(zorvan_iosurface_get_id(surface_))});
        return announce;
    }
    ipc::FramePresented frame(std::uint64_t frame_id) const {
        ipc::FramePresented frame;
        frame.epoch = epoch_;
        frame.frame_id = frame_id;
        return frame;
    }

  private:
    std::uint32_t epoch_;
    std::uint32_t width_;
    std::uint32_t height_;
    ZorvanIOSurfaceRef surface_ = nullptr;
};

// A host that starts nobody, the fake guest connected to it and Initialize received: the
// test is the guest.
inline ::testing::AssertionResult connect_fake_guest(const TempDir& dir, std::optional<Host>& host,
                                                     FakeGuest& guest, ipc::Initialize& init) {
    HostOptions o = minimal_guest_options(dir);
    o.guest_argv.clear();
    auto created = Host::create(o);
    if (!created) return ::testing::AssertionFailure() << created.error();
    host.emplace(std::move(*created));
    guest = FakeGuest::connect(host->socket_path());
    if (auto ok = host->accept_guest(kTimeout); !ok) {
        return ::testing::AssertionFailure() << ok.error();
    }
    if (auto ok = host->send_initialize(); !ok) return ::testing::AssertionFailure() << ok.error();
    init = std::get<ipc::Initialize>(guest.receive());
    return ::testing::AssertionSuccess();
}

}  // namespace devhost::testing
