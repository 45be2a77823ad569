// The toolkit adapter end to end against an in-process host: every test is its own
// process (one toolkit platform per process).
#include "platform/guest_window.hpp"

#include <QtCore/private/qabstractanimation_p.h>
#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "iosurface_bridge/surface_lookup.hpp"
#include "platform/guest_platform.hpp"
#include "platform/key_conversion.hpp"
#include "storage/pasteboard.hpp"
#include "support/test_host.hpp"

namespace zorvan::framework {
namespace {

using namespace ipc;
using ipc::testsupport::TestHost;

const char* kTestWindow = "qrc:/qt/qml/ZorvanPlatformTest/tests/TestWindow.qml";
const char* kInputWindow = "qrc:/qt/qml/ZorvanPlatformTest/tests/InputWindow.qml";

struct Pixel {
    std::uint8_t b, g, r, a;
};

class GuestWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", host.dir().c_str(), 1);
    }

    // Starts a guest runtime and window against the host; 400x300 logical at `scale`.
    void start(GuestCapabilities caps = capabilities::kScribepad, float scale = 1.0f,
               const char* url = kTestWindow) {
        auto guest = std::async(std::launch::async,
                                [caps] { return GuestRuntime::new_with_capabilities(caps); });
        host.accept_guest();
        Initialize init;
        init.guest_id = GuestId::random();
        WindowConfig w;
        w.id = "main";
        w.width = 400;
        w.height = 300;
        w.physical_width = scale_up(400, scale);
        w.physical_height = scale_up(300, scale);
        w.scale_factor = scale;
        init.windows = {w};
        host.send(init);
        ASSERT_TRUE(std::holds_alternative<InitializeAck>(host.receive()));
        record(host.receive());
        auto rt = guest.get();
        ASSERT_TRUE(rt) << rt.error();
        runtime.emplace(std::move(*rt));
        auto win = GuestWindow::from_runtime(*runtime);
        ASSERT_TRUE(win) << win.error();
        window.emplace(std::move(*win));
        window->set_pause_enabled(false);
        auto root_item = window->load(QUrl(url));
        ASSERT_TRUE(root_item) << root_item.error();
        root = *root_item;
    }

    void record(const GuestToHost& message) {
        if (auto* a = std::get_if<AnnounceGpuSurfaces>(&message)) {
            announced = *a;
            mapped.clear();
            for (const auto& d : a->surfaces) {
                auto id = std::get<SurfaceHandle::IoSurface>(d.handle.value).surface_id;
                auto m = MappedSurface::open(id, d.height, d.stride);
                ASSERT_TRUE(m) << m.error();
                mapped.push_back(std::move(*m));
            }
        } else if (auto* f = std::get_if<FramePresented>(&message)) {
            frames.push_back(*f);
        } else if (auto* r = std::get_if<MetricsReport>(&message)) {
            metrics.push_back(*r);
        }
    }

    // One frame-loop turn, its step noting the turn's resizes; then collects what the
    // guest sent.
    Result<bool, std::string> turn() {
        last_turn = {};
        auto going = run_frame_turn(
            *runtime, *window,
            [this](const std::vector<AppMessage>& messages) -> Result<StepOutcome, std::string> {
                last_turn.stepped = true;
                for (const auto& message : messages) {
                    if (std::holds_alternative<AppMessage::Resized>(message.value)) {
                        last_turn.resized = true;
                    }
                }
                last_turn.scale_factor = window->scale_factor();
                return StepOutcome::Continue;
            },
            FrameLoopOptions{false, false});
        while (auto m = host.try_receive()) record(*m);
        return going;
    }

    Pixel pixel_of_last_frame(std::uint32_t x, std::uint32_t y) const {
        const auto& f = frames.back();
        const auto& d = announced.surfaces.at(f.surface_index);
        const std::uint8_t* p = mapped.at(f.surface_index).data() + y * d.stride + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }

    void send_input(HidEvent event) { host.send(Input{"main", std::move(event)}); }

    TestHost host;
    std::optional<GuestRuntime> runtime;
    std::optional<GuestWindow> window;
    QQuickItem* root = nullptr;
    AnnounceGpuSurfaces announced;
    std::vector<MappedSurface> mapped;
    std::vector<FramePresented> frames;
    std::vector<MetricsReport> metrics;
    // What the last turn's step saw.
    struct TurnSeen {
        bool stepped = false;
        bool resized = false;
        float scale_factor = 1.0f;
    } last_turn;
};

TEST_F(GuestWindowTest, PresentsEveryTurnAroundTheRing) {
    start();
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(turn());
    ASSERT_EQ(frames.size(), 7u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].epoch, 1u);
        EXPECT_EQ(frames[i].frame_id, i);
        EXPECT_EQ(frames[i].surface_index, i % 3);
        EXPECT_TRUE(frames[i].rects.empty());
        EXPECT_FALSE(frames[i].extra.has_value());
    }
    Pixel background = pixel_of_last_frame(200, 250);
    EXPECT_EQ(background.b, 0x80);
    EXPECT_EQ(background.g, 0x40);
    EXPECT_EQ(background.r, 0x20);
    EXPECT_EQ(background.a, 0xFF);
    Pixel square = pixel_of_last_frame(50, 50);
    EXPECT_EQ(square.r, 0xFF);
    EXPECT_EQ(square.g, 0x00);
}

TEST_F(GuestWindowTest, ClickChangesTheNextFrameOnEverySurface) {
    start(capabilities::kScribepad, 2.0f);
    ASSERT_TRUE(turn());
    // Logical (25, 25) is physical (50, 50): inside the square.
    send_input(PointerDown{1, {25.0f, 25.0f}, MouseButton::Left, {}, std::nullopt, 1});
    send_input(PointerUp{1, {25.0f, 25.0f}, MouseButton::Left, {}, 2});
    ASSERT_TRUE(turn());
    EXPECT_EQ(root->property("clicks").toInt(), 1);
    // Every surface of the ring, once presented, holds the new colour.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(turn());
        Pixel p = pixel_of_last_frame(50, 50);
        EXPECT_EQ(p.g, 0xFF) << "surface " << int(frames.back().surface_index);
        EXPECT_EQ(p.r, 0x00);
    }
}

TEST_F(GuestWindowTest, LabelChangeReachesEverySurfaceOfTheRing) {
    start();
    ASSERT_TRUE(turn());
    std::vector<std::uint8_t> before(mapped[0].data(), mapped[0].data() + mapped[0].size());
    root->setProperty("label", "a much longer label text");
    ASSERT_TRUE(turn());
    ASSERT_TRUE(turn());
    ASSERT_TRUE(turn());
    // The three surfaces now hold the same, complete frame.
    const std::size_t bytes = announced.surfaces[0].stride * announced.surfaces[0].height;
    EXPECT_EQ(std::memcmp(mapped[0].data(), mapped[1].data(), bytes), 0);
    EXPECT_EQ(std::memcmp(mapped[1].data(), mapped[2].data(), bytes), 0);
    EXPECT_NE(std::memcmp(mapped[0].data(), before.data(), bytes), 0);
}

TEST_F(GuestWindowTest, TypedTextAndPasteReachTheFocusedField) {
    start();
    ASSERT_TRUE(turn());
    send_input(KeyDown{KeyCode::of(KeyCodeName::H), 0, {}, std::string("H"), false, 1});
    send_input(KeyDown{KeyCode::of(KeyCodeName::I), 0, {}, std::nullopt, false, 2});
    send_input(Paste{"\xC3\xA9!", 3});
    send_input(KeyDown{KeyCode::of(KeyCodeName::Backspace), 0, {}, std::string("\b"), false, 4});
    ASSERT_TRUE(turn());
    EXPECT_EQ(root->property("typed").toString().toStdString(), "Hi\xC3\xA9");
}

TEST_F(GuestWindowTest, ScrollPositionAndDelta) {
    start(capabilities::kScribepad, 2.0f);
    send_input(Scroll{{0.0f, 0.0f}, ScrollDelta::lines(0.0f, 1.0f), {}, 1});
    ASSERT_TRUE(turn());
    EXPECT_EQ(root->property("lastWheel").toReal(), 20.0);
    send_input(Scroll{{10.0f, 10.0f}, ScrollDelta::pixels(0.0f, 3.0f), {}, 2});
    ASSERT_TRUE(turn());
    EXPECT_EQ(root->property("lastWheel").toReal(), 3.0);
}

TEST_F(GuestWindowTest, ResizeReallocatesOnlyForANewSize) {
    start();
    // The content's scale property is the window's from the load on.
    EXPECT_EQ(root->property("ui_scale").toReal(), 1.0);
    ASSERT_TRUE(turn());
    // Same physical size, same scale: nothing happens.
    host.send(Resize{"main", 400, 300, 400, 300, 1.0f});
    ASSERT_TRUE(turn());
    EXPECT_FALSE(last_turn.resized);
    EXPECT_EQ(announced.epoch, 1u);
    // Same physical size, new scale: the pointer scale follows, the ring stays.
    host.send(Resize{"main", 200, 150, 400, 300, 2.0f});
    ASSERT_TRUE(turn());
    EXPECT_TRUE(last_turn.resized);
    EXPECT_EQ(last_turn.scale_factor, 2.0f);
    EXPECT_EQ(root->property("ui_scale").toReal(), 2.0);
    EXPECT_EQ(announced.epoch, 1u);
    // A new size: a new ring is announced and frames go on from index 0.
    host.send(Resize{"main", 500, 400, 1000, 800, 2.0f});
    ASSERT_TRUE(turn());
    EXPECT_TRUE(last_turn.resized);
    EXPECT_EQ(announced.epoch, 2u);
    ASSERT_EQ(announced.surfaces.size(), 3u);
    EXPECT_EQ(announced.surfaces[0].width, 1000u);
    EXPECT_EQ(announced.surfaces[0].stride, 4032u);
    EXPECT_EQ(frames.back().epoch, 2u);
    EXPECT_EQ(frames.back().frame_id, 0u);
    EXPECT_EQ(window->physical_width(), 1000u);
    Pixel corner = pixel_of_last_frame(990, 790);
    EXPECT_EQ(corner.b, 0x80);  // the background fills the new size
}

TEST_F(GuestWindowTest, HiddenStillRendersAndMetricsAreAnswered) {
    start();
    host.send(VisibilityChanged{"main", true, true, false});
    host.send(RequestMetrics{5, 7});
    ASSERT_TRUE(turn());
    EXPECT_FALSE(runtime->visible);
    EXPECT_EQ(frames.size(), 1u);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].echo_1, 5u);
    EXPECT_EQ(metrics[0].echo_2, 7u);
    EXPECT_EQ(metrics[0].value_7, 1u);
}

TEST_F(GuestWindowTest, CloseEndsTheLoopAtTheRenderStep) {
    start();
    ASSERT_TRUE(turn());
    host.send(CloseWindow{"some-other-id"});
    auto going = turn();
    ASSERT_TRUE(going) << going.error();
    EXPECT_FALSE(*going);
    EXPECT_TRUE(runtime->quit_requested);
    // The turn's step still ran; nothing was drawn or presented.
    EXPECT_TRUE(last_turn.stepped);
    EXPECT_EQ(frames.size(), 1u);
}

TEST_F(GuestWindowTest, HostGoneEndsWithIpcError) {
    start();
    ASSERT_TRUE(turn());
    host.close_channels();
    auto going = turn();
    ASSERT_FALSE(going);
    EXPECT_EQ(going.error(), "IPC error: disconnected");
    EXPECT_FALSE(last_turn.stepped);
}

// Under LeakSanitizer the process fails at exit if the dispatcher leaves the entries
// of timers still registered when the toolkit goes.
TEST_F(GuestWindowTest, TimersStillRunningWhenThePlatformGoesAreFreed) {
    QObject owner;  // outlives the toolkit, like a text cursor's blink
    start();
    ASSERT_TRUE(turn());
    const int blink = owner.startTimer(500);
    const int precise = owner.startTimer(16, Qt::PreciseTimer);
    ASSERT_GT(blink, 0);
    ASSERT_GT(precise, 0);
    auto* dispatcher = QAbstractEventDispatcher::instance();
    ASSERT_NE(dispatcher, nullptr);
    EXPECT_EQ(dispatcher->registeredTimers(&owner).size(), 2);
    // A dispatcher of its own, gone with a timer registered.
    std::unique_ptr<QAbstractEventDispatcher> other(
        GuestPlatform::instance()->createEventDispatcher());
    other->registerTimer(1000, Qt::CoarseTimer, &owner);
    EXPECT_EQ(other->registeredTimers(&owner).size(), 1);
    other.reset();
    window.reset();
    runtime.reset();
    EXPECT_EQ(QAbstractEventDispatcher::instance(), nullptr);
}

TEST_F(GuestWindowTest, ObjectsDeletedLaterGoWithTheNextTurn) {
    start();
    ASSERT_TRUE(turn());
    QPointer<QObject> dropped = new QObject;
    QPointer<QQuickItem> item = new QQuickItem(root);
    dropped->deleteLater();
    item->deleteLater();
    ASSERT_TRUE(turn());
    EXPECT_TRUE(dropped.isNull());
    EXPECT_TRUE(item.isNull());
}

TEST_F(GuestWindowTest, JsonPayloadIsDroppedNotFatal) {
    start();
    host.send(JsonPayload{"note", raw_json(nlohmann::json{{"a", 1}})});
    host.send(RequestGpuSurfaces{});
    ASSERT_TRUE(turn());
    EXPECT_EQ(frames.size(), 1u);
}

TEST_F(GuestWindowTest, SecondPlatformIsRefused) {
    start();
    auto again = GuestWindow::from_runtime(*runtime);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("Failed to set platform: ")) << again.error();
}

TEST_F(GuestWindowTest, ClipboardGoesThroughThePasteboard) {
    start();
    QGuiApplication::clipboard()->setText(QString::fromUtf8("caf\xC3\xA9s"));
    Pasteboard board(host.dir() / "zorvan" / "pasteboard.txt");
    auto text = board.read_text();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "caf\xC3\xA9s");
    ASSERT_TRUE(board.write_text("from another guest"));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "from another guest");
    // The selection clipboard is not served.
    EXPECT_TRUE(QGuiApplication::clipboard()->text(QClipboard::Selection).isEmpty());
    auto* platform = GuestPlatform::instance();
    ASSERT_NE(platform, nullptr);
    EXPECT_EQ(GuestPlatform::run_event_loop(), "Guest runtime uses custom event loop");
    EXPECT_GE(platform->duration_since_start().count(), 0);
}

// While an animation runs, a frame goes out only when it shows something new, at most
// one per tick of the toolkit's animation driver (16 ms); input is still read every turn.
TEST_F(GuestWindowTest, AnimationPresentsAtItsOwnTicksAndInputIsReadEveryTurn) {
    start(capabilities::kScribepad, 1.0f, kInputWindow);
    ASSERT_TRUE(turn());
    // The pointer enters first: the area notes positions from the next move on.
    send_input(PointerMove{1, {299.0f, 250.0f}, {}, std::nullopt, 0});
    root->setProperty("animate", true);
    ASSERT_TRUE(turn());
    const std::size_t before = frames.size();
    // Turns go on until ten of the driver's ticks have passed and the animation has shown
    // a frame, however many turns that takes on this machine.
    constexpr auto kTick = std::chrono::milliseconds(16);
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + std::chrono::seconds(30);
    int turns = 0;
    auto elapsed = std::chrono::steady_clock::duration::zero();
    while (elapsed < 10 * kTick || frames.size() == before) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "no frame in " << turns << " turns";
        // Over the bare background: the pointer's position is noted but draws nothing.
        const float x = 300.0f + static_cast<float>(turns % 50);
        send_input(
            PointerMove{1, {x, 250.0f}, {}, std::nullopt, static_cast<std::uint64_t>(turns)});
        ASSERT_TRUE(turn());
        ASSERT_EQ(root->property("pointer_x").toReal(), x) << "turn " << turns;
        ++turns;
        elapsed = std::chrono::steady_clock::now() - began;
    }
    const auto ticks = static_cast<std::size_t>(elapsed / kTick);
    const std::size_t presented = frames.size() - before;
    // One more for a tick under way when the count began and one for the text cursor's
    // blink, which is no animation.
    EXPECT_LE(presented, ticks + 2) << "in " << turns << " turns";
    EXPECT_GE(presented, 1u);
}

// A press without a move before it, as a tap or a scripted click gives it, still leaves
// the element's hover look when the pointer moves away, and two such clicks, a second
// apart by the host's clock, are not a double click.
TEST_F(GuestWindowTest, ClickWithoutAMoveLeavesNoHoverOnceThePointerLeaves) {
    start(capabilities::kScribepad, 1.0f, kInputWindow);
    ASSERT_TRUE(turn());
    for (int click = 1; click <= 2; ++click) {
        const std::uint64_t t = static_cast<std::uint64_t>(click) * 1'000'000'000;
        send_input(PointerDown{1, {60.0f, 40.0f}, MouseButton::Left, {}, std::nullopt, t});
        send_input(PointerUp{1, {60.0f, 40.0f}, MouseButton::Left, {}, t + 10'000'000});
        ASSERT_TRUE(turn());
        EXPECT_EQ(root->property("box_clicks").toInt(), click);
        send_input(PointerMove{1, {300.0f, 250.0f}, {}, std::nullopt, t + 20'000'000});
        ASSERT_TRUE(turn());
        EXPECT_FALSE(root->property("hovered").toBool()) << "click " << click;
        Pixel box = pixel_of_last_frame(60, 40);
        EXPECT_EQ(box.r, 0x9e) << "click " << click;
        EXPECT_EQ(box.b, 0x9e) << "click " << click;
    }
    EXPECT_EQ(root->property("box_double_clicks").toInt(), 0);
}

// A key with Control or Meta is a shortcut even when the host sends its text; with
// Shift it types its text.
TEST_F(GuestWindowTest, ShortcutsSelectCopyAndPasteAndShiftTypes) {
    start(capabilities::kScribepad, 1.0f, kInputWindow);
    ASSERT_TRUE(turn());
    QGuiApplication::clipboard()->setText(QString());
    for (char c : std::string("hello")) {
        const auto name = static_cast<KeyCodeName>(c - 'a');
        send_input(KeyDown{KeyCode::of(name), 0, {}, std::string(1, c), false, 1});
    }
    ASSERT_TRUE(turn());
    auto mods = [](bool shift, bool ctrl, bool meta) {
        KeyModifiers m;
        m.shift = shift;
        m.ctrl = ctrl;
        m.meta = meta;
        return m;
    };
    struct Case {
        const char* what;
        KeyCodeName key;
        KeyModifiers modifiers;
        std::optional<std::string> text;
        const char* typed;
        const char* selected;
    };
    const Case cases[] = {
        {"ctrl+A selects all", KeyCodeName::A, mods(false, true, false), "a", "hello", "hello"},
        {"ctrl+C copies", KeyCodeName::C, mods(false, true, false), "c", "hello", "hello"},
        {"End moves to the end", KeyCodeName::End, {}, std::nullopt, "hello", ""},
        {"ctrl+V pastes", KeyCodeName::V, mods(false, true, false), "v", "hellohello", ""},
        {"shift+A types A", KeyCodeName::A, mods(true, false, false), "A", "hellohelloA", ""},
        {"meta+A types nothing", KeyCodeName::A, mods(false, false, true), "a", "hellohelloA", ""},
        {"ctrl+shift+Z types nothing", KeyCodeName::Z, mods(true, true, false), "Z", "hellohelloA",
         ""},
    };
    for (const auto& c : cases) {
        send_input(KeyDown{KeyCode::of(c.key), 0, c.modifiers, c.text, false, 2});
        send_input(KeyUp{KeyCode::of(c.key), 0, c.modifiers, 3});
        ASSERT_TRUE(turn());
        EXPECT_EQ(root->property("typed").toString().toStdString(), c.typed) << c.what;
        EXPECT_EQ(root->property("selected").toString().toStdString(), c.selected) << c.what;
    }
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "hello");
}

// One wheel event on its own scrolls the list: nothing waits for a second event.
TEST_F(GuestWindowTest, OneWheelEventScrollsOnItsOwn) {
    start(capabilities::kScribepad, 1.0f, kInputWindow);
    ASSERT_TRUE(turn());
    for (int event = 1; event <= 2; ++event) {
        const qreal before = root->property("scrolled").toReal();
        send_input(Scroll{{120.0f, 180.0f}, ScrollDelta::lines(0.0f, -3.0f), {}, 5});
        ASSERT_TRUE(turn());
        // The scroll may glide; it has moved once the glide is over.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (QUnifiedTimer::instance()->runningAnimationCount() > 0 &&
               std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(turn());
        }
        EXPECT_GT(root->property("scrolled").toReal(), before) << "wheel event " << event;
    }
}

// Editing keys edit a multi-line input as in any toolkit application; each key's text is
// what the toolkit's own inputs expect, never a private-use character of the key table.
TEST_F(GuestWindowTest, SpecialKeysEditAMultiLineInputWithTheTextsTheToolkitExpects) {
    start(capabilities::kScribepad, 1.0f, kInputWindow);
    ASSERT_TRUE(turn());
    // Into the text area: it takes the focus.
    send_input(PointerDown{1, {300.0f, 200.0f}, MouseButton::Left, {}, std::nullopt, 1});
    send_input(PointerUp{1, {300.0f, 200.0f}, MouseButton::Left, {}, 2});
    ASSERT_TRUE(turn());
    auto press = [this](KeyCodeName key, std::optional<std::string> text = std::nullopt) {
        send_input(KeyDown{KeyCode::of(key), 0, {}, std::move(text), false, 3});
        send_input(KeyUp{KeyCode::of(key), 0, {}, 4});
    };
    const std::pair<KeyCodeName, const char*> texts[] = {
        {KeyCodeName::Tab, "\t"},       {KeyCodeName::Enter, "\n"},
        {KeyCodeName::Backspace, "\b"}, {KeyCodeName::Escape, "\x1b"},
        {KeyCodeName::Delete, "\x7f"},  {KeyCodeName::Left, ""},
        {KeyCodeName::Up, ""},          {KeyCodeName::Home, ""},
        {KeyCodeName::PageDown, ""},    {KeyCodeName::Insert, ""},
        {KeyCodeName::F1, ""},          {KeyCodeName::Shift, ""},
    };
    for (auto [key, text] : texts) {
        root->setProperty("last_key_text", "none");
        // The host's text of a special key is not the one that counts.
        press(key, std::string("?"));
        ASSERT_TRUE(turn());
        EXPECT_EQ(root->property("last_key_text").toString().toStdString(), text)
            << key_code_name(key);
    }
    root->setProperty("notes", QString());
    auto type = [&](const std::string& text) {
        for (char c : text) press(static_cast<KeyCodeName>(c - 'a'), std::string(1, c));
    };
    type("ab");
    press(KeyCodeName::Tab);
    type("cd");
    press(KeyCodeName::Enter);
    type("ef");
    press(KeyCodeName::Backspace);  // "e"
    press(KeyCodeName::Left);
    type("x");  // "xe"
    press(KeyCodeName::Home);
    type("y");                   // "yxe"
    press(KeyCodeName::Delete);  // "ye"
    press(KeyCodeName::End);
    type("z");
    ASSERT_TRUE(turn());
    EXPECT_EQ(root->property("notes").toString().toStdString(), "ab\tcd\nyez");

    // Shift+Tab types no tab, whether Shift is a key held around it or only in the event.
    KeyModifiers shift;
    shift.shift = true;
    const std::function<void()> shift_tabs[] = {
        [&] {
            send_input(KeyDown{KeyCode::of(KeyCodeName::Shift), 0, {}, std::nullopt, false, 5});
            press(KeyCodeName::Tab, std::string("\t"));
            send_input(KeyUp{KeyCode::of(KeyCodeName::Shift), 0, {}, 6});
        },
        [&] {
            send_input(KeyDown{KeyCode::of(KeyCodeName::Tab), 0, shift, "\t", false, 5});
            send_input(KeyUp{KeyCode::of(KeyCodeName::Tab), 0, shift, 6});
        },
    };
    for (const auto& shift_tab : shift_tabs) {
        root->setProperty("notes", QString());
        type("ab");
        root->setProperty("last_key_text", "none");
        shift_tab();
        ASSERT_TRUE(turn());
        EXPECT_EQ(root->property("last_key_text").toString().toStdString(), "");
        type("c");
        ASSERT_TRUE(turn());
        EXPECT_EQ(root->property("notes").toString().toStdString(), "abc");
    }
}

// Presses on one word of a text input, `gap_ms` apart by the host's clock.
struct MultiClick {
    const char* what;
    const char* item;
    int presses;
    std::uint64_t gap_ms;
    const char* selected;
};

void PrintTo(const MultiClick& c, std::ostream* os) {
    *os << c.what;
}

class MultiClickTest : public GuestWindowTest, public ::testing::WithParamInterface<MultiClick> {};

// The toolkit's own double-click detection sees the host's presses: a double click selects
// a word, a triple click the line; presses a second apart are single clicks.
TEST_P(MultiClickTest, SelectsAsTheToolkitDoes) {
    const MultiClick& c = GetParam();
    start(capabilities::kScribepad, 1.0f, kInputWindow);
    QQuickItem* input = root->findChild<QQuickItem*>(c.item);
    ASSERT_NE(input, nullptr);
    input->setProperty("text", "alpha beta gamma\nsecond line");
    ASSERT_TRUE(turn());
    // Inside "beta".
    QRectF at;
    ASSERT_TRUE(QMetaObject::invokeMethod(input, "positionToRectangle", Q_RETURN_ARG(QRectF, at),
                                          Q_ARG(int, 8)));
    const QPointF p = input->mapToScene(at.center());
    const Point point{static_cast<float>(p.x()), static_cast<float>(p.y())};
    constexpr std::uint64_t kMs = 1'000'000;
    const std::uint64_t first = 5'000 * kMs;
    for (int i = 0; i < c.presses; ++i) {
        const std::uint64_t t = first + static_cast<std::uint64_t>(i) * c.gap_ms * kMs;
        send_input(PointerDown{1, point, MouseButton::Left, {}, std::nullopt, t});
        send_input(PointerUp{1, point, MouseButton::Left, {}, t + 30 * kMs});
    }
    ASSERT_TRUE(turn());
    EXPECT_EQ(input->property("selectedText").toString().toStdString(), c.selected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Presses, MultiClickTest,
    ::testing::Values(MultiClick{"double click in an area", "area", 2, 100, "beta"},
                      // The toolkit's line takes its line break along.
                      MultiClick{"triple click in an area", "area", 3, 100, "alpha beta gamma\n"},
                      MultiClick{"two clicks a second apart", "area", 2, 1000, ""},
                      MultiClick{"double click in a field", "field", 2, 100, "beta"}),
    [](const ::testing::TestParamInfo<MultiClick>& info) {
        return std::string(info.param.item) + std::to_string(info.param.presses) + "Presses" +
               std::to_string(info.param.gap_ms) + "MsApart";
    });

// What reaches the toolkit for a key with modifiers: the table's text, the host's text,
// none for a shortcut, and Backtab with no text for Shift+Tab.
TEST(ToolkitKey, Table) {
    const Qt::KeyboardModifiers none;
    struct Case {
        KeyCodeName key;
        Qt::KeyboardModifiers modifiers;
        std::optional<std::string> host_text;
        Qt::Key expected;
        const char* text;
    };
    const Case cases[] = {
        {KeyCodeName::Tab, none, std::nullopt, Qt::Key_Tab, "\t"},
        {KeyCodeName::Tab, none, "?", Qt::Key_Tab, "\t"},
        {KeyCodeName::Tab, Qt::ShiftModifier, std::nullopt, Qt::Key_Backtab, ""},
        {KeyCodeName::Tab, Qt::ShiftModifier, "\t", Qt::Key_Backtab, ""},
        {KeyCodeName::Tab, Qt::ShiftModifier | Qt::ControlModifier, std::nullopt, Qt::Key_Backtab,
         ""},
        {KeyCodeName::Tab, Qt::ControlModifier, std::nullopt, Qt::Key_Tab, ""},
        {KeyCodeName::Tab, Qt::AltModifier, std::nullopt, Qt::Key_Tab, "\t"},
        {KeyCodeName::Enter, Qt::ShiftModifier, std::nullopt, Qt::Key_Return, "\n"},
        {KeyCodeName::Left, Qt::ShiftModifier, std::nullopt, Qt::Key_Left, ""},
        {KeyCodeName::A, none, std::nullopt, Qt::Key_A, "a"},
        {KeyCodeName::A, Qt::ShiftModifier, "A", Qt::Key_A, "A"},
        {KeyCodeName::A, Qt::ControlModifier, "a", Qt::Key_A, ""},
        {KeyCodeName::A, Qt::MetaModifier, "a", Qt::Key_A, ""},
    };
    for (const Case& c : cases) {
        const ToolkitKey key = toolkit_key(KeyCode::of(c.key), c.modifiers, c.host_text);
        EXPECT_EQ(key.key, c.expected) << key_code_name(c.key) << " " << c.modifiers.toInt();
        EXPECT_EQ(key.text.toStdString(), c.text)
            << key_code_name(c.key) << " " << c.modifiers.toInt();
    }
}

TEST(ConvertKeycode, Table) {
    const std::pair<KeyCodeName, char32_t> cases[] = {
        {KeyCodeName::A, U'a'},
        {KeyCodeName::Z, U'z'},
        {KeyCodeName::Num0, U'0'},
        {KeyCodeName::Num9, U'9'},
        {KeyCodeName::F1, 0xF704},
        {KeyCodeName::F12, 0xF70F},
        {KeyCodeName::Up, 0xF700},
        {KeyCodeName::Down, 0xF701},
        {KeyCodeName::Left, 0xF702},
        {KeyCodeName::Right, 0xF703},
        {KeyCodeName::Home, 0xF729},
        {KeyCodeName::End, 0xF72B},
        {KeyCodeName::PageUp, 0xF72C},
        {KeyCodeName::PageDown, 0xF72D},
        {KeyCodeName::Insert, 0xF727},
        {KeyCodeName::ScrollLock, 0xF72F},
        {KeyCodeName::Pause, 0xF730},
        {KeyCodeName::PrintScreen, 0xF731},
        {KeyCodeName::Backspace, 0x08},
        {KeyCodeName::Tab, 0x09},
        {KeyCodeName::Enter, 0x0A},
        {KeyCodeName::Escape, 0x1B},
        {KeyCodeName::Delete, 0x7F},
        {KeyCodeName::Shift, 0x10},
        {KeyCodeName::Control, 0x11},
        {KeyCodeName::Alt, 0x12},
        {KeyCodeName::Meta, 0x17},
        {KeyCodeName::CapsLock, 0x14},
        {KeyCodeName::Space, U' '},
        {KeyCodeName::Minus, U'-'},
        {KeyCodeName::Equals, U'='},
        {KeyCodeName::LeftBracket, U'['},
        {KeyCodeName::RightBracket, U']'},
        {KeyCodeName::Semicolon, U';'},
        {KeyCodeName::Quote, U'\''},
        {KeyCodeName::Backslash, U'\\'},
        {KeyCodeName::Comma, U','},
        {KeyCodeName::Period, U'.'},
        {KeyCodeName::Slash, U'/'},
        {KeyCodeName::Grave, U'`'},
    };
    for (auto [key, expected] : cases) {
        QString text = convert_keycode(KeyCode::of(key));
        ASSERT_EQ(text.toUcs4().size(), 1) << key_code_name(key);
        EXPECT_EQ(static_cast<char32_t>(text.toUcs4()[0]), expected) << key_code_name(key);
    }
    EXPECT_TRUE(convert_keycode(KeyCode::of(KeyCodeName::NumLock)).isEmpty());
    EXPECT_TRUE(convert_keycode(KeyCode::unknown_key(65)).isEmpty());
}

}  // namespace
}  // namespace zorvan::framework
