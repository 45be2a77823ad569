#include "ipc/codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "zorvan/common/utf8.hpp"

namespace zorvan::framework::ipc {

static_assert(std::endian::native == std::endian::little,
              "the wire is little-endian; a big-endian host needs byte swapping here");

namespace {

constexpr std::size_t kInitialCapacity = 4096;
// A list's announced count may reserve at most this much memory up front.
constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

// ---------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------

class Writer {
  public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) { raw(&v, sizeof v); }
    void u64(std::uint64_t v) { raw(&v, sizeof v); }
    void i64(std::int64_t v) { raw(&v, sizeof v); }
    void f32(float v) { raw(&v, sizeof v); }
    void f64(double v) { raw(&v, sizeof v); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void tag(bool present) { u8(present ? 1 : 0); }
    void length(std::size_t n) { u64(static_cast<std::uint64_t>(n)); }
    void text(std::string_view s) {
        length(s.size());
        raw(s.data(), s.size());
    }
    void byte_list(std::span<const std::uint8_t> bytes) {
        length(bytes.size());
        raw(bytes.data(), bytes.size());
    }
    template <typename E>
    void index(E e) {
        u32(static_cast<std::uint32_t>(e));
    }
    void raw(const void* data, std::size_t n) {
        if (n == 0) return;
        const std::size_t old = out_.size();
        out_.resize(old + n);
        std::memcpy(out_.data() + old, data, n);
    }

  private:
    std::vector<std::uint8_t>& out_;
};

void put(Writer& w, const Point& p) {
    w.f32(p.x);
    w.f32(p.y);
}
void put(Writer& w, const Size& s) {
    w.u32(s.width);
    w.u32(s.height);
}
void put(Writer& w, const U32Pair& p) {
    w.u32(p.first);
    w.u32(p.second);
}
void put(Writer& w, const Rect& r) {
    w.u32(r.x);
    w.u32(r.y);
    w.u32(r.width);
    w.u32(r.height);
}
void put(Writer& w, const std::string& s) {
    w.text(s);
}
void put(Writer& w, float v) {
    w.f32(v);
}
void put(Writer& w, std::uint32_t v) {
    w.u32(v);
}

template <typename T>
void put(Writer& w, const std::optional<T>& o) {
    w.tag(o.has_value());
    if (o) put(w, *o);
}

template <typename T>
void put_list(Writer& w, const std::vector<T>& items) {
    w.length(items.size());
    for (const auto& item : items) put(w, item);
}

void put(Writer& w, const KeyModifiers& m) {
    const std::uint8_t bytes[6] = {m.shift, m.ctrl, m.alt, m.meta, m.caps_lock, m.num_lock};
    w.raw(bytes, sizeof bytes);
}
void put(Writer& w, MouseButton b) {
    w.u32(static_cast<std::uint32_t>(b) - 1u);
}
void put(Writer& w, const ScrollDelta& d) {
    w.index(d.unit);
    w.f32(d.x);
    w.f32(d.y);
}
void put(Writer& w, const KeyCode& k) {
    w.index(k.name);
    if (k.name == KeyCodeName::Unknown) w.u32(k.unknown);
}

void put(Writer& w, const PointerDown& e) {
    w.u32(e.pointer_id);
    put(w, e.position);
    put(w, e.button);
    put(w, e.modifiers);
    put(w, e.pressure);
    w.u64(e.timestamp_ns);
}
void put(Writer& w, const PointerUp& e) {
    w.u32(e.pointer_id);
    put(w, e.position);
    put(w, e.button);
    put(w, e.modifiers);
    w.u64(e.timestamp_ns);
}
void put(Writer& w, const PointerMove& e) {
    w.u32(e.pointer_id);
    put(w, e.position);
    put(w, e.modifiers);
    put(w, e.pressure);
    w.u64(e.timestamp_ns);
}
void put(Writer& w, const PointerCancel& e) {
    w.u32(e.pointer_id);
    w.u64(e.timestamp_ns);
}
void put(Writer& w, const Scroll& e) {
    put(w, e.position);
    put(w, e.delta);
    put(w, e.modifiers);
    w.u64(e.timestamp_ns);
}
void put(Writer& w, const KeyDown& e) {
    put(w, e.key_code);
    w.u32(e.scan_code);
    put(w, e.modifiers);
    put(w, e.text);
    w.boolean(e.is_repeat);
    w.u64(e.timestamp_ns);
}
void put(Writer& w, const KeyUp& e) {
    put(w, e.key_code);
    w.u32(e.scan_code);
    put(w, e.modifiers);
    w.u64(e.timestamp_ns);
}
void put(Writer& w, const CompositionStart& e) {
    w.u64(e.timestamp_ns);
}
void put(Writer& w, const CompositionUpdate& e) {
    w.text(e.text);
    w.u64(e.cursor_offset);
    w.u64(e.timestamp_ns);
}
void put(Writer& w, const CompositionEnd& e) {
    w.text(e.text);
    w.u64(e.timestamp_ns);
}
void put(Writer& w, const Paste& e) {
    w.text(e.text);
    w.u64(e.timestamp_ns);
}

template <typename... Ts>
void put(Writer& w, const std::variant<Ts...>& v) {
    w.u32(static_cast<std::uint32_t>(v.index()));
    std::visit([&w](const auto& alt) { put(w, alt); }, v);
}

void put(Writer& w, const GuestId& id) {
    w.length(id.bytes.size());
    w.raw(id.bytes.data(), id.bytes.size());
}

void put(Writer& w, const WindowConfig& c) {
    w.text(c.id);
    w.index(c.window_type);
    w.text(c.title);
    w.u32(c.width);
    w.u32(c.height);
    w.u32(c.physical_width);
    w.u32(c.physical_height);
    w.f32(c.scale_factor);
    put(w, c.pair_1);
    put(w, c.pair_2);
    w.boolean(c.flag_1);
    w.boolean(c.flag_2);
    w.index(c.mode);
}
void put(Writer& w, HostMode m) {
    w.index(m);
}
void put(Writer& w, const HostCapabilities& c) {
    w.boolean(c.flag_1);
    w.boolean(c.flag_2);
    put(w, c.size);
    put_list(w, c.modes);
    put(w, c.client_id);
    put(w, c.language);
    put(w, c.locale);
    w.index(c.color_scheme);
}
void put(Writer& w, const GuestCapabilities& c) {
    w.u8(c.flag_1);
    w.u8(c.flag_2);
    put(w, c.size);
    w.index(c.mode);
    w.u8(c.flag_3);
    w.u64(c.number);
    w.index(c.selector);
    put(w, c.native_resolution);
    put(w, c.initial_window_size);
    w.u8(c.ring_size);
}
void put(Writer& w, const SurfaceHandle::IoSurface& h) {
    w.u32(h.surface_id);
}
void put(Writer& w, const SurfaceHandle::Other& h) {
    w.u64(h.number);
    w.u32(h.value_1);
    w.u32(h.value_2);
    w.u32(h.value_3);
    w.u32(h.value_4);
}
void put(Writer& w, const SurfaceDescriptor& d) {
    w.u32(d.index);
    w.u32(d.width);
    w.u32(d.height);
    w.u32(d.stride);
    put(w, d.handle.value);
}
void put(Writer& w, const TypedValue::Text& t) {
    w.text(t.value);
}
template <int I>
void put(Writer& w, const TypedPair<I>& p) {
    w.u32(p.value_1);
    w.u32(p.value_2);
}
template <int I>
void put(Writer& w, const TypedFlag<I>& f) {
    w.boolean(f.value);
}
void put(Writer& w, const WindowMetrics& m) {
    w.u64(m.value_1);
    w.u64(m.value_2);
    w.u64(m.value_3);
}
void put(Writer& w, const ImageBlock& b) {
    w.u32(b.value_1);
    w.u32(b.value_2);
    w.u32(b.value_3);
    w.u32(b.value_4);
    w.byte_list(b.data);
}
void put(Writer& w, const RawJson& j) {
    w.raw(j.bytes.data(), j.bytes.size());
}

// HostToGuest
void put(Writer& w, const Initialize& m) {
    put(w, m.guest_id);
    put_list(w, m.windows);
    w.f32(m.host_factor);
    w.index(m.host_mode);
    put(w, m.capabilities);
}
void put(Writer& w, const WindowOpened& m) {
    w.text(m.window_id);
    w.index(m.window_type);
    w.text(m.title);
    w.u32(m.width);
    w.u32(m.height);
    put(w, m.position);
}
void put(Writer& w, const CloseWindow& m) {
    w.text(m.window_id);
}
void put(Writer& w, const Input& m) {
    w.text(m.window_id);
    put(w, m.event);
}
void put(Writer& w, const VisibilityChanged& m) {
    w.text(m.window_id);
    w.boolean(m.visible);
    w.boolean(m.minimized);
    w.boolean(m.flag_3);
}
void put(Writer& w, const Resize& m) {
    w.text(m.window_id);
    w.u32(m.width);
    w.u32(m.height);
    w.u32(m.physical_width);
    w.u32(m.physical_height);
    w.f32(m.scale_factor);
}
void put(Writer& w, const RequestMetrics& m) {
    w.u64(m.echo_1);
    w.u64(m.echo_2);
}
void put(Writer& w, const Shutdown& m) {
    w.text(m.text);
    w.u32(m.code);
}
void put(Writer& w, const JsonPayload& m) {
    w.text(m.text);
    put(w, m.value);
}
void put(Writer& w, const HostMessage9& m) {
    w.text(m.text);
    w.boolean(m.flag);
}
void put(Writer& w, const RequestGpuSurfaces& m) {
    w.u32(m.value_1);
    w.u32(m.value_2);
    w.u32(m.value_3);
    w.u32(m.value_4);
    w.u32(m.value_5);
    w.u8(m.count);
    w.index(m.kind);
}
void put(Writer& w, const BinaryPayload& m) {
    w.byte_list(m.data);
}
void put(Writer& w, const HostMessage12& m) {
    w.text(m.text);
}

// GuestToHost
void put(Writer& w, const InitializeAck& m) {
    put(w, m.guest_id);
    put(w, m.capabilities);
    put_list(w, m.windows);
}
void put(Writer& w, const OpenWindow& m) {
    w.index(m.window_type);
    w.text(m.title);
    put(w, m.size);
    put(w, m.position);
    put(w, m.reference);
}
void put(Writer& w, const GuestMessage2& m) {
    w.text(m.text);
}
void put(Writer& w, const MetricsReport& m) {
    w.u64(m.echo_1);
    w.u64(m.echo_2);
    w.u64(m.value_3);
    w.f32(m.value_4);
    w.u64(m.value_5);
    w.u64(m.value_6);
    w.u64(m.value_7);
    w.length(m.windows.size());
    for (const auto& [key, metrics] : m.windows) {
        w.text(key);
        put(w, metrics);
    }
}
void put(Writer& w, const GuestMessage4& m) {
    w.index(m.kind);
    put(w, m.pair);
    put(w, m.image);
}
void put(Writer& w, const GuestMessage5& m) {
    w.text(m.text);
    put(w, m.item.value);
    put(w, m.value);
}
void put(Writer& w, const GuestMessage6& m) {
    w.index(m.kind);
    w.text(m.text);
    w.u64(m.number);
}
void put(Writer& w, const GuestMessage7& m) {
    w.f32(m.value_1);
    w.f32(m.value_2);
    w.f32(m.value_3);
    w.f32(m.value_4);
    w.u64(m.number);
}
void put(Writer& w, const GuestMessage8& m) {
    w.index(m.kind);
    w.text(m.text);
    w.u8(m.byte);
}
void put(Writer& w, const AnnounceGpuSurfaces& m) {
    w.u32(m.epoch);
    w.index(m.kind);
    w.u8(m.count);
    put_list(w, m.surfaces);
}
void put(Writer& w, const FramePresented& m) {
    w.u32(m.epoch);
    w.u64(m.frame_id);
    w.u8(m.surface_index);
    put_list(w, m.rects);
    put(w, m.extra);
}

void put_json(Writer& w, const nlohmann::json& j) {
    using T = nlohmann::json::value_t;
    switch (j.type()) {
        case T::null:
        case T::discarded:
            return;
        case T::boolean:
            w.boolean(j.get<bool>());
            return;
        case T::number_unsigned:
            w.u64(j.get<std::uint64_t>());
            return;
        case T::number_integer: {
            const auto v = j.get<std::int64_t>();
            if (v >= 0) {
                w.u64(static_cast<std::uint64_t>(v));
            } else {
                w.i64(v);
            }
            return;
        }
        case T::number_float:
            w.f64(j.get<double>());
            return;
        case T::string:
            w.text(j.get_ref<const std::string&>());
            return;
        case T::binary:
            w.byte_list(j.get_binary());
            return;
        case T::array:
            w.length(j.size());
            for (const auto& element : j) put_json(w, element);
            return;
        case T::object:
            // nlohmann::json keeps its members in a std::map: ascending key order.
            w.length(j.size());
            for (const auto& [key, value] : j.items()) {
                w.text(key);
                put_json(w, value);
            }
            return;
    }
}

// ---------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    std::size_t remaining() const { return in_.size() - pos_; }
    DecodeError take_error() { return std::move(error_); }

    bool need(std::size_t n) {
        if (remaining() >= n) [[likely]]
            return true;
        fail_end_of_input(n);
        return false;
    }

    bool u8(std::uint8_t& v) {
        if (!need(1)) return false;
        v = in_[pos_++];
        return true;
    }
    template <typename T>
    bool fixed(T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!need(sizeof v)) return false;
        std::memcpy(&v, in_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return true;
    }
    bool u32(std::uint32_t& v) { return fixed(v); }
    bool u64(std::uint64_t& v) { return fixed(v); }
    bool f32(float& v) { return fixed(v); }

    bool boolean(bool& v, const char* what) {
        std::uint8_t b = 0;
        if (!u8(b)) return false;
        if (b > 1) [[unlikely]] {
            fail_byte(DecodeErrorKind::InvalidBool, "invalid bool ", b, what);
            return false;
        }
        v = b == 1;
        return true;
    }

    bool tag(bool& present, const char* what) {
        std::uint8_t b = 0;
        if (!u8(b)) return false;
        if (b > 1) [[unlikely]] {
            fail_byte(DecodeErrorKind::InvalidTag, "invalid option tag ", b, what);
            return false;
        }
        present = b == 1;
        return true;
    }

    // A u32 variant index below `count`.
    bool index(std::uint32_t& v, std::uint32_t count, const char* what) {
        if (!u32(v)) return false;
        if (v >= count) [[unlikely]] {
            fail_index(v, count, what);
            return false;
        }
        return true;
    }

    template <typename E>
    bool enumeration(E& e, std::uint32_t count, const char* what) {
        std::uint32_t v = 0;
        if (!index(v, count, what)) return false;
        e = static_cast<E>(v);
        return true;
    }

    // A u64 length prefix whose bytes must all be present: checked before any allocation.
    bool length_of_bytes(std::size_t& n) {
        std::uint64_t len = 0;
        if (!u64(len)) return false;
        if (len > remaining()) [[unlikely]] {
            fail_end_of_input(len);
            return false;
        }
        n = static_cast<std::size_t>(len);
        return true;
    }

    bool text(std::string& s, const char* what) {
        std::size_t n = 0;
        if (!length_of_bytes(n)) return false;
        const std::string_view view(reinterpret_cast<const char*>(in_.data() + pos_), n);
        if (!valid_utf8(view)) [[unlikely]] {
            fail_utf8(what);
            return false;
        }
        s.assign(view);
        pos_ += n;
        return true;
    }

    bool byte_list(std::vector<std::uint8_t>& v) {
        std::size_t n = 0;
        if (!length_of_bytes(n)) return false;
        v.assign(in_.data() + pos_, in_.data() + pos_ + n);
        pos_ += n;
        return true;
    }

    bool guest_id(GuestId& id) {
        std::uint64_t len = 0;
        if (!u64(len)) return false;
        if (len != id.bytes.size()) [[unlikely]] {
            fail_uuid(len);
            return false;
        }
        if (!need(id.bytes.size())) return false;
        std::memcpy(id.bytes.data(), in_.data() + pos_, id.bytes.size());
        pos_ += id.bytes.size();
        return true;
    }

    // A list: u64 count, then the elements. Reserves at most kMaxReserveBytes up front and
    // never more elements than bytes remain (every element takes at least one byte); beyond
    // that the list grows only as elements arrive.
    template <typename T, typename ReadElement>
    bool list(std::vector<T>& items, ReadElement&& read_element) {
        std::uint64_t count = 0;
        if (!u64(count)) return false;
        const std::uint64_t cap = std::min<std::uint64_t>(
            {count, kMaxReserveBytes / sizeof(T), static_cast<std::uint64_t>(remaining())});
        items.clear();
        items.reserve(static_cast<std::size_t>(cap));
        for (std::uint64_t i = 0; i < count; ++i) {
            T& item = items.emplace_back();
            if (!read_element(item)) return false;
        }
        return true;
    }

    template <typename T, typename ReadValue>
    bool optional(std::optional<T>& o, const char* what, ReadValue&& read_value) {
        bool present = false;
        if (!tag(present, what)) return false;
        if (!present) {
            o.reset();
            return true;
        }
        return read_value(o.emplace());
    }

    void rest(std::vector<std::uint8_t>& out) {
        out.assign(in_.data() + pos_, in_.data() + in_.size());
        pos_ = in_.size();
    }

  private:
    // The failure paths, kept out of line so that the reads above stay small.
    [[gnu::cold, gnu::noinline]] void fail_end_of_input(std::uint64_t needed) {
        fail(DecodeErrorKind::EndOfInput, pos_,
             "unexpected end of input at byte " + std::to_string(pos_) + ": needed " +
                 std::to_string(needed) + (needed == 1 ? " byte, " : " bytes, ") +
                 std::to_string(remaining()) + " left");
    }
    // The offending byte has just been read.
    [[gnu::cold, gnu::noinline]] void fail_byte(DecodeErrorKind kind, const char* prefix,
                                                std::uint8_t value, const char* what) {
        const std::size_t at = pos_ - 1;
        fail(kind, at,
             prefix + std::to_string(value) + " for " + what + " at byte " + std::to_string(at) +
                 " (expected 0 or 1)");
    }
    [[gnu::cold, gnu::noinline]] void fail_index(std::uint32_t value, std::uint32_t count,
                                                 const char* what) {
        const std::size_t at = pos_ - 4;
        fail(DecodeErrorKind::InvalidValue, at,
             "invalid value " + std::to_string(value) + " for " + what + " at byte " +
                 std::to_string(at) + " (expected 0.." + std::to_string(count - 1) + ")");
    }
    // The text's bytes start at the current position.
    [[gnu::cold, gnu::noinline]] void fail_utf8(const char* what) {
        fail(DecodeErrorKind::InvalidUtf8, pos_,
             std::string("invalid UTF-8 in ") + what + " at byte " + std::to_string(pos_));
    }
    [[gnu::cold, gnu::noinline]] void fail_uuid(std::uint64_t length) {
        const std::size_t at = pos_ - 8;
        fail(DecodeErrorKind::InvalidUuid, at,
             "invalid GuestId length " + std::to_string(length) + " at byte " + std::to_string(at) +
                 " (expected 16)");
    }
    void fail(DecodeErrorKind kind, std::size_t at, std::string message) {
        error_ = DecodeError{kind, at, std::move(message)};
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    DecodeError error_;
};

#define ZV_TRY(expr)               \
    do {                           \
        if (!(expr)) return false; \
    } while (false)

bool get(Reader& r, Point& p) {
    return r.f32(p.x) && r.f32(p.y);
}
bool get(Reader& r, Size& s) {
    return r.u32(s.width) && r.u32(s.height);
}
bool get(Reader& r, U32Pair& p) {
    return r.u32(p.first) && r.u32(p.second);
}
bool get(Reader& r, Rect& x) {
    return r.u32(x.x) && r.u32(x.y) && r.u32(x.width) && r.u32(x.height);
}

bool get(Reader& r, KeyModifiers& m) {
    return r.boolean(m.shift, "KeyModifiers.shift") && r.boolean(m.ctrl, "KeyModifiers.ctrl") &&
           r.boolean(m.alt, "KeyModifiers.alt") && r.boolean(m.meta, "KeyModifiers.meta") &&
           r.boolean(m.caps_lock, "KeyModifiers.caps_lock") &&
           r.boolean(m.num_lock, "KeyModifiers.num_lock");
}
bool get(Reader& r, MouseButton& b) {
    std::uint32_t v = 0;
    ZV_TRY(r.index(v, kMouseButtonCount, "MouseButton"));
    b = static_cast<MouseButton>(v + 1);
    return true;
}
bool get(Reader& r, ScrollDelta& d) {
    return r.enumeration(d.unit, 2, "ScrollDelta variant") && r.f32(d.x) && r.f32(d.y);
}
bool get(Reader& r, KeyCode& k) {
    ZV_TRY(r.enumeration(k.name, kKeyCodeCount, "KeyCode variant"));
    k.unknown = 0;
    if (k.name == KeyCodeName::Unknown) ZV_TRY(r.u32(k.unknown));
    return true;
}
bool get_pressure(Reader& r, std::optional<float>& p, const char* what) {
    return r.optional(p, what, [&r](float& v) { return r.f32(v); });
}

bool get(Reader& r, PointerDown& e) {
    return r.u32(e.pointer_id) && get(r, e.position) && get(r, e.button) && get(r, e.modifiers) &&
           get_pressure(r, e.pressure, "PointerDown.pressure") && r.u64(e.timestamp_ns);
}
bool get(Reader& r, PointerUp& e) {
    return r.u32(e.pointer_id) && get(r, e.position) && get(r, e.button) && get(r, e.modifiers) &&
           r.u64(e.timestamp_ns);
}
bool get(Reader& r, PointerMove& e) {
    return r.u32(e.pointer_id) && get(r, e.position) && get(r, e.modifiers) &&
           get_pressure(r, e.pressure, "PointerMove.pressure") && r.u64(e.timestamp_ns);
}
bool get(Reader& r, PointerCancel& e) {
    return r.u32(e.pointer_id) && r.u64(e.timestamp_ns);
}
bool get(Reader& r, Scroll& e) {
    return get(r, e.position) && get(r, e.delta) && get(r, e.modifiers) && r.u64(e.timestamp_ns);
}
bool get(Reader& r, KeyDown& e) {
    return get(r, e.key_code) && r.u32(e.scan_code) && get(r, e.modifiers) &&
           r.optional(e.text, "KeyDown.text",
                      [&r](std::string& s) { return r.text(s, "KeyDown.text"); }) &&
           r.boolean(e.is_repeat, "KeyDown.is_repeat") && r.u64(e.timestamp_ns);
}
bool get(Reader& r, KeyUp& e) {
    return get(r, e.key_code) && r.u32(e.scan_code) && get(r, e.modifiers) && r.u64(e.timestamp_ns);
}
bool get(Reader& r, CompositionStart& e) {
    return r.u64(e.timestamp_ns);
}
bool get(Reader& r, CompositionUpdate& e) {
    return r.text(e.text, "CompositionUpdate.text") && r.u64(e.cursor_offset) &&
           r.u64(e.timestamp_ns);
}
bool get(Reader& r, CompositionEnd& e) {
    return r.text(e.text, "CompositionEnd.text") && r.u64(e.timestamp_ns);
}
bool get(Reader& r, Paste& e) {
    return r.text(e.text, "Paste.text") && r.u64(e.timestamp_ns);
}

bool get(Reader& r, GuestId& id) {
    return r.guest_id(id);
}
bool get(Reader& r, HidEvent& e);
bool get(Reader& r, TypedValue& t);

bool get(Reader& r, WindowConfig& c) {
    return r.text(c.id, "WindowConfig.id") &&
           r.enumeration(c.window_type, kWindowTypeCount, "WindowType") &&
           r.text(c.title, "WindowConfig.title") && r.u32(c.width) && r.u32(c.height) &&
           r.u32(c.physical_width) && r.u32(c.physical_height) && r.f32(c.scale_factor) &&
           r.optional(c.pair_1, "WindowConfig.pair_1", [&r](U32Pair& p) { return get(r, p); }) &&
           r.optional(c.pair_2, "WindowConfig.pair_2", [&r](U32Pair& p) { return get(r, p); }) &&
           r.boolean(c.flag_1, "WindowConfig.flag_1") &&
           r.boolean(c.flag_2, "WindowConfig.flag_2") &&
           r.enumeration(c.mode, kWindowModeCount, "WindowMode");
}
bool get_windows(Reader& r, std::vector<WindowConfig>& windows) {
    return r.list(windows, [&r](WindowConfig& c) { return get(r, c); });
}
bool get_optional_text(Reader& r, std::optional<std::string>& o, const char* what) {
    return r.optional(o, what, [&r, what](std::string& s) { return r.text(s, what); });
}
bool get(Reader& r, HostCapabilities& c) {
    return r.boolean(c.flag_1, "HostCapabilities.flag_1") &&
           r.boolean(c.flag_2, "HostCapabilities.flag_2") && get(r, c.size) &&
           r.list(c.modes,
                  [&r](HostMode& m) { return r.enumeration(m, kHostModeCount, "HostMode"); }) &&
           get_optional_text(r, c.client_id, "HostCapabilities.client_id") &&
           get_optional_text(r, c.language, "HostCapabilities.language") &&
           get_optional_text(r, c.locale, "HostCapabilities.locale") &&
           r.enumeration(c.color_scheme, kColorSchemeCount, "ColorScheme");
}
bool get_optional_size(Reader& r, std::optional<Size>& o, const char* what) {
    return r.optional(o, what, [&r](Size& s) { return get(r, s); });
}
bool get(Reader& r, GuestCapabilities& c) {
    return r.u8(c.flag_1) && r.u8(c.flag_2) && get(r, c.size) &&
           r.enumeration(c.mode, kHostModeCount, "HostMode") && r.u8(c.flag_3) && r.u64(c.number) &&
           r.enumeration(c.selector, 256, "GuestCapabilities.selector") &&
           get_optional_size(r, c.native_resolution, "GuestCapabilities.native_resolution") &&
           get_optional_size(r, c.initial_window_size, "GuestCapabilities.initial_window_size") &&
           r.u8(c.ring_size);
}
bool get(Reader& r, IoSurfaceHandle& h) {
    return r.u32(h.surface_id);
}
bool get(Reader& r, OtherSurfaceHandle& h) {
    return r.u64(h.number) && r.u32(h.value_1) && r.u32(h.value_2) && r.u32(h.value_3) &&
           r.u32(h.value_4);
}
bool get(Reader& r, SurfaceHandle& h);
bool get(Reader& r, SurfaceDescriptor& d) {
    return r.u32(d.index) && r.u32(d.width) && r.u32(d.height) && r.u32(d.stride) &&
           get(r, d.handle);
}
template <int I>
bool get(Reader& r, TypedPair<I>& p) {
    return r.u32(p.value_1) && r.u32(p.value_2);
}
template <int I>
bool get(Reader& r, TypedFlag<I>& f) {
    return r.boolean(f.value, "TypedValue flag");
}
bool get(Reader& r, TypedText& t) {
    return r.text(t.value, "TypedValue text");
}
bool get(Reader& r, WindowMetrics& m) {
    return r.u64(m.value_1) && r.u64(m.value_2) && r.u64(m.value_3);
}
bool get(Reader& r, ImageBlock& b) {
    return r.u32(b.value_1) && r.u32(b.value_2) && r.u32(b.value_3) && r.u32(b.value_4) &&
           r.byte_list(b.data);
}

// HostToGuest
bool get(Reader& r, Initialize& m) {
    return get(r, m.guest_id) && get_windows(r, m.windows) && r.f32(m.host_factor) &&
           r.enumeration(m.host_mode, kHostModeCount, "HostMode") && get(r, m.capabilities);
}
bool get(Reader& r, WindowOpened& m) {
    return r.text(m.window_id, "WindowOpened.window_id") &&
           r.enumeration(m.window_type, kWindowTypeCount, "WindowType") &&
           r.text(m.title, "WindowOpened.title") && r.u32(m.width) && r.u32(m.height) &&
           r.optional(m.position, "WindowOpened.position", [&r](Point& p) { return get(r, p); });
}
bool get(Reader& r, CloseWindow& m) {
    return r.text(m.window_id, "CloseWindow.window_id");
}
bool get(Reader& r, Input& m) {
    return r.text(m.window_id, "Input.window_id") && get(r, m.event);
}
bool get(Reader& r, VisibilityChanged& m) {
    return r.text(m.window_id, "VisibilityChanged.window_id") &&
           r.boolean(m.visible, "VisibilityChanged.visible") &&
           r.boolean(m.minimized, "VisibilityChanged.minimized") &&
           r.boolean(m.flag_3, "VisibilityChanged.flag_3");
}
bool get(Reader& r, Resize& m) {
    return r.text(m.window_id, "Resize.window_id") && r.u32(m.width) && r.u32(m.height) &&
           r.u32(m.physical_width) && r.u32(m.physical_height) && r.f32(m.scale_factor);
}
bool get(Reader& r, RequestMetrics& m) {
    return r.u64(m.echo_1) && r.u64(m.echo_2);
}
bool get(Reader& r, Shutdown& m) {
    return r.text(m.text, "Shutdown.text") && r.u32(m.code);
}
bool get(Reader& r, JsonPayload& m) {
    ZV_TRY(r.text(m.text, "JsonPayload.text"));
    r.rest(m.value.bytes);
    return true;
}
bool get(Reader& r, HostMessage9& m) {
    return r.text(m.text, "HostMessage9.text") && r.boolean(m.flag, "HostMessage9.flag");
}
bool get(Reader& r, RequestGpuSurfaces& m) {
    return r.u32(m.value_1) && r.u32(m.value_2) && r.u32(m.value_3) && r.u32(m.value_4) &&
           r.u32(m.value_5) && r.u8(m.count) &&
           r.enumeration(m.kind, kSurfaceKindCount, "SurfaceKind");
}
bool get(Reader& r, BinaryPayload& m) {
    return r.byte_list(m.data);
}
bool get(Reader& r, HostMessage12& m) {
    return r.text(m.text, "HostMessage12.text");
}

// GuestToHost
bool get(Reader& r, InitializeAck& m) {
    return get(r, m.guest_id) && get(r, m.capabilities) && get_windows(r, m.windows);
}
bool get(Reader& r, OpenWindow& m) {
    return r.enumeration(m.window_type, kWindowTypeCount, "WindowType") &&
           r.text(m.title, "OpenWindow.title") && get_optional_size(r, m.size, "OpenWindow.size") &&
           r.optional(m.position, "OpenWindow.position", [&r](Point& p) { return get(r, p); }) &&
           get_optional_text(r, m.reference, "OpenWindow.reference");
}
bool get(Reader& r, GuestMessage2& m) {
    return r.text(m.text, "GuestMessage2.text");
}
bool get(Reader& r, MetricsReport& m) {
    return r.u64(m.echo_1) && r.u64(m.echo_2) && r.u64(m.value_3) && r.f32(m.value_4) &&
           r.u64(m.value_5) && r.u64(m.value_6) && r.u64(m.value_7) &&
           r.list(m.windows, [&r](std::pair<std::string, WindowMetrics>& entry) {
               return r.text(entry.first, "MetricsReport window id") && get(r, entry.second);
           });
}
bool get(Reader& r, GuestMessage4& m) {
    return r.enumeration(m.kind, kGuestMessage4KindCount, "GuestMessage4.kind") &&
           r.optional(m.pair, "GuestMessage4.pair", [&r](U32Pair& p) { return get(r, p); }) &&
           r.optional(m.image, "GuestMessage4.image", [&r](ImageBlock& b) { return get(r, b); });
}
bool get(Reader& r, GuestMessage5& m) {
    ZV_TRY(r.text(m.text, "GuestMessage5.text") && get(r, m.item));
    r.rest(m.value.bytes);
    return true;
}
bool get(Reader& r, GuestMessage6& m) {
    return r.enumeration(m.kind, kGuestMessage6KindCount, "GuestMessage6.kind") &&
           r.text(m.text, "GuestMessage6.text") && r.u64(m.number);
}
bool get(Reader& r, GuestMessage7& m) {
    return r.f32(m.value_1) && r.f32(m.value_2) && r.f32(m.value_3) && r.f32(m.value_4) &&
           r.u64(m.number);
}
bool get(Reader& r, GuestMessage8& m) {
    return r.enumeration(m.kind, kGuestMessage8KindCount, "GuestMessage8.kind") &&
           r.text(m.text, "GuestMessage8.text") && r.u8(m.byte);
}
bool get(Reader& r, AnnounceGpuSurfaces& m) {
    return r.u32(m.epoch) && r.enumeration(m.kind, kSurfaceKindCount, "SurfaceKind") &&
           r.u8(m.count) && r.list(m.surfaces, [&r](SurfaceDescriptor& d) { return get(r, d); });
}
bool get(Reader& r, FramePresented& m) {
    return r.u32(m.epoch) && r.u64(m.frame_id) && r.u8(m.surface_index) &&
           r.list(m.rects, [&r](Rect& x) { return get(r, x); }) &&
           r.optional(m.extra, "FramePresented.extra", [&r](std::uint32_t& v) { return r.u32(v); });
}

// A variant: u32 index, then the fields of that alternative, decoded in place.
template <typename Variant, std::size_t... I>
bool get_variant(Reader& r, Variant& v, const char* what, std::index_sequence<I...>) {
    using Step = bool (*)(Reader&, Variant&);
    static constexpr Step steps[] = {
        +[](Reader& rr, Variant& vv) { return get(rr, vv.template emplace<I>()); }...};
    std::uint32_t index = 0;
    ZV_TRY(r.index(index, static_cast<std::uint32_t>(sizeof...(I)), what));
    return steps[index](r, v);
}

template <typename Variant>
bool get_variant(Reader& r, Variant& v, const char* what) {
    return get_variant(r, v, what, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

bool get(Reader& r, HidEvent& e) {
    return get_variant(r, e, "HidEvent variant");
}
bool get(Reader& r, TypedValue& t) {
    return get_variant(r, t.value, "TypedValue variant");
}
bool get(Reader& r, SurfaceHandle& h) {
    return get_variant(r, h.value, "SurfaceHandle variant");
}

template <typename Variant>
Result<Variant, DecodeError> decode_message(std::span<const std::uint8_t> bytes, const char* what) {
    Reader r(bytes);
    // Decoded in place inside the result: the message variants are large to move.
    Result<Variant, DecodeError> result{Variant{}};
    if (!get_variant(r, *result, what)) return unexpected(r.take_error());
    return result;
}

#undef ZV_TRY

template <typename Message>
void encode_message(std::vector<std::uint8_t>& out, const Message& message) {
    out.clear();
    Writer w(out);
    put(w, message);
}

template <typename Message>
std::vector<std::uint8_t> encode_fresh(const Message& message) {
    std::vector<std::uint8_t> out;
    out.reserve(kInitialCapacity);
    encode_message(out, message);
    return out;
}

}  // namespace

std::string_view decode_error_kind_name(DecodeErrorKind kind) {
    switch (kind) {
        case DecodeErrorKind::EndOfInput:
            return "EndOfInput";
        case DecodeErrorKind::InvalidValue:
            return "InvalidValue";
        case DecodeErrorKind::InvalidBool:
            return "InvalidBool";
        case DecodeErrorKind::InvalidTag:
            return "InvalidTag";
        case DecodeErrorKind::InvalidUtf8:
            return "InvalidUtf8";
        case DecodeErrorKind::InvalidUuid:
            return "InvalidUuid";
    }
    return "Unknown";
}

std::vector<std::uint8_t> encode(const HostToGuest& message) {
    return encode_fresh(message);
}
std::vector<std::uint8_t> encode(const GuestToHost& message) {
    return encode_fresh(message);
}
std::vector<std::uint8_t> encode(const HidEvent& event) {
    return encode_fresh(event);
}

void encode_into(std::vector<std::uint8_t>& out, const HostToGuest& message) {
    encode_message(out, message);
}
void encode_into(std::vector<std::uint8_t>& out, const GuestToHost& message) {
    encode_message(out, message);
}
void encode_into(std::vector<std::uint8_t>& out, const HidEvent& event) {
    encode_message(out, event);
}

Result<HostToGuest, DecodeError> decode_host_to_guest(std::span<const std::uint8_t> bytes) {
    return decode_message<HostToGuest>(bytes, "HostToGuest variant");
}
Result<GuestToHost, DecodeError> decode_guest_to_host(std::span<const std::uint8_t> bytes) {
    return decode_message<GuestToHost>(bytes, "GuestToHost variant");
}
Result<HidEvent, DecodeError> decode_hid_event(std::span<const std::uint8_t> bytes) {
    return decode_message<HidEvent>(bytes, "HidEvent variant");
}

std::vector<std::uint8_t> encode_json_value(const nlohmann::json& value) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    put_json(w, value);
    return out;
}

RawJson raw_json(const nlohmann::json& value) {
    return RawJson{encode_json_value(value)};
}

}  // namespace zorvan::framework::ipc
