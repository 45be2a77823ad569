/*
 * Pins the wire format of the IPC codec by comparing encoded messages with hand-built bytes and
 * decoding those bytes back. A message is a little-endian u32 variant index followed by its fields
 * without padding or names; texts and lists start with a u64 count, optional fields with a tag
 * byte of 0 or 1. Host messages, guest messages and input events each have their own decoder,
 * which yields the value or an error with a kind, a byte offset and a text. The shared sample
 * messages drive the round-trip, prefix and recorded-bytes tests, so a new sample reaches all of
 * them and also needs a line in the recording.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "ipc/codec.hpp"
#include "ipc/messages.hpp"
#include "ipc_test_support.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace zorvan::framework::ipc {
namespace {

using test::Bytes;
using test::hex;
using test::le_u32;
using test::le_u64;
using test::text_bytes;
using test::to_hex;
using test::zeros;
using test::operator+;

// ---------------------------------------------------------------------------------------
// Exact byte vectors
// ---------------------------------------------------------------------------------------

TEST(IpcCodecBytes, CloseWindowIs14Bytes) {
    // Variant index 2, then the text length 2 as a u64, then the two characters without a
    // terminator: 4 + 8 + 2 = 14 bytes.
    const Bytes expected = hex("02 00 00 00, 02 00 00 00 00 00 00 00, 77 31");
    EXPECT_EQ(to_hex(encode(HostToGuest{CloseWindow{"w1"}})), to_hex(expected));
    auto decoded = decode_host_to_guest(expected);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, HostToGuest{CloseWindow{"w1"}});
}

// The size adds up as 4 (index) + 4 (the 3) + 8 (the 42, 0x2A) + 1 (the 1) + 8 (count of an empty
// list) + 1 (tag of an absent option) = 26. The empty list still costs its full count and the
// absent option still costs its tag, so neither may be dropped from the encoding.
TEST(IpcCodecBytes, FramePresentedIs26Bytes) {
    const Bytes expected =
        hex("0A 00 00 00, 03 00 00 00, 2A 00 00 00 00 00 00 00, 01") + zeros(8) + hex("00");
    ASSERT_EQ(expected.size(), 26u);
    const GuestToHost message = FramePresented{3, 42, 1, {}, std::nullopt};
    EXPECT_EQ(to_hex(encode(message)), to_hex(expected));
    auto decoded = decode_guest_to_host(expected);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, message);
}

// The layout is 4 (index) + three u64 (24) + one float (4) + three u64 (24) + the count of an
// empty map (8) = 64. Only the two echo fields are set here, so the expected 1 near the end comes
// from the default of value_7; changing that default changes the bytes of each report that leaves
// it alone.
TEST(IpcCodecBytes, MetricsReportIs64Bytes) {
    const Bytes expected = hex("03 00 00 00") + le_u64(5) + le_u64(7) + le_u64(0) + zeros(4) +
                           le_u64(0) + le_u64(0) + le_u64(1) + le_u64(0);
    ASSERT_EQ(expected.size(), 64u);
    MetricsReport report;
    report.echo_1 = 5;
    report.echo_2 = 7;
    EXPECT_EQ(report.value_7, 1u);
    EXPECT_EQ(to_hex(encode(GuestToHost{report})), to_hex(expected));
    auto decoded = decode_guest_to_host(expected);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, GuestToHost{report});
}

// Index 4 + text 12 + four u32 16 + float 4 = 36 bytes. The scale 2.0f has the bit pattern
// 0x40000000, which is 00 00 00 40 in little-endian order, and the last check confirms that
// nothing follows it.
TEST(IpcCodecBytes, ResizeIs36BytesEndingWithScale) {
    const Bytes bytes = encode(HostToGuest{Resize{"main", 800, 600, 1600, 1200, 2.0f}});
    const Bytes expected = hex("05 00 00 00") + text_bytes("main") + le_u32(800) + le_u32(600) +
                           le_u32(1600) + le_u32(1200) + hex("00 00 00 40");
    ASSERT_EQ(bytes.size(), 36u);
    EXPECT_EQ(to_hex(bytes), to_hex(expected));
    EXPECT_EQ(to_hex(Bytes(bytes.end() - 4, bytes.end())), "00 00 00 40");
}

// A bool on the wire must be exactly 0 or 1; other values are refused rather than read as true,
// which keeps one encoding per value. The bad byte is the second of three, so the test also shows
// that the error names the field and not just the message.
TEST(IpcCodecBytes, VisibilityChangedWithSecondBoolTwoFails) {
    const Bytes bytes = hex("04 00 00 00") + text_bytes("main") + hex("01 02 00");
    auto decoded = decode_host_to_guest(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, DecodeErrorKind::InvalidBool);
    // The index takes bytes 0 to 3, the length 4 to 11 and "main" 12 to 15, so the three bools sit
    // at 16, 17 and 18.
    EXPECT_EQ(decoded.error().offset, 17u);
    EXPECT_EQ(decoded.error().text(),
              "invalid bool 2 for VisibilityChanged.minimized at byte 17 (expected 0 or 1)");

    // The same layout with valid bytes decodes, which shows that the failure above came from the
    // value 2 and not from the shape of the message.
    auto good = decode_host_to_guest(hex("04 00 00 00") + text_bytes("main") + hex("01 00 01"));
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(*good, (HostToGuest{VisibilityChanged{"main", true, false, true}}));
}

// Builds an Initialize by hand, because the encoder takes a WindowType and the caller needs to
// place numbers beyond that enum on the wire. All other fields hold valid values, so the window
// type alone decides whether decoding succeeds. The float bytes 00 00 80 3F are 1.0f.
Bytes initialize_with_window_type(std::uint32_t window_type) {
    // guest id, one window, host factor, host mode, capabilities
    Bytes window = text_bytes("w") + le_u32(window_type) + text_bytes("t") + le_u32(1) + le_u32(2) +
                   le_u32(3) + le_u32(4) + hex("00 00 80 3F") + hex("00 00 00 00") + le_u32(0);
    // Two bools, two u32, an empty mode list, three absent options and the color scheme index: 2 +
    // 8 + 8 + 3 + 4 = 25 bytes.
    Bytes caps = hex("00 00") + le_u32(0) + le_u32(0) + le_u64(0) + hex("00 00 00") + le_u32(0);
    const GuestId id = test::sample_guest_id();
    return hex("00 00 00 00") + le_u64(16) + Bytes(id.bytes.begin(), id.bytes.end()) + le_u64(1) +
           window + hex("00 00 80 3F") + le_u32(0) + caps;
}

// Checks both sides of the enum's upper limit: 5 is the last accepted index and 6 the first
// refused. The reported offset 45 is 4 (index) + 24 (guest id with its length) + 8 (window count)
// + 9 (the text "w" with its length). A new WindowType moves this limit and the range in the error
// text.
TEST(IpcCodecBytes, WindowTypeFiveDecodesSixFails) {
    auto five = decode_host_to_guest(initialize_with_window_type(5));
    ASSERT_TRUE(five) << five.error().text();
    const auto& init = std::get<Initialize>(*five);
    ASSERT_EQ(init.windows.size(), 1u);
    EXPECT_EQ(init.windows[0].window_type, WindowType::Type5);
    EXPECT_EQ(init.windows[0].scale_factor, 1.0f);

    auto six = decode_host_to_guest(initialize_with_window_type(6));
    ASSERT_FALSE(six);
    EXPECT_EQ(six.error().kind, DecodeErrorKind::InvalidValue);
    EXPECT_EQ(six.error().text(), "invalid value 6 for WindowType at byte 45 (expected 0..5)");
}

// The 40 zero bytes leave more than enough data for 15 or 16 id bytes, so a shortage cannot be the
// cause of the failure. The offset 4 is that of the length prefix, since the length itself is what
// is wrong.
TEST(IpcCodecBytes, GuestIdLength15FailsEvenWithEnoughBytes) {
    const Bytes bytes = hex("00 00 00 00") + le_u64(15) + zeros(40);
    auto decoded = decode_host_to_guest(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, DecodeErrorKind::InvalidUuid);
    EXPECT_EQ(decoded.error().text(), "invalid GuestId length 15 at byte 4 (expected 16)");
}

// A decoder stops after the last field it knows and does not demand that the input is used up. Six
// surplus bytes therefore change neither the success nor the value. Messages that end in a JSON
// value differ, because there the remaining bytes belong to the value.
TEST(IpcCodecBytes, TrailingBytesAfterShutdownAreIgnored) {
    const Bytes bytes = encode(HostToGuest{Shutdown{"bye", 9}}) + hex("DE AD BE EF 00 01");
    auto decoded = decode_host_to_guest(bytes);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, (HostToGuest{Shutdown{"bye", 9}}));
}

TEST(IpcCodecBytes, ShutdownLayout) {
    EXPECT_EQ(to_hex(encode(HostToGuest{Shutdown{"x", 2}})),
              to_hex(hex("07 00 00 00") + text_bytes("x") + le_u32(2)));
}

// With no windows the ack is 4 + 24 + 30 + 8 = 66 bytes, so the capabilities occupy bytes 28 to
// 57. The test cuts the message at these borders and compares the three parts separately, which
// tells a maintainer which section moved when it fails.
TEST(IpcCodecBytes, CheckersCapabilitiesSectionIs30Bytes) {
    const InitializeAck ack{test::sample_guest_id(), test::checkers_capabilities(), {}};
    const Bytes bytes = encode(GuestToHost{ack});
    // The two 00 10 00 00 words are 4096 in little-endian order. After them come the mode index, a
    // one-byte flag, a u64 of 1, the selector index, two absent options and the ring size 1.
    const Bytes expected_caps =
        hex("01, 00, 00 10 00 00, 00 10 00 00, 00 00 00 00, 00, 01 00 00 00 00 00 00 00, "
            "00 00 00 00, 00, 00, 01");
    ASSERT_EQ(expected_caps.size(), 30u);
    // 4 (index) + 8 (length) + 16 (uuid), then the capabilities, then the window count.
    ASSERT_EQ(bytes.size(), 4u + 24u + 30u + 8u);
    EXPECT_EQ(to_hex(Bytes(bytes.begin() + 28, bytes.begin() + 58)), to_hex(expected_caps));
    EXPECT_EQ(to_hex(Bytes(bytes.begin(), bytes.begin() + 28)),
              to_hex(hex("00 00 00 00") + le_u64(16) +
                     hex("55 0e 84 00 e2 9b 41 d4 a7 16 44 66 55 44 00 00")));
    // What remains is the window count alone, still written as eight bytes when the list is empty.
    EXPECT_EQ(to_hex(Bytes(bytes.begin() + 58, bytes.end())), to_hex(le_u64(0)));
}

// Sends a window list through the guest's side of the handshake: Initialize is encoded and
// decoded, and the decoded windows go into an ack. Both messages must write the list with the same
// bytes, so the config layout cannot drift apart between the two directions.
TEST(IpcCodecBytes, InitializeAckEchoesWindowConfigBytes) {
    Initialize init = test::sample_initialize();
    const Bytes init_bytes = encode(HostToGuest{init});
    auto decoded = decode_host_to_guest(init_bytes);
    ASSERT_TRUE(decoded) << decoded.error().text();
    const auto& got = std::get<Initialize>(*decoded);
    EXPECT_EQ(got, init);

    const InitializeAck ack{got.guest_id, test::checkers_capabilities(), got.windows};
    const Bytes ack_bytes = encode(GuestToHost{ack});
    // The window list (count and every config) of Initialize starts after index and guest id.
    const std::size_t windows_start = 4 + 24;
    Bytes windows_in_init;
    {
        // Everything up to host_factor: encode the list alone by difference.
        Initialize no_windows = init;
        // Removing the windows leaves all other fields the same, so the two encodings differ in
        // size by the configs alone.
        no_windows.windows.clear();
        const Bytes empty_bytes = encode(HostToGuest{no_windows});
        // The empty message still holds the 8-byte count, which the subtraction cancels out, so it
        // is added back. If the configs took 70 bytes, the difference would be 70 and the whole
        // list 78.
        const std::size_t list_len = init_bytes.size() - empty_bytes.size() + 8;
        windows_in_init =
            Bytes(init_bytes.begin() + windows_start,
                  init_bytes.begin() + static_cast<std::ptrdiff_t>(windows_start + list_len));
    }
    // Byte 58 is 4 + 24 + 30, right after the ack's capabilities. The window list is the last
    // field of an ack, so it runs to the end, whereas in Initialize more fields follow and its end
    // had to be computed.
    const Bytes windows_in_ack(ack_bytes.begin() + 58, ack_bytes.end());
    EXPECT_EQ(to_hex(windows_in_ack), to_hex(windows_in_init));
}

// An empty text is a length of 0 with no bytes after it, and it is valid in each of these places.
// For optional texts the case is sharper: a present empty text is tag 1 plus a zero length and
// must not come back as an absent one. KeyDown and OpenWindow therefore pass std::string() and not
// std::nullopt.
TEST(IpcCodecBytes, EveryTextFieldDecodesTheEmptyText) {
    const std::vector<HostToGuest> host = {
        WindowOpened{"", WindowType::Type0, "", 0, 0, std::nullopt},
        CloseWindow{""},
        Input{"", Paste{"", 1}},
        Input{"", CompositionUpdate{"", 0, 1}},
        Input{"", CompositionEnd{"", 1}},
        Input{"", KeyDown{KeyCode::of(KeyCodeName::A), 0, {}, std::string(), false, 1}},
        VisibilityChanged{"", false, false, false},
        Resize{"", 1, 1, 1, 1, 1.0f},
        Shutdown{"", 0},
        JsonPayload{"", {}},
        HostMessage9{"", false},
        HostMessage12{""},
    };
    // The assertion stops the test before a failed result is dereferenced; a mere value mismatch
    // lets the loop go on to the remaining messages.
    for (const auto& message : host) {
        auto decoded = decode_host_to_guest(encode(message));
        ASSERT_TRUE(decoded) << variant_name(message) << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, message) << variant_name(message);
    }
    // The optional client id, language and locale are set to empty texts so that they are present
    // on the wire. The default WindowConfig adds the texts inside a window to the same check.
    Initialize init;
    init.windows.push_back(WindowConfig{});
    init.capabilities.client_id = "";
    init.capabilities.language = "";
    init.capabilities.locale = "";
    auto decoded = decode_host_to_guest(encode(HostToGuest{init}));
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(std::get<Initialize>(*decoded), init);

    // The same check for guest messages. In the metrics report the empty text is a map key, so the
    // entry must survive even though its key has no bytes.
    const std::vector<GuestToHost> guest = {
        OpenWindow{WindowType::Type0, "", std::nullopt, std::nullopt, std::string()},
        GuestMessage2{""},
        GuestMessage5{"", TypedValue{TypedValue::Text{""}}, {}},
        GuestMessage6{{}, "", 0},
        GuestMessage8{{}, "", 0},
        MetricsReport{0, 0, 0, 0.0f, 0, 0, 1, {{"", WindowMetrics{}}}},
    };
    for (const auto& message : guest) {
        auto d = decode_guest_to_host(encode(message));
        ASSERT_TRUE(d) << variant_name(message) << ": " << d.error().text();
        EXPECT_EQ(*d, message) << variant_name(message);
    }
}

// The descriptor is six u32 values: 0, 640, 480, 2560, then the handle as its own variant index 0
// and the number 77. That gives 24 bytes with no length in front of the handle. Before it stand 4
// + 4 + 4 + 1 bytes and the 8-byte list count, for 45 in total.
TEST(IpcCodecBytes, AnnounceGpuSurfacesDescriptorIs24Bytes) {
    const GuestToHost message =
        AnnounceGpuSurfaces{5,
                            SurfaceKind::Kind1,
                            1,
                            {SurfaceDescriptor{0, 640, 480, 2560, SurfaceHandle::io_surface(77)}}};
    const Bytes expected = hex("09 00 00 00") + le_u32(5) + le_u32(1) + hex("01") + le_u64(1) +
                           le_u32(0) + le_u32(640) + le_u32(480) + le_u32(2560) + le_u32(0) +
                           le_u32(77);
    EXPECT_EQ(to_hex(encode(message)), to_hex(expected));
    EXPECT_EQ(expected.size(), 4u + 4u + 4u + 1u + 8u + 24u);
}

// ---------------------------------------------------------------------------------------
// Input events
// ---------------------------------------------------------------------------------------

TEST(IpcCodecHid, KeyDownAIs37Bytes) {
    // The layout is 4 (index) + 4 (key code) + 4 + 6 (modifier bools) + 1 (text tag) + 8 (text
    // length) + 1 ("a") + 1 (repeat flag) + 8 = 37. The last field is 1000, or 0x3E8, hence E8 03
    // first.
    const Bytes expected = hex(
        "05 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00 00 00, 01, 01 00 00 00 00 00 00 00, "
        "61, 00, E8 03 00 00 00 00 00 00");
    ASSERT_EQ(expected.size(), 37u);
    const HidEvent event =
        KeyDown{KeyCode::of(KeyCodeName::A), 0, {}, std::string("a"), false, 1000};
    EXPECT_EQ(to_hex(encode(event)), to_hex(expected));
    auto decoded = decode_hid_event(expected);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, event);
}

// The index 0x53 (83) marks an unknown key and is followed by one more u32 with the raw code, here
// 65 (0x41). A named key has no such word, so this event is 30 bytes where a KeyUp with a named
// key takes 26. All later fields shift by four with it.
TEST(IpcCodecHid, KeyUpUnknown65Is30Bytes) {
    const Bytes expected =
        hex("06 00 00 00, 53 00 00 00, 41 00 00 00, 1E 00 00 00, 00 00 00 00 00 00, "
            "07 00 00 00 00 00 00 00");
    ASSERT_EQ(expected.size(), 30u);
    const HidEvent event = KeyUp{KeyCode::unknown_key(65), 30, {}, 7};
    EXPECT_EQ(to_hex(encode(event)), to_hex(expected));
    auto decoded = decode_hid_event(expected);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, event);
}

// The size is 4 + 4 + 8 (two floats) + 4 (button) + 6 (modifiers) + 1 (absent pressure) + 8 = 35.
// The floats are 10.0f = 0x41200000 and 20.5f = 0x41A40000, written low byte first.
TEST(IpcCodecHid, PointerDownIs35BytesWithButtonZero) {
    const HidEvent event = PointerDown{1, {10.0f, 20.5f}, MouseButton::Left, {}, std::nullopt, 5};
    const Bytes bytes = encode(event);
    ASSERT_EQ(bytes.size(), 35u);
    const Bytes expected = hex("00 00 00 00") + le_u32(1) + hex("00 00 20 41, 00 00 A4 41") +
                           le_u32(0) + zeros(6) + hex("00") + le_u64(5);
    EXPECT_EQ(to_hex(bytes), to_hex(expected));
    // The button sits at bytes 16 to 19, after the index, the pointer number and the position. It
    // is 0 there although MouseButton::Left has the value 1 in memory, so the codec must translate
    // and cannot simply cast the enumerator.
    EXPECT_EQ(to_hex(Bytes(bytes.begin() + 16, bytes.begin() + 20)), "00 00 00 00");
    EXPECT_EQ(static_cast<int>(MouseButton::Left), 1);
    EXPECT_EQ(static_cast<int>(MouseButton::Forward), 5);
}

// The wire carries the position in this array, 0 to 4, for enumerators that start at 1 with Left
// and reach 5 with Forward. Both directions are checked, because an encoder and a decoder that
// shared the same offset mistake would still round-trip.
TEST(IpcCodecHid, MouseButtonsUseTheirIndexOnTheWire) {
    const MouseButton buttons[] = {MouseButton::Left, MouseButton::Right, MouseButton::Middle,
                                   MouseButton::Back, MouseButton::Forward};
    for (std::uint32_t i = 0; i < 5; ++i) {
        const Bytes bytes = encode(HidEvent{PointerUp{0, {}, buttons[i], {}, 0}});
        EXPECT_EQ(to_hex(Bytes(bytes.begin() + 16, bytes.begin() + 20)), to_hex(le_u32(i)));
        auto decoded = decode_hid_event(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::get<PointerUp>(*decoded).button, buttons[i]);
    }
}

// The delta starts at byte 12, after the index and the position, with its own variant index 1 for
// pixels and two floats. -3.5f is 0xC0600000, so its last bytes are 60 C0. The whole event is 4 +
// 8 + 12 + 6 + 8 = 38 bytes.
TEST(IpcCodecHid, ScrollPixelsIs38Bytes) {
    const HidEvent event = Scroll{{1.0f, 2.0f}, ScrollDelta::pixels(0.0f, -3.5f), {}, 0};
    const Bytes bytes = encode(event);
    ASSERT_EQ(bytes.size(), 38u);
    EXPECT_EQ(to_hex(Bytes(bytes.begin() + 12, bytes.begin() + 24)),
              to_hex(hex("01 00 00 00, 00 00 00 00, 00 00 60 C0")));
}

// PointerUp is 34 bytes, one less than PointerDown without pressure, since it has no pressure tag.
// KeyUp is 26 bytes, with neither a text tag nor a repeat flag. PointerMove does carry the
// pressure tag, which is the single 1 in its sum.
TEST(IpcCodecHid, PointerUpAndKeyUpHaveNoTagBytes) {
    EXPECT_EQ(encode(HidEvent{PointerUp{}}).size(), 4u + 4u + 8u + 4u + 6u + 8u);
    EXPECT_EQ(encode(HidEvent{KeyUp{KeyCode::of(KeyCodeName::B), 0, {}, 0}}).size(),
              4u + 4u + 4u + 6u + 8u);
    EXPECT_EQ(encode(HidEvent{PointerMove{}}).size(), 4u + 4u + 8u + 6u + 1u + 8u);
}

// The bytes are written by hand, so the decoder is tested without help from the encoder. The
// length 0 is followed directly by the u64 3, which must not be taken for text.
TEST(IpcCodecHid, PasteWithEmptyTextDecodes) {
    const Bytes bytes = hex("0A 00 00 00") + le_u64(0) + le_u64(3);
    auto decoded = decode_hid_event(bytes);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, (HidEvent{Paste{"", 3}}));
}

// Indexes 0 to 82 are the named keys and need no further data. The loop stops before 83, the
// unknown key, because that one expects an extra u32 and these bytes would be read out of step. A
// new key name moves the unknown index, so this bound and the hand-built vectors with 83 must
// change together.
TEST(IpcCodecHid, EveryKeyCodeIndexRoundTrips) {
    for (std::uint32_t i = 0; i < 83; ++i) {
        const Bytes bytes = hex("06 00 00 00") + le_u32(i) + le_u32(0) + zeros(6) + le_u64(0);
        auto decoded = decode_hid_event(bytes);
        ASSERT_TRUE(decoded) << i;
        const auto& up = std::get<KeyUp>(*decoded);
        EXPECT_EQ(static_cast<std::uint32_t>(up.key_code.name), i);
        EXPECT_FALSE(up.key_code.is_unknown());
        EXPECT_EQ(to_hex(encode(*decoded)), to_hex(bytes));
    }
}

// An event inside an Input keeps its own variant index after the window id. The two 03 words
// therefore mean different things: the first selects Input among host messages, the second
// PointerCancel among events.
TEST(IpcCodecHid, InputMessageCarriesTheEvent) {
    const HostToGuest message = Input{"w", PointerCancel{3, 17}};
    const Bytes expected =
        hex("03 00 00 00") + text_bytes("w") + hex("03 00 00 00") + le_u32(3) + le_u64(17);
    EXPECT_EQ(to_hex(encode(message)), to_hex(expected));
}

// ---------------------------------------------------------------------------------------
// Round trips
// ---------------------------------------------------------------------------------------

// The bytes of every sample message as this codec first wrote them, one "Name hex" line
// each: a change to how the messages are described must leave every byte as it was.
TEST(IpcCodecBytes, EverySampleMessageEncodesAsRecorded) {
    const std::string path = zorvan::testing::program_relative(ZORVAN_IPC_SAMPLE_ENCODINGS);
    std::ifstream file(path);
    // Fails with the path when the recording cannot be opened; otherwise the test would go on with
    // an empty list and report only a difference in counts.
    ASSERT_TRUE(file) << path;
    std::vector<std::string> recorded;
    // getline drops the line ends, and a final newline adds no entry. An empty line elsewhere in
    // the file would count as a sample and shift the ones after it.
    for (std::string line; std::getline(file, line);) recorded.push_back(line);

    // The lines are collected in the order host, guest, input events, and the file must follow the
    // same order. A sample inserted in the middle moves all later lines, so the recording needs
    // its new line at the same position.
    std::vector<std::string> now;
    const auto line = [](std::string_view name, const Bytes& bytes) {
        return std::string(name) + " " + to_hex(bytes);
    };
    for (const auto& m : test::sample_host_messages()) {
        now.push_back(line(variant_name(m), encode(m)));
        EXPECT_EQ(encode(*decode_host_to_guest(encode(m))), encode(m)) << variant_name(m);
    }
    for (const auto& m : test::sample_guest_messages()) {
        now.push_back(line(variant_name(m), encode(m)));
        EXPECT_EQ(encode(*decode_guest_to_host(encode(m))), encode(m)) << variant_name(m);
    }
    for (const auto& e : test::sample_hid_events()) {
        now.push_back(line(variant_name(e), encode(e)));
        EXPECT_EQ(encode(*decode_hid_event(encode(e))), encode(e)) << variant_name(e);
    }
    // The counts must agree before the loop runs, because it indexes both lists with the same
    // number and a shorter recording would be read past its end.
    ASSERT_EQ(now.size(), recorded.size());
    for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i], recorded[i]) << "sample " << i;
}

// Besides the round trip, this test demands that the samples cover the whole variant: seen gets
// one flag per alternative, and an alternative without a sample fails at the end. A new message
// type therefore needs a sample.
TEST(IpcCodecRoundTrip, HostToGuestVariants) {
    std::vector<bool> seen(kHostToGuestCount, false);
    for (const auto& message : test::sample_host_messages()) {
        seen[message.index()] = true;
        const Bytes bytes = encode(message);
        auto decoded = decode_host_to_guest(bytes);
        ASSERT_TRUE(decoded) << variant_name(message) << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, message) << variant_name(message);
        EXPECT_EQ(encode(*decoded), bytes) << variant_name(message);
        // The first four bytes equal the index within std::variant, so the order of the
        // alternatives is part of the wire format. Inserting or moving one renumbers the others.
        const Bytes first4(bytes.begin(), bytes.begin() + 4);
        EXPECT_EQ(first4, le_u32(static_cast<std::uint32_t>(message.index())));
    }
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i;
}

// Equal values alone would not reveal bytes that the decoder ignores, so the decoded message is
// encoded again and compared as bytes too.
TEST(IpcCodecRoundTrip, GuestToHostVariants) {
    std::vector<bool> seen(kGuestToHostCount, false);
    for (const auto& message : test::sample_guest_messages()) {
        seen[message.index()] = true;
        const Bytes bytes = encode(message);
        auto decoded = decode_guest_to_host(bytes);
        ASSERT_TRUE(decoded) << variant_name(message) << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, message) << variant_name(message);
        EXPECT_EQ(encode(*decoded), bytes) << variant_name(message);
    }
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i;
}

// The flag list takes its size from the variant type itself, so a new event type without a sample
// fails here without a constant to update.
TEST(IpcCodecRoundTrip, HidEventVariants) {
    std::vector<bool> seen(std::variant_size_v<HidEvent>, false);
    for (const auto& event : test::sample_hid_events()) {
        seen[event.index()] = true;
        const Bytes bytes = encode(event);
        auto decoded = decode_hid_event(bytes);
        ASSERT_TRUE(decoded) << debug_text(event) << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, event) << debug_text(event);
    }
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i;
}

// encode_into replaces the contents of the buffer and keeps its storage. The second call leaves 26
// bytes and not 52, so nothing is appended, and the data pointer is unchanged, so nothing is
// reallocated while the message fits the capacity.
TEST(IpcCodecRoundTrip, EncodeIntoReusesTheBuffer) {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(4096);
    // Taken after reserve, since reserve itself may move the storage.
    const auto* data = buffer.data();
    encode_into(buffer, GuestToHost{FramePresented{3, 42, 1, {}, std::nullopt}});
    EXPECT_EQ(buffer.size(), 26u);
    encode_into(buffer, GuestToHost{FramePresented{3, 43, 0, {}, std::nullopt}});
    EXPECT_EQ(buffer.size(), 26u);
    EXPECT_EQ(buffer.data(), data);
    EXPECT_EQ(buffer, encode(GuestToHost{FramePresented{3, 43, 0, {}, std::nullopt}}));
    // Even a tiny message comes back from encode in a vector with room for at least 4096 bytes, so
    // a caller may rely on that much capacity without growing it.
    EXPECT_GE(encode(GuestToHost{GuestMessage2{"x"}}).capacity(), 4096u);
}

// ---------------------------------------------------------------------------------------
// JSON values
// ---------------------------------------------------------------------------------------

TEST(IpcCodecJson, EncodesWithoutTypeMarks) {
    using nlohmann::json;
    // Each case pairs a JSON value with the exact bytes it must produce. There is no type mark in
    // those bytes, so a reader has to know the expected type beforehand.
    struct Case {
        json value;
        Bytes expected;
    };
    // The double is copied as it lies in memory, which gives the low byte first on a little-endian
    // machine, the order the wire uses.
    double one_and_half = 1.5;
    Bytes f64(8);
    std::memcpy(f64.data(), &one_and_half, 8);
    // Null writes nothing, so [1, null, "x"] is the count 3, then 8 bytes for the 1 and 9 for "x":
    // 25 bytes, with the null visible only in the count. The numbers -1 and the largest u64 share
    // the same eight FF bytes. Object keys come out sorted, because nlohmann::json keeps them in
    // an ordered map: "b" was given first but "a" is written first. A key whose value is null is
    // followed directly by the next key or the end.
    const std::vector<Case> cases = {
        {json(nullptr), {}},
        {json(true), hex("01")},
        {json(false), hex("00")},
        {json(5), le_u64(5)},
        {json(5u), le_u64(5)},
        {json(-1), hex("FF FF FF FF FF FF FF FF")},
        {json(std::numeric_limits<std::uint64_t>::max()), hex("FF FF FF FF FF FF FF FF")},
        {json(1.5), f64},
        {json("ab"), text_bytes("ab")},
        {json::array({1, nullptr, "x"}), le_u64(3) + le_u64(1) + text_bytes("x")},
        {json::parse(R"({"b": 1, "a": true, "c": {"z": null}})"),
         le_u64(3) + text_bytes("a") + hex("01") + text_bytes("b") + le_u64(1) + text_bytes("c") +
             le_u64(1) + text_bytes("z")},
        {json::object(), le_u64(0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(encode_json_value(c.value)), to_hex(c.expected)) << c.value.dump();
    }
    EXPECT_EQ(raw_json(json(7)).bytes, le_u64(7));
}

// The value follows the text with no length of its own, so the decoder keeps the remaining bytes
// unparsed. Without type marks it could not rebuild the JSON, which is why the round trip compares
// raw bytes.
TEST(IpcCodecJson, JsonPayloadDecodesTextAndKeepsTheValueBytes) {
    const RawJson value = raw_json(nlohmann::json::parse(R"({"k": [1, 2.5, "s"]})"));
    const HostToGuest message = JsonPayload{"hello", value};
    const Bytes bytes = encode(message);
    EXPECT_EQ(to_hex(bytes), to_hex(hex("08 00 00 00") + text_bytes("hello") + value.bytes));
    auto decoded = decode_host_to_guest(bytes);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, message);
    EXPECT_EQ(variant_name(*decoded), "JsonPayload");

    // A null value leaves nothing after the text.
    auto null_value = decode_host_to_guest(hex("08 00 00 00") + text_bytes("t"));
    ASSERT_TRUE(null_value) << null_value.error().text();
    EXPECT_TRUE(std::get<JsonPayload>(*null_value).value.bytes.empty());

    // The text must still be whole and valid.
    auto truncated = decode_host_to_guest(hex("08 00 00 00") + le_u64(5) + hex("61"));
    ASSERT_FALSE(truncated);
    // The length claims five bytes and only one is there. This must fail as missing input, and the
    // leftover byte must not be taken for the JSON value.
    EXPECT_EQ(truncated.error().kind, DecodeErrorKind::EndOfInput);
}

// The typed value in the middle has its own u32 index, here 4, and one flag byte; the raw JSON
// starts right after it and runs to the end. The sum is 4 + 9 + 4 + 1 + 9 = 27 bytes. An error in
// the size of the typed value would move bytes into the JSON part unnoticed, so the full vector is
// compared.
TEST(IpcCodecJson, GuestMessage5CarriesItsValueRaw) {
    const GuestToHost message =
        GuestMessage5{"m", TypedValue{TypedValue::Flag4{true}}, raw_json(nlohmann::json("v"))};
    const Bytes bytes = encode(message);
    EXPECT_EQ(to_hex(bytes), to_hex(hex("05 00 00 00") + text_bytes("m") + le_u32(4) + hex("01") +
                                    text_bytes("v")));
    auto decoded = decode_guest_to_host(bytes);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, message);
}

// ---------------------------------------------------------------------------------------
// Malformed input
// ---------------------------------------------------------------------------------------

// Bytes whose every proper prefix must fail with EndOfInput: a message not ending in a JSON
// value (that one takes the rest of the message, whatever its length).
bool ends_with_json(const HostToGuest& m) {
    return std::holds_alternative<JsonPayload>(m);
}
// Overload for guest messages, so that both prefix tests can ask the same question of their own
// message type. A new message that ends in a raw JSON value must be added to the matching
// overload.
bool ends_with_json(const GuestToHost& m) {
    return std::holds_alternative<GuestMessage5>(m);
}

// Cuts each sample at every length from 0 to one byte short of the whole. A cut may fall inside an
// index, a length, a text or a number, and each time the decoder must report missing input and not
// some other kind of error.
TEST(IpcCodecMalformed, EveryPrefixOfAHostMessageIsEndOfInput) {
    for (const auto& message : test::sample_host_messages()) {
        const Bytes bytes = encode(message);
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            auto decoded = decode_host_to_guest(std::span(bytes.data(), n));
            // When the cut falls inside the JSON part, the text before it is whole and the decoder
            // succeeds with a shorter value. A cut before that point still fails and goes through
            // the checks below.
            if (ends_with_json(message) && decoded) continue;
            ASSERT_FALSE(decoded) << variant_name(message) << " prefix " << n;
            EXPECT_EQ(decoded.error().kind, DecodeErrorKind::EndOfInput)
                << variant_name(message) << " prefix " << n << ": " << decoded.error().text();
        }
    }
}

TEST(IpcCodecMalformed, EveryPrefixOfAGuestMessageIsEndOfInput) {
    for (const auto& message : test::sample_guest_messages()) {
        const Bytes bytes = encode(message);
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            auto decoded = decode_guest_to_host(std::span(bytes.data(), n));
            if (ends_with_json(message) && decoded) continue;
            ASSERT_FALSE(decoded) << variant_name(message) << " prefix " << n;
            EXPECT_EQ(decoded.error().kind, DecodeErrorKind::EndOfInput)
                << variant_name(message) << " prefix " << n << ": " << decoded.error().text();
        }
    }
}

// No event ends in a raw JSON value, so there is no exception here: each proper prefix has to
// fail.
TEST(IpcCodecMalformed, EveryPrefixOfAnEventIsEndOfInput) {
    for (const auto& event : test::sample_hid_events()) {
        const Bytes bytes = encode(event);
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            auto decoded = decode_hid_event(std::span(bytes.data(), n));
            ASSERT_FALSE(decoded) << debug_text(event) << " prefix " << n;
            EXPECT_EQ(decoded.error().kind, DecodeErrorKind::EndOfInput);
        }
    }
}

// Variant 6 reads two u64 fields here, and the 5 is the first of them, not a length. The second
// starts at byte 12 and needs 8 bytes where 3 are left. The offset is thus the start of the field
// that could not be read, not the end of the input at byte 15.
TEST(IpcCodecMalformed, EndOfInputText) {
    auto decoded = decode_host_to_guest(hex("06 00 00 00") + le_u64(5) + hex("01 02 03"));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), "unexpected end of input at byte 12: needed 8 bytes, 3 left");
    EXPECT_EQ(decoded.error().offset, 12u);
    // With no bytes at all the variant index itself is missing, which is reported like any other
    // short field.
    auto empty = decode_host_to_guest({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "unexpected end of input at byte 0: needed 4 bytes, 0 left");
}

// One row of the table of bad inputs. The name is what a failure prints, so it should identify the
// row without a look at the bytes.
struct MalformedCase {
    const char* name;
    // Selects which of the three decoders gets the bytes.
    enum Set { Host, Guest, Hid } set;
    Bytes bytes;
    DecodeErrorKind kind;
    const char* text = nullptr;  // the expected error text, where checked
};

// Puts a KeyDown together from raw parts, so a caller can pass bytes the encoder would not write.
// With a 4-byte key the modifiers start at byte 12, the text tag is byte 18 and, without text, the
// repeat flag is byte 19. An unknown key passes 8 bytes and moves all of these by four.
Bytes keydown_with(const Bytes& key, const Bytes& modifiers, const Bytes& text_part,
                   const Bytes& repeat) {
    return hex("05 00 00 00") + key + le_u32(0) + modifiers + text_part + repeat + le_u64(1);
}

// Lists inputs that must be refused, with the kind of error for each. Many rows put padding after
// the bad value, so that a decoder which accepted it would not be saved by running out of data.
// Several faults appear twice, once as a bare event and once inside an Input, to show that the
// error comes through the nesting.
std::vector<MalformedCase> malformed_cases() {
    // Lengths this large test the bounds check itself. With the largest u64 as length, offset 12
    // plus length wraps around to 11, so a check that adds the two would pass; the length has to
    // be compared with the bytes left.
    constexpr std::uint64_t kHuge = std::uint64_t{1} << 63;
    // A complete guest id field: the length and 16 bytes, 24 in all. Rows that start with an index
    // and this continue at byte 28.
    const Bytes uuid = le_u64(16) + zeros(16);
    // Valid capabilities of 25 bytes, placed after a bad host mode so that the mode is the only
    // reason to fail.
    const Bytes empty_caps = hex("00 00") + zeros(8) + le_u64(0) + hex("00 00 00") + le_u32(0);
    using K = DecodeErrorKind;
    using S = MalformedCase;
    // Offsets in the texts point to the start of the refused field. Host mode is at 4 + 24 + 8 + 4
    // = 40, and the window mode at 4 + 24 + 8 + 8 + 4 + 8 + 20 + 4 = 80. For UTF-8 it is the start
    // of the text's bytes: the row ending in a lone 80 reports 12 although that byte is at 20. A
    // sequence cut off by the text's own length is InvalidUtf8, not EndOfInput, because all the
    // promised bytes are there.
    return {
        {"host variant 13", S::Host, le_u32(13) + zeros(32), K::InvalidValue,
         "invalid value 13 for HostToGuest variant at byte 0 (expected 0..12)"},
        {"host variant max", S::Host, le_u32(0xFFFFFFFF), K::InvalidValue},
        {"guest variant 11", S::Guest, le_u32(11) + zeros(32), K::InvalidValue,
         "invalid value 11 for GuestToHost variant at byte 0 (expected 0..10)"},
        {"hid variant 11", S::Hid, le_u32(11) + zeros(32), K::InvalidValue,
         "invalid value 11 for HidEvent variant at byte 0 (expected 0..10)"},
        {"input hid variant 11", S::Host, le_u32(3) + text_bytes("w") + le_u32(11) + zeros(32),
         K::InvalidValue},
        {"visibility bool 2", S::Host, le_u32(4) + text_bytes("") + hex("02 00 00"),
         K::InvalidBool},
        {"visibility third bool FF", S::Host, le_u32(4) + text_bytes("") + hex("00 00 FF"),
         K::InvalidBool},
        {"hostmessage9 bool 2", S::Host, le_u32(9) + text_bytes("x") + hex("02"), K::InvalidBool},
        {"window opened position tag 2", S::Host,
         le_u32(1) + text_bytes("w") + le_u32(0) + text_bytes("t") + le_u32(1) + le_u32(1) +
             hex("02") + zeros(8),
         K::InvalidTag,
         "invalid option tag 2 for WindowOpened.position at byte 34 (expected 0 or 1)"},
        {"window opened type 6", S::Host, le_u32(1) + text_bytes("w") + le_u32(6) + zeros(40),
         K::InvalidValue},
        {"initialize host mode 4", S::Host,
         le_u32(0) + uuid + le_u64(0) + zeros(4) + le_u32(4) + empty_caps, K::InvalidValue,
         "invalid value 4 for HostMode at byte 40 (expected 0..3)"},
        {"initialize color scheme 3", S::Host,
         le_u32(0) + uuid + le_u64(0) + zeros(4) + le_u32(0) + hex("00 00") + zeros(8) + le_u64(0) +
             hex("00 00 00") + le_u32(3),
         K::InvalidValue},
        {"initialize modes entry 4", S::Host,
         le_u32(0) + uuid + le_u64(0) + zeros(4) + le_u32(0) + hex("00 00") + zeros(8) + le_u64(1) +
             le_u32(4),
         K::InvalidValue},
        {"initialize client_id tag 2", S::Host,
         le_u32(0) + uuid + le_u64(0) + zeros(4) + le_u32(0) + hex("00 00") + zeros(8) + le_u64(0) +
             hex("02"),
         K::InvalidTag},
        {"initialize capability bool 2", S::Host,
         le_u32(0) + uuid + le_u64(0) + zeros(4) + le_u32(0) + hex("00 02"), K::InvalidBool},
        {"guest id length 15", S::Host, le_u32(0) + le_u64(15) + zeros(15), K::InvalidUuid},
        {"guest id length 17", S::Host, le_u32(0) + le_u64(17) + zeros(64), K::InvalidUuid},
        {"guest id length huge", S::Host, le_u32(0) + le_u64(kHuge), K::InvalidUuid},
        {"ack guest id length 15", S::Guest, le_u32(0) + le_u64(15) + zeros(64), K::InvalidUuid},
        {"window mode 2", S::Host,
         le_u32(0) + uuid + le_u64(1) + text_bytes("") + le_u32(0) + text_bytes("") + zeros(20) +
             hex("00 00 00 00") + le_u32(2),
         K::InvalidValue, "invalid value 2 for WindowMode at byte 80 (expected 0..1)"},
        {"window pair_1 tag 2", S::Host,
         le_u32(0) + uuid + le_u64(1) + text_bytes("") + le_u32(0) + text_bytes("") + zeros(20) +
             hex("02"),
         K::InvalidTag},
        {"window flag_2 2", S::Host,
         le_u32(0) + uuid + le_u64(1) + text_bytes("") + le_u32(0) + text_bytes("") + zeros(20) +
             hex("00 00 00 02"),
         K::InvalidBool},
        {"surface kind 3", S::Host, le_u32(10) + zeros(20) + hex("01") + le_u32(3),
         K::InvalidValue},
        {"announce surface kind 3", S::Guest,
         le_u32(9) + le_u32(0) + le_u32(3) + hex("00") + le_u64(0), K::InvalidValue},
        {"surface handle 2", S::Guest,
         le_u32(9) + le_u32(0) + le_u32(1) + hex("01") + le_u64(1) + zeros(16) + le_u32(2) +
             zeros(24),
         K::InvalidValue},
        {"typed value 7", S::Guest, le_u32(5) + text_bytes("") + le_u32(7) + zeros(8),
         K::InvalidValue},
        {"typed value flag 2", S::Guest, le_u32(5) + text_bytes("") + le_u32(3) + hex("02"),
         K::InvalidBool},
        {"message4 kind 34", S::Guest, le_u32(4) + le_u32(34) + hex("00 00"), K::InvalidValue},
        {"message4 image tag 2", S::Guest, le_u32(4) + le_u32(33) + hex("00 02"), K::InvalidTag},
        {"message6 kind 5", S::Guest, le_u32(6) + le_u32(5) + text_bytes("") + le_u64(0),
         K::InvalidValue},
        {"message8 kind 7", S::Guest, le_u32(8) + le_u32(7) + text_bytes("") + hex("00"),
         K::InvalidValue},
        {"open window reference tag 2", S::Guest,
         le_u32(1) + le_u32(0) + text_bytes("") + hex("00 00 02"), K::InvalidTag},
        {"ack selector 256", S::Guest,
         le_u32(0) + uuid + hex("01 00") + zeros(8) + le_u32(0) + hex("00") + le_u64(1) +
             le_u32(256) + hex("00 00 01") + le_u64(0),
         K::InvalidValue},
        {"ack native_resolution tag 2", S::Guest,
         le_u32(0) + uuid + hex("01 00") + zeros(8) + le_u32(0) + hex("00") + le_u64(1) +
             le_u32(0) + hex("02"),
         K::InvalidTag},
        {"ack mode 4", S::Guest, le_u32(0) + uuid + hex("01 00") + zeros(8) + le_u32(4),
         K::InvalidValue},
        {"frame extra tag 2", S::Guest,
         le_u32(10) + le_u32(0) + le_u64(0) + hex("00") + le_u64(0) + hex("02"), K::InvalidTag},
        // Input events
        {"keycode 84", S::Hid, keydown_with(le_u32(84), zeros(6), hex("00"), hex("00")),
         K::InvalidValue, "invalid value 84 for KeyCode variant at byte 4 (expected 0..83)"},
        {"input keycode 84", S::Host,
         le_u32(3) + text_bytes("w") + keydown_with(le_u32(84), zeros(6), hex("00"), hex("00")),
         K::InvalidValue},
        {"mouse button 5", S::Hid,
         le_u32(0) + le_u32(1) + zeros(8) + le_u32(5) + zeros(6) + hex("00") + le_u64(0),
         K::InvalidValue, "invalid value 5 for MouseButton at byte 16 (expected 0..4)"},
        {"input mouse button 5", S::Host,
         le_u32(3) + text_bytes("w") + le_u32(1) + le_u32(1) + zeros(8) + le_u32(5) + zeros(6) +
             le_u64(0),
         K::InvalidValue},
        {"scroll delta 2", S::Hid,
         le_u32(4) + zeros(8) + le_u32(2) + zeros(8) + zeros(6) + le_u64(0), K::InvalidValue},
        {"input scroll delta 2", S::Host,
         le_u32(3) + text_bytes("w") + le_u32(4) + zeros(8) + le_u32(2) + zeros(8) + zeros(6) +
             le_u64(0),
         K::InvalidValue},
        {"modifier byte 2", S::Hid,
         keydown_with(le_u32(0), hex("00 00 00 02 00 00"), hex("00"), hex("00")), K::InvalidBool,
         "invalid bool 2 for KeyModifiers.meta at byte 15 (expected 0 or 1)"},
        {"input modifier byte 2", S::Host,
         le_u32(3) + text_bytes("w") + le_u32(0) + le_u32(1) + zeros(8) + le_u32(0) +
             hex("00 00 00 00 00 02") + hex("00") + le_u64(0),
         K::InvalidBool},
        {"is_repeat 2", S::Hid, keydown_with(le_u32(0), zeros(6), hex("00"), hex("02")),
         K::InvalidBool},
        {"keydown text tag 2", S::Hid, keydown_with(le_u32(0), zeros(6), hex("02"), hex("00")),
         K::InvalidTag, "invalid option tag 2 for KeyDown.text at byte 18 (expected 0 or 1)"},
        {"pressure tag 2", S::Hid,
         le_u32(2) + le_u32(1) + zeros(8) + zeros(6) + hex("02") + zeros(12), K::InvalidTag},
        // UTF-8
        {"utf8 FF", S::Host, le_u32(2) + le_u64(1) + hex("FF"), K::InvalidUtf8,
         "invalid UTF-8 in CloseWindow.window_id at byte 12"},
        {"utf8 overlong", S::Host, le_u32(2) + le_u64(2) + hex("C0 80"), K::InvalidUtf8},
        {"utf8 overlong 3", S::Host, le_u32(2) + le_u64(3) + hex("E0 80 80"), K::InvalidUtf8},
        {"utf8 surrogate", S::Host, le_u32(2) + le_u64(3) + hex("ED A0 80"), K::InvalidUtf8},
        {"utf8 above max", S::Host, le_u32(2) + le_u64(4) + hex("F4 90 80 80"), K::InvalidUtf8},
        {"utf8 cut sequence", S::Host, le_u32(2) + le_u64(3) + hex("61 E2 82"), K::InvalidUtf8,
         "invalid UTF-8 in CloseWindow.window_id at byte 12"},
        {"utf8 lone continuation", S::Host,
         le_u32(12) + le_u64(9) + hex("61 62 63 64 65 66 67 68 80"), K::InvalidUtf8,
         "invalid UTF-8 in HostMessage12.text at byte 12"},
        {"utf8 paste", S::Hid, le_u32(10) + le_u64(1) + hex("FE") + le_u64(0), K::InvalidUtf8},
        {"utf8 keydown text", S::Hid,
         keydown_with(le_u32(0), zeros(6), hex("01") + le_u64(1) + hex("C3"), hex("00")),
         K::InvalidUtf8},
        {"utf8 guest text", S::Guest, le_u32(2) + le_u64(1) + hex("80"), K::InvalidUtf8},
        // Huge length prefixes
        {"text length 2^63", S::Host, le_u32(2) + le_u64(kHuge) + hex("61 62"), K::EndOfInput,
         "unexpected end of input at byte 12: needed 9223372036854775808 bytes, 2 left"},
        {"text length max", S::Host, le_u32(12) + le_u64(~std::uint64_t{0}), K::EndOfInput},
        {"bytes length 2^63", S::Host, le_u32(11) + le_u64(kHuge) + zeros(3), K::EndOfInput},
        {"image bytes length 2^63", S::Guest,
         le_u32(4) + le_u32(0) + hex("00 01") + zeros(16) + le_u64(kHuge), K::EndOfInput},
        {"window list 2^63", S::Host, le_u32(0) + uuid + le_u64(kHuge) + zeros(16), K::EndOfInput},
        {"window list max", S::Host, le_u32(0) + uuid + le_u64(~std::uint64_t{0}), K::EndOfInput},
        {"modes list 2^63", S::Host,
         le_u32(0) + uuid + le_u64(0) + zeros(4) + le_u32(0) + hex("00 00") + zeros(8) +
             le_u64(kHuge) + zeros(8),
         K::EndOfInput},
        {"rects list 2^63", S::Guest,
         le_u32(10) + le_u32(0) + le_u64(0) + hex("00") + le_u64(kHuge) + zeros(40), K::EndOfInput},
        {"surfaces list 2^63", S::Guest,
         le_u32(9) + le_u32(0) + le_u32(1) + hex("01") + le_u64(kHuge), K::EndOfInput},
        {"metrics map 2^63", S::Guest, le_u32(3) + zeros(52) + le_u64(kHuge) + text_bytes("a"),
         K::EndOfInput},
        {"ack windows 2^63", S::Guest,
         le_u32(0) + uuid + hex("01 00") + zeros(8) + le_u32(0) + hex("00") + le_u64(1) +
             le_u32(0) + hex("00 00 01") + le_u64(kHuge),
         K::EndOfInput},
        {"composition text 2^63", S::Hid, le_u32(8) + le_u64(kHuge) + zeros(16), K::EndOfInput},
    };
}

TEST(IpcCodecMalformed, Table) {
    for (const auto& c : malformed_cases()) {
        // The decoders return different result types, so the error is copied into one common
        // variable that outlives each result. It stays empty when the bytes decode.
        std::optional<DecodeError> error;
        switch (c.set) {
            case MalformedCase::Host:
                if (auto r = decode_host_to_guest(c.bytes); !r) error = r.error();
                break;
            case MalformedCase::Guest:
                if (auto r = decode_guest_to_host(c.bytes); !r) error = r.error();
                break;
            case MalformedCase::Hid:
                if (auto r = decode_hid_event(c.bytes); !r) error = r.error();
                break;
        }
        // A row that decodes has no error to inspect, so the test ends here and names it; a wrong
        // kind or text only marks the row and the loop continues.
        ASSERT_TRUE(error.has_value()) << c.name << " decoded";
        EXPECT_EQ(error->kind, c.kind) << c.name << ": " << error->text();
        if (c.text != nullptr) {
            EXPECT_EQ(error->text(), c.text) << c.name;
        }
    }
}

TEST(IpcCodecMalformed, ErrorKindNames) {
    EXPECT_EQ(decode_error_kind_name(DecodeErrorKind::EndOfInput), "EndOfInput");
    EXPECT_EQ(decode_error_kind_name(DecodeErrorKind::InvalidUuid), "InvalidUuid");
}

// The counterpart to the table of refused inputs: values right at the limit must still be
// accepted, or a check that is too strict would go unnoticed. Selector 255 and mode 3 pass here,
// while 256 and 4 are refused there.
TEST(IpcCodecMalformed, ValidEdgeValuesDecode) {
    // The largest index of each enum decodes.
    auto selector = decode_guest_to_host(
        le_u32(0) + le_u64(16) + zeros(16) + hex("01 00") + zeros(8) + le_u32(3) + hex("01") +
        le_u64(1) + le_u32(255) + hex("00 01") + le_u32(1) + le_u32(2) + hex("07") + le_u64(0));
    ASSERT_TRUE(selector) << selector.error().text();
    const auto& caps = std::get<InitializeAck>(*selector).capabilities;
    EXPECT_EQ(static_cast<int>(caps.selector), 255);
    EXPECT_EQ(caps.mode, HostMode::Mode3);
    EXPECT_EQ(caps.flag_3, 1);
    // The tag bytes 00 01 mean that native_resolution is absent and this size is present, so the 1
    // and 2 after them belong to it.
    EXPECT_EQ(caps.initial_window_size, (Size{1, 2}));
    EXPECT_EQ(caps.ring_size, 7);

    // The raw code of an unknown key may be any u32, even the largest; the limit of 83 applies
    // only to the index in front of it. The repeat flag is checked as well, which proves that the
    // fields after the longer key were read at the right place.
    auto unknown_key = decode_hid_event(
        keydown_with(le_u32(83) + le_u32(0xFFFFFFFF), zeros(6), hex("00"), hex("01")));
    ASSERT_TRUE(unknown_key) << unknown_key.error().text();
    EXPECT_EQ(std::get<KeyDown>(*unknown_key).key_code, KeyCode::unknown_key(0xFFFFFFFF));
    EXPECT_TRUE(std::get<KeyDown>(*unknown_key).is_repeat);

    // Covers sequences of two, three and four bytes. EF BF BF is U+FFFF, the last three-byte code
    // point, and F4 8F BF BF is U+10FFFF, the last one of all; the table refuses its successor F4
    // 90 80 80.
    auto valid_utf8 = decode_host_to_guest(
        le_u32(2) +
        text_bytes("\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xA9 \xEF\xBF\xBF \xF4\x8F\xBF\xBF"));
    ASSERT_TRUE(valid_utf8) << valid_utf8.error().text();
}

}  // namespace
}  // namespace zorvan::framework::ipc
