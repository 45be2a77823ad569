/*
 * Keeps a log of the messages a guest sent and renders it as text lines. GuestRecord::add stores
 * messages in order of arrival but folds a run of consecutive FramePresented messages into one
 * entry, so a guest that renders for a long time does not grow the log with every frame. count and
 * report_lines undo that folding from the entry's count and its last frame. describe produces the
 * text of a single message and is also usable on its own, for example for log output.
 */
#include "devhost/guest_record.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace devhost {
namespace {

std::string size_text(const std::optional<ipc::Size>& size) {
    return size ? fmt::format("{}x{}", size->width, size->height) : std::string("none");
}

// The handle decides how the surface is named: an IoSurface prints its id, anything else is taken
// to be Other, for which std::get would throw if the variant held a further alternative.
std::string describe_surface(const ipc::SurfaceDescriptor& s) {
    std::string handle;
    if (const auto* io = std::get_if<ipc::SurfaceHandle::IoSurface>(&s.handle.value)) {
        handle = fmt::format("id={}", io->surface_id);
    } else {
        const auto& other = std::get<ipc::SurfaceHandle::Other>(s.handle.value);
        handle = fmt::format("other={} {},{},{},{}", other.number, other.value_1, other.value_2,
                             other.value_3, other.value_4);
    }
    return fmt::format("[{}: {}x{} stride={} {}]", s.index, s.width, s.height, s.stride, handle);
}

}  // namespace

// Picks the format at compile time from the type held by the variant. The lambda captures the
// whole message because variant_name wants the variant and not its content. Types without a branch
// of their own print just their name, so a new message type still compiles and shows up in
// reports.
std::string describe(const ipc::GuestToHost& message) {
    return std::visit(
        [&](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            std::string name(ipc::variant_name(message));
            if constexpr (std::is_same_v<T, ipc::InitializeAck>) {
                const auto& c = m.capabilities;
                return fmt::format(
                    "{} guest_id={} windows={} flags={},{},{} size={}x{} mode={} number={} "
                    "selector={} native_resolution={} initial_window_size={} ring_size={}",
                    name, m.guest_id.to_string(), m.windows.size(), c.flag_1, c.flag_2, c.flag_3,
                    c.size.width, c.size.height, static_cast<unsigned>(c.mode), c.number,
                    static_cast<unsigned>(c.selector), size_text(c.native_resolution),
                    size_text(c.initial_window_size), c.ring_size);
            } else if constexpr (std::is_same_v<T, ipc::AnnounceGpuSurfaces>) {
                std::string line = fmt::format("{} epoch={} count={}", name, m.epoch, m.count);
                // Kind1 is the kind the host expects; the field is printed just when it differs,
                // as are rects and extra of a frame when they are present.
                if (m.kind != ipc::SurfaceKind::Kind1) {
                    line += fmt::format(" kind={}", static_cast<unsigned>(m.kind));
                }
                for (const auto& s : m.surfaces) line += " " + describe_surface(s);
                return line;
            } else if constexpr (std::is_same_v<T, ipc::FramePresented>) {
                std::string line = fmt::format("{} epoch={} frame={} surface={}", name, m.epoch,
                                               m.frame_id, m.surface_index);
                if (!m.rects.empty()) line += fmt::format(" rects={}", m.rects.size());
                if (m.extra) line += fmt::format(" extra={}", *m.extra);
                return line;
            } else if constexpr (std::is_same_v<T, ipc::MetricsReport>) {
                return fmt::format(
                    "{} echo_1={} echo_2={} value_3={} value_4={} value_5={} value_6={} "
                    "value_7={} windows={}",
                    name, m.echo_1, m.echo_2, m.value_3, m.value_4, m.value_5, m.value_6, m.value_7,
                    m.windows.size());
            } else if constexpr (std::is_same_v<T, ipc::OpenWindow>) {
                return fmt::format("{} type={} title={}", name,
                                   static_cast<unsigned>(m.window_type),
                                   ipc::debug_string(m.title));
            } else if constexpr (std::is_same_v<T, ipc::GuestMessage2> ||
                                 std::is_same_v<T, ipc::GuestMessage6> ||
                                 std::is_same_v<T, ipc::GuestMessage8> ||
                                 std::is_same_v<T, ipc::GuestMessage5>) {
                return fmt::format("{} text={}", name, ipc::debug_string(m.text));
            } else {
                return name;
            }
        },
        message);
}

// Three frames, a MetricsReport and one more frame give three entries with the counts 3, 1 and 1.
// A folded entry keeps the first frame as its message and the newest in last_frame; the frames
// between them are counted but not kept.
void GuestRecord::add(const ipc::GuestToHost& message) {
    if (const auto* frame = std::get_if<ipc::FramePresented>(&message)) {
        if (!entries_.empty() &&
            std::holds_alternative<ipc::FramePresented>(entries_.back().message)) {
            entries_.back().count += 1;
            entries_.back().last_frame = *frame;
            return;
        }
        entries_.push_back(RecordEntry{message, 1, *frame});
        return;
    }
    entries_.push_back(RecordEntry{message, 1, {}});
}

// variant_index is the position of the type in the GuestToHost variant. Sums the entry counts, so
// folded frames are included: entries of 3 and 1 frames yield 4.
std::uint64_t GuestRecord::count(std::size_t variant_index) const {
    std::uint64_t n = 0;
    for (const auto& entry : entries_) {
        if (entry.message.index() == variant_index) n += entry.count;
    }
    return n;
}

// An entry of 5 frames gives the first frame, "... 3 more FramePresented" and the last frame; an
// entry of 2 gives just the two frames, and a single message gives one line.
std::vector<std::string> GuestRecord::report_lines() const {
    std::vector<std::string> lines;
    for (const auto& entry : entries_) {
        lines.push_back(describe(entry.message));
        if (entry.count > 2) {
            lines.push_back(fmt::format("... {} more FramePresented", entry.count - 2));
        }
        if (entry.count > 1) lines.push_back(describe(ipc::GuestToHost{entry.last_frame}));
    }
    return lines;
}

}  // namespace devhost
