// devhost's window on SDL's dummy video driver: the key path from SDL's events to the
// guest's, the title, and which frames of a guest that presents every turn are shown.

#include "sdl_window.hpp"

#include <stdlib.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace devhost {
namespace {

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

}  // namespace
}  // namespace devhost
