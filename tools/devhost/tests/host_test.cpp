// The start-up end to end: the real minimal guest under the Host, plus an in-process fake
// guest for the host's own checks.

#include "devhost/host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "devhost/input_events.hpp"
#include "devhost/window_fit.hpp"
#include "fake_guest.hpp"
#include "iosurface_bridge/iosurface.h"
#include "iosurface_bridge/surface_lookup.hpp"
#include "ipc/channel.hpp"
#include "ipc/codec.hpp"
#include "ipc/packet.hpp"
#include "minimal_guest_colors.hpp"
#include "runtime/guest_capabilities.hpp"
#include "test_support.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace devhost {
namespace {

using testing::FakeGuest;
using testing::GuestRing;
using testing::kTimeout;
using testing::minimal_guest_options;
using testing::read_text;
using testing::TempDir;
using zorvan::framework::ipc::UniqueFd;
namespace caps = zorvan::framework::capabilities;

// Message type numbers as GuestRecord::count() takes them. If the order of the guest's message
// types changes, these must change too, or the counts below are those of another type.
constexpr std::size_t kFramePresented = 10;
constexpr std::size_t kAnnounce = 9;

// Samples the four corners and the middle instead of every pixel. A wrong stride or size tends to
// show at the far corners first. The ASSERT lines leave only this helper, so a calling test goes
// on after them.
void expect_solid(const Image& image, std::array<std::uint8_t, 4> color) {
    ASSERT_GT(image.width, 0u);
    ASSERT_GT(image.height, 0u);
    // The last valid column and row, 799 and 599 for an 800x600 image. The checks above must come
    // first: with a size of 0 these unsigned values would wrap around to a huge number.
    std::uint32_t w = image.width - 1;
    std::uint32_t h = image.height - 1;
    for (auto [x, y] : {std::pair{0u, 0u}, {w, 0u}, {0u, h}, {w, h}, {w / 2, h / 2}}) {
        EXPECT_EQ(image.pixel(x, y), color) << "at " << x << "," << y;
    }
}

// Unwraps the result of Host::create() so that tests can hold a Host directly. The options come by
// value, so a test keeps its own copy.
Host make_host(HostOptions options) {
    auto host = Host::create(std::move(options));
    if (!host) ADD_FAILURE() << host.error();
    return std::move(*host);
}

TEST(devhostHostStartup, HandshakeSurfacesFirstFrameAndCleanClose) {
    TempDir dir;
    HostOptions o = minimal_guest_options(dir);
    o.client_id = "client-7";
    o.language = "de";
    o.locale = "de_CH";
    o.color_scheme = ipc::ColorScheme::Dark;
    Host host = make_host(o);
    // When start() returns, the acknowledgement and the first surfaces must already be there: the
    // test reads both below without any further wait.
    ASSERT_TRUE(host.start()) << read_text(dir / "guest.err");

    // Acknowledged: our id, scribepad's capabilities, our windows.
    const auto& ack = host.initialize_ack();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->guest_id, host.guest_id());
    EXPECT_EQ(ack->capabilities, caps::kScribepad);
    EXPECT_EQ(ack->windows, host.initialize_message().windows);
    ASSERT_EQ(ack->windows.size(), 1u);
    EXPECT_EQ(ack->windows[0].physical_width, 800u);

    // No initial size: the ring has the host's physical size.
    const auto& surfaces = host.surfaces();
    ASSERT_TRUE(surfaces);
    EXPECT_EQ(surfaces->epoch, 1u);
    EXPECT_EQ(surfaces->count, 3u);
    ASSERT_EQ(surfaces->surfaces.size(), 3u);
    std::set<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto& s = surfaces->surfaces[i];
        EXPECT_EQ(s.index, i);
        EXPECT_EQ(s.width, 800u);
        EXPECT_EQ(s.height, 600u);
        // 800 pixels of 4 bytes are 3200 bytes, already a multiple of 64, so this row has no
        // padding.
        EXPECT_EQ(s.stride, 3200u);
        ids.insert(std::get<ipc::SurfaceHandle::IoSurface>(s.handle.value).surface_id);
    }
    // A set drops duplicates, so three ids left over mean three separate surfaces.
    EXPECT_EQ(ids.size(), 3u);

    auto frame = host.wait_frame();
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->epoch, 1u);
    // Which surface of the ring is shown depends on how far the guest has got, so only the range
    // is checked.
    EXPECT_LT(frame->surface_index, 3u);
    auto image = host.snapshot();
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 800u);
    EXPECT_EQ(image->height, 600u);
    expect_solid(*image, minimal_guest::fill_color(0));

    ASSERT_TRUE(host.close_window());
    auto status = host.wait_exit();
    ASSERT_TRUE(status) << status.error();
    // The three values say that the guest ended by itself, with exit code 0 and without a signal.
    EXPECT_EQ(*status, (ExitStatus{true, 0, 0})) << read_text(dir / "guest.err");
    EXPECT_TRUE(host.faults().empty()) << host.faults().front();

    // Everything the guest sent is on record, in order.
    const auto& entries = host.record().entries();
    // The first three entries have a fixed order. How many frames follow depends on timing, but
    // frames in a row share one entry, so three entries may be all there are.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<ipc::InitializeAck>(entries[0].message));
    EXPECT_TRUE(std::holds_alternative<ipc::AnnounceGpuSurfaces>(entries[1].message));
    EXPECT_TRUE(std::holds_alternative<ipc::FramePresented>(entries[2].message));
    // The record and the host count frames separately. They must agree even where many frames
    // share one entry.
    EXPECT_EQ(host.record().count(kFramePresented), host.frames_presented());
    EXPECT_GE(host.frames_presented(), 1u);

    std::string log = read_text(dir / "guest.err");
    EXPECT_NE(log.find("Connected to host, guest_id=" + host.guest_id().to_string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Host provided client_id: client-7"), std::string::npos);
    EXPECT_NE(log.find("Host provided locale: de_CH"), std::string::npos);
    EXPECT_NE(log.find("Host color_scheme: Dark"), std::string::npos);
    for (const char* sub : {"databases", "files", "cache"}) {
        EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / sub)) << sub;
    }
}

// Without --data-dir the guest gets its app id (the program's name unless given) and
// keeps its data in the user's XDG data folder, never in a folder under /tmp.
TEST(devhostHostStartup, GuestDataLandsInTheXdgDataFolderUnderItsAppId) {
    TempDir dir;
    // The process id keeps test runs that overlap apart, and makes the checks under /tmp below
    // look for a folder that only this run could have made.
    const std::string unique_id = "devhost-test-" + std::to_string(::getpid());
    // The first case gives no app id and expects a folder named after the guest program under the
    // home directory. The second gives an id and a data home of its own, and expects the folder
    // there, although HOME is set as well.
    const struct {
        std::optional<std::string> app_id;
        std::string xdg_data_home;
        std::filesystem::path expected;
    } cases[] = {
        {std::nullopt, "",
         dir.path() / "home/.local/share/com.lanthorix.Nuvi/apps/zorvan-minimal-guest"},
        {unique_id, dir / "xdg", dir.path() / "xdg/com.lanthorix.Nuvi/apps" / unique_id},
    };
    for (const auto& c : cases) {
        HostOptions o = minimal_guest_options(dir);
        // The shared test options may name a data folder. It has to go, since the case is about
        // what happens without one.
        o.data_dir.reset();
        o.app_id = c.app_id;
        o.guest_env = {{"HOME", dir / "home"}, {"XDG_DATA_HOME", c.xdg_data_home}};
        Host host = make_host(o);
        ASSERT_TRUE(host.start()) << read_text(dir / "guest.err");
        ASSERT_TRUE(host.close_window());
        auto status = host.wait_exit();
        ASSERT_TRUE(status) << status.error();
        const std::string log = read_text(dir / "guest.err");
        EXPECT_NE(log.find("App data directory: \"" + c.expected.string() + "\""),
                  std::string::npos)
            << log;
        for (const char* sub : {"databases", "files", "cache"}) {
            EXPECT_TRUE(std::filesystem::is_directory(c.expected / sub)) << c.expected << sub;
        }
        const std::string id = c.app_id.value_or("zorvan-minimal-guest");
        EXPECT_FALSE(std::filesystem::exists("/tmp/zorvan/apps/" + id));
        EXPECT_FALSE(std::filesystem::exists("/tmp/nuvi/apps/" + id));
    }
    // Library is where macOS programs keep their data. Neither case may create it in the test's
    // home directory.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "home/Library"));
}

// The window follows the surfaces: the guest's own initial size first, then the ring of
// every later announcement, each once.
TEST(devhostHostStartup, WindowFollowsTheAnnouncedSurfaces) {
    TempDir dir;
    HostOptions o = minimal_guest_options(dir);
    o.guest_env = {{"MINIMAL_GUEST_APP", "teamhall"}};
    o.width = 1000;
    o.height = 640;
    Host host = make_host(o);
    ASSERT_TRUE(host.start()) << read_text(dir / "guest.err");
    // WindowFit remembers what it has already reported. The same object must therefore be asked
    // each time: a new one would report the current ring again.
    WindowFit fit;
    // The guest's own size wins over the 1000x640 the host offered.
    EXPECT_EQ(fit.follow(host), (WindowSize{960, 600}));
    EXPECT_EQ(fit.follow(host), std::nullopt);
    ASSERT_TRUE(host.resize(700, 500));
    // The guest announces the new ring before it sends frames for it, so once such a frame has
    // arrived the host knows the new size. Asking straight after resize() could still find the old
    // ring.
    ASSERT_TRUE(host.wait_fresh_frame());
    EXPECT_EQ(fit.follow(host), (WindowSize{700, 500}));
    EXPECT_EQ(fit.follow(host), std::nullopt);
    ASSERT_TRUE(host.close_window());
    ASSERT_TRUE(host.wait_exit());
}

TEST(devhostHostStartup, InitialWindowSizeIsScaledForTheRing) {
    TempDir dir;
    HostOptions o = minimal_guest_options(dir);
    o.guest_env = {{"MINIMAL_GUEST_APP", "plugbay"}};
    o.scale = 2.0f;  // host window 800x600, physical 1600x1200
    Host host = make_host(o);
    ASSERT_TRUE(host.start()) << read_text(dir / "guest.err");
    EXPECT_EQ(host.initialize_ack()->capabilities, caps::kPlugbay);
    const auto& s = host.surfaces()->surfaces;
    ASSERT_EQ(s.size(), 3u);
    for (const auto& d : s) {
        // The guest asks for 900x580 in window units; at scale 2 that is 1800x1160 pixels. The
        // host's 1600x1200 is not used.
        EXPECT_EQ(d.width, 1800u);
        EXPECT_EQ(d.height, 1160u);
        // 1800 pixels take 7200 bytes, and the next multiple of 64 is 7232. These 32 bytes of
        // padding make this the test that notices code reading rows as width times 4: its image
        // would slant, row by row.
        EXPECT_EQ(d.stride, 7232u);
    }
    auto frame = host.wait_frame();
    ASSERT_TRUE(frame) << frame.error();
    auto image = host.snapshot();
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 1800u);
    EXPECT_EQ(image->height, 1160u);
    expect_solid(*image, minimal_guest::fill_color(0));
    EXPECT_NE(read_text(dir / "guest.err")
                  .find("Using initial_window_size 900x580 -> physical 1800x1160 (scale=2)"),
              std::string::npos);
    // The other way to end a guest: a shutdown message with a reason, where the first test closes
    // the window. Both must lead to a normal exit.
    ASSERT_TRUE(host.shutdown("test over", 0));
    auto status = host.wait_exit();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->success()) << status->describe();
}

TEST(devhostHostStartup, InputChangesTheColourOfALaterFrame) {
    TempDir dir;
    Host host = make_host(minimal_guest_options(dir));
    ASSERT_TRUE(host.start()) << read_text(dir / "guest.err");
    // Settles on a frame from before the input, so that the colour change further down can only
    // come from the click.
    ASSERT_TRUE(host.wait_fresh_frame());
    auto before = host.snapshot();
    ASSERT_TRUE(before) << before.error();
    expect_solid(*before, minimal_guest::fill_color(0));

    ASSERT_TRUE(host.send_input(pointer_down(10, 20, ipc::MouseButton::Left)));
    ASSERT_TRUE(host.send_input(pointer_up(10, 20, ipc::MouseButton::Left)));
    // A frame drawn before the click may still be on its way. The wait has to pass over it, or the
    // snapshot would show the old colour.
    auto frame = host.wait_fresh_frame();
    ASSERT_TRUE(frame) << frame.error();
    auto after = host.snapshot();
    ASSERT_TRUE(after) << after.error();
    // The colour index follows the number of input events: press and release move it from 0 to 2.
    // Typing "x" below moves it on to 4.
    expect_solid(*after, minimal_guest::fill_color(2));

    auto typed = typing_events("x");
    ASSERT_TRUE(typed);
    for (const auto& e : *typed) ASSERT_TRUE(host.send_input(e));
    ASSERT_TRUE(host.wait_fresh_frame());
    auto later = host.snapshot();
    ASSERT_TRUE(later) << later.error();
    expect_solid(*later, minimal_guest::fill_color(4));
    EXPECT_TRUE(host.faults().empty());
}

TEST(devhostHostStartup, MetricsRequestIsAnsweredWithTheEcho) {
    TempDir dir;
    Host host = make_host(minimal_guest_options(dir));
    ASSERT_TRUE(host.start()) << read_text(dir / "guest.err");
    auto report = host.request_metrics(5, 7);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->echo_1, 5u);
    EXPECT_EQ(report->echo_2, 7u);
    EXPECT_EQ(report->value_3, 0u);
    EXPECT_EQ(report->value_4, 0.0f);
    EXPECT_EQ(report->value_7, 1u);
    EXPECT_TRUE(report->windows.empty());
    // The largest 64-bit value must come back unchanged. It would not if any step on the way
    // stored the echo in a narrower type or in a double.
    auto big = host.request_metrics(UINT64_MAX, 0);
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->echo_1, UINT64_MAX);
}

TEST(devhostHostStartup, ResizeRemapsTheNewRing) {
    TempDir dir;
    HostOptions o = minimal_guest_options(dir);
    o.start_hidden = true;  // the guest keeps rendering while hidden
    Host host = make_host(o);
    ASSERT_TRUE(host.start()) << read_text(dir / "guest.err");
    ASSERT_TRUE(host.wait_frame());
    ASSERT_TRUE(host.set_visibility(true, false));
    // The size is in window units and the scale applies on top: 320 x 1.5 = 480 and 200 x 1.5 =
    // 300 pixels. A row of 480 pixels takes 1920 bytes, which is 30 times 64, so it needs no
    // padding.
    ASSERT_TRUE(host.resize(320, 200, 1.5f));
    auto frame = host.wait_fresh_frame();
    ASSERT_TRUE(frame) << frame.error();
    // Each new ring gets the next epoch. Seeing 2 here proves that the frame belongs to the
    // resized ring and not to the one before.
    EXPECT_EQ(frame->epoch, 2u);
    const auto& s = host.surfaces();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->epoch, 2u);
    EXPECT_EQ(s->surfaces[0].width, 480u);
    EXPECT_EQ(s->surfaces[0].height, 300u);
    EXPECT_EQ(s->surfaces[0].stride, 1920u);
    auto image = host.snapshot();
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 480u);
    // Neither the resize nor the change of visibility counts as input, so the colour is still the
    // first one.
    expect_solid(*image, minimal_guest::fill_color(0));
    // One announcement at start and one for the resize. Changing the visibility must not make the
    // guest allocate again.
    EXPECT_EQ(host.record().count(kAnnounce), 2u);
    EXPECT_NE(
        read_text(dir / "guest.err").find("ZORVAN_START_HIDDEN=1 - starting with rendering paused"),
        std::string::npos);
    EXPECT_TRUE(host.faults().empty()) << host.faults().front();
}

TEST(devhostHostStartup, SurfacesOfAKilledGuestAreRemoved) {
    TempDir dir;
    Host host = make_host(minimal_guest_options(dir));
    ASSERT_TRUE(host.start()) << read_text(dir / "guest.err");
    ASSERT_TRUE(host.wait_frame());
    // The names are worked out while the guest still runs, from the ids it announced, so that the
    // check after its death does not depend on what the host still keeps.
    std::vector<std::string> names;
    for (const auto& s : host.surfaces()->surfaces) {
        names.push_back(zorvan::framework::surface_object_name(
            std::get<ipc::SurfaceHandle::IoSurface>(s.handle.value).surface_id));
    }
    // SIGKILL cannot be caught, so no clean-up code of the guest gets to run.
    ASSERT_EQ(::kill(host.guest_pid(), SIGKILL), 0);
    auto status = host.wait_exit();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->signal, SIGKILL);
    // A killed guest cannot release its ring; the host removes what it left behind.
    for (const auto& name : names) {
        // Without O_CREAT, shm_open() only opens what exists. A negative result therefore means
        // that the name is gone.
        int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
        EXPECT_LT(fd, 0) << name << " is still there";
        if (fd >= 0) ::close(fd);
    }
    // Mapped frames stay readable after that.
    EXPECT_TRUE(host.snapshot());
}

TEST(devhostHostStartup, ResizeBeforeInitializeIsRejectedByTheGuest) {
    TempDir dir;
    Host host = make_host(minimal_guest_options(dir));
    // Launching and accepting by hand instead of calling start(), which would send Initialize.
    // This way the resize is the first message the guest reads.
    ASSERT_TRUE(host.launch());
    ASSERT_TRUE(host.accept_guest(kTimeout));
    ASSERT_TRUE(host.resize(800, 600));
    auto status = host.wait_exit();
    ASSERT_TRUE(status) << status.error();
    // Exit code 1 without a signal: the guest saw the wrong message and ended in an orderly way,
    // it did not crash.
    EXPECT_EQ(*status, (ExitStatus{true, 1, 0}));
    EXPECT_NE(read_text(dir / "guest.err").find("Expected Initialize message, got something else"),
              std::string::npos)
        << read_text(dir / "guest.err");
}

TEST(devhostHostStartup, HostClosingWithoutAWordDisconnectsTheGuest) {
    TempDir dir;
    Host host = make_host(minimal_guest_options(dir));
    ASSERT_TRUE(host.launch());
    ASSERT_TRUE(host.accept_guest(kTimeout));
    // The guest is connected but has been sent nothing yet, so the closed channel is the first
    // thing it meets while it waits for Initialize.
    host.close_channels();
    auto status = host.wait_exit();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (ExitStatus{true, 1, 0}));
    EXPECT_NE(read_text(dir / "guest.err").find("Failed to receive init message: disconnected"),
              std::string::npos)
        << read_text(dir / "guest.err");
    // Waiting on a channel that is gone reports it instead of hanging.
    auto ack = host.wait_initialize_ack(kTimeout);
    ASSERT_FALSE(ack);
    EXPECT_NE(ack.error().find("disconnected"), std::string::npos) << ack.error();
}

TEST(devhostHostStartup, AGuestThatEndsOrNeverStartsIsReported) {
    TempDir dir;
    HostOptions o = minimal_guest_options(dir);
    // This program ends at once with code 1 and never connects. start() has to notice the end of
    // the process and report its exit code, not just a connection that never came.
    o.guest_argv = {"/bin/false"};
    Host host = make_host(o);
    auto started = host.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "the guest ended before connecting (exit code 1)");

    HostOptions missing = minimal_guest_options(dir);
    // The first host still exists and holds its socket. A second host on the same path would be
    // refused for that reason, and the missing program would never be tried.
    missing.socket_name = dir / "other.sock";
    missing.guest_argv = {(dir / "no-such-guest")};
    Host host2 = make_host(missing);
    auto failed = host2.start();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("cannot start"), std::string::npos) << failed.error();
}

TEST(devhostHostStartup, WaitsTimeOut) {
    TempDir dir;
    HostOptions o = minimal_guest_options(dir);
    // Sleeps far longer than the waits below and never connects, so each of them must run into its
    // own time limit.
    o.guest_argv = {"/bin/sleep", "30"};
    Host host = make_host(o);
    ASSERT_TRUE(host.launch());
    auto accepted = host.accept_guest(std::chrono::milliseconds(100));
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error(), "timed out after 100 ms waiting for the guest to connect");
    // A wait that times out only reports; the guest goes on running and can still be ended
    // afterwards.
    auto exit = host.wait_exit(std::chrono::milliseconds(50));
    ASSERT_FALSE(exit);
    EXPECT_NE(exit.error().find("still running"), std::string::npos);
    auto killed = host.kill_guest(std::chrono::milliseconds(5000));
    // Ended by SIGTERM, so it did not exit by itself. The sleep obeys that signal, well within the
    // five seconds allowed.
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.signal, SIGTERM);
}

TEST(devhostHostSocket, PrivateDirectoryStaleSocketAndCleanup) {
    TempDir dir;
    std::string path = dir / "s.sock";
    {
        // A stale socket file from a host that is gone is replaced.
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        // bind() creates the socket file, and closing the descriptor does not remove it. What
        // stays behind is a file nobody listens on, just as after a host that crashed.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    HostOptions o = minimal_guest_options(dir);
    o.socket_name = path;
    {
        // The host lives only in this block. Leaving it runs the destructor, and the check after
        // the block expects the socket file to be gone.
        auto host = Host::create(o);
        ASSERT_TRUE(host) << host.error();
        EXPECT_EQ(host->socket_path(), path);
        struct stat st {};
        // lstat() does not follow links, so a symbolic link that leads to a socket would not pass
        // the check below.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // A live host's socket is left alone.
        auto second = Host::create(o);
        // The first host is still alive here. The path looks the same as in the stale case, so the
        // host must find out whether somebody listens before it replaces the file.
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().find("another host is listening"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    // A regular file in the way is not removed.
    testing::write_text(path, "x");
    auto blocked = Host::create(o);
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("is not a socket"), std::string::npos);
    // Being refused is not enough: the file must also have survived the attempt.
    EXPECT_TRUE(std::filesystem::exists(path));

    // A directory others can enter is refused.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // A new name, because the regular file from the step before still lies at the old path and
    // would cause a refusal of its own.
    o.socket_name = dir / "open.sock";
    auto open = Host::create(o);
    ASSERT_FALSE(open);
    EXPECT_NE(open.error().find("open to other users"), std::string::npos) << open.error();
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);

    // A bare name lives in the per-user runtime directory, which is private.
    o.socket_name = "devhost-test-" + std::to_string(::getpid());
    auto bare = Host::create(o);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->socket_path().front(), '/');
    // The directory depends on the user and the system, so only the absolute path and the name at
    // its end are fixed.
    EXPECT_TRUE(bare->socket_path().ends_with("/" + o.socket_name));
}

TEST(devhostHostSecurity, APeerOfAnotherUidIsRefused) {
    // Only root may start a process under another user id. Elsewhere the test is skipped, since a
    // failure would say nothing about the host.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    TempDir dir;
    Host host = make_host(minimal_guest_options(dir));
    // Let the other user reach the socket at all, so that only the uid check stands.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    // On Linux, connecting to a socket file needs write permission on it. The directory above only
    // needs to let others pass through, hence 0711 there.
    ASSERT_EQ(::chmod(host.socket_path().c_str(), 0777), 0);

    // The intruder is the real guest program, started by setpriv under uid and gid 65534 and
    // pointed at this host's socket. It behaves like a proper guest in everything but its user.
    GuestLaunch intruder_launch;
    intruder_launch.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            zorvan::testing::program_relative(MINIMAL_GUEST_BINARY)};
    intruder_launch.env = {{"ZORVAN_IPC_SERVER", host.socket_path()},
                           {"ZORVAN_APP_DATA_DIR", dir / "intruder-data"}};
    intruder_launch.stderr_path = dir / "intruder.err";
    auto intruder = GuestProcess::spawn(intruder_launch);
    ASSERT_TRUE(intruder) << intruder.error();

    // Accepting without a guest of our own: the intruder's connection is the only one.
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    // A refused peer does not make accept_guest() succeed; the host goes on waiting. Short waits
    // of 200 ms let the loop look at the list of refused peers in between, and the deadline ends
    // it if nobody ever connects.
    while (host.refused_peers().empty() && std::chrono::steady_clock::now() < deadline) {
        auto accepted = host.accept_guest(std::chrono::milliseconds(200));
        ASSERT_FALSE(accepted) << "a peer of another uid was accepted";
    }
    ASSERT_EQ(host.refused_peers().size(), 1u);
    EXPECT_EQ(host.refused_peers()[0].uid, 65534u);
    EXPECT_NE(host.refused_peers()[0].reason.find("uid 65534"), std::string::npos);

    auto status = intruder->wait(kTimeout);
    ASSERT_TRUE(status) << status.error();
    // The refused guest must end by itself with code 1, not hang on a connection that the host has
    // dropped.
    EXPECT_EQ(*status, (ExitStatus{true, 1, 0}));
    std::string log = read_text(dir / "intruder.err");
    // Refused before or after its channels went out: either way it learns nothing.
    EXPECT_TRUE(log.find("Failed to receive init message: disconnected") != std::string::npos ||
                log.find("Failed to send channels to host") != std::string::npos)
        << log;

    // Our own guest still gets in.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    ASSERT_TRUE(host.start()) << read_text(dir / "guest.err");
    // Still one: the host's own guest was accepted without being added to the list.
    EXPECT_EQ(host.refused_peers().size(), 1u);
}

// ---- an in-process fake guest, for what a real guest never does ------------------------

class devhostHostChecks : public ::testing::Test {
  protected:
    // Runs before each test of this fixture, so every test gets its own host with a connected
    // guest and Initialize already read. If the ASSERT fails, GoogleTest skips the test body,
    // which may thus rely on host_ having a value.
    void SetUp() override { ASSERT_TRUE(testing::connect_fake_guest(dir_, host_, guest_, init_)); }

    // An acknowledgement the host must accept: it returns the guest id and windows exactly as
    // Initialize gave them. Tests for refusals start from this and change one field, so that only
    // this field can be the cause.
    ipc::InitializeAck good_ack() const {
        return ipc::InitializeAck{init_.guest_id, caps::kJumpboard, init_.windows};
    }

    // Frames until the host has taken that one.
    ::testing::AssertionResult wait_for_frame(std::uint32_t epoch, std::uint64_t frame_id) {
        // Earlier frames are taken and dropped until the wanted one comes. As messages keep their
        // order, success also means that everything sent before that frame has been read. Each
        // wait has its own time limit, and the first that fails ends the loop.
        for (;;) {
            auto frame = host_->wait_frame(kTimeout);
            if (!frame) return ::testing::AssertionFailure() << frame.error();
            if (frame->epoch == epoch && frame->frame_id == frame_id) {
                return ::testing::AssertionSuccess();
            }
        }
    }

    // Members are destroyed in reverse order, so the host goes before the directory that holds its
    // socket. Keep this one first.
    TempDir dir_;
    std::optional<Host> host_;
    FakeGuest guest_;
    ipc::Initialize init_;
};

TEST_F(devhostHostChecks, InitializeCarriesTheOptions) {
    ASSERT_EQ(init_.windows.size(), 1u);
    EXPECT_EQ(init_.windows[0].id, "main");
    EXPECT_EQ(init_.windows[0].width, 800u);
    EXPECT_EQ(init_.windows[0].physical_height, 600u);
    EXPECT_EQ(init_.windows[0].scale_factor, 1.0f);
    EXPECT_EQ(init_.guest_id, host_->guest_id());
    // A random version-4 UUID.
    EXPECT_EQ(init_.guest_id.bytes[6] >> 4, 4);
    // The top two bits of byte 8 hold the UUID variant, binary 10. Any byte from 0x80 to 0xBF
    // gives 2 here.
    EXPECT_EQ(init_.guest_id.bytes[8] >> 6, 2);
}

TEST_F(devhostHostChecks, AcceptsAGoodAcknowledgement) {
    guest_.send(good_ack());
    auto ack = host_->wait_initialize_ack(kTimeout);
    ASSERT_TRUE(ack) << ack.error();
    EXPECT_EQ(ack->capabilities, caps::kJumpboard);
    EXPECT_TRUE(host_->faults().empty());
}

TEST_F(devhostHostChecks, RejectsAnAcknowledgementWithAnotherGuestId) {
    auto ack = good_ack();
    // Flipping all bits of one byte gives a different id whatever random value the host chose; a
    // fixed value could match by chance.
    ack.guest_id.bytes[0] ^= 0xFF;
    guest_.send(ack);
    auto result = host_->wait_initialize_ack(kTimeout);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("does not match the Initialize guest_id"), std::string::npos);
    EXPECT_EQ(host_->faults().size(), 1u);
}

TEST_F(devhostHostChecks, RejectsWindowsThatAreNotEchoedByteForByte) {
    auto ack = good_ack();
    ack.windows[0].flag_2 = true;  // a field guests never read, still echoed
    guest_.send(ack);
    auto result = host_->wait_initialize_ack(kTimeout);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "InitializeAck windows do not echo the Initialize windows byte for byte");
}

TEST_F(devhostHostChecks, FlagsFramesThatNameNoAnnouncedSurface) {
    guest_.send(good_ack());
    ipc::FramePresented early;
    early.epoch = 1;
    guest_.send(early);
    // A faulty frame is still handed to the caller; the fault is only noted beside it. The list
    // grows through the whole test, so each step checks the next index.
    ASSERT_TRUE(host_->wait_frame(kTimeout));
    ASSERT_EQ(host_->faults().size(), 1u);
    EXPECT_EQ(host_->faults()[0], "FramePresented before any AnnounceGpuSurfaces");

    // A surface id that does not exist: the guest may have released it for a newer ring
    // the host has not read yet, so the host asks the guest. An answer with no newer ring
    // before it says the ring is the guest's current one: a fault.
    ipc::AnnounceGpuSurfaces announce;
    announce.epoch = 1;
    announce.count = 1;
    // Size and stride fit together, as 16 pixels of 4 bytes make 64. Only the id is wrong.
    announce.surfaces.push_back({0, 16, 16, 64, ipc::SurfaceHandle::io_surface(0xFFFFFFF0u)});
    guest_.send(announce);
    ASSERT_TRUE(host_->wait_surfaces(kTimeout));
    guest_.send(early);
    // The test plays the guest as well, on the same thread. It must get control back to read the
    // host's question and answer it, which it could not do from inside a long wait.
    ASSERT_TRUE(host_->poll());
    auto asked = guest_.receive_within(kTimeout);
    ASSERT_TRUE(asked) << "the host asked nothing";
    const auto* check = std::get_if<ipc::RequestMetrics>(&*asked);
    ASSERT_NE(check, nullptr) << ipc::variant_name(*asked);
    // Still only the fault from before: while the question is open, the missing surface is not
    // held against the guest.
    EXPECT_EQ(host_->faults().size(), 1u);
    ipc::MetricsReport report;
    // Both echoes go back as they came, since they are how the host tells the answer to its own
    // question from other reports.
    report.echo_1 = check->echo_1;
    report.echo_2 = check->echo_2;
    guest_.send(report);
    // Sent after the answer. When the host hands over a frame below, the matter of the missing
    // surface has been decided.
    guest_.send(early);
    ASSERT_TRUE(host_->wait_frame(kTimeout));
    ASSERT_EQ(host_->faults().size(), 2u);
    EXPECT_NE(host_->faults()[1].find("cannot be mapped"), std::string::npos);
    EXPECT_FALSE(host_->snapshot());
    // The question was the host's own, so its answer must not turn up among the reports meant for
    // a caller.
    EXPECT_TRUE(host_->metrics_reports().empty());

    ipc::FramePresented stale = early;
    stale.epoch = 7;
    guest_.send(stale);
    ipc::FramePresented outside = early;
    // The ring has a single surface, index 0, so index 3 is outside it. The epoch is right, which
    // leaves the index as the only fault.
    outside.surface_index = 3;
    guest_.send(outside);
    ASSERT_TRUE(host_->wait_frame(kTimeout));
    ASSERT_TRUE(host_->wait_frame(kTimeout));
    ASSERT_EQ(host_->faults().size(), 4u);
    EXPECT_EQ(host_->faults()[2], "FramePresented for epoch 7, but the announced epoch is 1");
    EXPECT_EQ(host_->faults()[3], "FramePresented names surface 3 of a ring of 1");

    // A surface that exists but is smaller than announced is no released one: a fault at
    // once.
    GuestRing small(2, 16, 16, {0, 0, 255, 255});
    ipc::AnnounceGpuSurfaces taller = small.announcement();
    // 64 rows of 64 bytes need 4096 bytes, while the surface was created for 16 rows, or 1024
    // bytes. Reading it as announced would run past its end.
    taller.surfaces[0].height = 64;
    guest_.send(taller);
    guest_.send(small.frame(0));
    ASSERT_TRUE(host_->wait_frame(kTimeout));
    ASSERT_EQ(host_->faults().size(), 5u);
    EXPECT_NE(host_->faults()[4].find("cannot be mapped"), std::string::npos);
}

// Quick resizes: each allocation releases the ring before it, so the host may read a
// ring's announcement and frames only once the guest has replaced it. Those frames, and
// a frame of an epoch that is no longer current, are dropped: nothing is a fault, and the
// newest ring's frames are shown.
TEST_F(devhostHostChecks, FramesOfARingReleasedByAQuickResizeAreDroppedAndTheNextIsShown) {
    guest_.send(good_ack());
    ASSERT_TRUE(host_->wait_initialize_ack(kTimeout));
    // The bytes are in the order blue, green, red, alpha, so red is {0, 0, 255, 255}.
    const std::array<std::uint8_t, 4> red{0, 0, 255, 255};
    const std::array<std::uint8_t, 4> green{0, 255, 0, 255};
    const std::array<std::uint8_t, 4> blue{255, 0, 0, 255};
    // Held by pointer so that the test can release the ring at a chosen moment; the destructor
    // frees the surface.
    auto first = std::make_unique<GuestRing>(1, 16, 16, red);
    guest_.send(first->announcement());
    guest_.send(first->frame(0));
    // The only ring the host gets to read while it exists. From here to the next wait the host
    // does not run, so all the messages sent in between pile up in the channel.
    ASSERT_TRUE(wait_for_frame(1, 0));

    first.reset();
    auto second = std::make_unique<GuestRing>(2, 24, 16, green);
    guest_.send(second->announcement());
    guest_.send(second->frame(0));
    guest_.send(second->frame(1));
    // Released with its announcement and two frames still unread. When the host gets to them, the
    // surface they name is gone.
    second.reset();
    GuestRing third(3, 32, 16, blue);
    guest_.send(third.announcement());
    guest_.send(third.frame(0));
    ipc::FramePresented late;
    // A frame of epoch 2 that arrives after ring 3 was announced, as if the guest had sent it
    // late.
    late.epoch = 2;
    late.frame_id = 2;
    guest_.send(late);
    guest_.send(third.frame(1));
    // This is the last message sent, so having it means that the host has dealt with all the
    // others.
    ASSERT_TRUE(wait_for_frame(3, 1));

    EXPECT_TRUE(host_->faults().empty()) << host_->faults().front();
    EXPECT_TRUE(host_->connected());
    // Six frames were sent and three count: frame 0 of ring 1, and frames 0 and 1 of ring 3. The
    // two frames of the released ring and the late one were dropped.
    EXPECT_EQ(host_->frames_presented(), 3u);
    auto image = host_->snapshot();
    ASSERT_TRUE(image) << image.error();
    // The rings are 16, 24 and 32 pixels wide, so the width alone tells which one is shown.
    EXPECT_EQ(image->width, 32u);
    expect_solid(*image, blue);
}

// A mark is answered as metrics are, but only a mark the host sent counts, and its answer
// is no metrics report of the caller's.
TEST_F(devhostHostChecks, MarksCountOnlyTheirOwnAnswers) {
    guest_.send(good_ack());
    ASSERT_TRUE(host_->wait_initialize_ack(kTimeout));
    GuestRing ring(1, 16, 16, {0, 0, 255, 255});
    // The frames sent below need an announced ring. Without it each of them would be a fault, and
    // the last check would fail.
    guest_.send(ring.announcement());
    EXPECT_EQ(host_->marks_answered(), 0u);
    auto first = host_->send_mark();
    auto second = host_->send_mark();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, 1u);
    EXPECT_EQ(*second, 2u);
    const auto asked_1 = std::get<ipc::RequestMetrics>(guest_.receive());
    const auto asked_2 = std::get<ipc::RequestMetrics>(guest_.receive());
    // Both marks carry the same first echo, and the second echo holds the number of the mark. An
    // answer must bring back both.
    EXPECT_EQ(asked_1.echo_1, asked_2.echo_1);
    EXPECT_EQ(asked_1.echo_2, 1u);
    EXPECT_EQ(asked_2.echo_2, 2u);
    // Answers, then a frame: once the host has taken the frame it has read them all.
    std::uint64_t frame_id = 0;
    // Every call uses a new frame id, so the wait cannot be satisfied by the frame of an earlier
    // call.
    auto answer = [&](std::initializer_list<std::uint64_t> marks) {
        for (std::uint64_t mark : marks) {
            ipc::MetricsReport report;
            report.echo_1 = asked_1.echo_1;
            report.echo_2 = mark;
            guest_.send(report);
        }
        guest_.send(ring.frame(++frame_id));
        return wait_for_frame(1, frame_id);
    };
    ASSERT_TRUE(answer({9, 1}));  // 9 was never sent
    EXPECT_EQ(host_->marks_answered(), 1u);
    // The answer to mark 1 comes again, after that to mark 2. The value must stay at 2, neither
    // falling back to 1 nor counting the repeated answer.
    ASSERT_TRUE(answer({2, 1}));
    EXPECT_EQ(host_->marks_answered(), 2u);
    EXPECT_TRUE(host_->metrics_reports().empty());
    EXPECT_TRUE(host_->faults().empty()) << host_->faults().front();
}

TEST_F(devhostHostChecks, ReportsAGuestThatGoesAway) {
    guest_.send(good_ack());
    ASSERT_TRUE(host_->wait_initialize_ack(kTimeout));
    // Closes only the guest's sending end. The host must take the end of this one channel as the
    // guest having gone, though the other is still open.
    guest_.to_host.reset();
    auto frame = host_->wait_frame(kTimeout);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), "the guest disconnected while waiting for a frame");
    EXPECT_FALSE(host_->connected());
}

TEST(devhostHostSend, AGuestThatStopsReadingMakesSendsTimeOut) {
    TempDir dir;
    HostOptions o = minimal_guest_options(dir);
    o.guest_argv.clear();
    // This limit also governs how long a send may wait for room, and its value appears in the
    // error at the end.
    o.timeout = std::chrono::milliseconds(300);
    Host host = make_host(o);
    // Must stay alive for the whole test: it holds the receiving end open. If it were closed,
    // sends would fail because of the lost connection and not because of a full queue.
    FakeGuest guest = FakeGuest::connect(host.socket_path());
    ASSERT_TRUE(host.accept_guest(kTimeout));
    // The fake guest never reads: its queue fills and the host gives up instead of hanging.
    std::string text(60000, 'x');
    Result<void, std::string> sent;
    // Stops at the first send that fails. The limit on the count only keeps the test from running
    // for ever if sends never fail; 100000 messages of 60000 bytes would be about 6 GB, far more
    // than a socket queue holds.
    for (int i = 0; i < 100000 && sent; ++i) sent = host.send(ipc::HostMessage12{text});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "cannot send HostMessage12: the guest has read nothing for 300 ms");
}

}  // namespace
}  // namespace devhost
