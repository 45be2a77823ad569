// devhost's window on SDL's dummy video driver: the key path from SDL's events to the
// guest's, the title, which frames of a guest that presents every turn are shown, and the
// window's size through resizes quicker than the guest answers them.

#include "sdl_window.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_guest.hpp"
#include "runtime/guest_capabilities.hpp"
#include "test_support.hpp"

namespace devhost {

void PrintTo(const WindowSize& size, std::ostream* os) {
    *os << size.width << "x" << size.height;
}

namespace {

using testing::FakeGuest;
using testing::GuestRing;
using testing::kTimeout;
using testing::minimal_guest_options;
using testing::read_text;
using testing::TempDir;

// SDL's dummy driver, whatever the environment says: no display is needed.
class SdlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    void TearDown() override { SDL_Quit(); }
};

SDL_Event key_event(Uint32 type, SDL_Keycode sym, Uint16 mod) {
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.key.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = sym;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
    e.key.keysym.mod = mod;
    return e;
}

SDL_Event text_event(const char* text) {
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = SDL_TEXTINPUT;
    e.text.type = SDL_TEXTINPUT;
    std::strncpy(e.text.text, text, sizeof e.text.text - 1);
    return e;
}

// The events go through SDL's queue and come out in one batch, as the window reads them.
std::vector<ipc::HidEvent> translate(std::vector<SDL_Event> events) {
    for (auto& e : events) EXPECT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    SdlInput input;
    std::vector<ipc::HidEvent> out;
    SDL_Event e;
    while (SDL_PollEvent(&e) != 0) {
        for (auto& event : input.take(e, 1.0f, KMOD_NONE)) out.push_back(event);
    }
    for (auto& event : input.flush()) out.push_back(event);
    return out;
}

struct KeyCase {
    const char* what;
    Uint16 mod;
    bool sdl_text;                    // whether SDL reports the key's text, as it does on X11
    std::optional<std::string> text;  // of the one key-down
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.what;
}

class SdlKeyTest : public SdlTest, public ::testing::WithParamInterface<KeyCase> {};

// One key press is one key-down whatever the modifiers; only Control drops SDL's text.
TEST_P(SdlKeyTest, OnePressIsOneKeyDown) {
    const KeyCase& c = GetParam();
    std::vector<SDL_Event> events{key_event(SDL_KEYDOWN, SDLK_e, c.mod)};
    if (c.sdl_text) events.push_back(text_event("e"));
    events.push_back(key_event(SDL_KEYUP, SDLK_e, c.mod));
    const auto out = translate(events);
    ASSERT_EQ(out.size(), 2u) << c.what;
    const auto* down = std::get_if<ipc::KeyDown>(&out[0]);
    ASSERT_NE(down, nullptr) << c.what;
    EXPECT_EQ(down->key_code, ipc::KeyCode::of(ipc::KeyCodeName::E)) << c.what;
    EXPECT_EQ(down->text, c.text) << c.what;
    EXPECT_EQ(down->modifiers.alt, (c.mod & KMOD_ALT) != 0) << c.what;
    EXPECT_EQ(down->modifiers.meta, (c.mod & KMOD_GUI) != 0) << c.what;
    EXPECT_EQ(down->modifiers.ctrl, (c.mod & KMOD_CTRL) != 0) << c.what;
    EXPECT_TRUE(std::holds_alternative<ipc::KeyUp>(out[1])) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SdlKeyTest,
    ::testing::Values(KeyCase{"E", KMOD_NONE, true, "e"}, KeyCase{"Alt+E", KMOD_LALT, true, "e"},
                      KeyCase{"Super+E", KMOD_LGUI, true, "e"},
                      KeyCase{"Ctrl+E", KMOD_LCTRL, false, std::nullopt},
                      KeyCase{"Ctrl+E with text", KMOD_LCTRL, true, std::nullopt},
                      KeyCase{"Alt+E without text", KMOD_LALT, false, std::nullopt}),
    [](const ::testing::TestParamInfo<KeyCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p != '\0'; ++p) {
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        }
        return name;
    });

// Keys that type nothing go out at once; text of no key press is one key-down a character.
TEST_F(SdlTest, EditingKeysAndTextOfNoKeyPress) {
    const auto out =
        translate({key_event(SDL_KEYDOWN, SDLK_RETURN, KMOD_NONE),
                   key_event(SDL_KEYUP, SDLK_RETURN, KMOD_NONE), text_event("\xC3\xA9!")});
    ASSERT_EQ(out.size(), 4u);
    const auto* enter = std::get_if<ipc::KeyDown>(&out[0]);
    ASSERT_NE(enter, nullptr);
    EXPECT_EQ(enter->key_code, ipc::KeyCode::of(ipc::KeyCodeName::Enter));
    EXPECT_EQ(enter->text, std::nullopt);
    const auto* accent = std::get_if<ipc::KeyDown>(&out[2]);
    const auto* bang = std::get_if<ipc::KeyDown>(&out[3]);
    ASSERT_NE(accent, nullptr);
    ASSERT_NE(bang, nullptr);
    EXPECT_EQ(accent->text, "\xC3\xA9");
    EXPECT_EQ(bang->text, "!");
}

class HostWindowTest : public SdlTest {
  protected:
    Host make_host(HostOptions options) {
        auto host = Host::create(std::move(options));
        if (!host) ADD_FAILURE() << host.error();
        return std::move(*host);
    }
};

TEST_F(HostWindowTest, TitleNamesTheGuest) {
    struct Case {
        std::optional<std::string> app_id;
        std::optional<std::string> title;
        const char* shown;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "zorvan-minimal-guest"},
        {"notes", std::nullopt, "notes"},
        {"notes", "My title", "My title"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        HostOptions o = minimal_guest_options(dir);
        o.app_id = c.app_id;
        o.window_title = c.title;
        Host host = make_host(o);
        ASSERT_TRUE(host.start()) << read_text(dir / "guest.err");
        EXPECT_EQ(host.initialize_message().windows.at(0).title, c.shown);
        HostWindow window(host);
        ASSERT_TRUE(window.open());
        EXPECT_STREQ(SDL_GetWindowTitle(window.sdl_window()), c.shown);
        ASSERT_TRUE(host.close_window());
        ASSERT_TRUE(host.wait_exit(kTimeout));
    }
}

// The minimal guest presents a frame every turn of its loop, far more than one per
// display refresh; the window takes the newest at most once per refresh.
TEST_F(HostWindowTest, TakesAtMostOneFrameARefresh) {
    TempDir dir;
    Host host = make_host(minimal_guest_options(dir));
    ASSERT_TRUE(host.start()) << read_text(dir / "guest.err");
    HostWindow window(host);
    ASSERT_TRUE(window.open());
    const auto refresh = window.refresh_interval();
    ASSERT_GT(refresh, HostWindow::Clock::duration::zero());
    const auto began = HostWindow::Clock::now();
    const std::uint64_t presented_before = host.frames_presented();
    const auto deadline = began + kTimeout;
    // Until thirty refreshes have passed and a frame is taken, however many turns that
    // takes on this machine.
    auto elapsed = HostWindow::Clock::duration::zero();
    while (elapsed < 30 * refresh || window.frames_taken() == 0) {
        ASSERT_LT(HostWindow::Clock::now(), deadline);
        ASSERT_FALSE(window.turn()) << "the guest ended";
        elapsed = HostWindow::Clock::now() - began;
    }
    const auto refreshes = static_cast<std::uint64_t>(elapsed / refresh);
    // One more for a refresh under way when the count began.
    EXPECT_LE(window.frames_taken(), refreshes + 1)
        << (host.frames_presented() - presented_before) << " frames presented";
    ASSERT_TRUE(host.close_window());
    ASSERT_TRUE(host.wait_exit(kTimeout));
}

// The minimal guest's frames keep their colour until an input event changes it: only the
// first frame and the first of the new colour are uploaded and shown.
TEST_F(HostWindowTest, ShowsAFrameOnlyWhenItsPixelsChange) {
    TempDir dir;
    Host host = make_host(minimal_guest_options(dir));
    ASSERT_TRUE(host.start()) << read_text(dir / "guest.err");
    HostWindow window(host);
    ASSERT_TRUE(window.open());
    const auto deadline = HostWindow::Clock::now() + kTimeout;
    auto turn_until = [&](auto done) {
        while (!done()) {
            ASSERT_LT(HostWindow::Clock::now(), deadline);
            ASSERT_FALSE(window.turn()) << "the guest ended";
        }
    };
    turn_until([&] { return window.frames_taken() >= 5; });
    EXPECT_EQ(window.frames_shown(), 1u);
    ASSERT_TRUE(host.send_input(pointer_move(10, 10)));
    turn_until([&] { return window.frames_shown() >= 2; });
    const std::uint64_t taken = window.frames_taken();
    turn_until([&] { return window.frames_taken() >= taken + 5; });
    EXPECT_EQ(window.frames_shown(), 2u);
    ASSERT_TRUE(host.close_window());
    ASSERT_TRUE(host.wait_exit(kTimeout));
}

// ---- the window's size through quick resizes, with a guest the test plays ---------------

// The sizes a guest gives its ring for the size asked.
WindowSize obeys(WindowSize asked) {
    return asked;
}
WindowSize at_least_600x450(WindowSize asked) {
    return {std::max(asked.width, 600u), std::max(asked.height, 450u)};
}
WindowSize keeps_640x480(WindowSize) {
    return {640, 480};
}

struct Step {
    enum Kind {
        Person,  // drags the window to `size`
        Guest,   // handles its messages up to and including the window's next resize
        Own,     // announces a ring of `size` of its own accord
    } kind;
    WindowSize size{};
};

Step person(std::uint32_t width, std::uint32_t height) {
    return {Step::Person, {width, height}};
}
Step own(std::uint32_t width, std::uint32_t height) {
    return {Step::Own, {width, height}};
}
const Step kGuest{Step::Guest};

struct FollowCase {
    const char* name;
    WindowSize (*ring_for)(WindowSize asked);
    std::vector<Step> steps;  // then the guest answers everything, until nothing is left
    WindowSize ends_at;       // the window's size and its ring's
};

void PrintTo(const FollowCase& c, std::ostream* os) {
    *os << c.name;
}

// The window of a guest the test plays: the guest reads what the window sends only when a
// step says so, answers each resize with a ring of the size it picks (none when its ring
// has that size already, as the framework does) and each metrics request at once.
class HostWindowFollowTest : public SdlTest, public ::testing::WithParamInterface<FollowCase> {
  protected:
    void SetUp() override {
        SdlTest::SetUp();
        ipc::Initialize init;
        ASSERT_TRUE(testing::connect_fake_guest(dir_, host_, guest_, init));
        guest_.send(ipc::InitializeAck{init.guest_id, zorvan::framework::capabilities::kJumpboard,
                                       init.windows});
        announce({800, 600});
        ASSERT_TRUE(host_->wait_surfaces(kTimeout));
        window_.emplace(*host_);
        ASSERT_TRUE(window_->open());
        ASSERT_EQ(window_size(), (WindowSize{800, 600}));
    }
    void TearDown() override {
        window_.reset();
        SdlTest::TearDown();
    }

    WindowSize window_size() const {
        int w = 0;
        int h = 0;
        SDL_GetWindowSize(window_->sdl_window(), &w, &h);
        return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }

    // A new ring replaces the guest's one, as an allocation does.
    void announce(WindowSize size) {
        ring_ = std::make_unique<GuestRing>(++epoch_, size.width, size.height,
                                            std::array<std::uint8_t, 4>{0, 0, 255, 255});
        ring_size_ = size;
        guest_.send(ring_->announcement());
    }

    // Turns the window, the guest collecting what it sends, until `done`.
    void turn_until(const std::function<bool()>& done) {
        const auto deadline = HostWindow::Clock::now() + kTimeout;
        while (!done()) {
            ASSERT_LT(HostWindow::Clock::now(), deadline);
            ASSERT_FALSE(window_->turn()) << "the window ended";
            while (auto message = guest_.receive_within(std::chrono::milliseconds(0))) {
                inbox_.push_back(std::move(*message));
            }
        }
    }

    // A frame of the guest's ring, until the window has taken it: by then the window has
    // read everything the guest sent before it and acted on it.
    void present() {
        const std::uint64_t taken = window_->frames_taken();
        guest_.send(ring_->frame(++frame_id_));
        turn_until([&] { return window_->frames_taken() > taken; });
    }

    // Handles the messages collected, in order; with `one_resize`, up to the first resize.
    void handle(bool one_resize) {
        while (!inbox_.empty()) {
            const ipc::HostToGuest message = std::move(inbox_.front());
            inbox_.pop_front();
            if (const auto* r = std::get_if<ipc::Resize>(&message)) {
                told_ = WindowSize{r->physical_width, r->physical_height};
                const WindowSize ring = GetParam().ring_for(*told_);
                if (ring != ring_size_) announce(ring);
                if (one_resize) return;
            } else if (const auto* m = std::get_if<ipc::RequestMetrics>(&message)) {
                ipc::MetricsReport report;
                report.echo_1 = m->echo_1;
                report.echo_2 = m->echo_2;
                report.value_7 = 1;
                guest_.send(report);
            }
        }
    }

    void run(const Step& step) {
        switch (step.kind) {
            case Step::Person: {
                // As a window manager would: the window's size changes and SDL says so.
                SDL_SetWindowSize(window_->sdl_window(), static_cast<int>(step.size.width),
                                  static_cast<int>(step.size.height));
                turn_until([&] {
                    for (const auto& message : inbox_) {
                        const auto* r = std::get_if<ipc::Resize>(&message);
                        if (r != nullptr && r->width == step.size.width &&
                            r->height == step.size.height) {
                            return true;
                        }
                    }
                    return false;
                });
                return;
            }
            case Step::Guest:
                handle(true);
                present();
                return;
            case Step::Own:
                announce(step.size);
                present();
                return;
        }
    }

    // Until the guest has answered everything and the window has nothing more to say.
    void settle() {
        for (int round = 0;; ++round) {
            ASSERT_LT(round, 100) << "the window and the guest never settle";
            const bool had = !inbox_.empty();
            handle(false);
            present();
            if (!had && inbox_.empty()) return;
        }
    }

    TempDir dir_;
    std::optional<Host> host_;
    FakeGuest guest_;
    std::optional<HostWindow> window_;
    std::unique_ptr<GuestRing> ring_;
    WindowSize ring_size_;
    std::uint32_t epoch_ = 0;
    std::uint64_t frame_id_ = 0;
    std::deque<ipc::HostToGuest> inbox_;
    std::optional<WindowSize> told_;  // the size of the last resize the guest handled
};

// A ring answering an older resize never takes the window from the size the person asked
// last, and that size reaches the guest; a guest that keeps a size of its own is followed.
TEST_P(HostWindowFollowTest, EndsAtTheSizeAskedLastOrTheGuestsOwn) {
    const FollowCase& c = GetParam();
    for (const auto& step : c.steps) {
        run(step);
        if (HasFatalFailure()) return;
    }
    settle();
    if (HasFatalFailure()) return;
    EXPECT_EQ(window_size(), c.ends_at);
    ASSERT_TRUE(host_->surfaces());
    const auto& ring = host_->surfaces()->surfaces.at(0);
    EXPECT_EQ((WindowSize{ring.width, ring.height}), c.ends_at);
    // The guest was last told the window's size.
    ASSERT_TRUE(told_);
    EXPECT_EQ(*told_, c.ends_at);
    EXPECT_EQ((WindowSize{host_->width(), host_->height()}), c.ends_at);
    auto shown = host_->snapshot();
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((WindowSize{shown->width, shown->height}), c.ends_at);
    EXPECT_TRUE(host_->faults().empty()) << host_->faults().front();
}

// Each size asked before the guest has answered the one before it.
std::vector<Step> twelve_sizes_answered_one_behind() {
    const std::uint32_t heights[] = {480, 450, 540, 390, 480, 450, 540, 390, 480, 450, 540, 390};
    std::vector<Step> steps;
    for (std::uint32_t i = 0; i < 12; ++i) {
        steps.push_back(person(640 + 40 * i, heights[i]));
        if (i > 0) steps.push_back(kGuest);
    }
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Resizes, HostWindowFollowTest,
    ::testing::Values(
        FollowCase{"FourSizesAnsweredLate",
                   obeys,
                   {person(700, 500), person(1200, 760), kGuest, person(500, 400), kGuest,
                    person(900, 600), kGuest},
                   {900, 600}},
        FollowCase{"TwelveSizesAnsweredOneBehind", obeys, twelve_sizes_answered_one_behind(),
                   {1080, 390}},
        FollowCase{"AnswerOfOtherSizeToAnOlderResize",
                   at_least_600x450,
                   {person(400, 300), person(1000, 700), kGuest},
                   {1000, 700}},
        FollowCase{"AnswerOfOtherSizeToTheLastResize",
                   at_least_600x450,
                   {person(1000, 700), kGuest, person(400, 300)},
                   {600, 450}},
        FollowCase{"GuestKeepingItsOwnSize",
                   keeps_640x480,
                   {person(700, 500), person(900, 600), kGuest},
                   {640, 480}},
        FollowCase{"GuestAnnouncingItsOwnSize", obeys, {own(720, 520)}, {720, 520}},
        FollowCase{"GuestAnnouncingItsOwnSizeBeforeAResize",
                   obeys,
                   {person(1000, 700), own(720, 520)},
                   {1000, 700}}),
    [](const ::testing::TestParamInfo<FollowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devhost
