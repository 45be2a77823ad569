// The guest's side of start-up against an in-process host on a real socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "ipc/channel.hpp"
#include "ipc/codec.hpp"
#include "ipc/packet.hpp"
#include "runtime/guest_runtime.hpp"
#include "support/test_host.hpp"

namespace zorvan::framework::ipc {
namespace {

namespace fs = std::filesystem;
using testsupport::TestHost;

// The physical size follows from the logical one, so 800x600 at scale 2 becomes 1600x1200.
WindowConfig window(std::string id, std::uint32_t w, std::uint32_t h, float scale) {
    WindowConfig c;
    c.id = std::move(id);
    c.window_type = WindowType::Type2;
    c.title = "Title";
    c.width = w;
    c.height = h;
    c.physical_width = scale_up(w, scale);
    c.physical_height = scale_up(h, scale);
    c.scale_factor = scale;
    c.pair_1 = U32Pair{3, 4};
    c.flag_2 = true;
    c.mode = WindowMode::Mode1;
    return c;
}

// The language is left unset, so tests can check that an absent value stays absent. An empty
// window list is accepted here, for the test of its refusal.
Initialize initialize(std::vector<WindowConfig> windows) {
    Initialize init;
    init.guest_id = GuestId::random();
    init.windows = std::move(windows);
    init.host_factor = 1.5f;
    init.host_mode = HostMode::Mode2;
    init.capabilities.modes = {HostMode::Mode1};
    init.capabilities.client_id = "client-7";
    init.capabilities.locale = "en_GB";
    init.capabilities.color_scheme = ColorScheme::Dark;
    return init;
}

class Handshake : public ::testing::Test {
protected:
    // The guest finds the host through this variable, so it must be set before start_guest().
    void SetUp() override { setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1); }
    void TearDown() override { unsetenv("ZORVAN_IPC_SERVER"); }

    // The guest blocks until the host has answered, so it runs on a thread of its own while the
    // test thread plays the host. The result must be fetched with get() once the host has done its
    // part.
    std::future<Result<std::pair<IpcChannel, InitData>, std::string>> start_guest(
        GuestCapabilities caps = capabilities::kScribepad) {
        return std::async(std::launch::async,
                          [caps] { return connect_and_init_with_capabilities(caps); });
    }

    TestHost host;
};

// Two windows are sent: the acknowledgement must echo both, but the guest's own InitData is filled
// from the first.
TEST_F(Handshake, CompletesAndEchoesWindows) {
    auto guest = start_guest(capabilities::kJumpboard);
    host.accept_guest();
    Initialize init = initialize({window("w1", 800, 600, 2.0f), window("w2", 100, 50, 1.0f)});
    host.send(init);
    GuestToHost reply = host.receive();
    auto* ack = std::get_if<InitializeAck>(&reply);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->guest_id, init.guest_id);
    EXPECT_EQ(ack->capabilities, capabilities::kJumpboard);
    EXPECT_EQ(ack->windows, init.windows);

    auto result = guest.get();
    ASSERT_TRUE(result) << result.error();
    const InitData& data = result->second;
    EXPECT_EQ(data.guest_id, init.guest_id);
    EXPECT_EQ(data.window_id, "w1");
    EXPECT_EQ(data.width, 800u);
    // 600 logical rows at the first window's scale of 2; the second window would give 50.
    EXPECT_EQ(data.physical_height, 1200u);
    EXPECT_EQ(data.scale_factor, 2.0f);
    EXPECT_EQ(data.window_mode, WindowMode::Mode1);
    EXPECT_EQ(data.client_id, "client-7");
    EXPECT_EQ(data.language, std::nullopt);
    EXPECT_EQ(data.locale, "en_GB");
    EXPECT_EQ(data.color_scheme, ColorScheme::Dark);

    // The channel carries later messages both ways.
    IpcChannel& channel = result->first;
    host.send(RequestMetrics{5, 7});
    std::optional<HostToGuest> got;
    // try_recv() does not wait: an empty optional means nothing has come yet, and an error means
    // the channel failed. The loop allows about two seconds, 1000 tries 2 ms apart, for the
    // message to cross the socket.
    for (int i = 0; i < 1000 && !got; ++i) {
        auto r = channel.try_recv();
        ASSERT_TRUE(r) << r.error().text;
        got = *r;
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<RequestMetrics>(*got), (RequestMetrics{5, 7}));
    ASSERT_TRUE(channel.send(FramePresented{1, 0, 0, {}, std::nullopt}));
    EXPECT_EQ(std::get<FramePresented>(host.receive()).epoch, 1u);

    host.close_channels();
    // A closed channel is an error and not an empty result, so a polling guest can tell a host
    // that has gone from one that is silent.
    auto after = channel.try_recv();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text, "disconnected");
}

// A message that decodes well is still refused when it is not the one the handshake expects.
TEST_F(Handshake, FirstMessageMustBeInitialize) {
    auto guest = start_guest();
    host.accept_guest();
    host.send(Resize{"main", 800, 600, 1600, 1200, 2.0f});
    auto result = guest.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Expected Initialize message, got something else");
}

TEST_F(Handshake, EmptyWindowListIsRefused) {
    auto guest = start_guest();
    host.accept_guest();
    host.send(initialize({}));
    auto result = guest.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No initial window");
}

// The connection is accepted first, so the failure arises while waiting for the message and not
// while connecting.
TEST_F(Handshake, HostClosingBeforeInitializeIsDisconnected) {
    auto guest = start_guest();
    host.accept_guest();
    host.close_channels();
    auto result = guest.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to receive init message: disconnected");
}

TEST_F(Handshake, UndecodableFirstMessageNamesTheCause) {
    auto guest = start_guest();
    host.accept_guest();
    // A variant index beyond the message set.
    auto bytes = encode(HostToGuest{HostMessage12{"x"}});
    // The first byte of the encoding holds the variant index, so changing it alone makes an
    // otherwise well-formed message undecodable.
    bytes[0] = 13;
    host.send_raw(bytes);
    auto result = guest.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to receive init message: ")) << result.error();
    // Asks only that some cause follows the prefix, without fixing its wording.
    EXPECT_GT(result.error().size(), std::string("Failed to receive init message: ").size());
}

struct EnvCase {
    const char* value;  // nullptr: unset
    const char* error_prefix;
};

// No host runs here, so each case must fail before any message is exchanged. A value that is not
// valid UTF-8 is reported just like an unset one, whereas a usable name with no server behind it
// gets as far as connecting.
TEST(HandshakeErrors, ServerNameProblems) {
    const EnvCase cases[] = {
        {nullptr, "ZORVAN_IPC_SERVER not set"},
        {"bad\xFF", "ZORVAN_IPC_SERVER not set"},
        {"/nonexistent/zorvan/host.sock", "Failed to connect to IPC server: "},
        {"no-such-server-name", "Failed to connect to IPC server: "},
        {"relative/path", "Failed to connect to IPC server: "},
    };
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            unsetenv("ZORVAN_IPC_SERVER");
        } else {
            setenv("ZORVAN_IPC_SERVER", c.value, 1);
        }
        auto result = connect_and_init_with_capabilities(capabilities::kScribepad);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.error_prefix))
            << (c.value ? c.value : "(unset)") << " -> " << result.error();
        // This message is complete in itself and is compared whole. The connection errors go on
        // with a cause, so for them only the prefix is checked.
        if (std::string(c.error_prefix) == "ZORVAN_IPC_SERVER not set") {
            EXPECT_EQ(result.error(), c.error_prefix);
        }
    }
    unsetenv("ZORVAN_IPC_SERVER");
}

// Full start-up: handshake, window size, folders, ring allocation and announcement.
TEST_F(Handshake, RuntimeStartupAnnouncesRing) {
    fs::path data = host.dir() / "data";
    setenv("ZORVAN_APP_DATA_DIR", data.c_str(), 1);
    // Makes the runtime start with visible false, which is checked below; the ring is announced
    // all the same.
    setenv("ZORVAN_START_HIDDEN", "1", 1);
    auto guest = std::async(std::launch::async, [] {
        return GuestRuntime::new_with_capabilities(capabilities::kPlugbay);
    });
    host.accept_guest();
    host.send(initialize({window("main", 800, 600, 2.0f)}));
    // Order matters on the wire: the acknowledgement comes first and the surfaces after it, and
    // reading them here lets the test follow the start-up step by step.
    ASSERT_TRUE(std::holds_alternative<InitializeAck>(host.receive()));
    GuestToHost announced = host.receive();
    auto* announce = std::get_if<AnnounceGpuSurfaces>(&announced);
    ASSERT_NE(announce, nullptr);
    auto runtime = guest.get();
    // Cleared only after get(), when the guest thread has finished reading the environment, and
    // before the result is asserted, so a failed start-up does not pass them on to later tests.
    unsetenv("ZORVAN_APP_DATA_DIR");
    unsetenv("ZORVAN_START_HIDDEN");
    ASSERT_TRUE(runtime) << runtime.error();

    EXPECT_EQ(announce->epoch, 1u);
    EXPECT_EQ(announce->kind, SurfaceKind::Kind1);
    EXPECT_EQ(announce->count, 3u);
    ASSERT_EQ(announce->surfaces.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto& d = announce->surfaces[i];
        EXPECT_EQ(d.index, i);
        // The host offered 800x600 at scale 2, which would be 1600 wide. The guest puts its own
        // window size in place of that, 900 logical and so 1800 physical, and the ring follows the
        // guest's size. The stride is 1800 * 4 = 7200 rounded up to 7232.
        EXPECT_EQ(d.width, 1800u);
        EXPECT_EQ(d.height, 1160u);
        EXPECT_EQ(d.stride, 7232u);
    }
    EXPECT_EQ(runtime->init_data().width, 900u);
    EXPECT_EQ(runtime->init_data().physical_height, 1160u);
    EXPECT_EQ(runtime->announced_epoch, 1u);
    EXPECT_FALSE(runtime->visible);
    EXPECT_FALSE(runtime->quit_requested);
    for (const char* folder : {"databases", "files", "cache"}) {
        auto status = fs::status(data / folder);
        EXPECT_TRUE(fs::is_directory(status)) << folder;
        // The mask drops the file type and special bits; what remains must be full access for the
        // owner and none for group or others.
        EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    }
    EXPECT_EQ(runtime->storage().database_path("workflows"), data / "databases" / "workflows.db");
}

}  // namespace
}  // namespace zorvan::framework::ipc
