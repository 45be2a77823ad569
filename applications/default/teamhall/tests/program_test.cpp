// The teamhall program under the stand-in host, against the stand-in AI and tool service
// on an ephemeral port: what it announces, the seeded crew, loading and saving, the
// host's palette and scale, and a service that comes up only after the program.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "devhost/testing/guest_driver.hpp"
#include "zorvan/testing/fake_ai_service.hpp"
#include "zorvan/testing/program_relative.hpp"
#include "zorvan/testing/temp_folder.hpp"

namespace teamhall {
namespace {

using namespace std::chrono_literals;
using devhost::testing::GuestDriver;
using devhost::testing::Rgb;
using zorvan::testing::FakeAiService;
namespace fs = std::filesystem;
namespace ipc = zorvan::framework::ipc;
using steady = std::chrono::steady_clock;

constexpr Rgb kSelected{0x4A, 0x9E, 0xFF};
constexpr Rgb kDarkTree{0x25, 0x25, 0x28};
constexpr Rgb kDarkPane{0x1C, 0x1C, 0x1E};
constexpr Rgb kLightTree{0xFF, 0xFF, 0xFF};
constexpr Rgb kLightPane{0xFA, 0xFA, 0xFA};

// The seeded crew's first directive row, in logical units; its description field.
constexpr float kResearchX = 60, kResearchY = 100;
constexpr float kDescriptionEndX = 900, kDescriptionY = 118;
// Its first role once it is open; the role editor's tool search box and its third option.
constexpr float kAnalystX = 80, kAnalystY = 135;
constexpr float kSearchX = 600, kSearchY = 232;
constexpr float kThirdOptionX = 400, kThirdOptionY = 337;
// The first line of the prime directive's field.
constexpr float kPrimeY = 83;

std::string read_text(const fs::path& path) { return devhost::testing::read_whole_file(path); }

struct Start {
    ipc::ColorScheme scheme = ipc::ColorScheme::System;
    bool log = true;
    std::optional<std::string> endpoint;
};

class Program : public ::testing::Test, public GuestDriver {
  protected:
    void start(Start how = {}) {
        auto options = devhost::testing::guest_options(
            temp.path(), zorvan::testing::program_relative(TEAMHALL_BINARY));
        options.width = 960;
        options.height = 600;
        options.color_scheme = how.scheme;
        options.guest_env = {
            {"ZORVAN_AI_ENDPOINT", how.endpoint ? *how.endpoint : fake->endpoint()},
            {"XDG_RUNTIME_DIR", temp.path().string()},
            {"HOME", temp.path().string()},
            {"NO_COLOR", "1"},
        };
        if (how.log) options.guest_env.emplace_back("SPDLOG_LEVEL", "error,teamhall=info");
        start_guest(std::move(options));
    }
    void stop() { stop_guest(); }
    // The guest goes before the folder and the stand-in service it uses.
    void TearDown() override { host.reset(); }

    // The tools/call arguments the service received for that tool, in order.
    std::vector<nlohmann::json> calls_of(const std::string& tool) const {
        std::vector<nlohmann::json> out;
        for (const auto& params : fake->params_of("tools/call")) {
            if (params.value("name", "") == tool) out.push_back(params.value("arguments", nlohmann::json()));
        }
        return out;
    }
    nlohmann::json directive_in_store(const std::string& id) {
        const nlohmann::json stored = fake->identity().snapshot();
        for (const auto& d : stored.at("directives")) {
            if (d.at("id") == id) return d;
        }
        return {};
    }

    // The first row's name is drawn: some pixel of its text is not the tree's background.
    // A text of its own, not the dimmer placeholder, is drawn at the start of the editor's
    // field on that row (dark palette, scale 1).
    bool field_has_text(float y) const {
        const auto row = static_cast<std::uint32_t>(y);
        for (std::uint32_t at = row - 6; at <= row + 6; ++at) {
            for (std::uint32_t x = 322; x < 460; ++x) {
                const Rgb p = pixel(x, at);
                if (p.r > 0xC0 && p.g > 0xC0 && p.b > 0xC0) return true;
            }
        }
        return false;
    }
    bool first_row_drawn(std::uint32_t scale = 1) const {
        for (std::uint32_t y = 92 * scale; y < 108 * scale; ++y) {
            for (std::uint32_t x = 36 * scale; x < 120 * scale; ++x) {
                if (pixel(x, y) != kDarkTree) return true;
            }
        }
        return false;
    }

    void open_research() {
        ASSERT_TRUE(wait_for([&] { return first_row_drawn(); })) << guest_log();
        click(kResearchX, kResearchY);
        ASSERT_TRUE(wait_for([&] { return pixel(190, 100) == kSelected; })) << guest_log();
        ASSERT_TRUE(wait_for([&] { return calls_of("identity_get_directive").size() == 1; }));
        // Its answer is in the editor too: a click or key before it would land in an empty
        // field that the answer then overwrites.
        ASSERT_TRUE(wait_for([&] { return field_has_text(kDescriptionY); })) << guest_log();
    }

    zorvan::testing::TempFolder temp{"teamhall-program"};
    std::optional<FakeAiService> fake{std::in_place};
};

TEST_F(Program, AnnouncesItsCapabilitiesAndWritesOnlyErrorsWithoutALogLevel) {
    start(Start{.log = false});
    const auto& ack = host->initialize_ack();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->capabilities.flag_1, 1);
    EXPECT_EQ(ack->capabilities.flag_2, 0);
    EXPECT_EQ(ack->capabilities.size, (ipc::Size{8192, 8192}));
    EXPECT_EQ(ack->capabilities.mode, ipc::HostMode::Mode0);
    EXPECT_EQ(ack->capabilities.flag_3, 0);
    EXPECT_EQ(ack->capabilities.number, 1u);
    EXPECT_EQ(ack->capabilities.selector, ipc::CapabilitySelector::Value0);
    EXPECT_FALSE(ack->capabilities.native_resolution);
    EXPECT_EQ(ack->capabilities.initial_window_size, (ipc::Size{960, 600}));
    EXPECT_EQ(ack->capabilities.ring_size, 3);
    ASSERT_TRUE(host->surfaces());
    EXPECT_EQ(host->surfaces()->surfaces.size(), 3u);
    stop();
    const std::string log = guest_log();
    EXPECT_EQ(log.find("Crew app starting..."), std::string::npos) << log;
    EXPECT_EQ(log.find("Exiting Crew app"), std::string::npos) << log;
}

TEST_F(Program, WithoutAHostItWritesTheErrorLineAndEndsWithStatusOne) {
    const fs::path out = temp.path() / "out.txt";
    const std::string command = "env XDG_RUNTIME_DIR=" + temp.path().string() +
                                " ZORVAN_IPC_SERVER=" + (temp.path() / "absent.sock").string() +
                                " " + zorvan::testing::program_relative(TEAMHALL_BINARY) +
                                " >/dev/null 2>" + out.string();
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string text = read_text(out);
    EXPECT_EQ(text.rfind("Error: ", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(Program, TheSeededTreeShowsAndAClickLoadsItsDirective) {
    start();
    EXPECT_EQ(pixel(190, 100), kDarkTree);
    open_research();
    EXPECT_EQ(pixel(190, 135), kDarkTree);  // the second row is not selected
    EXPECT_EQ(calls_of("identity_get_directive").front(), (nlohmann::json{{"directive_id", "research"}}));
    // The editor's description field shows the loaded text: the pane is no longer empty.
    EXPECT_TRUE(wait_for([&] { return pixel(600, 400) != kDarkPane; })) << pixel(600, 400);
    stop();
}

TEST_F(Program, TypingIsSavedOnceAfterTheLastKeyHasRested) {
    start();
    open_research();
    click(kDescriptionEndX, kDescriptionY);
    type(", twic");
    // Taken before the last key is sent, so the guest handles that key after it.
    const auto last_key = steady::now();
    type("e");
    ASSERT_TRUE(wait_for([&] { return calls_of("identity_update_directive").size() == 1; }))
        << guest_log();
    EXPECT_GE(steady::now() - last_key, 1500ms);
    EXPECT_EQ(calls_of("identity_update_directive").front(),
              (nlohmann::json{{"description", "Find things out, twice"}, {"directive_id", "research"}}));
    // One save for the whole burst, then the tree is reloaded after it.
    ASSERT_TRUE(wait_for([&] { return calls_of("identity_list_tree").size() == 2; }));
    EXPECT_EQ(calls_of("identity_update_directive").size(), 1u);
    stop();
}

TEST_F(Program, AToolPickedFromTheDropdownReachesTheServiceByName) {
    start();
    open_research();
    click(kAnalystX, kAnalystY);
    ASSERT_TRUE(wait_for([&] { return calls_of("role_read_learnings").size() == 1; }));
    click(kSearchX, kSearchY);
    // The third offered tool: shell, whose id is tool-shell.
    ASSERT_TRUE(wait_for([&] { return pixel(400, 337) != pixel(400, 600 - 1); }));
    click(kThirdOptionX, kThirdOptionY);
    ASSERT_TRUE(wait_for([&] { return calls_of("identity_update_role").size() == 1; })) << guest_log();
    EXPECT_EQ(calls_of("identity_update_role").front(),
              (nlohmann::json{{"directive_id", "research"},
                              {"role_id", "analyst"},
                              {"tools", {"web_search", "file_read", "shell"}}}));
    stop();
}

TEST_F(Program, ClosingRightAfterTypingStillSavesTheEdit) {
    start();
    open_research();
    click(kDescriptionEndX, kDescriptionY);
    type(" now");
    stop();
    EXPECT_EQ(directive_in_store("research").value("description", ""), "Find things out now");
}

TEST_F(Program, TheHostsColourSchemeChoosesThePalette) {
    struct Case {
        ipc::ColorScheme scheme;
        Rgb tree, pane;
    };
    for (const Case& c : {Case{ipc::ColorScheme::Light, kLightTree, kLightPane},
                          Case{ipc::ColorScheme::Dark, kDarkTree, kDarkPane},
                          Case{ipc::ColorScheme::System, kDarkTree, kDarkPane}}) {
        SCOPED_TRACE(static_cast<int>(c.scheme));
        start(Start{.scheme = c.scheme});
        EXPECT_TRUE(wait_for([&] { return pixel(150, 300) == c.tree; })) << pixel(150, 300);
        EXPECT_EQ(pixel(600, 300), c.pane);
        stop();
    }
}

TEST_F(Program, AResizeToScaleTwoLaysTheWindowOutAtThatScale) {
    start();
    ASSERT_TRUE(wait_for([&] { return first_row_drawn(); }));
    ASSERT_TRUE(host->resize(960, 600, 2.0f));
    ASSERT_TRUE(wait_for([&] {
        auto view = host->presented_surface();
        return view && view->width == 1920 && view->height == 1200 && first_row_drawn(2);
    }));
    click(kResearchX, kResearchY);
    EXPECT_TRUE(wait_for([&] { return pixel(380, 200) == kSelected; })) << pixel(380, 200);
    EXPECT_EQ(pixel(380, 400), kDarkTree);
    stop();
}

TEST_F(Program, TheSavedPrimeDirectiveKeepsItsFrontMatterByteForByte) {
    start();
    const std::string stored = fake->identity().prime_directive();
    ASSERT_EQ(stored.rfind("---\n", 0), 0u) << stored;
    ASSERT_TRUE(wait_for([&] { return first_row_drawn(); })) << guest_log();
    click(60, 62);
    ASSERT_TRUE(wait_for([&] { return calls_of("identity_get_prime_directive").size() == 2; }));
    // The body is in its field, the first line of which ends well before x 900.
    ASSERT_TRUE(wait_for([&] { return field_has_text(kPrimeY); })) << guest_log();
    click(900, kPrimeY);
    type(" Always.");
    ASSERT_TRUE(wait_for([&] { return calls_of("identity_update_prime_directive").size() == 1; }))
        << guest_log();
    EXPECT_EQ(fake->identity().prime_directive(), stored + " Always.");
    stop();
}

// The closed tool picker lies over the Instructions header; after a resize it must
// still draw nothing there.
TEST_F(Program, TheClosedToolPickerStaysHiddenAfterAResizeAndBack) {
    start();
    open_research();
    click(kAnalystX, kAnalystY);
    ASSERT_TRUE(wait_for([&] { return calls_of("role_read_learnings").size() == 1; }));
    std::size_t last = 0;
    ASSERT_TRUE(wait_for([&] {
        const std::size_t now = digest(325, 258, 933, 312);
        return std::exchange(last, now) == now;
    }));
    const std::size_t before = last;
    auto presented = [&](std::uint32_t width, std::uint32_t height) {
        return wait_for([&] {
            auto view = host->presented_surface();
            return view && view->width == width && view->height == height;
        });
    };
    ASSERT_TRUE(host->resize(700, 450, 1.0f));
    ASSERT_TRUE(presented(700, 450));
    ASSERT_TRUE(host->resize(960, 600, 1.0f));
    ASSERT_TRUE(presented(960, 600));
    EXPECT_TRUE(wait_for([&] { return digest(325, 258, 933, 312) == before; },
                         std::chrono::milliseconds(5000)))
        << guest_log();
    stop();
}

TEST_F(Program, AServiceThatComesUpLaterBringsTheCrewAndTakesTheEdits) {
    const std::uint16_t port = fake->port();
    const std::string endpoint = fake->endpoint();
    fake.reset();
    start(Start{.endpoint = endpoint});
    ASSERT_TRUE(wait_for([&] {
        return guest_log().find("MCP error: MCP connect failed: ") != std::string::npos;
    })) << guest_log();
    // The window goes on without the service.
    click(kResearchX, kResearchY);
    EXPECT_EQ(pixel(190, 100), kDarkTree);

    EXPECT_FALSE(first_row_drawn());

    fake.emplace(port);
    open_research();
    click(kDescriptionEndX, kDescriptionY);
    type(" later");
    ASSERT_TRUE(wait_for([&] {
        return directive_in_store("research").value("description", "") == "Find things out later";
    })) << guest_log();
    stop();
}

}  // namespace
}  // namespace teamhall
