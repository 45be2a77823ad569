// The plugbay program under the stand-in host: the real binary copied into a temporary
// bundle beside integrations whose executables are copies of the fake integration, a
// temporary HOME, and the fake credential proxy on an ephemeral port. The checks read the
// presented pixels, the files, the proxy's records, the integrations' records and the log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "devhost/host.hpp"
#include "devhost/input_events.hpp"
#include "program_bundle.hpp"
#include "zorvan/testing/fake_credential_proxy.hpp"
#include "zorvan/common/child_process.hpp"

namespace plugbay {
namespace {

using namespace std::chrono_literals;
using namespace plugbay::testing;
namespace fs = std::filesystem;
namespace ipc = zorvan::framework::ipc;

using devhost::Host;
using devhost::HostOptions;
using zorvan::testing::FakeCredentialProxy;

// The dark and light palettes as the window draws them.
constexpr Rgb kDarkBackground{0x1C, 0x1C, 0x1E};
constexpr Rgb kDarkCard{0x25, 0x25, 0x28};
constexpr Rgb kDarkBorder{0x3A, 0x3A, 0x3E};
constexpr Rgb kLightBackground{0xFA, 0xFA, 0xFA};
constexpr Rgb kLightCard{0xFF, 0xFF, 0xFF};
constexpr Rgb kWarning{0xFF, 0x9F, 0x0A};
constexpr Rgb kSuccess{0x4C, 0xAF, 0x50};

// At 900 x 580 and scale 1: the list's first grid row (the external one) and the second
// (the system one below its header), and the status dot of a row's first card.
constexpr std::uint32_t kFirstRowY = 130;
constexpr std::uint32_t kSecondRowY = 246;
constexpr std::uint32_t kDotX = 91;
constexpr std::uint32_t kFirstDotY = 166;
constexpr std::uint32_t kSecondDotY = 282;

struct Launch {
    std::uint32_t width = 900;
    std::uint32_t height = 580;
    float scale = 1.0f;
    ipc::ColorScheme scheme = ipc::ColorScheme::System;
};

class Program : public ::testing::Test {
  protected:
    Program() : bundle(temp.root() / "bundle", PLUGBAY_BINARY, PLUGBAY_CODEPOINTS, FAKE_INTEGRATION_BINARY) {
        fs::create_directories(home());
        // The host's socket lives in a folder of the user's alone.
        fs::create_directories(run_dir());
        ::chmod(run_dir().c_str(), 0700);
        auto started = FakeCredentialProxy::start();
        EXPECT_TRUE(started) << started.error();
        if (started) proxy = std::move(*started);
    }
    ~Program() override {
        if (host) host->kill_guest(Millis(2000));
    }

    using Millis = std::chrono::milliseconds;

    fs::path home() const { return temp.root() / "home"; }
    fs::path run_dir() const { return temp.root() / "run"; }
    fs::path nuvi() const { return home() / ".nuvi"; }
    std::string guest_log() const { return TempTree::read(temp.root() / "guest.log"); }

    void start(Launch launch = {}) {
        HostOptions options;
        options.guest_argv = {bundle.executable().string()};
        options.socket_name = (run_dir() / "host.sock").string();
        options.data_dir = (temp.root() / "data").string();
        options.width = launch.width;
        options.height = launch.height;
        options.scale = launch.scale;
        options.color_scheme = launch.scheme;
        options.guest_env = {
            {"HOME", home().string()},
            {"XDG_RUNTIME_DIR", run_dir().string()},
            {"ZORVAN_CREDENTIAL_PROXY_URL", proxy ? proxy->url() : "http://127.0.0.1:1"},
            {"SPDLOG_LEVEL", "info"},
            {"NO_COLOR", "1"},
        };
        options.guest_stderr_path = (temp.root() / "guest.log").string();
        options.timeout = 30s;
        auto created = Host::create(std::move(options));
        ASSERT_TRUE(created) << created.error();
        host.emplace(std::move(*created));
        auto started = host->start();
        ASSERT_TRUE(started) << started.error() << "\n" << guest_log();
        ASSERT_TRUE(host->wait_fresh_frame()) << guest_log();
    }
    // CloseWindow and a clean exit.
    void close() {
        ASSERT_TRUE(host->close_window());
        auto status = host->wait_exit();
        ASSERT_TRUE(status) << status.error();
        EXPECT_TRUE(status->success()) << status->describe() << "\n" << guest_log();
        host.reset();
    }

    void send(const ipc::HidEvent& event) {
        auto sent = host->send_input(event);
        ASSERT_TRUE(sent) << sent.error();
    }
    void click(float x, float y) {
        send(devhost::pointer_down(x, y, ipc::MouseButton::Left));
        send(devhost::pointer_up(x, y, ipc::MouseButton::Left));
        ASSERT_TRUE(host->wait_fresh_frame());
    }
    void move(float x, float y) {
        send(devhost::pointer_move(x, y));
        ASSERT_TRUE(host->wait_fresh_frame());
    }
    void type(std::string_view text) {
        auto events = devhost::typing_events(text);
        ASSERT_TRUE(events) << events.error();
        for (const auto& event : *events) send(event);
        ASSERT_TRUE(host->wait_fresh_frame());
    }

    Rgb pixel(std::uint32_t x, std::uint32_t y) const {
        if (!host) return {};
        auto view = host->presented_surface();
        EXPECT_TRUE(view) << view.error();
        return view ? pixel_of(*view, x, y) : Rgb{};
    }
    std::size_t digest(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) const {
        if (!host) return 0;
        auto view = host->presented_surface();
        return view ? digest_of(*view, x0, y0, x1, y1) : 0;
    }
    // Frames until the condition holds; false after 30 s.
    bool wait_for(const std::function<bool()>& done, Millis limit = Millis(30000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!host->wait_fresh_frame()) return false;
            if (done()) return true;
            host->pump_for(Millis(10));
        }
        return false;
    }
    bool wait_for_colour(std::uint32_t x, std::uint32_t y, Rgb colour) {
        return wait_for([&] { return pixel(x, y) == colour; });
    }

    TempTree temp;
    TestBundle bundle;
    std::unique_ptr<FakeCredentialProxy> proxy;
    std::optional<Host> host;
};

TEST_F(Program, StartsWithBothGridsAndEndsOnClose) {
    bundle.add(notes_sync());
    bundle.add(mail_bridge());
    bundle.add(file_index());
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(pixel(200, kFirstRowY), kDarkCard);
    EXPECT_EQ(pixel(480, kFirstRowY), kDarkCard) << "the second external card";
    EXPECT_EQ(pixel(200, kSecondRowY), kDarkCard);
    EXPECT_EQ(pixel(860, kSecondRowY), kDarkCard) << "a row's one card takes the row's width";
    EXPECT_EQ(pixel(kDotX, kFirstDotY), kWarning) << "setup needed";
    EXPECT_EQ(pixel(kDotX, kSecondDotY), kSuccess) << "connected: nothing to configure";
    ASSERT_NO_FATAL_FAILURE(close());
    const std::string log = guest_log();
    const auto starting = log.find("plugbay: Integrations app starting...");
    const auto connected = log.find("plugbay: Connected to host, guest_id=GuestId(");
    const auto found = log.find("Found 3 integrations");
    const auto exiting = log.find("plugbay: Exiting Integrations app");
    ASSERT_NE(starting, std::string::npos) << log;
    ASSERT_NE(exiting, std::string::npos) << log;
    EXPECT_LT(starting, connected);
    EXPECT_LT(connected, found);
    EXPECT_LT(found, exiting);
}

TEST_F(Program, WithoutAnIntegrationsDirectoryBothGridsAreEmpty) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(pixel(200, kFirstRowY), kDarkBackground);
    EXPECT_EQ(pixel(200, kSecondRowY), kDarkBackground);
    EXPECT_EQ(pixel(5, 59), kDarkBorder) << "the header is drawn";
    ASSERT_NO_FATAL_FAILURE(close());
    EXPECT_NE(guest_log().find("Found 0 integrations"), std::string::npos) << guest_log();
}

TEST_F(Program, TheHostsColourSchemeAndScaleReachTheWindow) {
    bundle.add(notes_sync());
    struct Case {
        const char* name;
        Launch launch;
        Rgb background;
        Rgb card;
        std::uint32_t hairline_y;  // the header's bottom line, never scaled in thickness
        std::uint32_t row_y;
    };
    const std::vector<Case> cases = {
        {"system", {900, 580, 1.0f, ipc::ColorScheme::System}, kDarkBackground, kDarkCard, 59, kFirstRowY},
        {"dark", {900, 580, 1.0f, ipc::ColorScheme::Dark}, kDarkBackground, kDarkCard, 59, kFirstRowY},
        {"light", {900, 580, 1.0f, ipc::ColorScheme::Light}, kLightBackground, kLightCard, 59, kFirstRowY},
        {"scale 2", {900, 580, 2.0f, ipc::ColorScheme::System}, kDarkBackground, kDarkCard, 119, 2 * kFirstRowY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(c.launch));
        auto view = host->presented_surface();
        ASSERT_TRUE(view) << view.error();
        EXPECT_EQ(view->width, static_cast<std::uint32_t>(900 * c.launch.scale));
        EXPECT_EQ(pixel(5, c.hairline_y - 1), c.background);
        EXPECT_NE(pixel(5, c.hairline_y), c.background);
        EXPECT_EQ(pixel(5, c.hairline_y + 1), c.background);
        EXPECT_EQ(pixel(200, c.row_y), c.card);
        EXPECT_EQ(pixel(200, c.row_y - 12 * static_cast<std::uint32_t>(c.launch.scale)), c.background)
            << "the card starts where its doubled layout puts it";
        ASSERT_NO_FATAL_FAILURE(close());
    }
}

TEST_F(Program, AWindow480WideStillReachesEveryIntegration) {
    for (int i = 1; i <= 5; ++i) bundle.add(numbered(i));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(host->resize(480, 580));
    ASSERT_TRUE(wait_for([&] { return host->presented_surface() && host->presented_surface()->width == 480; }));
    // Two columns: the five cards flow two to a visual row, in list order.
    struct Card {
        float x, y;
    };
    const std::vector<Card> cards = {{120, 150}, {350, 150}, {120, 238}, {350, 238}, {120, 326}};
    for (const Card& card : cards) {
        EXPECT_EQ(pixel(static_cast<std::uint32_t>(card.x), static_cast<std::uint32_t>(card.y) + 30), kDarkCard)
            << card.x << "," << card.y;
    }
    // Each opens its own detail view: five different titles where the list has its badge.
    auto title = [&] { return digest(140, 25, 400, 65); };
    std::vector<std::size_t> titles;
    for (const Card& card : cards) {
        const std::size_t before = title();
        click(card.x, card.y);
        ASSERT_TRUE(wait_for([&] { return title() != before; })) << card.x << "," << card.y;
        titles.push_back(title());
        click(415, 53);  // the detail view's close button
        ASSERT_TRUE(wait_for([&] { return title() != titles.back(); }));
    }
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(std::unique(titles.begin(), titles.end()), titles.end());
    ASSERT_NO_FATAL_FAILURE(close());
}

TEST_F(Program, AHostThatVanishesEndsTheProgramWithAnIpcError) {
    bundle.add(notes_sync());
    ASSERT_NO_FATAL_FAILURE(start());
    host->close_channels();
    auto status = host->wait_exit();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (devhost::ExitStatus{true, 1, 0})) << status->describe();
    const std::string log = guest_log();
    // Noticed on the next receive, or on the send of a frame under way at that moment.
    EXPECT_TRUE(log.find("\nError: IPC error: ") != std::string::npos ||
                log.find("\nError: Failed to send IPC message: ") != std::string::npos)
        << log;
    EXPECT_EQ(log.find("Exiting Integrations app"), std::string::npos);
    host.reset();
}

TEST_F(Program, WithoutTheHostsServerNameItSaysErrorAndEndsWithStatusOne) {
    bundle.add(notes_sync());
    ::unsetenv("ZORVAN_IPC_SERVER");
    zorvan::ChildLaunch launch;
    launch.argv = {bundle.executable().string()};
    launch.search_path = false;
    launch.env = {{"HOME", home().string()}, {"NO_COLOR", "1"}};
    launch.stderr_path = (temp.root() / "guest.log").string();
    auto child = zorvan::ChildProcess::spawn(launch);
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait(30s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (zorvan::ExitStatus{true, 1, 0}));
    const std::string log = guest_log();
    EXPECT_EQ(log.rfind("Error: ", 0), 0u) << log;
    EXPECT_NE(log.find("ZORVAN_IPC_SERVER"), std::string::npos) << log;
}

}  // namespace
}  // namespace plugbay
