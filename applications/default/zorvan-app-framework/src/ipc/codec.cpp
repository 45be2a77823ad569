/*
 * Turns IPC messages and input events into bytes and back by walking their C++ types at compile
 * time. The templates put and get are matching chains of type tests: simple values go straight to
 * a Writer or Reader, while optionals, lists, variants and records recurse, and both directions
 * take a record's field order from the same visit_fields. A Writer appends to a vector that its
 * caller owns; a Reader moves one position over a borrowed span. The first read that fails stores
 * an error in the Reader and returns false, which travels up to decode_message, where the error is
 * taken out. JSON goes through put_json instead, which writes values without type marks, so
 * decoding hands back just their raw bytes.
 */
#include "ipc/codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "zorvan/common/utf8.hpp"

namespace zorvan::framework::ipc {

// Numbers are copied between memory and wire byte for byte, so memory order is wire order: the u32
// value 1 must lie in memory as 01 00 00 00.
static_assert(std::endian::native == std::endian::little,
              "the wire is little-endian; a big-endian host needs byte swapping here");

namespace {

// What encode_fresh reserves, so that a message up to this size is written without the buffer
// growing.
constexpr std::size_t kInitialCapacity = 4096;
// A list's announced count may reserve at most this much memory up front.
constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

// What a decode error names: "Record.field", or a label alone.
struct Label {
    // Views rather than strings: a label is built for nearly every field read, but text()
    // allocates just when an error message is put together. The viewed names must outlive the
    // read.
    std::string_view record;
    // Empty when the record part is already the whole label; text() then leaves out the point.
    std::string_view field;

    std::string text() const {
        std::string out(record);
        if (!field.empty()) {
            out.push_back('.');
            out.append(field);
        }
        return out;
    }
};

// A type counts as a record when it has a record_name and a visit_fields that takes a visitor of
// name and field. This is the last resort of put and get, after all other tests.
template <typename T>
concept Record = requires(const T& record) {
    T::record_name;
    T::visit_fields(record, [](std::string_view, const auto&) { return true; });
};
// An enum whose WireEnum offers no count does not match here, falls through to the record branch
// and stops the build at the static_assert there.
template <typename T>
concept Enumeration = std::is_enum_v<T> && requires {
    WireEnum<T>::count;
};

// The general template says no and the specialisation says yes, so put and get can choose a branch
// by the shape of a type, whatever its element types are.
template <typename T>
struct IsVariant : std::false_type {};
template <typename... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <Record T>
Label field_label(std::string_view field) {
    // A record that defines field_label has it used for all its fields, and the name of the single
    // field is dropped from the error text.
    if constexpr (requires { T::field_label; }) {
        return Label{T::field_label, {}};
    } else {
        return Label{T::record_name, field};
    }
}

// The only map on the wire: window id -> metrics.
constexpr Label kWindowIdLabel{"MetricsReport window id", {}};

// ---------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------

class Writer {
  public:
    // Holds a reference and appends to it: the vector must outlive the Writer, and bytes already
    // in it stay in front.
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) { raw(&v, sizeof v); }
    void u64(std::uint64_t v) { raw(&v, sizeof v); }
    void i64(std::int64_t v) { raw(&v, sizeof v); }
    void f32(float v) { raw(&v, sizeof v); }
    void f64(double v) { raw(&v, sizeof v); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void tag(bool present) { u8(present ? 1 : 0); }
    // Widened to u64 so that the prefix takes eight bytes whatever the size of std::size_t.
    void length(std::size_t n) { u64(static_cast<std::uint64_t>(n)); }
    // The length counts bytes, not characters: "hi" takes 8 + 2 = 10 bytes, and there is no
    // terminator.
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
        // An empty view or vector may have a null data pointer, which memcpy must not be given
        // even for zero bytes.
        if (n == 0) return;
        // The old size is kept as an offset, since resize may move the storage and leave an
        // earlier pointer dangling.
        const std::size_t old = out_.size();
        out_.resize(old + n);
        std::memcpy(out_.data() + old, data, n);
    }

  private:
    std::vector<std::uint8_t>& out_;
};

// One value of any wire type; a record is written field by field in its described order.
template <typename T>
void put(Writer& w, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        w.u8(value);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        w.u32(value);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        w.u64(value);
    } else if constexpr (std::is_same_v<T, float>) {
        w.f32(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.text(value);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        // Tested ahead of the general list branch: the bytes on the wire are the same, but they
        // are copied as one block instead of one at a time.
        w.byte_list(value);
    } else if constexpr (Enumeration<T>) {
        // Wire indexes start at 0 whatever the first enumerator is: if first is 1, the enumerator
        // with value 3 goes out as 2, and get adds the 1 back.
        w.u32(static_cast<std::uint32_t>(value) - WireEnum<T>::first);
    } else if constexpr (std::is_same_v<T, KeyCode>) {
        put(w, value.name);
        // The extra number is present just for an unknown key. The reader makes the same test on
        // the name it has decoded, so the two conditions must stay alike.
        if (value.is_unknown()) w.u32(value.unknown);
    } else if constexpr (std::is_same_v<T, GuestId>) {
        // The size is fixed, yet the u64 prefix is still part of the format, and guest_id checks
        // it.
        w.length(value.bytes.size());
        w.raw(value.bytes.data(), value.bytes.size());
    } else if constexpr (std::is_same_v<T, RawJson>) {
        // No length is written, so the end of the message is what ends the value. Nothing put
        // after it could be read back as a field of its own.
        w.raw(value.bytes.data(), value.bytes.size());
    } else if constexpr (std::is_same_v<T, WindowMetricsMap::value_type>) {
        w.text(value.first);
        put(w, value.second);
    } else if constexpr (IsOptional<T>::value) {
        // An absent value is the single byte 0; a present one is the byte 1 followed by the value.
        w.tag(value.has_value());
        if (value) put(w, *value);
    } else if constexpr (IsVector<T>::value) {
        w.length(value.size());
        for (const auto& item : value) put(w, item);
    } else if constexpr (IsVariant<T>::value) {
        // The index is the position in the variant's type list, so moving or inserting
        // alternatives changes the wire format for both ends.
        w.u32(static_cast<std::uint32_t>(value.index()));
        std::visit([&w](const auto& alternative) { put(w, alternative); }, value);
    } else {
        static_assert(Record<T>, "no wire form for this type");
        T::visit_fields(value, [&w](std::string_view, const auto& field) {
            put(w, field);
            return true;
        });
    }
}

// Writes a JSON value bare, without saying which type it has, so whoever reads the bytes must know
// the expected shape. The object {"a": 1} becomes count 1, key length 1, the byte of "a" and the
// u64 value 1: 8 + 8 + 1 + 8 = 25 bytes.
void put_json(Writer& w, const nlohmann::json& j) {
    using T = nlohmann::json::value_t;
    switch (j.type()) {
        case T::null:
        case T::discarded:
            // Null adds no bytes, but still counts as an element of its container: [null, 5] is
            // the count 2 followed by the single number 5, 16 bytes in all.
            return;
        case T::boolean:
            w.boolean(j.get<bool>());
            return;
        case T::number_unsigned:
            w.u64(j.get<std::uint64_t>());
            return;
        case T::number_integer: {
            const auto v = j.get<std::int64_t>();
            // The sign decides the type used, not the width: either way eight bytes go out, and -1
            // becomes eight bytes of 0xFF.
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
            // A subtype attached to the binary value is not written.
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
    // Keeps a view, not a copy: the bytes must stay alive and unchanged while reading. pos_ moves
    // forward only after a bounds check, so it stays within the input and remaining() cannot wrap.
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    std::size_t remaining() const { return in_.size() - pos_; }
    // Moves the error out, so call it once, and only after a read has returned false; before that
    // it holds a default value.
    DecodeError take_error() { return std::move(error_); }

    bool need(std::size_t n) {
        // Compares with what is left instead of adding n to pos_, a sum that a huge n could
        // overflow.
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
        // The field may start at any offset, so it is copied rather than read through a cast
        // pointer, which would need alignment. If need fails, pos_ still points at the start of
        // the field, and that is the offset reported.
        std::memcpy(&v, in_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return true;
    }
    bool u32(std::uint32_t& v) { return fixed(v); }
    bool u64(std::uint64_t& v) { return fixed(v); }
    bool f32(float& v) { return fixed(v); }

    bool boolean(bool& v, const Label& what) {
        std::uint8_t b = 0;
        if (!u8(b)) return false;
        // Other non-zero bytes are refused rather than read as true, so a shifted or damaged
        // message is more likely to be noticed here.
        if (b > 1) [[unlikely]] {
            fail_byte(DecodeErrorKind::InvalidBool, "invalid bool ", b, what);
            return false;
        }
        v = b == 1;
        return true;
    }

    bool tag(bool& present, const Label& what) {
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
    bool index(std::uint32_t& v, std::uint32_t count, const Label& what) {
        if (!u32(v)) return false;
        // With a count of 5, index 4 passes and 5 fails. Callers rely on this before they use the
        // index for a table or a cast.
        if (v >= count) [[unlikely]] {
            fail_index(v, count, what);
            return false;
        }
        return true;
    }

    // A u64 length prefix whose bytes must all be present: checked before any allocation.
    bool length_of_bytes(std::size_t& n) {
        std::uint64_t len = 0;
        if (!u64(len)) return false;
        // Compared as u64, before the narrowing below, so a length too big for std::size_t cannot
        // shrink into a plausible one. The position is already past the prefix: a length of 10 at
        // the start of a 12-byte message reports byte 8, 10 needed and 4 left.
        if (len > remaining()) [[unlikely]] {
            fail_end_of_input(len);
            return false;
        }
        n = static_cast<std::size_t>(len);
        return true;
    }

    bool text(std::string& s, const Label& what) {
        std::size_t n = 0;
        if (!length_of_bytes(n)) return false;
        const std::string_view view(reinterpret_cast<const char*>(in_.data() + pos_), n);
        // Checked before the copy and before pos_ moves, so the error offset is the first byte of
        // the text, not the byte that breaks the encoding.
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
        // The prefix must match the array size exactly; a shorter id is not padded and a longer
        // one is not cut.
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
        // For 64-byte elements, an announced count of 1000000 and 500 bytes left, the candidates
        // are 1000000, 16384 and 500, so room for 500 is reserved.
        const std::uint64_t cap = std::min<std::uint64_t>(
            {count, kMaxReserveBytes / sizeof(T), static_cast<std::uint64_t>(remaining())});
        items.clear();
        items.reserve(static_cast<std::size_t>(cap));
        for (std::uint64_t i = 0; i < count; ++i) {
            // Each element is created empty and filled in place. The reference holds until the
            // next emplace_back, which may move the list; on failure the partly read element stays
            // in it.
            T& item = items.emplace_back();
            if (!read_element(item)) return false;
        }
        return true;
    }

    template <typename T, typename ReadValue>
    bool optional(std::optional<T>& o, const Label& what, ReadValue&& read_value) {
        bool present = false;
        if (!tag(present, what)) return false;
        if (!present) {
            // Clears a value left from earlier use of the same object, so that it does not pass
            // for a decoded one.
            o.reset();
            return true;
        }
        return read_value(o.emplace());
    }

    // Cannot fail: with nothing left it gives an empty list. Afterwards remaining() is 0, so a
    // later read of even one byte reports the end of input.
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
                                                std::uint8_t value, const Label& what) {
        const std::size_t at = pos_ - 1;
        fail(kind, at,
             prefix + std::to_string(value) + " for " + what.text() + " at byte " +
                 std::to_string(at) + " (expected 0 or 1)");
    }
    [[gnu::cold, gnu::noinline]] void fail_index(std::uint32_t value, std::uint32_t count,
                                                 const Label& what) {
        // The four bytes of the index have been consumed, so the offset steps back to where they
        // began. A count of 3 prints the range 0..2.
        const std::size_t at = pos_ - 4;
        fail(DecodeErrorKind::InvalidValue, at,
             "invalid value " + std::to_string(value) + " for " + what.text() + " at byte " +
                 std::to_string(at) + " (expected 0.." + std::to_string(count - 1) + ")");
    }
    // The text's bytes start at the current position.
    [[gnu::cold, gnu::noinline]] void fail_utf8(const Label& what) {
        fail(DecodeErrorKind::InvalidUtf8, pos_,
             "invalid UTF-8 in " + what.text() + " at byte " + std::to_string(pos_));
    }
    [[gnu::cold, gnu::noinline]] void fail_uuid(std::uint64_t length) {
        // Steps back over the eight-byte length prefix, which has already been read.
        const std::size_t at = pos_ - 8;
        fail(DecodeErrorKind::InvalidUuid, at,
             "invalid GuestId length " + std::to_string(length) + " at byte " + std::to_string(at) +
                 " (expected 16)");
    }
    // Keeps one error, and a later one would replace it; callers therefore return at the first
    // false.
    void fail(DecodeErrorKind kind, std::size_t at, std::string message) {
        error_ = DecodeError{kind, at, std::move(message)};
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    DecodeError error_;
};

// Declared ahead because get_variant calls get for its alternatives and get calls get_variant for
// variant values.
template <typename T>
bool get(Reader& r, T& value, const Label& label);

// A variant: u32 index, then the fields of that alternative, decoded in place.
template <typename Variant, std::size_t... I>
bool get_variant(Reader& r, Variant& v, std::index_sequence<I...>) {
    using Step = bool (*)(Reader&, Variant&);
    static constexpr Step steps[] = {
        +[](Reader& rr, Variant& vv) { return get(rr, vv.template emplace<I>(), Label{}); }...};
    std::uint32_t index = 0;
    if (!r.index(index, static_cast<std::uint32_t>(sizeof...(I)),
                 Label{WireVariant<Variant>::label, {}}))
        return false;
    // index() has already refused anything beyond the table.
    return steps[index](r, v);
}

// One value of any wire type; `label` names the field an error in it is reported for.
template <typename T>
bool get(Reader& r, T& value, const Label& label) {
    // The branches must accept exactly what the same branch of put writes; a new wire type needs
    // one in each.
    if constexpr (std::is_same_v<T, bool>) {
        return r.boolean(value, label);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return r.u8(value);
    } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                         std::is_same_v<T, float>) {
        // Every bit pattern is accepted, so a float may come out as NaN or infinite; range checks
        // are left to the user of the message.
        return r.fixed(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return r.text(value, label);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return r.byte_list(value);
    } else if constexpr (Enumeration<T>) {
        std::uint32_t index = 0;
        if (!r.index(index, WireEnum<T>::count, Label{WireEnum<T>::label, {}})) return false;
        // The range check came first, so the sum lies within the count values that start at first.
        value = static_cast<T>(index + WireEnum<T>::first);
        return true;
    } else if constexpr (std::is_same_v<T, KeyCode>) {
        if (!get(r, value.name, label)) return false;
        // Reset so that a known key carries no number left from earlier use of the object.
        value.unknown = 0;
        return !value.is_unknown() || r.u32(value.unknown);
    } else if constexpr (std::is_same_v<T, GuestId>) {
        return r.guest_id(value);
    } else if constexpr (std::is_same_v<T, RawJson>) {
        // No type marks: the value is the rest of the message.
        r.rest(value.bytes);
        return true;
    } else if constexpr (std::is_same_v<T, WindowMetricsMap::value_type>) {
        // The key comes first on the wire, and && keeps that order and skips the value when the
        // key fails.
        return r.text(value.first, kWindowIdLabel) && get(r, value.second, label);
    } else if constexpr (IsOptional<T>::value) {
        // The tag and the value inside share one label, so an error in either names the same
        // field.
        return r.optional(value, label,
                          [&r, &label](auto& present) { return get(r, present, label); });
    } else if constexpr (IsVector<T>::value) {
        // Elements are reported under the list's own label, without their position; the byte
        // offset in the error tells them apart.
        return r.list(value, [&r, &label](auto& item) { return get(r, item, label); });
    } else if constexpr (IsVariant<T>::value) {
        return get_variant(r, value, std::make_index_sequence<std::variant_size_v<T>>{});
    } else {
        static_assert(Record<T>, "no wire form for this type");
        // The visitor's result says whether the field was read. visit_fields has to stop at the
        // first false, since later fields would be read from the wrong position and overwrite the
        // error.
        return T::visit_fields(value, [&r](std::string_view field, auto& member) {
            return get(r, member, field_label<T>(field));
        });
    }
}

template <typename Variant>
Result<Variant, DecodeError> decode_message(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    // Decoded in place inside the result: the message variants are large to move.
    Result<Variant, DecodeError> result{Variant{}};
    // A failed decode drops the partly filled message, so callers see either a full message or an
    // error.
    if (!get(r, *result, Label{})) return unexpected(r.take_error());
    return result;
}

template <typename Message>
void encode_message(std::vector<std::uint8_t>& out, const Message& message) {
    // The Writer appends, so an earlier message would otherwise stay in front of this one. clear()
    // keeps the capacity for reuse.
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
    // Reached just for a value that is no enumerator, such as one made by a cast.
    return "Unknown";
}

// The templates above are local to this source; these overloads pick the message types that others
// can encode.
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
    return decode_message<HostToGuest>(bytes);
}
Result<GuestToHost, DecodeError> decode_guest_to_host(std::span<const std::uint8_t> bytes) {
    return decode_message<GuestToHost>(bytes);
}
Result<HidEvent, DecodeError> decode_hid_event(std::span<const std::uint8_t> bytes) {
    return decode_message<HidEvent>(bytes);
}

// A null value gives an empty result, because put_json writes nothing for it.
std::vector<std::uint8_t> encode_json_value(const nlohmann::json& value) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    put_json(w, value);
    return out;
}

// Encodes ahead of time, so that put later copies the bytes as they are, without a length.
RawJson raw_json(const nlohmann::json& value) {
    return RawJson{encode_json_value(value)};
}

}  // namespace zorvan::framework::ipc
