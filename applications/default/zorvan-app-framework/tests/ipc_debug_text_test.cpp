/*
 * Pins the exact text that the ipc debug helpers print for events, their parts, floats, strings
 * and variant names, and the text form of GuestId. Each expected string is written out in full, in
 * a notation that resembles Rust's Debug output: struct names with braces, Some and None for
 * optionals, escaped quotes. The event texts embed the same part texts that the narrower tests
 * check alone, so a change in how a float or a modifier set prints fails in several places at
 * once. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "ipc/messages.hpp"
#include "ipc_test_support.hpp"

namespace zorvan::framework::ipc {
namespace {

TEST(IpcDebugText, HidEvents) {
    KeyModifiers ctrl;
    ctrl.ctrl = true;
    // Stands for every case that passes {} as modifiers, so it relies on each flag of a default
    // KeyModifiers being false.
    const std::string no_mods =
        "KeyModifiers { shift: false, ctrl: false, alt: false, meta: false, caps_lock: false, "
        "num_lock: false }";
    struct Case {
        HidEvent event;
        std::string text;
    };
    const std::vector<Case> cases = {
        {PointerCancel{3, 17}, "PointerCancel { pointer_id: 3, timestamp_ns: 17 }"},
        {CompositionStart{5}, "CompositionStart { timestamp_ns: 5 }"},
        {PointerDown{1, {10.0f, 20.5f}, MouseButton::Left, {}, std::nullopt, 5},
         "PointerDown { pointer_id: 1, position: (10.0, 20.5), button: Left, modifiers: " +
             no_mods + ", pressure: None, timestamp_ns: 5 }"},
        {PointerDown{2, {-1.0f, 0.25f}, MouseButton::Forward, {}, 0.5f, 6},
         "PointerDown { pointer_id: 2, position: (-1.0, 0.25), button: Forward, modifiers: " +
             no_mods + ", pressure: Some(0.5), timestamp_ns: 6 }"},
        {PointerUp{1, {0.0f, 1e16f}, MouseButton::Middle, {}, 7},
         "PointerUp { pointer_id: 1, position: (0.0, 1e16), button: Middle, modifiers: " + no_mods +
             ", timestamp_ns: 7 }"},
        {PointerMove{4, {1.5f, 2.0f}, ctrl, std::nullopt, 8},
         "PointerMove { pointer_id: 4, position: (1.5, 2.0), modifiers: KeyModifiers { shift: "
         "false, ctrl: true, alt: false, meta: false, caps_lock: false, num_lock: false }, "
         "pressure: None, timestamp_ns: 8 }"},
        {Scroll{{1.0f, 2.0f}, ScrollDelta::lines(0.0f, -3.0f), {}, 9},
         "Scroll { position: (1.0, 2.0), delta: Lines(0.0, -3.0), modifiers: " + no_mods +
             ", timestamp_ns: 9 }"},
        {Scroll{{1.0f, 2.0f}, ScrollDelta::pixels(0.0f, -3.5f), {}, 9},
         "Scroll { position: (1.0, 2.0), delta: Pixels(0.0, -3.5), modifiers: " + no_mods +
             ", timestamp_ns: 9 }"},
        {KeyDown{KeyCode::of(KeyCodeName::A), 0, {}, std::string("a"), false, 1000},
         "KeyDown { key_code: A, scan_code: 0, modifiers: " + no_mods +
             ", text: Some(\"a\"), is_repeat: false, timestamp_ns: 1000 }"},
        {KeyDown{KeyCode::of(KeyCodeName::PageUp), 116, {}, std::nullopt, true, 1},
         "KeyDown { key_code: PageUp, scan_code: 116, modifiers: " + no_mods +
             ", text: None, is_repeat: true, timestamp_ns: 1 }"},
        {KeyUp{KeyCode::unknown_key(65), 30, {}, 7},
         "KeyUp { key_code: Unknown(65), scan_code: 30, modifiers: " + no_mods +
             ", timestamp_ns: 7 }"},
        {CompositionUpdate{"ab", 1, 2},
         "CompositionUpdate { text: \"ab\", cursor_offset: 1, timestamp_ns: 2 }"},
        {CompositionEnd{"\xE3\x81\x8B", 3},
         "CompositionEnd { text: \"\xE3\x81\x8B\", timestamp_ns: 3 }"},
        {Paste{"say \"hi\"\\\n\r\t\x01\x7f", 4},
         "Paste { text: \"say \\\"hi\\\"\\\\\\n\\r\\t\\u{1}\\u{7f}\", timestamp_ns: 4 }"},
        {Paste{"", 5}, "Paste { text: \"\", timestamp_ns: 5 }"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_text(c.event), c.text);
}

TEST(IpcDebugText, Parts) {
    KeyModifiers ctrl;
    ctrl.ctrl = true;
    // With only one flag set, a value printed beside the wrong name shows up, which the all-true
    // case below could not reveal.
    EXPECT_EQ(debug_text(ctrl),
              "KeyModifiers { shift: false, ctrl: true, alt: false, meta: false, caps_lock: "
              "false, num_lock: false }");
    EXPECT_EQ(debug_text(KeyModifiers{true, true, true, true, true, true}),
              "KeyModifiers { shift: true, ctrl: true, alt: true, meta: true, caps_lock: true, "
              "num_lock: true }");
    EXPECT_EQ(debug_text(KeyCode::of(KeyCodeName::A)), "A");
    EXPECT_EQ(debug_text(KeyCode::of(KeyCodeName::Num0)), "Num0");
    EXPECT_EQ(debug_text(KeyCode::of(KeyCodeName::PageUp)), "PageUp");
    EXPECT_EQ(debug_text(KeyCode::of(KeyCodeName::Grave)), "Grave");
    // A key without a name keeps its number in the text, so two different unknown keys stay
    // distinguishable.
    EXPECT_EQ(debug_text(KeyCode::unknown_key(65)), "Unknown(65)");
    EXPECT_EQ(debug_text(MouseButton::Left), "Left");
    EXPECT_EQ(debug_text(MouseButton::Right), "Right");
    EXPECT_EQ(debug_text(MouseButton::Middle), "Middle");
    EXPECT_EQ(debug_text(MouseButton::Back), "Back");
    EXPECT_EQ(debug_text(MouseButton::Forward), "Forward");
    EXPECT_EQ(debug_text(ScrollDelta::lines(0.0f, -3.0f)), "Lines(0.0, -3.0)");
    EXPECT_EQ(debug_text(ScrollDelta::pixels(1.25f, 2.0f)), "Pixels(1.25, 2.0)");
    EXPECT_EQ(debug_text(Point{10.0f, 20.5f}), "(10.0, 20.5)");
    EXPECT_EQ(debug_text(ColorScheme::System), "System");
    EXPECT_EQ(debug_text(ColorScheme::Light), "Light");
    EXPECT_EQ(debug_text(ColorScheme::Dark), "Dark");
    EXPECT_EQ(debug_text(test::sample_guest_id()), "GuestId(550e8400-e29b-41d4-a716-446655440000)");
}

// The numeric value of a KeyCodeName is tied to its name here, so inserting or moving an
// enumerator shifts the later numbers and fails this test.
TEST(IpcDebugText, KeyNamesFollowTheWireOrder) {
    const std::vector<std::string_view> some = {
        "A",      "Z",        "Num0",      "Num9",  "F1",     "F12",
        "Left",   "PageDown", "Backspace", "Space", "Shift",  "ScrollLock",
        "Escape", "Pause",    "Minus",     "Grave", "Unknown"};
    // Matches the names above entry by entry, so both lists must keep the same length and order.
    // Most entries are the two ends of a run: A and Z are 0 and 25, Num0 and Num9 are 26 and 35,
    // F1 and F12 are 36 and 47.
    const std::vector<std::uint32_t> indexes = {0,  25, 26, 35, 36, 47, 48, 55, 56,
                                                61, 62, 68, 69, 71, 72, 82, 83};
    for (std::size_t i = 0; i < some.size(); ++i) {
        EXPECT_EQ(key_code_name(static_cast<KeyCodeName>(indexes[i])), some[i]);
    }
    // Counts distinct names over every index below kKeyCodeCount: two keys sharing a name would
    // collapse into one entry and make the set smaller than the count. The set holds views, so the
    // names must outlive the loop.
    std::set<std::string_view> names;
    for (std::uint32_t i = 0; i < kKeyCodeCount; ++i) {
        names.insert(key_code_name(static_cast<KeyCodeName>(i)));
    }
    EXPECT_EQ(names.size(), kKeyCodeCount);
}

TEST(IpcDebugText, Floats) {
    struct Case {
        float value;
        const char* text;
    };
    // The rows sit on both sides of the switch to exponent form: 1e15 is written out in full but
    // 1e16 is not, and 1e-4 prints as 0.0001 while 9.9999e-5 keeps its exponent. Digits are the
    // shortest that still identify the float, so 0.1f prints as 0.1 and 1.17549435e-38f as
    // 1.1754944e-38. Negative zero keeps its sign.
    const std::vector<Case> cases = {
        {1.0f, "1.0"},
        {0.25f, "0.25"},
        {-3.5f, "-3.5"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.1f, "0.1"},
        {20.5f, "20.5"},
        {1e16f, "1e16"},
        {-1e16f, "-1e16"},
        {1e-5f, "1e-5"},
        {1.5e-5f, "1.5e-5"},
        {1e-4f, "0.0001"},
        {9.9999e-5f, "9.9999e-5"},
        {1e15f, "1000000000000000.0"},
        {123456.79f, "123456.79"},
        {16777216.0f, "16777216.0"},
        {3.4028235e38f, "3.4028235e38"},
        {1.17549435e-38f, "1.1754944e-38"},
        {1e-45f, "1e-45"},
        {1.2345e20f, "1.2345e20"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_float(c.value), c.text) << c.text;
}

TEST(IpcDebugText, FloatsReadBack) {
    // Every printed value reads back to the same float.
    std::uint32_t bits = 0x12345678;
    for (int i = 0; i < 20000; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, and the seed is fixed, so each run visits the
        // same bit patterns and a failure can be repeated.
        bits = bits * 1664525u + 1013904223u;
        float f;
        // Copying the bits reaches floats of all magnitudes, subnormals included, without the
        // undefined behaviour of a pointer cast.
        std::memcpy(&f, &bits, sizeof f);
        // Infinities and NaN have to be left out: NaN never compares equal to itself, so the
        // read-back check would fail on it.
        if (!std::isfinite(f)) continue;
        const std::string text = debug_float(f);
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
        const bool exponent = text.find('e') != std::string::npos;
        // A value without an exponent must still show a point, so that a whole number such as 1.0
        // is not printed like an integer.
        if (!exponent) {
            EXPECT_NE(text.find('.'), std::string::npos) << text;
        }
        // Positive exponents carry no sign: 1e16, not 1e+16 as printf would write it.
        EXPECT_EQ(text.find('+'), std::string::npos) << text;
    }
}

TEST(IpcDebugText, Strings) {
    EXPECT_EQ(debug_string("plain"), "\"plain\"");
    EXPECT_EQ(debug_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(debug_string("\n\r\t"), "\"\\n\\r\\t\"");
    // The explicit length of 2 keeps the NUL in the view; built from the bare literal, the view
    // would end before it.
    EXPECT_EQ(debug_string(std::string_view("\0x", 2)), "\"\\0x\"");
    EXPECT_EQ(debug_string("\x1b[0m"), "\"\\u{1b}[0m\"");
    // C2 85 is the UTF-8 form of U+0085, a control character, so it is escaped by code point and
    // not byte by byte. The accented letter in the next check is printable and stays as it is.
    EXPECT_EQ(debug_string("\xC2\x85"), "\"\\u{85}\"");
    EXPECT_EQ(debug_string("it's \xC3\xA9"), "\"it's \xC3\xA9\"");
}

TEST(IpcDebugText, VariantNames) {
    EXPECT_EQ(variant_name(HostToGuest{Resize{}}), "Resize");
    EXPECT_EQ(variant_name(HostToGuest{HostMessage12{}}), "HostMessage12");
    EXPECT_EQ(variant_name(HostToGuest{Initialize{}}), "Initialize");
    EXPECT_EQ(variant_name(GuestToHost{FramePresented{}}), "FramePresented");
    EXPECT_EQ(variant_name(GuestToHost{AnnounceGpuSurfaces{}}), "AnnounceGpuSurfaces");
    EXPECT_EQ(variant_name(GuestToHost{GuestMessage7{}}), "GuestMessage7");
    EXPECT_EQ(variant_name(HidEvent{Paste{}}), "Paste");
}

TEST(IpcGuestId, TextForms) {
    const GuestId id = test::sample_guest_id();
    EXPECT_EQ(id.to_string(), "550e8400-e29b-41d4-a716-446655440000");
    // Parsing accepts upper-case digits, while to_string above gives lower case, so text does not
    // always survive a round trip unchanged but the id does.
    EXPECT_EQ(GuestId::parse("550E8400-E29B-41D4-A716-446655440000"), id);
    // The three refused forms are one without hyphens, one with a non-hex last character and one
    // with a digit too many.
    EXPECT_FALSE(GuestId::parse("550e8400e29b41d4a716446655440000"));
    EXPECT_FALSE(GuestId::parse("550e8400-e29b-41d4-a716-44665544000g"));
    EXPECT_FALSE(GuestId::parse("550e8400-e29b-41d4-a716-4466554400000"));
    EXPECT_EQ(GuestId{}.to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(IpcGuestId, RandomIsVersion4) {
    const GuestId a = GuestId::random();
    const GuestId b = GuestId::random();
    EXPECT_NE(a, b);
    for (const GuestId& id : {a, b}) {
        // Version 4 puts 4 in the high half of byte 6 and the bits 10 at the top of byte 8. In the
        // text, byte 6 starts the third group, at index 8 + 1 + 4 + 1 = 14.
        EXPECT_EQ(id.bytes[6] >> 4, 4);
        EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
        EXPECT_EQ(id.to_string()[14], '4');
        EXPECT_EQ(GuestId::parse(id.to_string()), id);
    }
}

}  // namespace
}  // namespace zorvan::framework::ipc
