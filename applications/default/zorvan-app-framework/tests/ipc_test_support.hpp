/*
 * Supplies the codec tests with hand-built byte strings and with fixed messages to encode. The
 * byte helpers return Bytes, so expected encodings can be joined piece by piece with operator+.
 * The samples build on each other: the guest id and windows go into sample_initialize, whose
 * windows return in the InitializeAck, and every sample input event is wrapped in an Input
 * message. Changing one sample value therefore changes each message that contains it. Everything
 * is returned by value, so a test can modify its copy without affecting others.
 */
#pragma once
// Helpers shared by the ipc codec tests: hex byte strings and sample messages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/codec.hpp"
#include "ipc/messages.hpp"
#include "runtime/guest_capabilities.hpp"

namespace zorvan::framework::ipc::test {

using Bytes = std::vector<std::uint8_t>;

// "02 00 00 00, 77 31" -> bytes; spaces and commas are separators.
inline Bytes hex(std::string_view text) {
    Bytes out;
    // Holds the first digit of a pair, or -1 when none is waiting. Separators do not reset it, so
    // "0 2" gives the single byte 0x02, and an odd digit at the end is dropped.
    int high = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        // Any character that is not a hex digit is skipped, not just spaces and commas. Words in
        // the text would still add bytes through their letters a to f.
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            // For "77" this is 7 * 16 + 7 = 119, or 0x77.
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// Takes the left side by value, so chained sums append to a temporary. Bytes is an alias of a std
// type, so argument lookup does not find this operator: callers outside this namespace need a
// using declaration.
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}

// Shifting fixes the byte order whatever the host uses: 0x01020304 becomes 04 03 02 01.
inline Bytes le_u32(std::uint32_t v) {
    Bytes out(4);
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

inline Bytes le_u64(std::uint64_t v) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

// A string is its length as eight little-endian bytes, then its characters with no terminator:
// "ab" gives 02, seven zero bytes, 61 62. The length counts bytes, not characters, so an accented
// letter in UTF-8 counts as 2.
inline Bytes text_bytes(std::string_view s) {
    Bytes out = le_u64(s.size());
    for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

// Writes bytes in a form that hex reads back to the same bytes: 0 and 255 give "00 FF", with no
// space at the end.
inline std::string to_hex(const Bytes& bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(' ');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

inline GuestId sample_guest_id() {
    // The result of parse is dereferenced without a check, so the literal must stay in the
    // hyphenated form that parse accepts. Other tests compare against the same text.
    return *GuestId::parse("550e8400-e29b-41d4-a716-446655440000");
}

inline WindowConfig sample_window(std::string id = "main") {
    WindowConfig w;
    w.id = std::move(id);
    w.window_type = WindowType::Type2;
    w.title = "Checkers";
    w.width = 800;
    w.height = 600;
    // The physical size is the logical size times scale_factor: 800 * 2 = 1600 and 600 * 2 = 1200.
    // Keep the three in step when changing one.
    w.physical_width = 1600;
    w.physical_height = 1200;
    w.scale_factor = 2.0f;
    // One pair is set and the other is not, so a single window covers both states of an optional
    // pair.
    w.pair_1 = U32Pair{7, 9};
    w.pair_2 = std::nullopt;
    w.flag_1 = true;
    w.flag_2 = false;
    w.mode = WindowMode::Mode1;
    return w;
}

// The checkers game's capabilities: flags 1, 0 and 0, size 4096 by 4096, mode 0, number 1,
// selector 0, no native resolution, no initial window size, ring size 1.
inline GuestCapabilities checkers_capabilities() {
    return capabilities::kJumpboard;
}

inline Initialize sample_initialize() {
    Initialize m;
    m.guest_id = sample_guest_id();
    m.windows = {sample_window("main"), sample_window("second")};
    // Makes the second window differ from the first in more than its id, so swapping or repeating
    // a window would be noticed.
    m.windows[1].pair_2 = U32Pair{1, 2};
    m.host_factor = 1.5f;
    m.host_mode = HostMode::Mode3;
    m.capabilities.flag_1 = true;
    m.capabilities.flag_2 = true;
    m.capabilities.size = Size{8192, 8192};
    m.capabilities.modes = {HostMode::Mode0, HostMode::Mode2};
    m.capabilities.client_id = "client-7";
    m.capabilities.language = "en";
    m.capabilities.locale = std::nullopt;
    m.capabilities.color_scheme = ColorScheme::Dark;
    return m;
}

// The rows for one event type vary its optional parts: PointerDown and PointerMove come with and
// without pressure, KeyDown with and without text, and modifiers are none, ctrl or all. Timestamps
// are arbitrary labels and do not increase through the list.
inline std::vector<HidEvent> sample_hid_events() {
    KeyModifiers ctrl;
    ctrl.ctrl = true;
    KeyModifiers all{true, true, true, true, true, true};
    return {
        PointerDown{1, {10.0f, 20.5f}, MouseButton::Left, {}, std::nullopt, 5},
        PointerDown{2, {-1.0f, 3.25f}, MouseButton::Forward, ctrl, 0.5f, 6},
        PointerUp{1, {10.0f, 20.5f}, MouseButton::Right, all, 7},
        PointerMove{3, {100.0f, 200.0f}, {}, 0.75f, 8},
        PointerMove{3, {0.0f, 0.0f}, ctrl, std::nullopt, 9},
        PointerCancel{3, 17},
        Scroll{{1.0f, 2.0f}, ScrollDelta::pixels(0.0f, -3.5f), {}, 10},
        Scroll{{1.0f, 2.0f}, ScrollDelta::lines(1.0f, 0.0f), ctrl, 11},
        KeyDown{KeyCode::of(KeyCodeName::A), 0, {}, std::string("a"), false, 1000},
        KeyDown{KeyCode::of(KeyCodeName::Grave), 50, all, std::nullopt, true, 12},
        KeyDown{KeyCode::unknown_key(65), 30, {}, std::string("\xC3\xA9"), false, 13},
        KeyUp{KeyCode::unknown_key(65), 30, {}, 7},
        KeyUp{KeyCode::of(KeyCodeName::Enter), 36, ctrl, 14},
        CompositionStart{5},
        CompositionUpdate{"\xE3\x81\x8B", 1, 15},
        CompositionEnd{"\xE3\x81\x8B\xE3\x81\xAA", 16},
        Paste{"pasted text", 17},
        Paste{"", 18},
    };
}

inline std::vector<HostToGuest> sample_host_messages() {
    std::vector<HostToGuest> out;
    out.emplace_back(sample_initialize());
    // Apart from the id everything keeps its default, as a counterpart to the filled Initialize
    // before it.
    Initialize empty;
    empty.guest_id = GuestId{};
    out.emplace_back(empty);
    out.emplace_back(WindowOpened{"w2", WindowType::Type5, "Second", 300, 200, Point{4.0f, 5.0f}});
    out.emplace_back(WindowOpened{"", WindowType::Type0, "", 0, 0, std::nullopt});
    out.emplace_back(CloseWindow{"w1"});
    // Adds one Input per sample event, 18 in all, so positions in the result after this point
    // shift when an event is added.
    for (const auto& e : sample_hid_events()) out.emplace_back(Input{"main", e});
    out.emplace_back(VisibilityChanged{"main", true, false, true});
    out.emplace_back(Resize{"main", 800, 600, 1600, 1200, 2.0f});
    out.emplace_back(RequestMetrics{5, 7});
    out.emplace_back(Shutdown{"bye", 3});
    // The bytes 01 02 03 are not JSON text, so this sample suits only code that carries RawJson
    // without parsing it.
    out.emplace_back(JsonPayload{"payload", RawJson{hex("01 02 03")}});
    out.emplace_back(JsonPayload{"", RawJson{}});
    out.emplace_back(HostMessage9{"nine", true});
    out.emplace_back(RequestGpuSurfaces{1, 2, 3, 4, 5, 3, SurfaceKind::Kind2});
    out.emplace_back(BinaryPayload{hex("00 FF 10")});
    out.emplace_back(BinaryPayload{});
    out.emplace_back(HostMessage12{"twelve"});
    return out;
}

inline std::vector<GuestToHost> sample_guest_messages() {
    std::vector<GuestToHost> out;
    out.emplace_back(
        InitializeAck{sample_guest_id(), checkers_capabilities(), sample_initialize().windows});
    // Starts from the checkers set and fills in the two sizes that it leaves out, so the optional
    // sizes are covered both absent and present. It is a local copy, not one of the shared
    // constants.
    GuestCapabilities plugbay = checkers_capabilities();
    plugbay.size = Size{8192, 8192};
    plugbay.initial_window_size = Size{900, 580};
    plugbay.native_resolution = Size{640, 480};
    plugbay.selector = static_cast<CapabilitySelector>(200);
    plugbay.ring_size = 3;
    out.emplace_back(InitializeAck{sample_guest_id(), plugbay, {}});
    out.emplace_back(
        OpenWindow{WindowType::Type1, "Open", Size{10, 20}, Point{1.5f, 2.5f}, std::string("ref")});
    out.emplace_back(OpenWindow{WindowType::Type0, "", std::nullopt, std::nullopt, std::nullopt});
    out.emplace_back(GuestMessage2{"two"});
    out.emplace_back(MetricsReport{5, 7, 0, 0.0f, 0, 0, 1, {}});
    // The entry "b" is listed before "a", so keeping the given order and sorting by key lead to
    // different results.
    out.emplace_back(MetricsReport{
        1, 2, 3, 4.5f, 6, 7, 8, {{"b", WindowMetrics{1, 2, 3}}, {"a", WindowMetrics{4, 5, 6}}}});
    out.emplace_back(GuestMessage4{static_cast<GuestMessage4Kind>(33), U32Pair{1, 2},
                                   ImageBlock{1, 2, 3, 4, hex("DE AD BE EF")}});
    out.emplace_back(GuestMessage4{static_cast<GuestMessage4Kind>(0), std::nullopt, std::nullopt});
    // This run of GuestMessage5 samples changes the kind of TypedValue each time, from Text
    // through Pair1 and Pair2 to Flag3 up to Flag6.
    out.emplace_back(GuestMessage5{"five", TypedValue{TypedValue::Text{"t"}}, RawJson{hex("01")}});
    out.emplace_back(GuestMessage5{"", TypedValue{TypedValue::Pair1{1, 2}}, RawJson{}});
    out.emplace_back(GuestMessage5{"p2", TypedValue{TypedValue::Pair2{3, 4}}, RawJson{}});
    out.emplace_back(GuestMessage5{"f3", TypedValue{TypedValue::Flag3{true}}, RawJson{}});
    out.emplace_back(GuestMessage5{"f4", TypedValue{TypedValue::Flag4{false}}, RawJson{}});
    out.emplace_back(GuestMessage5{"f5", TypedValue{TypedValue::Flag5{true}}, RawJson{}});
    out.emplace_back(GuestMessage5{"f6", TypedValue{TypedValue::Flag6{true}}, RawJson{hex("02")}});
    out.emplace_back(GuestMessage6{static_cast<GuestMessage6Kind>(4), "six", 66});
    out.emplace_back(GuestMessage7{1.0f, -2.0f, 3.5f, 0.25f, 77});
    out.emplace_back(GuestMessage8{static_cast<GuestMessage8Kind>(6), "eight", 0xFF});
    // Pairs an io_surface handle with an Other handle, so one message carries both handle forms.
    out.emplace_back(AnnounceGpuSurfaces{
        2,
        SurfaceKind::Kind1,
        2,
        {SurfaceDescriptor{0, 800, 600, 3200, SurfaceHandle::io_surface(11)},
         SurfaceDescriptor{1, 800, 600, 3200,
                           SurfaceHandle{SurfaceHandle::Other{9, 1, 2, 3, 4}}}}});
    out.emplace_back(FramePresented{3, 42, 1, {}, std::nullopt});
    out.emplace_back(FramePresented{4, 43, 0, {Rect{1, 2, 3, 4}, Rect{5, 6, 7, 8}}, 99u});
    return out;
}

}  // namespace zorvan::framework::ipc::test
