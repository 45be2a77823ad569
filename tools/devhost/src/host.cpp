/*
 * Runs the host side of the guest protocol: it listens on a Unix socket, starts the guest, takes
 * over the two channels the guest hands it and then exchanges messages. The order is create,
 * launch, accept_guest, send_initialize and then the waits; start does everything after create.
 * There is no reader thread: messages are handled in Impl::drain, which the waits, poll and a
 * blocked send call, and which updates the state in Host::Impl that the accessors return. Protocol
 * violations are collected as faults, and many of them do not end the session. Destroying the Host
 * closes the channels, ends the guest and removes the socket and leftover surfaces.
 */
#include "devhost/host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "devhost/peer_credentials.hpp"
#include "iosurface_bridge/surface_lookup.hpp"
#include "ipc/channel.hpp"
#include "ipc/codec.hpp"
#include "ipc/packet.hpp"
#include "ipc/server_path.hpp"
#include "ipc/unique_fd.hpp"
#include "ipc/window_size.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/random.hpp"

namespace devhost {
namespace {

using Clock = std::chrono::steady_clock;
using zorvan::framework::MappedSurface;
using zorvan::framework::ipc::UniqueFd;

// volatile sig_atomic_t is the type the language lets a signal handler write while normal code
// reads it.
volatile sig_atomic_t g_interrupted = 0;

// Does nothing but set the flag, because very little may be called from a signal handler. The
// waits look at the flag between their polls.
void on_interrupt(int) {
    g_interrupted = 1;
}

// Longest single poll: waits stay responsive to interrupts and to a guest that exits.
constexpr Millis kPollSlice{200};
// Most messages handled in one go before waits look at their conditions again.
constexpr int kDrainBatch = 256;
// Faults (and refused peers) kept; more are summarised or dropped.
constexpr std::size_t kMaxFaults = 1000;
// Marks the metrics round trip of wait_fresh_frame ("devhsync").
constexpr std::uint64_t kSyncMarker = 0x6465766873796E63ull;
// Marks the metrics round trip that asks whether a ring is still the guest's ("devhring").
constexpr std::uint64_t kRingCheckMarker = 0x6465766872696E67ull;
// Marks a point in the guest's queue that the host waits for without blocking ("devhmark").
constexpr std::uint64_t kMarkMarker = 0x646576686D61726Bull;

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("devhost::host");
    return log;
}

// Clamps to 0..200: with 5000 ms left the result is 200, and with -3 it is 0. A negative value
// must not reach poll, which would take it as "wait forever".
int poll_ms(Millis left) {
    return static_cast<int>(std::clamp<Millis::rep>(left.count(), 0, kPollSlice.count()));
}

// True when no shared-memory object of that id exists: the guest released it, or never
// made it.
bool surface_object_gone(std::uint32_t id) {
    // Asks by opening the object read-only. Failures other than ENOENT, such as missing
    // permission, mean that something of that name exists, so they do not count as gone.
    std::string name = zorvan::framework::surface_object_name(id);
    int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return errno == ENOENT;
    ::close(fd);
    return false;
}

// Negative once the deadline has passed. The cast drops fractions, so less than 1 ms left already
// reads as 0 and ends a wait.
Millis remaining(Clock::time_point deadline) {
    return std::chrono::duration_cast<Millis>(deadline - Clock::now());
}

// Eight hex digits that keep socket names of different hosts apart. If the random source fails,
// the clock's low 32 bits serve instead; the name need not be secret, just unlikely to repeat.
std::string random_suffix() {
    std::uint32_t value = 0;
    if (!zorvan::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof(value)))) {
        value = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
    }
    return fmt::format("{:08x}", value);
}

// An absolute socket path must sit in a directory only we can reach, like the
// runtime directory that bare names use.
Result<void, std::string> check_socket_dir(const std::string& path) {
    // For "/a/b/sock" this is "/a/b"; for "/sock" it is empty and becomes "/". Because lstat does
    // not follow links, a symbolic link in the directory's place is refused as "not a directory".
    std::string dir = path.substr(0, path.rfind('/'));
    if (dir.empty()) dir = "/";
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return unexpected("socket directory " + dir + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return unexpected("socket directory " + dir + " is not a directory");
    if (st.st_uid != ::geteuid()) {
        return unexpected("socket directory " + dir + " belongs to another user");
    }
    // 0077 covers every group and other bit: mode 0700 passes, 0750 and 0701 do not.
    if ((st.st_mode & 0077) != 0) {
        return unexpected(fmt::format(
            "socket directory {} is open to other users (mode {:04o}); use a private directory",
            dir, st.st_mode & 07777));
    }
    return {};
}

Result<sockaddr_un, std::string> socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, hence >= and the copy of size() + 1 bytes. A
    // path is refused here rather than cut short, since a cut path would bind to a different name.
    if (path.size() >= sizeof(addr.sun_path)) return unexpected("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// A socket file left by a host that is gone is removed; a live one is not touched.
Result<void, std::string> remove_stale_socket(const std::string& path, const sockaddr_un& addr) {
    // lstat looks at the entry itself: no entry means nothing to do, and a regular file or a
    // symbolic link is left alone with an error.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(path + ": " + std::strerror(errno));
    }
    if (!S_ISSOCK(st.st_mode)) return unexpected(path + " exists and is not a socket");
    // The probe uses the same socket type as the listener; with another type connect would fail
    // even though a host is listening.
    UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!probe) return unexpected(std::string("socket: ") + std::strerror(errno));
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        return unexpected("another host is listening on " + path);
    }
    // A refused connection means the file exists but nobody listens behind it, which is the mark
    // of a stale socket. Any other error proves nothing, so the file stays and the caller gets the
    // error.
    if (errno != ECONNREFUSED) return unexpected(path + ": " + std::strerror(errno));
    logger()->info("Removing stale socket {}", path);
    // ENOENT is accepted because the file may have been removed by someone else since the probe.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return unexpected("cannot remove stale socket " + path + ": " + std::strerror(errno));
    }
    return {};
}

// Checks a descriptor received from the guest before the host relies on it: packets must keep
// their boundaries, which a stream socket would not do. len is both input and output of
// getsockopt, so it is set again before the second call.
bool is_seqpacket_unix_socket(int fd) {
    int type = 0;
    int domain = 0;
    socklen_t len = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
        return false;
    }
    len = sizeof(domain);
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The guest's app id when none is given: the program's file name ("teamhall").
std::string default_app_id(const std::vector<std::string>& argv) {
    // rfind gives npos when there is no slash, and npos + 1 is 0, so "teamhall" is kept whole;
    // "/opt/x/teamhall" also yields "teamhall". A path ending in "/" leaves an empty name and
    // becomes "unknown". The result has to work as a single folder name, which rules out "." and
    // "..".
    if (argv.empty()) return "unknown";
    std::string name = argv.front().substr(argv.front().rfind('/') + 1);
    return name.empty() || name == "." || name == ".." ? std::string("unknown") : name;
}

std::string what_of(const ipc::HostToGuest& message) {
    return std::string(ipc::variant_name(message));
}

}  // namespace

// Replaces the handling of SIGINT and SIGTERM for the whole process. Without this call those
// signals do not set the flag that the waits check.
void install_interrupt_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR and the wait notices
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

bool interrupt_requested() {
    return g_interrupted != 0;
}

// The flag stays set until this is called; until then further waits end with "interrupted" as soon
// as they check it.
void clear_interrupt() {
    g_interrupted = 0;
}

// All state of a Host. It lives behind a unique_ptr, so its address stays the same when the Host
// is moved.
struct Host::Impl {
    HostOptions options;
    std::string socket_path;
    UniqueFd listener;
    // Identity of the socket file as bound, so that remove_socket can tell it from a file that
    // took its path later.
    dev_t socket_dev = 0;
    ino_t socket_ino = 0;
    bool socket_created = false;

    GuestProcess guest;
    bool launched = false;
    UniqueFd to_guest;    // host's send end of the host-to-guest channel
    UniqueFd from_guest;  // host's receive end of the guest-to-host channel

    // The Initialize as it was sent; handle_ack compares the guest's answer with it.
    ipc::Initialize init;
    bool init_sent = false;
    std::optional<ipc::InitializeAck> ack;
    // Why the received InitializeAck is unacceptable; empty while there is nothing wrong with it.
    // ack is set in either case, so wait_initialize_ack wakes up and then returns this text.
    std::string ack_error;
    std::optional<ipc::AnnounceGpuSurfaces> surfaces;
    // One entry per surface of the current ring, at the same position as in surfaces. A surface
    // that could not be mapped has an empty entry whose data() is null.
    std::vector<MappedSurface> mapped;
    // The shared-memory objects of the current ring, to remove when a guest that could
    // not release them (killed, crashed) has ended.
    struct SurfaceObject {
        // Device and inode identify the object itself; the id just leads to a name, which can be
        // used again by a later object.
        std::uint32_t id = 0;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    std::vector<SurfaceObject> surface_objects;
    std::string map_error;  // why the current ring could not be mapped
    bool map_fault_reported = false;
    // A ring whose objects were gone when it was read may be one the guest has already
    // released for a newer ring (quick resizes), or name objects that never existed. Its
    // frames are dropped until the guest tells which. A guest releases a ring only while
    // it handles a resize, sent before the host asks, and announces the new ring right
    // then; it handles its messages in order. So once a frame names such a surface the
    // host asks with a metrics request: a newer announcement before the answer drops
    // the question, an answer with none before it makes those frames a fault.
    std::vector<bool> gone;                   // per surface of the current ring
    std::optional<std::uint64_t> ring_check;  // the question about the current ring
    bool ring_check_sent = false;
    bool ring_confirmed = false;    // the guest answered it: still its ring
    std::uint64_t held_frames = 0;  // frames naming gone surfaces meanwhile
    std::uint64_t ring_checks = 0;
    // The newest frame that was counted. It survives the announcement of a new ring, so it can
    // name an epoch that is no longer current.
    std::optional<ipc::FramePresented> last_frame;
    std::uint64_t frames = 0;
    std::vector<ipc::MetricsReport> metrics;
    // Sent as echo_2 by wait_fresh_frame, so that each call recognises its own answer and not a
    // late one to an earlier call.
    std::uint64_t sync_sequence = 0;
    // Marks are numbered from 1 in the order sent; marks_answered holds the highest number echoed
    // so far.
    std::uint64_t marks_sent = 0;
    std::uint64_t marks_answered = 0;
    GuestRecord record;
    std::vector<std::string> faults;
    std::size_t faults_dropped = 0;
    std::vector<RefusedPeer> refused;
    // Called from handle_frame, which means from inside whichever wait, poll or send is reading
    // messages at that moment.
    std::function<void(const ipc::FramePresented&)> on_frame;

    // The logical size and scale last sent to the guest. They start as copies from options and are
    // changed by Host::resize, while options keeps the initial values.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float scale = 1.0f;

    // The order matters: closing the channels tells the guest to end, its surfaces may be removed
    // once it has ended, and the socket file goes last. A guest that does not react can hold this
    // up for about 3 s plus the grace given to terminate.
    ~Impl() {
        close_channels();
        if (guest.running()) {
            // Without its channel a guest ends by itself; give it the chance to release
            // its surfaces before it is stopped.
            if (!guest.wait(Millis(3000))) {
                logger()->info("Stopping guest pid {}", guest.pid());
                guest.terminate(Millis(2000));
            }
        }
        remove_leftover_surfaces();
        remove_socket();
    }

    // Notes the object's identity right after it was mapped. An object owned by another user is
    // not noted and so is not removed later.
    void remember_surface_object(std::uint32_t id) {
        std::string name = zorvan::framework::surface_object_name(id);
        int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
            surface_objects.push_back(SurfaceObject{id, st.st_dev, st.st_ino});
        }
        ::close(fd);
    }

    // Once the guest has ended, nobody can use its ring any more; only the very objects
    // it announced are removed, never a later surface that reuses an id.
    void remove_leftover_surfaces() {
        // Goes on just for a guest this host launched and whose end is known; a guest started by
        // someone else may still be using its surfaces.
        if (!launched || guest.running() || !guest.status()) return;
        std::size_t removed = 0;
        for (const auto& object : surface_objects) {
            std::string name = zorvan::framework::surface_object_name(object.id);
            int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
            if (fd < 0) continue;
            struct stat st {};
            // If the id was reused, the name leads to an object with another inode, and that one
            // stays.
            bool same = ::fstat(fd, &st) == 0 && st.st_dev == object.dev && st.st_ino == object.ino;
            ::close(fd);
            if (same && ::shm_unlink(name.c_str()) == 0) ++removed;
        }
        surface_objects.clear();
        if (removed > 0) logger()->info("Removed {} surfaces the guest left behind", removed);
    }

    // Clearing socket_created makes a second call harmless.
    void remove_socket() {
        listener.reset();
        if (!socket_created) return;
        socket_created = false;
        struct stat st {};
        // Only our own socket file: a later host may have replaced it.
        if (::lstat(socket_path.c_str(), &st) == 0 && st.st_dev == socket_dev &&
            st.st_ino == socket_ino) {
            ::unlink(socket_path.c_str());
        }
    }

    void close_channels() {
        to_guest.reset();
        from_guest.reset();
    }

    // Logs each fault as it happens. The stored list is capped at kMaxFaults; beyond that its last
    // entry is rewritten as a summary, so a guest that misbehaves constantly cannot make it grow.
    void fault(std::string text) {
        logger()->warn("Guest fault: {}", text);
        if (faults.size() < kMaxFaults) {
            faults.push_back(std::move(text));
        } else {
            ++faults_dropped;
            faults.back() = fmt::format("... and {} more faults", faults_dropped);
        }
    }

    Result<void, std::string> create_socket() {
        std::string name = options.socket_name;
        // Gives names such as "devhost-4242-00ab12cd"; the random part keeps several hosts in one
        // process apart.
        if (name.empty()) name = fmt::format("devhost-{}-{}", ::getpid(), random_suffix());
        auto path = zorvan::framework::ipc::server_socket_path(name, true);
        if (!path) return unexpected("cannot create the server socket: " + path.error());
        socket_path = *path;
        // Bare names are placed in the runtime directory, so the directory check is for absolute
        // paths.
        if (name.front() == '/') {
            if (auto ok = check_socket_dir(socket_path); !ok) return ok;
        }
        auto addr = socket_address(socket_path);
        if (!addr) return unexpected(std::move(addr).error());
        if (auto ok = remove_stale_socket(socket_path, *addr); !ok) return ok;

        listener = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!listener) return unexpected(std::string("socket: ") + std::strerror(errno));
        if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
            return unexpected("cannot bind " + socket_path + ": " + std::strerror(errno));
        }
        // Set directly after bind, so that the destructor removes the file even if a later step
        // fails.
        socket_created = true;
        struct stat st {};
        if (::lstat(socket_path.c_str(), &st) == 0) {
            socket_dev = st.st_dev;
            socket_ino = st.st_ino;
        }
        ::chmod(socket_path.c_str(), 0600);
        // Nobody can connect before listen, so the mode 0600 is set before the first connection is
        // possible.
        if (::listen(listener.get(), 8) != 0) {
            return unexpected("cannot listen on " + socket_path + ": " + std::strerror(errno));
        }
        logger()->info("Listening on {}", socket_path);
        return {};
    }

    std::string guest_gone(std::string_view what) {
        // Give the exit a moment to become visible so the message can say how it ended.
        std::optional<ExitStatus> status;
        if (launched) {
            // Waits up to 500 ms, because the channel usually closes slightly before the process
            // can be collected. A guest that was not launched here has no exit status to report.
            auto waited = guest.wait(Millis(500));
            if (waited) status = *waited;
        }
        std::string text = fmt::format("the guest disconnected while waiting for {}", what);
        if (status) text += " (" + status->describe() + ")";
        return text;
    }

    // ---- receiving ---------------------------------------------------------------

    // Handles one pending message; false when nothing was pending or the channel closed.
    bool receive_one() {
        // The result tells drain whether to go on, so an undecodable message also returns true: it
        // was consumed, and others may be waiting behind it.
        if (!from_guest) return false;
        auto packet = zorvan::framework::ipc::recv_packet(from_guest.get(), false);
        if (!packet) {
            if (packet.error().disconnected) {
                logger()->info("The guest closed its channel");
            } else {
                fault("receive failed: " + packet.error().text);
            }
            // An invalid from_guest is how the rest of the code knows the connection is over:
            // pump_until turns it into an error and connected() becomes false. A receive error
            // ends the connection the same way as an orderly close.
            from_guest.reset();
            return false;
        }
        if (!packet->has_value()) return false;
        auto& p = **packet;
        // Guest messages carry no descriptors after the bootstrap. The message itself is still
        // decoded and handled.
        if (!p.fds.empty()) {
            fault(fmt::format("the guest sent {} descriptors with a message", p.fds.size()));
        }
        auto decoded = ipc::decode_guest_to_host(p.payload);
        if (!decoded) {
            fault("undecodable message from the guest: " + decoded.error().text());
            return true;
        }
        handle(*decoded, p.payload);
        return true;
    }

    void handle(const ipc::GuestToHost& message, std::span<const std::uint8_t> payload) {
        // Recorded before any check, so the report also shows messages that turn out to be faults.
        record.add(message);
        // Just a fault: the message is still handled below, and the missing acknowledgement is
        // noticed by wait_initialize_ack.
        if (!ack && !std::holds_alternative<ipc::InitializeAck>(message)) {
            fault(std::string(ipc::variant_name(message)) + " before InitializeAck");
        }
        std::visit(
            [&](const auto& m) {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, ipc::InitializeAck>) {
                    handle_ack(m, payload);
                } else if constexpr (std::is_same_v<T, ipc::AnnounceGpuSurfaces>) {
                    handle_surfaces(m);
                } else if constexpr (std::is_same_v<T, ipc::FramePresented>) {
                    handle_frame(m);
                } else if constexpr (std::is_same_v<T, ipc::MetricsReport>) {
                    // Answers to the host's own questions are sorted out by their echo_1 and do
                    // not enter metrics. A request_metrics call must therefore not use
                    // kRingCheckMarker or kMarkMarker as echo_1, or it would wait for a report it
                    // cannot see. The marker of wait_fresh_frame is not sorted out, because that
                    // call goes through request_metrics.
                    if (m.echo_1 == kRingCheckMarker) {
                        ring_check_answered(m.echo_2);
                    } else if (m.echo_1 == kMarkMarker) {
                        // An echo of a mark never sent answers nothing.
                        if (m.echo_2 <= marks_sent) {
                            marks_answered = std::max(marks_answered, m.echo_2);
                        }
                    } else {
                        metrics.push_back(m);
                    }
                } else {
                    logger()->info("Guest sent {}", describe(message));
                }
            },
            message);
    }

    void handle_ack(const ipc::InitializeAck& m, std::span<const std::uint8_t> payload) {
        // The first acknowledgement stays in force; a second one changes nothing.
        if (ack) {
            fault("InitializeAck received twice");
            return;
        }
        logger()->info("{}", describe(ipc::GuestToHost{m}));
        ack = m;
        // There is no sent Initialize to compare with yet, so the comparison below would mean
        // nothing.
        if (!init_sent) {
            ack_error = "InitializeAck before Initialize";
            fault(ack_error);
            return;
        }
        // The guest must send back our id and our windows exactly as we sent them.
        auto expected = ipc::encode(
            ipc::GuestToHost{ipc::InitializeAck{init.guest_id, m.capabilities, init.windows}});
        // The expected bytes are built from our own id and windows but with the capabilities the
        // guest sent, so its choice of capabilities cannot cause a mismatch. A payload that begins
        // with all expected bytes and goes on is reported separately: 120 expected and 124
        // received gives "4 bytes after its last field".
        if (m.guest_id != init.guest_id) {
            ack_error = "InitializeAck guest_id " + m.guest_id.to_string() +
                        " does not match the Initialize guest_id " + init.guest_id.to_string();
        } else if (payload.size() < expected.size() ||
                   !std::equal(expected.begin(), expected.end(), payload.begin())) {
            ack_error = "InitializeAck windows do not echo the Initialize windows byte for byte";
        } else if (payload.size() > expected.size()) {
            ack_error = fmt::format("InitializeAck carries {} bytes after its last field",
                                    payload.size() - expected.size());
        }
        if (!ack_error.empty()) fault(ack_error);
    }

    // Makes the announced ring the current one. A wrong count or kind, a wrong index or an
    // unusable surface does not reject it; the usable surfaces are mapped and the rest are left as
    // empty entries.
    void handle_surfaces(const ipc::AnnounceGpuSurfaces& m) {
        logger()->info("{}", describe(ipc::GuestToHost{m}));
        if (m.count != m.surfaces.size()) {
            fault(fmt::format("AnnounceGpuSurfaces count {} but {} surfaces", m.count,
                              m.surfaces.size()));
        }
        if (m.kind != ipc::SurfaceKind::Kind1) {
            fault(fmt::format("AnnounceGpuSurfaces kind {}", static_cast<unsigned>(m.kind)));
        }
        // The new ring replaces the old one; mappings of the old ring go with it, and so
        // does any doubt about it.
        mapped.clear();
        surface_objects.clear();
        map_error.clear();
        map_fault_reported = false;
        gone.assign(m.surfaces.size(), false);
        ring_check.reset();
        ring_check_sent = false;
        ring_confirmed = false;
        held_frames = 0;
        surfaces = m;
        // Every pass adds exactly one entry to mapped, also on failure. handle_frame and
        // presented_surface depend on this, since they index mapped with the surface_index of a
        // frame. The position i counts, even if the guest announced a different index.
        for (std::size_t i = 0; i < m.surfaces.size(); ++i) {
            const auto& s = m.surfaces[i];
            std::string problem;
            const auto* io = std::get_if<ipc::SurfaceHandle::IoSurface>(&s.handle.value);
            if (s.index != i) {
                fault(fmt::format("surface {} announced with index {}", i, s.index));
            }
            if (io == nullptr) {
                problem = fmt::format("surface {} has no IOSurface handle", i);
            } else if (s.width == 0 || s.height == 0) {
                problem = fmt::format("surface {} is empty ({}x{})", i, s.width, s.height);
            } else if (static_cast<std::uint64_t>(s.stride) <
                       static_cast<std::uint64_t>(s.width) * 4) {
                // A row needs 4 bytes per pixel, so width 800 needs a stride of at least 3200. The
                // comparison is done in 64 bits because width * 4 can overflow 32 bits. snapshot
                // relies on this check when it copies width * 4 bytes from each row.
                problem =
                    fmt::format("surface {} stride {} is below 4 x width {}", i, s.stride, s.width);
            }
            if (!problem.empty()) {
                fault(problem);
                // Keeps the first problem of the ring; map_fault and presented_surface quote it
                // later.
                if (map_error.empty()) map_error = problem;
                mapped.emplace_back();
                continue;
            }
            auto surface = MappedSurface::open(io->surface_id, s.height, s.stride);
            if (!surface) {
                // Not yet a fault: the guest may already have replaced this ring; it is one
                // when a frame names it.
                logger()->warn("Cannot map surface {}: {}", i, surface.error());
                if (map_error.empty()) map_error = surface.error();
                // Just a missing object leaves room for doubt. If the object exists but cannot be
                // mapped, gone stays false and the first frame that names the surface is a fault
                // at once.
                gone[i] = surface_object_gone(io->surface_id);
                mapped.emplace_back();
                continue;
            }
            mapped.push_back(std::move(*surface));
            remember_surface_object(io->surface_id);
        }
    }

    // Sorts a frame by the ring it names. Frames of an older epoch are dropped, and frames on a
    // gone surface are held back while the ring is in doubt; both return early. Every other frame
    // is counted and passed to the callback, even after a fault.
    void handle_frame(const ipc::FramePresented& m) {
        if (!surfaces) {
            fault("FramePresented before any AnnounceGpuSurfaces");
        } else if (m.epoch < surfaces->epoch) {
            // Sent before the guest replaced that ring.
            logger()->debug("Dropped frame {} of epoch {}; the ring of epoch {} replaced it",
                            m.frame_id, m.epoch, surfaces->epoch);
            return;
        } else if (m.epoch != surfaces->epoch) {
            fault(fmt::format("FramePresented for epoch {}, but the announced epoch is {}", m.epoch,
                              surfaces->epoch));
        } else if (m.surface_index >= surfaces->surfaces.size()) {
            fault(fmt::format("FramePresented names surface {} of a ring of {}", m.surface_index,
                              surfaces->surfaces.size()));
        } else if (!mapped[m.surface_index].data()) {
            // A frame on a gone surface triggers the question to the guest. Once ring_confirmed is
            // set, such frames fall through to map_fault.
            if (gone[m.surface_index] && !ring_confirmed) {
                ++held_frames;
                ask_about_ring();
                return;
            }
            map_fault();
        }
        // A faulty frame is counted as well, so wait_frame returns instead of timing out;
        // presented_surface then says why there is nothing to show.
        ++frames;
        last_frame = m;
        if (on_frame) on_frame(m);
    }

    void map_fault() {
        // One fault per ring is enough; handle_surfaces resets the flag with the next ring.
        if (map_fault_reported) return;
        map_fault_reported = true;
        fault("FramePresented names a surface that cannot be mapped: " + map_error);
    }

    void ask_about_ring() {
        // Each ring gets at most one question, with a number of its own taken from ring_checks.
        if (!ring_check) ring_check = ++ring_checks;
        send_ring_check();
    }

    // One attempt that never waits; a full queue gets another after the next messages.
    void send_ring_check() {
        // Does nothing unless a question is open, still unsent and there is a channel. That makes
        // it cheap enough for drain to call after every batch.
        if (!ring_check || ring_check_sent || !to_guest) return;
        auto bytes =
            ipc::encode(ipc::HostToGuest{ipc::RequestMetrics{kRingCheckMarker, *ring_check}});
        auto sent = zorvan::framework::ipc::send_packet(to_guest.get(), bytes);
        // Any other failure leaves the question unasked: then nothing is a fault.
        if (sent || sent.error().code != EAGAIN) ring_check_sent = true;
    }

    void ring_check_answered(std::uint64_t check) {
        // Say question 1 was asked about epoch 4 and the guest then announced epoch 5.
        // handle_surfaces has cleared ring_check, so answer 1 finds it empty, or 2 if a new
        // question was asked, and is ignored.
        if (ring_check != check) return;  // about a ring replaced since
        ring_confirmed = true;
        // The guest still considers this its ring although the object does not exist, so the held
        // frames were wrong after all. They are reported by a single fault and stay uncounted.
        if (held_frames > 0) map_fault();
    }

    // Handles what is pending; true when `done` became true meanwhile.
    template <typename Pred>
    bool drain(Pred&& done) {
        // done is checked before each message, so reading stops right after the message that
        // fulfils it and later ones stay queued for the next call. wait_fresh_frame depends on
        // that. The batch limit lets the caller look at its deadline and at interrupts even if the
        // guest never stops sending.
        bool met = false;
        for (int i = 0; i < kDrainBatch && !met; ++i) {
            met = done();
            if (!met && !receive_one()) break;
        }
        // The second chance for a question that met a full queue: the guest may have read some
        // messages since.
        send_ring_check();
        // Checks once more because the last message of a full batch may have fulfilled the
        // condition.
        return met || done();
    }

    // Reads messages until done() holds. Draining comes first, so a condition that already holds,
    // or is fulfilled by messages still queued, succeeds even with a time-out of 0 or after the
    // guest has closed its channel. done is called many times and must not wait itself.
    template <typename Pred>
    Result<void, std::string> pump_until(Pred&& done, Millis timeout, std::string_view what) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (drain(done)) return {};
            if (!from_guest) return unexpected(guest_gone(what));
            if (interrupt_requested()) return unexpected(std::string("interrupted"));
            Millis left = remaining(deadline);
            if (left.count() <= 0) {
                return unexpected(
                    fmt::format("timed out after {} ms waiting for {}", timeout.count(), what));
            }
            // The result of poll is not needed: new data, the end of the slice and a signal all
            // lead back to the top of the loop, where everything is checked again.
            pollfd p{from_guest.get(), POLLIN, 0};
            ::poll(&p, 1, poll_ms(left));
        }
    }

    // ---- sending -----------------------------------------------------------------

    Result<void, std::string> send(const ipc::HostToGuest& message) {
        // True before accept_guest has succeeded and after close_channels. A guest that merely
        // closed its sending side is noticed by the send itself.
        if (!to_guest) {
            return unexpected("cannot send " + what_of(message) + ": no channel to the guest");
        }
        // Encoded once; the loop below retries the same bytes.
        auto bytes = ipc::encode(message);
        auto deadline = Clock::now() + options.timeout;
        for (;;) {
            auto sent = zorvan::framework::ipc::send_packet(to_guest.get(), bytes);
            if (sent) return {};
            const auto& e = sent.error();
            if (e.code != EAGAIN) {  // EWOULDBLOCK is the same value on Linux
                return unexpected("cannot send " + what_of(message) + ": " + e.text);
            }
            // The guest's queue is full. Keep reading its messages meanwhile: it may be
            // blocked sending to us.
            if (interrupt_requested()) return unexpected(std::string("interrupted"));
            Millis left = remaining(deadline);
            if (left.count() <= 0) {
                return unexpected(
                    fmt::format("cannot send {}: the guest has read nothing for {} ms",
                                what_of(message), options.timeout.count()));
            }
            // This runs the normal message handling, so the ring, the frame count and the metrics
            // can change during a send, and the frame callback can be called. Code that sends must
            // not expect this state to stay as it was.
            drain([] { return false; });
            // The drain above may have closed from_guest; then just the first entry is polled.
            pollfd p[2] = {{to_guest.get(), POLLOUT, 0}, {from_guest.get(), POLLIN, 0}};
            ::poll(p, from_guest ? 2 : 1, poll_ms(left));
        }
    }
};

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from Host has a null impl_, and the other methods use it without a check. Such an object
// may only be destroyed or assigned to.
Host::Host(Host&&) noexcept = default;
Host& Host::operator=(Host&&) noexcept = default;
Host::~Host() = default;

// Checks the options and opens the listening socket; no guest is started. If it fails, the
// destructor of Impl removes whatever had been created.
Result<Host, std::string> Host::create(HostOptions options) {
    if (options.width == 0 || options.height == 0) {
        return unexpected(std::string("the window size must not be 0"));
    }
    // The negated form refuses NaN too.
    if (!(options.scale > 0.0f) || options.scale > 16.0f) {
        return unexpected(std::string("the scale must be above 0 and at most 16"));
    }
    auto impl = std::make_unique<Impl>();
    // Copied out before options is moved from.
    impl->width = options.width;
    impl->height = options.height;
    impl->scale = options.scale;
    impl->options = std::move(options);
    if (auto ok = impl->create_socket(); !ok) return unexpected(std::move(ok).error());
    return Host(std::move(impl));
}

// Stops at the first step that fails and leaves a started guest to kill_guest or the destructor.
// Each of the three waits gets the full time-out, so with the default of 10 s a slow start can
// take about 30 s before it fails.
Result<void, std::string> Host::start() {
    Millis t = impl_->options.timeout;
    if (auto ok = launch(); !ok) return ok;
    if (auto ok = accept_guest(t); !ok) return ok;
    if (auto ok = send_initialize(); !ok) return ok;
    if (auto ack = wait_initialize_ack(t); !ack) return unexpected(std::move(ack).error());
    if (auto s = wait_surfaces(t); !s) return unexpected(std::move(s).error());
    return {};
}

// The socket has been listening since create, so the guest can connect as soon as it runs. Allowed
// once per Host, even after the guest has ended.
Result<void, std::string> Host::launch() {
    auto& d = *impl_;
    if (d.launched) return unexpected(std::string("the guest has already been started"));
    GuestLaunch launch;
    launch.argv = d.options.guest_argv;
    launch.env.emplace_back("ZORVAN_IPC_SERVER", d.socket_path);
    launch.env.emplace_back("ZORVAN_APP_ID", app_id());
    if (d.options.data_dir) launch.env.emplace_back("ZORVAN_APP_DATA_DIR", *d.options.data_dir);
    if (d.options.start_hidden) launch.env.emplace_back("ZORVAN_START_HIDDEN", "1");
    for (const auto& entry : d.options.guest_env) launch.env.push_back(entry);
    launch.stdout_path = d.options.guest_stdout_path;
    launch.stderr_path = d.options.guest_stderr_path;
    auto process = GuestProcess::spawn(launch);
    if (!process) return unexpected(std::move(process).error());
    d.guest = std::move(*process);
    // From now on the destructor and the waits treat the guest as this host's own process.
    d.launched = true;
    logger()->info("Started guest {} (pid {})", launch.argv.front(), d.guest.pid());
    return {};
}

// Waits for a connection from the own user that hands over two channel ends. Refused peers and
// peers that close early are skipped; a malformed bootstrap message ends the call with an error.
// It also works without launch, for a guest started by other means.
Result<void, std::string> Host::accept_guest(Millis timeout) {
    auto& d = *impl_;
    if (d.to_guest) return unexpected(std::string("a guest is already connected"));
    // One deadline covers both connecting and sending the channels.
    auto deadline = Clock::now() + timeout;
    auto timed_out = [&](std::string_view what) {
        return unexpected(
            fmt::format("timed out after {} ms waiting for {}", timeout.count(), what));
    };
    for (;;) {
        if (interrupt_requested()) return unexpected(std::string("interrupted"));
        if (d.launched) {
            // Catches a guest that fails at startup, so the caller gets its exit status instead of
            // a time-out.
            if (auto status = d.guest.try_wait()) {
                return unexpected("the guest ended before connecting (" + status->describe() + ")");
            }
        }
        Millis left = remaining(deadline);
        if (left.count() <= 0) return timed_out("the guest to connect");
        pollfd p[2] = {{d.listener.get(), POLLIN, 0}, {d.guest.pidfd(), POLLIN, 0}};
        // The pidfd wakes the poll when the guest ends. Without one, slices of 10 ms take its
        // place, so that try_wait above notices the end soon.
        int n = d.launched && d.guest.pidfd() >= 0 ? 2 : 1;
        Millis slice = d.launched && d.guest.pidfd() < 0 ? std::min(left, Millis(10)) : left;
        ::poll(p, static_cast<nfds_t>(n), poll_ms(slice));
        // Woken by the pidfd, a signal or the end of the slice; the checks at the top of the loop
        // find out which.
        if ((p[0].revents & POLLIN) == 0) continue;

        UniqueFd connection(
            ::accept4(d.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) continue;  // the peer gave up already, or EINTR
        auto peer = peer_credentials(connection.get());
        if (!peer) {
            logger()->warn("Refusing a connection: {}", peer.error());
            continue;
        }
        // The peer must run as the same user. A refusal is kept for refused_peers, up to
        // kMaxFaults, and the wait for the real guest goes on.
        if (auto allowed = check_peer_uid(*peer, ::geteuid()); !allowed) {
            logger()->warn("{}", allowed.error());
            if (d.refused.size() < kMaxFaults) {
                d.refused.push_back(RefusedPeer{peer->pid, peer->uid, allowed.error()});
            }
            continue;
        }
        // Not an error: the program started may be a wrapper whose child process connects.
        if (d.launched && peer->pid != d.guest.pid()) {
            logger()->info("Connection from pid {} (the guest started as pid {})", peer->pid,
                           d.guest.pid());
        }

        // The bootstrap message: 16 bytes and our two channel ends.
        std::optional<zorvan::framework::ipc::Packet> bootstrap;
        bool closed = false;
        // The connection does not block, so an empty receive just leads to the next poll.
        while (!bootstrap && !closed) {
            if (interrupt_requested()) return unexpected(std::string("interrupted"));
            Millis wait_left = remaining(deadline);
            if (wait_left.count() <= 0) return timed_out("the guest's channels");
            pollfd c{connection.get(), POLLIN, 0};
            ::poll(&c, 1, poll_ms(wait_left));
            auto packet = zorvan::framework::ipc::recv_packet(connection.get(), false);
            if (!packet) {
                if (!packet.error().disconnected) {
                    return unexpected("cannot receive the guest's channels: " +
                                      packet.error().text);
                }
                // Leaves the loop without a bootstrap message; the peer is then skipped and the
                // next connection is awaited.
                closed = true;
            } else if (packet->has_value()) {
                bootstrap = std::move(**packet);
            }
        }
        if (closed) {
            logger()->warn("A peer (pid {}) closed its connection without sending channels",
                           peer->pid);
            continue;
        }
        if (bootstrap->payload != zorvan::framework::ipc::bootstrap_payload()) {
            d.fault(fmt::format("bootstrap message of {} bytes is not the expected 16",
                                bootstrap->payload.size()));
            return unexpected(d.faults.back());
        }
        if (bootstrap->fds.size() != 2) {
            d.fault(fmt::format("bootstrap message carries {} channel ends instead of 2",
                                bootstrap->fds.size()));
            return unexpected(d.faults.back());
        }
        for (const auto& fd : bootstrap->fds) {
            if (!is_seqpacket_unix_socket(fd.get())) {
                d.fault("bootstrap message carries a channel end that is not a packet socket");
                return unexpected(d.faults.back());
            }
        }
        // The order is part of the protocol: the first descriptor is the one the host sends on,
        // the second the one it receives on. The bootstrap connection closes on return, and all
        // further traffic uses these two.
        d.to_guest = std::move(bootstrap->fds[0]);
        d.from_guest = std::move(bootstrap->fds[1]);
        // With these set, a full or empty queue gives EAGAIN instead of blocking, which the retry
        // loop in send and the polling waits rely on.
        set_nonblocking(d.to_guest.get());
        set_nonblocking(d.from_guest.get());
        logger()->info("Guest connected (pid {})", peer->pid);
        return {};
    }
}

// Describes the one window from the options and the current size. May succeed once per Host.
Result<void, std::string> Host::send_initialize() {
    auto& d = *impl_;
    if (d.init_sent) return unexpected(std::string("Initialize has already been sent"));
    const HostOptions& o = d.options;
    ipc::Initialize init;
    init.guest_id = ipc::GuestId::random();
    ipc::WindowConfig window;
    window.id = o.window_id;
    window.window_type = o.window_type;
    window.title = window_title();
    window.width = d.width;
    window.height = d.height;
    // Physical pixels are rounded up: a width of 801 at scale 1.25 is 1001.25 and becomes 1002, so
    // the surface covers the whole logical area.
    window.physical_width = zorvan::framework::scale_up(d.width, d.scale);
    window.physical_height = zorvan::framework::scale_up(d.height, d.scale);
    window.scale_factor = d.scale;
    window.mode = o.window_mode;
    init.windows.push_back(std::move(window));
    init.host_factor = o.host_factor;
    init.host_mode = o.host_mode;
    init.capabilities.size = {8192, 8192};
    init.capabilities.modes = {o.host_mode};
    init.capabilities.client_id = o.client_id;
    init.capabilities.language = o.language;
    init.capabilities.locale = o.locale;
    init.capabilities.color_scheme = o.color_scheme;
    // Stored before sending, because the next line moves init away and handle_ack needs a copy to
    // compare with.
    d.init = init;
    if (auto ok = d.send(ipc::HostToGuest{std::move(init)}); !ok) return ok;
    // Set after a successful send, so a failed attempt can be repeated; the repetition uses a new
    // guest id.
    d.init_sent = true;
    logger()->info("Sent Initialize guest_id={} window={} {}x{} scale={}",
                   d.init.guest_id.to_string(), o.window_id, d.width, d.height, d.scale);
    return {};
}

// Returns at once if the acknowledgement has already been handled. An answer that does not match
// gives an error here although ack is set.
Result<ipc::InitializeAck, std::string> Host::wait_initialize_ack(Millis timeout) {
    auto& d = *impl_;
    if (auto ok = d.pump_until([&] { return d.ack.has_value(); }, timeout, "InitializeAck"); !ok) {
        return unexpected(std::move(ok).error());
    }
    if (!d.ack_error.empty()) return unexpected(d.ack_error);
    return *d.ack;
}

// Returns the current ring, which may have been announced long ago; it does not wait for a newer
// one after a resize.
Result<ipc::AnnounceGpuSurfaces, std::string> Host::wait_surfaces(Millis timeout) {
    auto& d = *impl_;
    if (auto ok =
            d.pump_until([&] { return d.surfaces.has_value(); }, timeout, "AnnounceGpuSurfaces");
        !ok) {
        return unexpected(std::move(ok).error());
    }
    return *d.surfaces;
}

Result<void, std::string> Host::send(const ipc::HostToGuest& message) {
    return impl_->send(message);
}

Result<void, std::string> Host::send_input(const ipc::HidEvent& event) {
    return impl_->send(ipc::Input{impl_->options.window_id, event});
}

// Without a scale the current one is kept. Success means the message was queued, not that the
// guest has adapted: its new ring, if any, arrives later through handle_surfaces.
Result<void, std::string> Host::resize(std::uint32_t width, std::uint32_t height,
                                       std::optional<float> scale) {
    auto& d = *impl_;
    float s = scale.value_or(d.scale);
    if (width == 0 || height == 0) return unexpected(std::string("the window size must not be 0"));
    if (!(s > 0.0f) || s > 16.0f) {
        return unexpected(std::string("the scale must be above 0 and at most 16"));
    }
    ipc::Resize message{d.options.window_id,
                        width,
                        height,
                        zorvan::framework::scale_up(width, s),
                        zorvan::framework::scale_up(height, s),
                        s};
    if (auto ok = d.send(message); !ok) return ok;
    // Updated after the send, so a failed resize leaves the size the guest was last told.
    d.width = width;
    d.height = height;
    d.scale = s;
    return {};
}

Result<void, std::string> Host::set_visibility(bool visible, bool minimized) {
    return impl_->send(ipc::VisibilityChanged{impl_->options.window_id, visible, minimized, false});
}

Result<void, std::string> Host::close_window() {
    return impl_->send(ipc::CloseWindow{impl_->options.window_id});
}

// Just queues the request; wait_exit tells whether the guest has ended.
Result<void, std::string> Host::shutdown(std::string text, std::uint32_t code) {
    return impl_->send(ipc::Shutdown{std::move(text), code});
}

Result<ipc::MetricsReport, std::string> Host::request_metrics(std::uint64_t echo_1,
                                                              std::uint64_t echo_2,
                                                              std::optional<Millis> timeout) {
    auto& d = *impl_;
    // Taken before the send, which may itself read messages. Reports from before this call are
    // skipped, even if they carry the same two echo values.
    std::size_t first = d.metrics.size();
    if (auto ok = d.send(ipc::RequestMetrics{echo_1, echo_2}); !ok) {
        return unexpected(std::move(ok).error());
    }
    std::optional<ipc::MetricsReport> found;
    auto answered = [&] {
        // Scans from first on every check. Reports with other echo values are passed over and stay
        // in metrics.
        for (std::size_t i = first; i < d.metrics.size() && !found; ++i) {
            if (d.metrics[i].echo_1 == echo_1 && d.metrics[i].echo_2 == echo_2)
                found = d.metrics[i];
        }
        return found.has_value();
    };
    if (auto ok = d.pump_until(answered, timeout.value_or(d.options.timeout),
                               fmt::format("MetricsReport {} {}", echo_1, echo_2));
        !ok) {
        return unexpected(std::move(ok).error());
    }
    return *found;
}

// The returned number n is answered once marks_answered() is at least n. The counter goes up after
// a successful send, so a failed attempt does not leave a number that would never be answered.
Result<std::uint64_t, std::string> Host::send_mark() {
    auto& d = *impl_;
    if (auto ok = d.send(ipc::RequestMetrics{kMarkMarker, d.marks_sent + 1}); !ok) {
        return unexpected(std::move(ok).error());
    }
    return ++d.marks_sent;
}

// Tells the guest that the host is gone. After this, sends fail and connected() is false, but the
// guest process is not waited for.
void Host::close_channels() {
    impl_->close_channels();
}

// Handles at most one batch of pending messages without waiting. It reports success even if the
// guest has disconnected; ask connected() for that.
Result<void, std::string> Host::poll() {
    impl_->drain([] { return false; });
    return {};
}

// Runs for the whole duration, even if the guest disconnects meanwhile; just an interrupt ends it
// early.
void Host::pump_for(Millis duration) {
    auto& d = *impl_;
    auto deadline = Clock::now() + duration;
    for (;;) {
        d.drain([] { return false; });
        Millis left = remaining(deadline);
        if (left.count() <= 0 || interrupt_requested()) return;
        // Without a channel, poll gets no descriptors and serves as a sleep of at most one slice.
        pollfd p{d.from_guest.get(), POLLIN, 0};
        ::poll(d.from_guest ? &p : nullptr, d.from_guest ? 1 : 0, poll_ms(left));
    }
}

// Waits for a descriptor of the caller while still handling the guest's messages, so the guest
// does not stall on a full queue. False means time-out or interrupt. Without a time-out it goes on
// in slices of 200 ms.
bool Host::wait_fd_readable(int fd, std::optional<Millis> timeout) {
    auto& d = *impl_;
    auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        d.drain([] { return false; });
        if (interrupt_requested()) return false;
        Millis left = timeout ? remaining(deadline) : kPollSlice;
        if (left.count() <= 0) return false;
        pollfd p[2] = {{fd, POLLIN, 0}, {d.from_guest.get(), POLLIN, 0}};
        ::poll(p, d.from_guest ? 2 : 1, poll_ms(left));
        // Hang-up and error count as readable, so that the caller's next read returns the end or
        // the error instead of this wait going on forever.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) return true;
    }
}

Result<ipc::FramePresented, std::string> Host::wait_frame(std::optional<Millis> timeout) {
    auto& d = *impl_;
    // Frames handled before the call do not count. One that was already in the queue does, so the
    // result may show the state before the caller's last input; wait_fresh_frame excludes that.
    std::uint64_t before = d.frames;
    if (auto ok = d.pump_until([&] { return d.frames > before; },
                               timeout.value_or(d.options.timeout), "a frame");
        !ok) {
        return unexpected(std::move(ok).error());
    }
    return *d.last_frame;
}

Result<ipc::FramePresented, std::string> Host::wait_fresh_frame(std::optional<Millis> timeout) {
    auto& d = *impl_;
    Millis total = timeout.value_or(d.options.timeout);
    auto deadline = Clock::now() + total;
    // The guest answers metrics in its message pump, before it renders the turn's frame:
    // a frame after the answer has seen everything sent before the request.
    if (auto report = request_metrics(kSyncMarker, ++d.sync_sequence, total); !report) {
        return unexpected(std::move(report).error());
    }
    // request_metrics stopped reading right after the answer, so a frame sent behind it is still
    // queued and counts for wait_frame. At least 1 ms is passed on, even if the answer used up the
    // time.
    return wait_frame(std::max(remaining(deadline), Millis(1)));
}

// Covers just a guest started through launch. On success its leftover surfaces have been removed,
// so names from the last ring can no longer be opened.
Result<ExitStatus, std::string> Host::wait_exit(std::optional<Millis> timeout) {
    auto& d = *impl_;
    if (!d.launched) return unexpected(std::string("no guest was started"));
    Millis total = timeout.value_or(d.options.timeout);
    auto deadline = Clock::now() + total;
    for (;;) {
        // Keep reading: a guest blocked on a full queue would never get to exit.
        d.drain([] { return false; });
        if (auto status = d.guest.try_wait()) {
            // Messages sent shortly before the exit are still in the channel; this brings up to
            // one more batch of them into the record.
            d.drain([] { return false; });
            logger()->info("Guest ended: {}", status->describe());
            d.remove_leftover_surfaces();
            return *status;
        }
        if (interrupt_requested()) return unexpected(std::string("interrupted"));
        Millis left = remaining(deadline);
        if (left.count() <= 0) {
            return unexpected(fmt::format("the guest is still running after {} ms", total.count()));
        }
        // Either descriptor may be -1, and poll skips negative ones, so the count can stay 2.
        // Without a pidfd the slices shrink to 10 ms so that try_wait runs often enough.
        pollfd p[2] = {{d.guest.pidfd(), POLLIN, 0}, {d.from_guest.get(), POLLIN, 0}};
        Millis slice = d.guest.pidfd() >= 0 ? left : std::min(left, Millis(10));
        ::poll(p, 2, poll_ms(slice));
    }
}

// Does not read the guest's messages while it waits. Whatever the guest could not release is
// removed afterwards.
ExitStatus Host::kill_guest(Millis grace) {
    auto status = impl_->guest.terminate(grace);
    logger()->info("Guest stopped: {}", status.describe());
    impl_->remove_leftover_surfaces();
    return status;
}

// The view points into the mapped shared memory and is not a copy. It becomes invalid when a new
// ring is announced, which can happen in any call that reads messages, so use it before the next
// wait, poll or send. snapshot makes a copy that lasts.
Result<SurfaceView, std::string> Host::presented_surface() const {
    const auto& d = *impl_;
    if (!d.last_frame) return unexpected(std::string("no frame has been presented"));
    const auto& f = *d.last_frame;
    // Between a new announcement and its first frame, last_frame still names the old epoch, whose
    // mappings are gone; that case ends here.
    if (!d.surfaces || d.surfaces->epoch != f.epoch || f.surface_index >= d.mapped.size()) {
        return unexpected(
            fmt::format("frame {} of epoch {} names no announced surface", f.frame_id, f.epoch));
    }
    const auto& s = d.surfaces->surfaces[f.surface_index];
    const auto& m = d.mapped[f.surface_index];
    if (m.data() == nullptr) {
        return unexpected("the presented surface is not mapped: " + d.map_error);
    }
    return SurfaceView{m.data(), s.width, s.height, s.stride, f.epoch, f.frame_id};
}

// Copies row by row because the surface may have padding: with width 100 and stride 448, 400 bytes
// of each row are copied and 48 are left out, which gives the tight rows Image promises.
Result<Image, std::string> Host::snapshot() const {
    auto view = presented_surface();
    if (!view) return unexpected(std::move(view).error());
    Image image;
    image.width = view->width;
    image.height = view->height;
    std::size_t row = static_cast<std::size_t>(view->width) * 4;
    image.bgra.resize(row * view->height);
    for (std::uint32_t y = 0; y < view->height; ++y) {
        std::memcpy(image.bgra.data() + row * y,
                    view->data + static_cast<std::size_t>(view->stride) * y, row);
    }
    return image;
}

// Replaces the earlier callback; an empty function turns it off.
void Host::set_frame_callback(std::function<void(const ipc::FramePresented&)> callback) {
    impl_->on_frame = std::move(callback);
}

const HostOptions& Host::options() const {
    return impl_->options;
}
// The same value goes to the guest as ZORVAN_APP_ID and is the fallback for the window title.
std::string Host::app_id() const {
    return impl_->options.app_id.value_or(default_app_id(impl_->options.guest_argv));
}
std::string Host::window_title() const {
    return impl_->options.window_title.value_or(app_id());
}
const std::string& Host::socket_path() const {
    return impl_->socket_path;
}
const ipc::GuestId& Host::guest_id() const {
    return impl_->init.guest_id;
}
// Default-constructed until send_initialize has filled it; the same holds for guest_id().
const ipc::Initialize& Host::initialize_message() const {
    return impl_->init;
}
const std::optional<ipc::InitializeAck>& Host::initialize_ack() const {
    return impl_->ack;
}
const std::optional<ipc::AnnounceGpuSurfaces>& Host::surfaces() const {
    return impl_->surfaces;
}
const std::optional<ipc::FramePresented>& Host::last_frame() const {
    return impl_->last_frame;
}
// Leaves out frames dropped for an old epoch and frames held back for a ring in doubt.
std::uint64_t Host::frames_presented() const {
    return impl_->frames;
}
std::uint64_t Host::marks_answered() const {
    return impl_->marks_answered;
}
const std::vector<ipc::MetricsReport>& Host::metrics_reports() const {
    return impl_->metrics;
}
const GuestRecord& Host::record() const {
    return impl_->record;
}
const std::vector<std::string>& Host::faults() const {
    return impl_->faults;
}
const std::vector<RefusedPeer>& Host::refused_peers() const {
    return impl_->refused;
}
// True from a successful accept_guest until either side closes the channel; it says nothing about
// whether the process is running.
bool Host::connected() const {
    return impl_->from_guest.valid();
}
pid_t Host::guest_pid() const {
    return impl_->guest.pid();
}
bool Host::guest_running() const {
    return impl_->guest.running();
}
const std::optional<ExitStatus>& Host::exit_status() const {
    return impl_->guest.status();
}
// The size last requested, which need not be the size of the surfaces the guest announced.
std::uint32_t Host::width() const {
    return impl_->width;
}
std::uint32_t Host::height() const {
    return impl_->height;
}
float Host::scale() const {
    return impl_->scale;
}

}  // namespace devhost
