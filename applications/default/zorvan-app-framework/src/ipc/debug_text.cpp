// The debug texts that the framework's logs print for messages and input events.

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "ipc/messages.hpp"
#include "zorvan/common/debug_text.hpp"

namespace zorvan::framework::ipc {

namespace {

// Like the other append helpers here, this adds to the end of out and leaves what is there, so
// nested values build up one string.
void append_escaped(std::string& out, std::string_view text) {
    zorvan::append_debug_quoted(out, text);
}

template <typename Integer>
void append_int(std::string& out, Integer v) {
    // Large enough for any 64-bit integer, which takes at most 20 characters with its sign.
    // to_chars writes no terminator, so the returned end marks the length.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

// Splits the shortest scientific form into sign, digits and exponent, then lays them out again:
// plain decimals for zero and for magnitudes from 1e-4 up to but not including 1e16, an exponent
// otherwise. Plain results keep a point, so 1 prints as "1.0".
void append_float(std::string& out, float value) {
    // NaN and the infinities must leave first: their text has no exponent part for the split below
    // to find.
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // The shortest digits that read back to the same float come from the scientific form
    // ("-1.5e-05"); the fixed form of std::to_chars minimises characters instead, which can
    // print more digits ("999999986991104" for 1e15f), so the decimal form is laid out here.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    // The sign is written once here, so the layouts below deal with magnitudes. Negative zero
    // keeps its sign and prints "-0.0".
    if (!mantissa.empty() && mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    int exponent = 0;
    {
        std::string_view exp_text = sci.substr(e + 1);
        const bool negative = exp_text.front() == '-';
        // from_chars does not accept a leading plus, so the sign is taken off by hand: "+03"
        // becomes 3 and "-05" becomes -5.
        if (exp_text.front() == '-' || exp_text.front() == '+') exp_text.remove_prefix(1);
        std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
        if (negative) exponent = -exponent;
    }
    const float magnitude = std::fabs(value);
    // Zero is excluded because it lies below 1e-4 and would print as "0e0". Here 1.5e-5 comes out
    // as "1.5e-5", without the padded exponent of to_chars.
    if (magnitude != 0.0f && (magnitude < 1e-4f || magnitude >= 1e16f)) {
        out.append(mantissa);
        out.push_back('e');
        append_int(out, exponent);
        return;
    }
    std::string digits;  // the significant digits without the point
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    // For 0.00025 the digits are "25" and the exponent is -4, so three zeros go between the point
    // and the digits.
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    // An exponent of 3 means four digits before the point: 1234.5 has the digits "12345" and
    // splits into "1234" and "5".
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    // Too few digits to reach the point, so zeros fill the gap: 1500 has the digits "15" and a
    // length of 4, which gives "1500.0".
    if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
    }
}

void append_bool(std::string& out, bool v) {
    out += v ? "true" : "false";
}

void append_point(std::string& out, const Point& p) {
    out.push_back('(');
    append_float(out, p.x);
    out += ", ";
    append_float(out, p.y);
    out.push_back(')');
}

std::string_view button_name(MouseButton b) {
    switch (b) {
        case MouseButton::Left:
            return "Left";
        case MouseButton::Right:
            return "Right";
        case MouseButton::Middle:
            return "Middle";
        case MouseButton::Back:
            return "Back";
        case MouseButton::Forward:
            return "Forward";
    }
    // Covers a value outside the enumerators, so the log still gets a text.
    return "Invalid";
}

void append_key(std::string& out, const KeyCode& key) {
    out += key_code_name(key.name);
    // Just an unknown key shows its number, so that different unknown keys can be told apart: for
    // 57, "(57)" follows the name.
    if (key.is_unknown()) {
        out.push_back('(');
        append_int(out, key.unknown);
        out.push_back(')');
    }
}

void append_delta(std::string& out, const ScrollDelta& d) {
    // Any unit other than Pixels prints as Lines.
    out += d.unit == ScrollUnit::Pixels ? "Pixels(" : "Lines(";
    append_float(out, d.x);
    out += ", ";
    append_float(out, d.y);
    out.push_back(')');
}

// Declared ahead because append_record and append_value call each other for nested records.
template <typename T>
void append_value(std::string& out, const T& value);

// "Name { a: 1, b: 2 }", from the record's described fields.
template <typename T>
void append_record(std::string& out, const T& record) {
    out += T::record_name;
    out += " { ";
    bool first = true;
    T::visit_fields(record, [&out, &first](std::string_view name, const auto& field) {
        // The separator goes in front of each field except the first, so none is left hanging at
        // the end.
        if (!first) out += ", ";
        first = false;
        out += name;
        out += ": ";
        append_value(out, field);
        return true;
    });
    out += " }";
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
void append_value(std::string& out, const T& value) {
    // bool has to be tested before the integer branch, because it is an integral type as well.
    // Likewise the types with a short form of their own, such as Point, must come before the
    // record fallback. A type that matches no branch and is no record does not compile.
    if constexpr (std::is_same_v<T, bool>) {
        append_bool(out, value);
    } else if constexpr (std::is_integral_v<T>) {
        // Byte-sized integers take this branch too and print as numbers, not as characters.
        append_int(out, value);
    } else if constexpr (std::is_same_v<T, float>) {
        append_float(out, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        append_escaped(out, value);
    } else if constexpr (std::is_same_v<T, Point>) {
        append_point(out, value);
    } else if constexpr (std::is_same_v<T, MouseButton>) {
        out += button_name(value);
    } else if constexpr (std::is_same_v<T, KeyCode>) {
        append_key(out, value);
    } else if constexpr (std::is_same_v<T, ScrollDelta>) {
        append_delta(out, value);
    } else if constexpr (IsOptional<T>::value) {
        if (!value) {
            out += "None";
            return;
        }
        out += "Some(";
        // Recursion lets the value inside keep its own form: an optional float of 2 prints
        // "Some(2.0)".
        append_value(out, *value);
        out.push_back(')');
    } else {
        append_record(out, value);
    }
}

}  // namespace

std::string debug_text(const HidEvent& event) {
    std::string out;
    // Prints the active alternative under its record name, so each alternative of HidEvent has to
    // be a record.
    std::visit([&out](const auto& e) { append_record(out, e); }, event);
    return out;
}

// Uses the same helper as a key inside an event, so the text reads the same alone and nested.
std::string debug_text(const KeyCode& key) {
    std::string out;
    append_key(out, key);
    return out;
}

std::string debug_text(const KeyModifiers& modifiers) {
    std::string out;
    append_record(out, modifiers);
    return out;
}

std::string debug_text(MouseButton button) {
    return std::string(button_name(button));
}

std::string debug_text(const ScrollDelta& delta) {
    std::string out;
    append_delta(out, delta);
    return out;
}

std::string debug_text(const GuestId& id) {
    return "GuestId(" + id.to_string() + ")";
}

std::string debug_text(ColorScheme scheme) {
    switch (scheme) {
        case ColorScheme::System:
            return "System";
        case ColorScheme::Light:
            return "Light";
        case ColorScheme::Dark:
            return "Dark";
    }
    // As for buttons, a value that is no enumerator still gets a text.
    return "Invalid";
}

std::string debug_text(const Point& point) {
    std::string out;
    append_point(out, point);
    return out;
}

// Gives single floats the same layout as floats inside events, so the two can be compared as text
// in the logs.
std::string debug_float(float value) {
    std::string out;
    append_float(out, value);
    return out;
}

std::string debug_string(std::string_view text) {
    std::string out;
    append_escaped(out, text);
    return out;
}

}  // namespace zorvan::framework::ipc
