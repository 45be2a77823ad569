#pragma once
// The host IPC message sets (HostToGuest, GuestToHost) and the input events inside `Input`.
// Plain aggregates, each record described once by ZORVAN_IPC_RECORD (ipc/record.hpp) with
// its fields in wire order; the byte encoding (ipc/codec.hpp) and the debug texts that logs
// print (declared at the end) are derived from those descriptions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ipc/record.hpp"

namespace zorvan::framework::ipc {

// How an enumeration travels: a u32 index below `count`, equal to the enumerator's value
// less `first`; `label` names it in decode errors.
template <typename E>
struct WireEnum;
#define ZORVAN_IPC_ENUM(E, count_, label_, first_)        \
    template <>                                           \
    struct WireEnum<E> {                                  \
        static constexpr std::uint32_t count = count_;    \
        static constexpr std::string_view label = label_; \
        static constexpr std::uint32_t first = first_;    \
    };

// The label decode errors name a variant's index by.
template <typename V>
struct WireVariant;
#define ZORVAN_IPC_VARIANT(V, label_)                     \
    template <>                                           \
    struct WireVariant<V> {                               \
        static constexpr std::string_view label = label_; \
    };

// ---------------------------------------------------------------------------------------
// Small shared records
// ---------------------------------------------------------------------------------------

// One field a line in the records below.
// clang-format off
// A (f32, f32) pair: x then y on the wire.
struct Point {
    ZORVAN_IPC_RECORD(Point,
        (float, x, 0.0f),
        (float, y, 0.0f))
};

// A (u32 width, u32 height) pair.
struct Size {
    ZORVAN_IPC_RECORD(Size,
        (std::uint32_t, width, 0),
        (std::uint32_t, height, 0))
};

// A (u32, u32) pair of no fixed meaning (carried, never read by guests).
struct U32Pair {
    ZORVAN_IPC_RECORD(U32Pair,
        (std::uint32_t, first, 0),
        (std::uint32_t, second, 0))
};

// A record of four u32 (`FramePresented.rects`); guests always send an empty list.
struct Rect {
    ZORVAN_IPC_RECORD(Rect,
        (std::uint32_t, x, 0),
        (std::uint32_t, y, 0),
        (std::uint32_t, width, 0),
        (std::uint32_t, height, 0))
};

// ---------------------------------------------------------------------------------------
// Input events
// ---------------------------------------------------------------------------------------

// Six bools, in this order in memory and on the wire (6 bytes).
struct KeyModifiers {
    ZORVAN_IPC_RECORD(KeyModifiers,
        (bool, shift, false),
        (bool, ctrl, false),
        (bool, alt, false),
        (bool, meta, false),
        (bool, caps_lock, false),
        (bool, num_lock, false))
};

// In-process numbers 1..5; on the wire the index 0..4 (number - 1).
enum class MouseButton : std::uint8_t { Left = 1, Right = 2, Middle = 3, Back = 4, Forward = 5 };
inline constexpr std::uint32_t kMouseButtonCount = 5;

enum class ScrollUnit : std::uint8_t { Lines = 0, Pixels = 1 };  // wire index 0, 1
ZORVAN_IPC_ENUM(MouseButton, kMouseButtonCount, "MouseButton", 1)
ZORVAN_IPC_ENUM(ScrollUnit, 2, "ScrollDelta variant", 0)

// `ScrollDelta::Lines(x, y)` or `ScrollDelta::Pixels(x, y)`: u32 index, then x, then y.
struct ScrollDelta {
    ZORVAN_IPC_RECORD(ScrollDelta,
        (ScrollUnit, unit, ScrollUnit::Lines),
        (float, x, 0.0f),
        (float, y, 0.0f))
    static constexpr ScrollDelta lines(float dx, float dy) { return {ScrollUnit::Lines, dx, dy}; }
    static constexpr ScrollDelta pixels(float dx, float dy) { return {ScrollUnit::Pixels, dx, dy}; }
};

// The 84 KeyCode variants; the enumerator value is the wire index. `Unknown` (83) carries
// the host's own key number in `KeyCode::unknown`.
enum class KeyCodeName : std::uint8_t {
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,  // 0-25
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,                    // 26-35
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,                             // 36-47
    Left, Right, Up, Down, Home, End, PageUp, PageDown,                            // 48-55
    Backspace, Delete, Insert, Tab, Enter, Space,                                  // 56-61
    Shift, Control, Alt, Meta, CapsLock, NumLock, ScrollLock,                      // 62-68
    Escape, PrintScreen, Pause,                                                    // 69-71
    Minus, Equals, LeftBracket, RightBracket, Semicolon, Quote, Backslash, Comma,  // 72-79
    Period, Slash, Grave,                                                          // 80-82
    Unknown,                                                                       // 83
};
inline constexpr std::uint32_t kKeyCodeCount = 84;
ZORVAN_IPC_ENUM(KeyCodeName, kKeyCodeCount, "KeyCode variant", 0)

// The variant name of a key ("A", "Num0", "PageUp", "Unknown").
std::string_view key_code_name(KeyCodeName name);

// A KeyCode: a named key, or `Unknown` with the host's number. For named keys `unknown`
// stays 0, so that the defaulted comparison is the variant comparison.
struct KeyCode {
    KeyCodeName name = KeyCodeName::Unknown;
    std::uint32_t unknown = 0;

    static constexpr KeyCode of(KeyCodeName key) { return {key, 0}; }
    static constexpr KeyCode unknown_key(std::uint32_t number) {
        return {KeyCodeName::Unknown, number};
    }
    constexpr bool is_unknown() const { return name == KeyCodeName::Unknown; }
    friend bool operator==(const KeyCode&, const KeyCode&) = default;
};

struct PointerDown {
    ZORVAN_IPC_RECORD(PointerDown,
        (std::uint32_t, pointer_id, 0),
        (Point, position, {}),
        (MouseButton, button, MouseButton::Left),
        (KeyModifiers, modifiers, {}),
        (std::optional<float>, pressure, {}),
        (std::uint64_t, timestamp_ns, 0))
};

struct PointerUp {
    ZORVAN_IPC_RECORD(PointerUp,
        (std::uint32_t, pointer_id, 0),
        (Point, position, {}),
        (MouseButton, button, MouseButton::Left),
        (KeyModifiers, modifiers, {}),
        (std::uint64_t, timestamp_ns, 0))
};

struct PointerMove {
    ZORVAN_IPC_RECORD(PointerMove,
        (std::uint32_t, pointer_id, 0),
        (Point, position, {}),
        (KeyModifiers, modifiers, {}),
        (std::optional<float>, pressure, {}),
        (std::uint64_t, timestamp_ns, 0))
};

struct PointerCancel {
    ZORVAN_IPC_RECORD(PointerCancel,
        (std::uint32_t, pointer_id, 0),
        (std::uint64_t, timestamp_ns, 0))
};

struct Scroll {
    ZORVAN_IPC_RECORD(Scroll,
        (Point, position, {}),
        (ScrollDelta, delta, {}),
        (KeyModifiers, modifiers, {}),
        (std::uint64_t, timestamp_ns, 0))
};

struct KeyDown {
    ZORVAN_IPC_RECORD(KeyDown,
        (KeyCode, key_code, {}),
        (std::uint32_t, scan_code, 0),
        (KeyModifiers, modifiers, {}),
        (std::optional<std::string>, text, {}),
        (bool, is_repeat, false),
        (std::uint64_t, timestamp_ns, 0))
};

struct KeyUp {
    ZORVAN_IPC_RECORD(KeyUp,
        (KeyCode, key_code, {}),
        (std::uint32_t, scan_code, 0),
        (KeyModifiers, modifiers, {}),
        (std::uint64_t, timestamp_ns, 0))
};

struct CompositionStart {
    ZORVAN_IPC_RECORD(CompositionStart,
        (std::uint64_t, timestamp_ns, 0))
};

struct CompositionUpdate {
    ZORVAN_IPC_RECORD(CompositionUpdate,
        (std::string, text, {}),
        (std::uint64_t, cursor_offset, 0),
        (std::uint64_t, timestamp_ns, 0))
};

struct CompositionEnd {
    ZORVAN_IPC_RECORD(CompositionEnd,
        (std::string, text, {}),
        (std::uint64_t, timestamp_ns, 0))
};

struct Paste {
    ZORVAN_IPC_RECORD(Paste,
        (std::string, text, {}),
        (std::uint64_t, timestamp_ns, 0))
};

// Variant index == wire index (0..10).
using HidEvent = std::variant<PointerDown, PointerUp, PointerMove, PointerCancel, Scroll, KeyDown,
                              KeyUp, CompositionStart, CompositionUpdate, CompositionEnd, Paste>;
ZORVAN_IPC_VARIANT(HidEvent, "HidEvent variant")

// ---------------------------------------------------------------------------------------
// Enums and records of the message sets
// ---------------------------------------------------------------------------------------

// Enumerator value == wire index. Guests copy these and never interpret them.
enum class WindowType : std::uint8_t { Type0, Type1, Type2, Type3, Type4, Type5 };
inline constexpr std::uint32_t kWindowTypeCount = 6;

enum class ColorScheme : std::uint8_t { System = 0, Light = 1, Dark = 2 };
inline constexpr std::uint32_t kColorSchemeCount = 3;

enum class HostMode : std::uint8_t { Mode0, Mode1, Mode2, Mode3 };
inline constexpr std::uint32_t kHostModeCount = 4;

enum class WindowMode : std::uint8_t { Mode0, Mode1 };
inline constexpr std::uint32_t kWindowModeCount = 2;

// Guests always send Kind1.
enum class SurfaceKind : std::uint8_t { Kind0, Kind1, Kind2 };
inline constexpr std::uint32_t kSurfaceKindCount = 3;

// GuestCapabilities.selector: a one-byte enumeration sent as a u32 index equal to its value
// (every guest uses 0). Any value 0..255 is carried.
enum class CapabilitySelector : std::uint8_t { Value0 = 0 };

// The data-less enums of the guest variants no guest sends; any value below the count is
// valid (enumerator value == wire index).
enum class GuestMessage4Kind : std::uint8_t {};  // 34 values, 0..33
inline constexpr std::uint32_t kGuestMessage4KindCount = 34;
enum class GuestMessage6Kind : std::uint8_t {};  // 5 values, 0..4
inline constexpr std::uint32_t kGuestMessage6KindCount = 5;
enum class GuestMessage8Kind : std::uint8_t {};  // 7 values, 0..6
inline constexpr std::uint32_t kGuestMessage8KindCount = 7;

ZORVAN_IPC_ENUM(WindowType, kWindowTypeCount, "WindowType", 0)
ZORVAN_IPC_ENUM(ColorScheme, kColorSchemeCount, "ColorScheme", 0)
ZORVAN_IPC_ENUM(HostMode, kHostModeCount, "HostMode", 0)
ZORVAN_IPC_ENUM(WindowMode, kWindowModeCount, "WindowMode", 0)
ZORVAN_IPC_ENUM(SurfaceKind, kSurfaceKindCount, "SurfaceKind", 0)
ZORVAN_IPC_ENUM(CapabilitySelector, 256, "GuestCapabilities.selector", 0)
ZORVAN_IPC_ENUM(GuestMessage4Kind, kGuestMessage4KindCount, "GuestMessage4.kind", 0)
ZORVAN_IPC_ENUM(GuestMessage6Kind, kGuestMessage6KindCount, "GuestMessage6.kind", 0)
ZORVAN_IPC_ENUM(GuestMessage8Kind, kGuestMessage8KindCount, "GuestMessage8.kind", 0)

// A 16-byte UUID assigned by the host; bytes in canonical (text) order.
struct GuestId {
    std::array<std::uint8_t, 16> bytes{};

    // Lower-case hyphenated 8-4-4-4-12 form.
    std::string to_string() const;
    // Parses the hyphenated form (either case); nullopt when malformed.
    static std::optional<GuestId> parse(std::string_view text);
    // A random version-4 UUID (getrandom).
    static GuestId random();
    friend bool operator==(const GuestId&, const GuestId&) = default;
};

// One window as the host describes it; 13 fields in wire order.
struct WindowConfig {
    ZORVAN_IPC_RECORD(WindowConfig,
        (std::string, id, {}),
        (WindowType, window_type, WindowType::Type0),
        (std::string, title, {}),
        (std::uint32_t, width, 0),
        (std::uint32_t, height, 0),
        (std::uint32_t, physical_width, 0),
        (std::uint32_t, physical_height, 0),
        (float, scale_factor, 1.0f),
        (std::optional<U32Pair>, pair_1, {}),
        (std::optional<U32Pair>, pair_2, {}),
        (bool, flag_1, false),
        (bool, flag_2, false),
        (WindowMode, mode, WindowMode::Mode0))
};

// What the host offers; 8 fields, all always on the wire.
struct HostCapabilities {
    ZORVAN_IPC_RECORD(HostCapabilities,
        (bool, flag_1, false),
        (bool, flag_2, false),
        (Size, size, {}),
        (std::vector<HostMode>, modes, {}),
        (std::optional<std::string>, client_id, {}),
        (std::optional<std::string>, language, {}),
        (std::optional<std::string>, locale, {}),
        (ColorScheme, color_scheme, ColorScheme::System))
};

// The application's description of itself, sent unchanged in InitializeAck. The three
// flags are single bytes written as stored.
struct GuestCapabilities {
    ZORVAN_IPC_RECORD(GuestCapabilities,
        (std::uint8_t, flag_1, 0),
        (std::uint8_t, flag_2, 0),
        (Size, size, {}),
        (HostMode, mode, HostMode::Mode0),
        (std::uint8_t, flag_3, 0),
        (std::uint64_t, number, 0),
        (CapabilitySelector, selector, CapabilitySelector::Value0),
        (std::optional<Size>, native_resolution, {}),
        (std::optional<Size>, initial_window_size, {}),
        (std::uint8_t, ring_size, 0))
};

// What the runtime keeps from Initialize (filled by the handshake).
struct InitData {
    ZORVAN_IPC_RECORD(InitData,
        (GuestId, guest_id, {}),
        (std::string, window_id, {}),
        (std::uint32_t, width, 0),
        (std::uint32_t, height, 0),
        (std::uint32_t, physical_width, 0),
        (std::uint32_t, physical_height, 0),
        (float, scale_factor, 1.0f),
        (WindowMode, window_mode, WindowMode::Mode0),
        (std::optional<std::string>, client_id, {}),
        (std::optional<std::string>, language, {}),
        (std::optional<std::string>, locale, {}),
        (ColorScheme, color_scheme, ColorScheme::System))
};

// SurfaceHandle: 0 IoSurface { surface_id u32 }; 1 Other { number u64, value_1..value_4 u32 }.
struct IoSurfaceHandle {
    ZORVAN_IPC_RECORD(IoSurfaceHandle,
        (std::uint32_t, surface_id, 0))
};
struct OtherSurfaceHandle {
    ZORVAN_IPC_RECORD(OtherSurfaceHandle,
        (std::uint64_t, number, 0),
        (std::uint32_t, value_1, 0),
        (std::uint32_t, value_2, 0),
        (std::uint32_t, value_3, 0),
        (std::uint32_t, value_4, 0))
};
struct SurfaceHandle {
    using IoSurface = IoSurfaceHandle;
    using Other = OtherSurfaceHandle;
    using Alternatives = std::variant<IoSurface, Other>;  // index == wire index
    ZORVAN_IPC_RECORD(SurfaceHandle,
        (Alternatives, value, {}))

    static SurfaceHandle io_surface(std::uint32_t id) { return {IoSurface{id}}; }
};

ZORVAN_IPC_VARIANT(SurfaceHandle::Alternatives, "SurfaceHandle variant")

// One shared surface as announced to the host (24 bytes with an IoSurface handle).
struct SurfaceDescriptor {
    ZORVAN_IPC_RECORD(SurfaceDescriptor,
        (std::uint32_t, index, 0),
        (std::uint32_t, width, 0),
        (std::uint32_t, height, 0),
        (std::uint32_t, stride, 0),  // bytes per row
        (SurfaceHandle, handle, {}))
};

// TypedValue: 0 text; 1 two u32; 2 two u32; 3, 4, 5, 6 one bool each.
struct TypedText {
    ZORVAN_IPC_RECORD_LABELLED(TypedText, "TypedValue text",
        (std::string, value, {}))
};
template <int Index>
struct TypedPair {
    ZORVAN_IPC_RECORD(TypedPair,
        (std::uint32_t, value_1, 0),
        (std::uint32_t, value_2, 0))
};
template <int Index>
struct TypedFlag {
    ZORVAN_IPC_RECORD_LABELLED(TypedFlag, "TypedValue flag",
        (bool, value, false))
};
struct TypedValue {
    using Text = TypedText;
    using Pair1 = TypedPair<1>;
    using Pair2 = TypedPair<2>;
    using Flag3 = TypedFlag<3>;
    using Flag4 = TypedFlag<4>;
    using Flag5 = TypedFlag<5>;
    using Flag6 = TypedFlag<6>;
    using Alternatives =
        std::variant<Text, Pair1, Pair2, Flag3, Flag4, Flag5, Flag6>;  // index == wire index
    ZORVAN_IPC_RECORD(TypedValue,
        (Alternatives, value, {}))
};

ZORVAN_IPC_VARIANT(TypedValue::Alternatives, "TypedValue variant")

// The value type of the MetricsReport map.
struct WindowMetrics {
    ZORVAN_IPC_RECORD(WindowMetrics,
        (std::uint64_t, value_1, 0),
        (std::uint64_t, value_2, 0),
        (std::uint64_t, value_3, 0))
};

struct ImageBlock {
    ZORVAN_IPC_RECORD(ImageBlock,
        (std::uint32_t, value_1, 0),
        (std::uint32_t, value_2, 0),
        (std::uint32_t, value_3, 0),
        (std::uint32_t, value_4, 0),
        (std::vector<std::uint8_t>, data, {}))
};

// A JSON value in its encoded form. The encoding carries no type marks, so a decoder cannot
// know its shape: a decoded JSON value is the remaining bytes of the message, kept as they
// are; encoding writes `bytes` verbatim. Build one from a json value with encode_json_value.
struct RawJson {
    ZORVAN_IPC_RECORD(RawJson,
        (std::vector<std::uint8_t>, bytes, {}))
};

// Encodes a JSON value by the wire rules: null nothing; bool one byte; number 8 bytes
// (non-negative integer u64, negative integer i64, other f64); string as text; array count
// and elements; object count and members in ascending key order (key as text, then value).
std::vector<std::uint8_t> encode_json_value(const nlohmann::json& value);
RawJson raw_json(const nlohmann::json& value);

// ---------------------------------------------------------------------------------------
// HostToGuest (13 variants)
// ---------------------------------------------------------------------------------------

struct Initialize {
    ZORVAN_IPC_RECORD(Initialize,
        (GuestId, guest_id, {}),
        (std::vector<WindowConfig>, windows, {}),
        (float, host_factor, 0.0f),
        (HostMode, host_mode, HostMode::Mode0),
        (HostCapabilities, capabilities, {}))
};

struct WindowOpened {
    ZORVAN_IPC_RECORD(WindowOpened,
        (std::string, window_id, {}),
        (WindowType, window_type, WindowType::Type0),
        (std::string, title, {}),
        (std::uint32_t, width, 0),
        (std::uint32_t, height, 0),
        (std::optional<Point>, position, {}))
};

struct CloseWindow {
    ZORVAN_IPC_RECORD(CloseWindow,
        (std::string, window_id, {}))
};

struct Input {
    ZORVAN_IPC_RECORD(Input,
        (std::string, window_id, {}),
        (HidEvent, event, {}))
};

struct VisibilityChanged {
    ZORVAN_IPC_RECORD(VisibilityChanged,
        (std::string, window_id, {}),
        (bool, visible, false),
        (bool, minimized, false),
        (bool, flag_3, false))
};

struct Resize {
    ZORVAN_IPC_RECORD(Resize,
        (std::string, window_id, {}),
        (std::uint32_t, width, 0),
        (std::uint32_t, height, 0),
        (std::uint32_t, physical_width, 0),
        (std::uint32_t, physical_height, 0),
        (float, scale_factor, 1.0f))
};

struct RequestMetrics {
    ZORVAN_IPC_RECORD(RequestMetrics,
        (std::uint64_t, echo_1, 0),
        (std::uint64_t, echo_2, 0))
};

struct Shutdown {
    ZORVAN_IPC_RECORD(Shutdown,
        (std::string, text, {}),
        (std::uint32_t, code, 0))
};

// Decodes as `text`, then the rest of the message as the value's raw bytes (the value has
// no type marks, so it is kept undecoded and the pump can drop the message).
struct JsonPayload {
    ZORVAN_IPC_RECORD(JsonPayload,
        (std::string, text, {}),
        (RawJson, value, {}))
};

struct HostMessage9 {
    ZORVAN_IPC_RECORD(HostMessage9,
        (std::string, text, {}),
        (bool, flag, false))
};

struct RequestGpuSurfaces {
    ZORVAN_IPC_RECORD(RequestGpuSurfaces,
        (std::uint32_t, value_1, 0),
        (std::uint32_t, value_2, 0),
        (std::uint32_t, value_3, 0),
        (std::uint32_t, value_4, 0),
        (std::uint32_t, value_5, 0),
        (std::uint8_t, count, 0),
        (SurfaceKind, kind, SurfaceKind::Kind0))
};

struct BinaryPayload {
    ZORVAN_IPC_RECORD(BinaryPayload,
        (std::vector<std::uint8_t>, data, {}))
};

struct HostMessage12 {
    ZORVAN_IPC_RECORD(HostMessage12,
        (std::string, text, {}))
};

// Variant index == wire index (0..12).
using HostToGuest = std::variant<Initialize, WindowOpened, CloseWindow, Input, VisibilityChanged,
                                 Resize, RequestMetrics, Shutdown, JsonPayload, HostMessage9,
                                 RequestGpuSurfaces, BinaryPayload, HostMessage12>;
inline constexpr std::uint32_t kHostToGuestCount = 13;
ZORVAN_IPC_VARIANT(HostToGuest, "HostToGuest variant")

// ---------------------------------------------------------------------------------------
// GuestToHost (11 variants)
// ---------------------------------------------------------------------------------------

struct InitializeAck {
    ZORVAN_IPC_RECORD(InitializeAck,
        (GuestId, guest_id, {}),
        (GuestCapabilities, capabilities, {}),
        (std::vector<WindowConfig>, windows, {}))
};

struct OpenWindow {
    ZORVAN_IPC_RECORD(OpenWindow,
        (WindowType, window_type, WindowType::Type0),
        (std::string, title, {}),
        (std::optional<Size>, size, {}),
        (std::optional<Point>, position, {}),
        (std::optional<std::string>, reference, {}))
};

struct GuestMessage2 {
    ZORVAN_IPC_RECORD(GuestMessage2,
        (std::string, text, {}))
};

// The map from window id to metrics, in wire order (guests always send it empty).
using WindowMetricsMap = std::vector<std::pair<std::string, WindowMetrics>>;

struct MetricsReport {
    ZORVAN_IPC_RECORD(MetricsReport,
        (std::uint64_t, echo_1, 0),
        (std::uint64_t, echo_2, 0),
        (std::uint64_t, value_3, 0),
        (float, value_4, 0.0f),
        (std::uint64_t, value_5, 0),
        (std::uint64_t, value_6, 0),
        (std::uint64_t, value_7, 1),
        (WindowMetricsMap, windows, {}))
};

struct GuestMessage4 {
    ZORVAN_IPC_RECORD(GuestMessage4,
        (GuestMessage4Kind, kind, {}),
        (std::optional<U32Pair>, pair, {}),
        (std::optional<ImageBlock>, image, {}))
};

// `value` is the last field, so on decode it is the rest of the message.
struct GuestMessage5 {
    ZORVAN_IPC_RECORD(GuestMessage5,
        (std::string, text, {}),
        (TypedValue, item, {}),
        (RawJson, value, {}))
};

struct GuestMessage6 {
    ZORVAN_IPC_RECORD(GuestMessage6,
        (GuestMessage6Kind, kind, {}),
        (std::string, text, {}),
        (std::uint64_t, number, 0))
};

struct GuestMessage7 {
    ZORVAN_IPC_RECORD(GuestMessage7,
        (float, value_1, 0.0f),
        (float, value_2, 0.0f),
        (float, value_3, 0.0f),
        (float, value_4, 0.0f),
        (std::uint64_t, number, 0))
};

struct GuestMessage8 {
    ZORVAN_IPC_RECORD(GuestMessage8,
        (GuestMessage8Kind, kind, {}),
        (std::string, text, {}),
        (std::uint8_t, byte, 0))
};

struct AnnounceGpuSurfaces {
    ZORVAN_IPC_RECORD(AnnounceGpuSurfaces,
        (std::uint32_t, epoch, 0),
        (SurfaceKind, kind, SurfaceKind::Kind1),
        (std::uint8_t, count, 0),  // equals surfaces.size()
        (std::vector<SurfaceDescriptor>, surfaces, {}))
};

struct FramePresented {
    ZORVAN_IPC_RECORD(FramePresented,
        (std::uint32_t, epoch, 0),
        (std::uint64_t, frame_id, 0),
        (std::uint8_t, surface_index, 0),
        (std::vector<Rect>, rects, {}),  // always empty from guests
        (std::optional<std::uint32_t>, extra, {}))  // always absent from guests
};

// Variant index == wire index (0..10).
using GuestToHost = std::variant<InitializeAck, OpenWindow, GuestMessage2, MetricsReport,
                                 GuestMessage4, GuestMessage5, GuestMessage6, GuestMessage7,
                                 GuestMessage8, AnnounceGpuSurfaces, FramePresented>;
inline constexpr std::uint32_t kGuestToHostCount = 11;
ZORVAN_IPC_VARIANT(GuestToHost, "GuestToHost variant")

// clang-format on

// ---------------------------------------------------------------------------------------
// Names and debug texts (the forms the logs print)
// ---------------------------------------------------------------------------------------

// The variant's name, e.g. "Resize", "FramePresented", "KeyDown".
std::string_view variant_name(const HostToGuest& message);
std::string_view variant_name(const GuestToHost& message);
std::string_view variant_name(const HidEvent& event);

// e.g. "KeyDown { key_code: A, scan_code: 0, modifiers: KeyModifiers { shift: false, ... },
// text: Some(\"a\"), is_repeat: false, timestamp_ns: 1000 }".
std::string debug_text(const HidEvent& event);
std::string debug_text(const KeyCode& key);             // "A", "Unknown(65)"
std::string debug_text(const KeyModifiers& modifiers);  // "KeyModifiers { shift: false, ... }"
std::string debug_text(MouseButton button);             // "Left"
std::string debug_text(const ScrollDelta& delta);       // "Lines(0.0, -3.0)"
std::string debug_text(const GuestId& id);              // "GuestId(550e8400-...)"
std::string debug_text(ColorScheme scheme);             // "System", "Light", "Dark"
std::string debug_text(const Point& point);             // "(10.0, 20.5)"

// The debug form of one f32: shortest round-trip decimal, always with a fractional part
// ("1.0", "0.25"), exponent form for |x| >= 1e16 or non-zero |x| < 1e-4 ("1e16", "1e-5").
std::string debug_float(float value);
// The debug form of a text: double-quoted with escapes.
std::string debug_string(std::string_view text);

}  // namespace zorvan::framework::ipc
