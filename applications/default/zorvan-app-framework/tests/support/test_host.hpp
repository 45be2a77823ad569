#pragma once
// An in-process host for framework tests: listens on a socket in a private temporary
// folder, takes one guest's channel ends, and speaks encoded messages to it.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "ipc/channel.hpp"
#include "ipc/codec.hpp"
#include "ipc/packet.hpp"

namespace zorvan::framework::ipc::testsupport {

namespace fs = std::filesystem;

// A host that listens on a socket in a private temporary folder and takes one guest.
class TestHost {
public:
    TestHost() {
        char tmpl[] = "/tmp/zorvan-handshake-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ / "host.sock";
        listener_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(listener_.get(), 4), 0);
    }
    ~TestHost() {
        listener_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Accepts the guest and takes its bootstrap message: (send end, receive end).
    void accept_guest() {
        UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(conn);
        auto packet = recv_packet(conn.get(), true);
        ASSERT_TRUE(packet && packet->has_value());
        ASSERT_EQ((*packet)->payload, bootstrap_payload());
        ASSERT_EQ((*packet)->fds.size(), 2u);
        to_guest_ = std::move((*packet)->fds[0]);
        from_guest_ = std::move((*packet)->fds[1]);
    }

    void send(const HostToGuest& message) { send_raw(encode(message)); }
    void send_raw(const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(send_packet(to_guest_.get(), bytes));
    }

    GuestToHost receive() {
        auto packet = recv_packet(from_guest_.get(), true);
        EXPECT_TRUE(packet && packet->has_value());
        auto decoded = decode_guest_to_host((*packet)->payload);
        EXPECT_TRUE(decoded);
        return *decoded;
    }

    // A message if one is pending.
    std::optional<GuestToHost> try_receive() {
        auto packet = recv_packet(from_guest_.get(), false);
        if (!packet || !packet->has_value()) return std::nullopt;
        auto decoded = decode_guest_to_host((*packet)->payload);
        EXPECT_TRUE(decoded);
        if (!decoded) return std::nullopt;
        return *decoded;
    }

    void close_channels() {
        to_guest_.reset();
        from_guest_.reset();
    }

    const fs::path& path() const { return path_; }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    fs::path path_;
    UniqueFd listener_;
    UniqueFd to_guest_;
    UniqueFd from_guest_;
};

}  // namespace zorvan::framework::ipc::testsupport
