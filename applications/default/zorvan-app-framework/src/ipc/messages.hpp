#pragma once
// The host IPC message sets (HostToGuest, GuestToHost) and the input events inside `Input`.
// Plain aggregates; fields are declared in wire order. The byte
// encoding is in ipc/codec.hpp; the debug texts that logs print are declared at the end.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorvan::framework::ipc {

// ---------------------------------------------------------------------------------------
// Small shared records
// ---------------------------------------------------------------------------------------

// A (f32, f32) pair: x then y on the wire.
struct Point {
    float x = 0.0f;
    float y = 0.0f;
    friend bool operator==(const Point&, const Point&) = default;
};

// A (u32 width, u32 height) pair.
struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// A (u32, u32) pair of no fixed meaning (carried, never read by guests).
struct U32Pair {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    friend bool operator==(const U32Pair&, const U32Pair&) = default;
};

// A record of four u32 (`FramePresented.rects`); guests always send an empty list.
struct Rect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// ---------------------------------------------------------------------------------------
// Input events
// ---------------------------------------------------------------------------------------

// Six bools, in this order in memory and on the wire (6 bytes).
struct KeyModifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool meta = false;
    bool caps_lock = false;
    bool num_lock = false;
    friend bool operator==(const KeyModifiers&, const KeyModifiers&) = default;
};

// In-process numbers 1..5; on the wire the index 0..4 (number - 1).
enum class MouseButton : std::uint8_t { Left = 1, Right = 2, Middle = 3, Back = 4, Forward = 5 };
inline constexpr std::uint32_t kMouseButtonCount = 5;

enum class ScrollUnit : std::uint8_t { Lines = 0, Pixels = 1 };  // wire index 0, 1

// `ScrollDelta::Lines(x, y)` or `ScrollDelta::Pixels(x, y)`: u32 index, then x, then y.
struct ScrollDelta {
    ScrollUnit unit = ScrollUnit::Lines;
    float x = 0.0f;
    float y = 0.0f;
    static constexpr ScrollDelta lines(float dx, float dy) { return {ScrollUnit::Lines, dx, dy}; }
    static constexpr ScrollDelta pixels(float dx, float dy) { return {ScrollUnit::Pixels, dx, dy}; }
    friend bool operator==(const ScrollDelta&, const ScrollDelta&) = default;
};

// The 84 KeyCode variants; the enumerator value is the wire index. `Unknown` (83) carries
// the host's own key number in `KeyCode::unknown`.
// clang-format off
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
// clang-format on
inline constexpr std::uint32_t kKeyCodeCount = 84;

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
    std::uint32_t pointer_id = 0;
    Point position;
    MouseButton button = MouseButton::Left;
    KeyModifiers modifiers;
    std::optional<float> pressure;
    std::uint64_t timestamp_ns = 0;
    friend bool operator==(const PointerDown&, const PointerDown&) = default;
};

struct PointerUp {
    std::uint32_t pointer_id = 0;
    Point position;
    MouseButton button = MouseButton::Left;
    KeyModifiers modifiers;
    std::uint64_t timestamp_ns = 0;
    friend bool operator==(const PointerUp&, const PointerUp&) = default;
};

struct PointerMove {
    std::uint32_t pointer_id = 0;
    Point position;
    KeyModifiers modifiers;
    std::optional<float> pressure;
    std::uint64_t timestamp_ns = 0;
    friend bool operator==(const PointerMove&, const PointerMove&) = default;
};

struct PointerCancel {
    std::uint32_t pointer_id = 0;
    std::uint64_t timestamp_ns = 0;
    friend bool operator==(const PointerCancel&, const PointerCancel&) = default;
};

struct Scroll {
    Point position;
    ScrollDelta delta;
    KeyModifiers modifiers;
    std::uint64_t timestamp_ns = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
};

struct KeyDown {
    KeyCode key_code;
    std::uint32_t scan_code = 0;
    KeyModifiers modifiers;
    std::optional<std::string> text;
    bool is_repeat = false;
    std::uint64_t timestamp_ns = 0;
    friend bool operator==(const KeyDown&, const KeyDown&) = default;
};

struct KeyUp {
    KeyCode key_code;
    std::uint32_t scan_code = 0;
    KeyModifiers modifiers;
    std::uint64_t timestamp_ns = 0;
    friend bool operator==(const KeyUp&, const KeyUp&) = default;
};

struct CompositionStart {
    std::uint64_t timestamp_ns = 0;
    friend bool operator==(const CompositionStart&, const CompositionStart&) = default;
};

struct CompositionUpdate {
    std::string text;
    std::uint64_t cursor_offset = 0;
    std::uint64_t timestamp_ns = 0;
    friend bool operator==(const CompositionUpdate&, const CompositionUpdate&) = default;
};

struct CompositionEnd {
    std::string text;
    std::uint64_t timestamp_ns = 0;
    friend bool operator==(const CompositionEnd&, const CompositionEnd&) = default;
};

struct Paste {
    std::string text;
    std::uint64_t timestamp_ns = 0;
    friend bool operator==(const Paste&, const Paste&) = default;
};

// Variant index == wire index (0..10).
using HidEvent = std::variant<PointerDown, PointerUp, PointerMove, PointerCancel, Scroll, KeyDown,
                              KeyUp, CompositionStart, CompositionUpdate, CompositionEnd, Paste>;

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
    std::string id;
    WindowType window_type = WindowType::Type0;
    std::string title;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t physical_width = 0;
    std::uint32_t physical_height = 0;
    float scale_factor = 1.0f;
    std::optional<U32Pair> pair_1;
    std::optional<U32Pair> pair_2;
    bool flag_1 = false;
    bool flag_2 = false;
    WindowMode mode = WindowMode::Mode0;
    friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

// What the host offers; 8 fields, all always on the wire.
struct HostCapabilities {
    bool flag_1 = false;
    bool flag_2 = false;
    Size size;
    std::vector<HostMode> modes;
    std::optional<std::string> client_id;
    std::optional<std::string> language;
    std::optional<std::string> locale;
    ColorScheme color_scheme = ColorScheme::System;
    friend bool operator==(const HostCapabilities&, const HostCapabilities&) = default;
};

// The application's description of itself, sent unchanged in InitializeAck. The three
// flags are single bytes written as stored.
struct GuestCapabilities {
    std::uint8_t flag_1 = 0;
    std::uint8_t flag_2 = 0;
    Size size;
    HostMode mode = HostMode::Mode0;
    std::uint8_t flag_3 = 0;
    std::uint64_t number = 0;
    CapabilitySelector selector = CapabilitySelector::Value0;
    std::optional<Size> native_resolution;
    std::optional<Size> initial_window_size;
    std::uint8_t ring_size = 0;
    friend bool operator==(const GuestCapabilities&, const GuestCapabilities&) = default;
};

// What the runtime keeps from Initialize (filled by the handshake).
struct InitData {
    GuestId guest_id;
    std::string window_id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t physical_width = 0;
    std::uint32_t physical_height = 0;
    float scale_factor = 1.0f;
    WindowMode window_mode = WindowMode::Mode0;
    std::optional<std::string> client_id;
    std::optional<std::string> language;
    std::optional<std::string> locale;
    ColorScheme color_scheme = ColorScheme::System;
    friend bool operator==(const InitData&, const InitData&) = default;
};

// SurfaceHandle: 0 IoSurface { surface_id u32 }; 1 Other { number u64, value_1..value_4 u32 }.
struct IoSurfaceHandle {
    std::uint32_t surface_id = 0;
    friend bool operator==(const IoSurfaceHandle&, const IoSurfaceHandle&) = default;
};
struct OtherSurfaceHandle {
    std::uint64_t number = 0;
    std::uint32_t value_1 = 0;
    std::uint32_t value_2 = 0;
    std::uint32_t value_3 = 0;
    std::uint32_t value_4 = 0;
    friend bool operator==(const OtherSurfaceHandle&, const OtherSurfaceHandle&) = default;
};
struct SurfaceHandle {
    using IoSurface = IoSurfaceHandle;
    using Other = OtherSurfaceHandle;
    std::variant<IoSurface, Other> value;  // index == wire index

    static SurfaceHandle io_surface(std::uint32_t id) { return {IoSurface{id}}; }
    friend bool operator==(const SurfaceHandle&, const SurfaceHandle&) = default;
};

// One shared surface as announced to the host (24 bytes with an IoSurface handle).
struct SurfaceDescriptor {
    std::uint32_t index = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;  // bytes per row
    SurfaceHandle handle;
    friend bool operator==(const SurfaceDescriptor&, const SurfaceDescriptor&) = default;
};

// TypedValue: 0 text; 1 two u32; 2 two u32; 3, 4, 5, 6 one bool each.
struct TypedText {
    std::string value;
    friend bool operator==(const TypedText&, const TypedText&) = default;
};
template <int Index>
struct TypedPair {
    std::uint32_t value_1 = 0;
    std::uint32_t value_2 = 0;
    friend bool operator==(const TypedPair&, const TypedPair&) = default;
};
template <int Index>
struct TypedFlag {
    bool value = false;
    friend bool operator==(const TypedFlag&, const TypedFlag&) = default;
};
struct TypedValue {
    using Text = TypedText;
    using Pair1 = TypedPair<1>;
    using Pair2 = TypedPair<2>;
    using Flag3 = TypedFlag<3>;
    using Flag4 = TypedFlag<4>;
    using Flag5 = TypedFlag<5>;
    using Flag6 = TypedFlag<6>;
    std::variant<Text, Pair1, Pair2, Flag3, Flag4, Flag5, Flag6> value;  // index == wire index
    friend bool operator==(const TypedValue&, const TypedValue&) = default;
};

// The value type of the MetricsReport map.
struct WindowMetrics {
    std::uint64_t value_1 = 0;
    std::uint64_t value_2 = 0;
    std::uint64_t value_3 = 0;
    friend bool operator==(const WindowMetrics&, const WindowMetrics&) = default;
};

struct ImageBlock {
    std::uint32_t value_1 = 0;
    std::uint32_t value_2 = 0;
    std::uint32_t value_3 = 0;
    std::uint32_t value_4 = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};

// A JSON value in its encoded form. The encoding carries no type marks, so a decoder cannot
// know its shape: a decoded JSON value is the remaining bytes of the message, kept as they
// are; encoding writes `bytes` verbatim. Build one from a json value with encode_json_value.
struct RawJson {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const RawJson&, const RawJson&) = default;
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
    GuestId guest_id;
    std::vector<WindowConfig> windows;
    float host_factor = 0.0f;
    HostMode host_mode = HostMode::Mode0;
    HostCapabilities capabilities;
    friend bool operator==(const Initialize&, const Initialize&) = default;
};

struct WindowOpened {
    std::string window_id;
    WindowType window_type = WindowType::Type0;
    std::string title;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<Point> position;
    friend bool operator==(const WindowOpened&, const WindowOpened&) = default;
};

struct CloseWindow {
    std::string window_id;
    friend bool operator==(const CloseWindow&, const CloseWindow&) = default;
};

struct Input {
    std::string window_id;
    HidEvent event;
    friend bool operator==(const Input&, const Input&) = default;
};

struct VisibilityChanged {
    std::string window_id;
    bool visible = false;
    bool minimized = false;
    bool flag_3 = false;
    friend bool operator==(const VisibilityChanged&, const VisibilityChanged&) = default;
};

struct Resize {
    std::string window_id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t physical_width = 0;
    std::uint32_t physical_height = 0;
    float scale_factor = 1.0f;
    friend bool operator==(const Resize&, const Resize&) = default;
};

struct RequestMetrics {
    std::uint64_t echo_1 = 0;
    std::uint64_t echo_2 = 0;
    friend bool operator==(const RequestMetrics&, const RequestMetrics&) = default;
};

struct Shutdown {
    std::string text;
    std::uint32_t code = 0;
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
};

// Decodes as `text`, then the rest of the message as the value's raw bytes (the value has
// no type marks, so it is kept undecoded and the pump can drop the message).
struct JsonPayload {
    std::string text;
    RawJson value;
    friend bool operator==(const JsonPayload&, const JsonPayload&) = default;
};

struct HostMessage9 {
    std::string text;
    bool flag = false;
    friend bool operator==(const HostMessage9&, const HostMessage9&) = default;
};

struct RequestGpuSurfaces {
    std::uint32_t value_1 = 0;
    std::uint32_t value_2 = 0;
    std::uint32_t value_3 = 0;
    std::uint32_t value_4 = 0;
    std::uint32_t value_5 = 0;
    std::uint8_t count = 0;
    SurfaceKind kind = SurfaceKind::Kind0;
    friend bool operator==(const RequestGpuSurfaces&, const RequestGpuSurfaces&) = default;
};

struct BinaryPayload {
    std::vector<std::uint8_t> data;
    friend bool operator==(const BinaryPayload&, const BinaryPayload&) = default;
};

struct HostMessage12 {
    std::string text;
    friend bool operator==(const HostMessage12&, const HostMessage12&) = default;
};

// Variant index == wire index (0..12).
using HostToGuest = std::variant<Initialize, WindowOpened, CloseWindow, Input, VisibilityChanged,
                                 Resize, RequestMetrics, Shutdown, JsonPayload, HostMessage9,
                                 RequestGpuSurfaces, BinaryPayload, HostMessage12>;
inline constexpr std::uint32_t kHostToGuestCount = 13;

// ---------------------------------------------------------------------------------------
// GuestToHost (11 variants)
// ---------------------------------------------------------------------------------------

struct InitializeAck {
    GuestId guest_id;
    GuestCapabilities capabilities;
    std::vector<WindowConfig> windows;
    friend bool operator==(const InitializeAck&, const InitializeAck&) = default;
};

struct OpenWindow {
    WindowType window_type = WindowType::Type0;
    std::string title;
    std::optional<Size> size;
    std::optional<Point> position;
    std::optional<std::string> reference;
    friend bool operator==(const OpenWindow&, const OpenWindow&) = default;
};

struct GuestMessage2 {
    std::string text;
    friend bool operator==(const GuestMessage2&, const GuestMessage2&) = default;
};

struct MetricsReport {
    std::uint64_t echo_1 = 0;
    std::uint64_t echo_2 = 0;
    std::uint64_t value_3 = 0;
    float value_4 = 0.0f;
    std::uint64_t value_5 = 0;
    std::uint64_t value_6 = 0;
    std::uint64_t value_7 = 1;
    // The map from window id to metrics, in wire order (guests always send it empty).
    std::vector<std::pair<std::string, WindowMetrics>> windows;
    friend bool operator==(const MetricsReport&, const MetricsReport&) = default;
};

struct GuestMessage4 {
    GuestMessage4Kind kind{};
    std::optional<U32Pair> pair;
    std::optional<ImageBlock> image;
    friend bool operator==(const GuestMessage4&, const GuestMessage4&) = default;
};

// `value` is the last field, so on decode it is the rest of the message.
struct GuestMessage5 {
    std::string text;
    TypedValue item;
    RawJson value;
    friend bool operator==(const GuestMessage5&, const GuestMessage5&) = default;
};

struct GuestMessage6 {
    GuestMessage6Kind kind{};
    std::string text;
    std::uint64_t number = 0;
    friend bool operator==(const GuestMessage6&, const GuestMessage6&) = default;
};

struct GuestMessage7 {
    float value_1 = 0.0f;
    float value_2 = 0.0f;
    float value_3 = 0.0f;
    float value_4 = 0.0f;
    std::uint64_t number = 0;
    friend bool operator==(const GuestMessage7&, const GuestMessage7&) = default;
};

struct GuestMessage8 {
    GuestMessage8Kind kind{};
    std::string text;
    std::uint8_t byte = 0;
    friend bool operator==(const GuestMessage8&, const GuestMessage8&) = default;
};

struct AnnounceGpuSurfaces {
    std::uint32_t epoch = 0;
    SurfaceKind kind = SurfaceKind::Kind1;
    std::uint8_t count = 0;  // equals surfaces.size()
    std::vector<SurfaceDescriptor> surfaces;
    friend bool operator==(const AnnounceGpuSurfaces&, const AnnounceGpuSurfaces&) = default;
};

struct FramePresented {
    std::uint32_t epoch = 0;
    std::uint64_t frame_id = 0;
    std::uint8_t surface_index = 0;
    std::vector<Rect> rects;             // always empty from guests
    std::optional<std::uint32_t> extra;  // always absent from guests
    friend bool operator==(const FramePresented&, const FramePresented&) = default;
};

// Variant index == wire index (0..10).
using GuestToHost = std::variant<InitializeAck, OpenWindow, GuestMessage2, MetricsReport,
                                 GuestMessage4, GuestMessage5, GuestMessage6, GuestMessage7,
                                 GuestMessage8, AnnounceGpuSurfaces, FramePresented>;
inline constexpr std::uint32_t kGuestToHostCount = 11;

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
