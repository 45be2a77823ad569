// The scribepad program under the stand-in host, with the stand-in AI service: type a
// text, rewrite it through the AI menu, accept the suggestion, save it and read the file
// back. Everything goes through host input and presented frames.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "devhost/testing/guest_driver.hpp"
#include "temp_folder.hpp"
#include "zorvan/testing/fake_ai_service.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace scribepad {
namespace {

using namespace std::chrono_literals;
using devhost::testing::GuestDriver;
using devhost::testing::Rgb;
using testsupport::read_file;
using zorvan::testing::FakeAiService;
namespace fs = std::filesystem;

class EndToEnd : public ::testing::Test, public GuestDriver {
  protected:
    void SetUp() override {
        docs = temp.path() / "docs";
        fs::create_directories(docs);
        auto options = devhost::testing::guest_options(
            temp.path(), zorvan::testing::program_relative(SCRIBEPAD_BINARY));
        options.guest_env = {
            {"ZORVAN_AI_ENDPOINT", fake.endpoint()},
            {"ZORVAN_DOCUMENTS_DIR", docs.string()},
            {"XDG_RUNTIME_DIR", temp.path().string()},
            {"HOME", temp.path().string()},
            {"SPDLOG_LEVEL", "info"},
            {"NO_COLOR", "1"},
        };
        start_guest(std::move(options));
    }
    // The guest goes before the folder and the stand-in service it uses.
    void TearDown() override { host.reset(); }

    // Frames until (x, y) shows `colour`; false after the host's time-out.
    bool wait_for_colour(std::uint32_t x, std::uint32_t y, Rgb colour) {
        return GuestDriver::wait_for_colour(x, y, colour, 20ms);
    }

    testsupport::TempFolder temp;
    FakeAiService fake;
    fs::path docs;
};

TEST_F(EndToEnd, TypeRewriteAcceptSaveAndReadBack) {
    fake.script_reply("A polished sentence.\nAnd a second line.");
    ASSERT_TRUE(fake.wait_for_connections(1));

    click(400, 300);  // into the document
    type("rough draft");
    // The dark theme's tool bar and AI button, as the host shows them.
    EXPECT_EQ(pixel(300, 20), (Rgb{0x25, 0x25, 0x26}));
    EXPECT_EQ(pixel(82, 38), (Rgb{0x3d, 0x2d, 0x5a}));

    click(108, 27);                                       // "AI"
    EXPECT_EQ(pixel(230, 290), (Rgb{0x25, 0x25, 0x28}));  // the open menu's box
    click(158, 65);                                       // "Rewrite"
    ASSERT_TRUE(fake.wait_for_received(1));
    auto request = nlohmann::json::parse(fake.received().at(0));
    const auto& messages = request["params"]["arguments"]["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["content"],
              "Rewrite the following text while preserving its meaning:\n\nrough draft");

    // The suggestion panel's "Accept" button appears.
    ASSERT_TRUE(wait_for_colour(575, 440, Rgb{0x3d, 0x2d, 0x5a})) << guest_log();
    click(618, 450);                                      // "Accept"
    EXPECT_EQ(pixel(400, 300), (Rgb{0x1c, 0x1c, 0x1e}));  // the panel has gone

    click(40, 27);   // "File ▾"
    click(80, 136);  // "Save": the untitled document asks for a name
    ASSERT_TRUE(wait_for_colour(475, 340, Rgb{0x4a, 0x9e, 0xff})) << guest_log();
    click(518, 350);  // "Save" in the dialog, with the offered "document.txt"

    const fs::path saved = docs / "document.txt";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(saved) && std::chrono::steady_clock::now() < deadline) {
        host->pump_for(20ms);
    }
    EXPECT_EQ(read_file(saved), "A polished sentence.\nAnd a second line.") << guest_log();

    ASSERT_TRUE(host->close_window());
    auto status = host->wait_exit();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->exited && status->code == 0) << status->describe() << "\n" << guest_log();
    const std::string log = guest_log();
    EXPECT_NE(log.find("=== AI REWRITE CALLBACK TRIGGERED ==="), std::string::npos);
    EXPECT_NE(log.find("Saved file as: \"" + saved.string() + "\""), std::string::npos);
    EXPECT_NE(log.find("Exiting Text Editor app"), std::string::npos);
}

TEST_F(EndToEnd, ShutdownWhileARequestRunsExitsCleanly) {
    fake.script_silence();
    ASSERT_TRUE(fake.wait_for_connections(1));
    click(400, 300);
    type("text");
    click(108, 27);
    click(158, 99);  // "Improve"
    ASSERT_TRUE(fake.wait_for_received(1));
    ASSERT_TRUE(host->shutdown("test", 0));
    auto status = host->wait_exit();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->exited && status->code == 0) << status->describe() << "\n" << guest_log();
}

TEST(StartUp, WithoutAHostTheProgramEndsWithItsError) {
    testsupport::TempFolder temp;
    const fs::path log = temp.path() / "stderr.txt";
    const std::string command = "env ZORVAN_IPC_SERVER='" + (temp.path() / "none.sock").string() +
                                "' ZORVAN_APP_DATA_DIR='" + (temp.path() / "data").string() +
                                "' SPDLOG_LEVEL=info NO_COLOR=1 '" +
                                zorvan::testing::program_relative(SCRIBEPAD_BINARY) + "' 2>'" +
                                log.string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string text = read_file(log);
    EXPECT_NE(text.find("Text Editor app starting..."), std::string::npos) << text;
    EXPECT_NE(text.find("Error: Failed to connect to IPC server: "), std::string::npos) << text;
    EXPECT_EQ(text.find("Connected to host"), std::string::npos) << text;
    EXPECT_EQ(text.find("Exiting Text Editor app"), std::string::npos) << text;
}

}  // namespace
}  // namespace scribepad
