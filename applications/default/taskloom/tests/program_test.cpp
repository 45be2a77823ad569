// The taskloom program under the stand-in host with the stand-in AI service on an
// ephemeral port and a data folder of its own: editing, a run as the window shows it,
// Stop, a restart, the client id, a store that cannot be opened and a close mid-run.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "devhost/testing/guest_driver.hpp"
#include "temp_dir.hpp"
#include "zorvan/testing/fake_ai_service.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace taskloom {
namespace {

using namespace std::chrono_literals;
using devhost::testing::GuestDriver;
using devhost::testing::Rgb;
using zorvan::testing::FakeAiService;
using zorvan::testing::FakeAiStep;
namespace fs = std::filesystem;
namespace ipc = zorvan::framework::ipc;

// Badge colours by step state: grey before a step has run, blue while it runs, green once it has
// succeeded.
constexpr Rgb kGreen{0x4C, 0xAF, 0x50};
constexpr Rgb kBlue{0x21, 0x96, 0xF3};
constexpr Rgb kGrey{0xE0, 0xE0, 0xE0};

// The window is 900 x 800 at scale 1: the step rows start at y 80, 172 apart, 48 lower
// while the run indicator shows; a row with its status strip is 48 taller (an output of
// one line).
constexpr float kRowY[] = {80, 252, 424};
// Gives the y of a pixel inside a row's badge; strips_above is the number of rows above that
// already show a status strip. For example, row 1 during a run with row 0 finished is 252 + 28 +
// 48 + 48 = 376.
std::uint32_t badge_y(int row, bool running, int strips_above = 0) {
    return static_cast<std::uint32_t>(kRowY[row] + 28 + (running ? 48 : 0) + 48 * strips_above);
}
constexpr std::uint32_t kBadgeX = 354;

// Each test gets its own folder and service, but start() may be called again within a test. The
// second program then finds the first one's data, which the restart checks depend on.
class Program : public ::testing::Test, public GuestDriver {
  protected:
    void start(std::optional<std::string> client_id = std::nullopt) {
        auto options = devhost::testing::guest_options(
            temp.path(), zorvan::testing::program_relative(TASKLOOM_BINARY));
        options.width = 900;
        options.height = 800;
        options.client_id = std::move(client_id);
        options.guest_env = {
            {"ZORVAN_AI_ENDPOINT", fake.endpoint()},
            {"XDG_RUNTIME_DIR", temp.path().string()},
            {"HOME", temp.path().string()},
            {"SPDLOG_LEVEL", "info"},
            {"NO_COLOR", "1"},
        };
        start_guest(std::move(options));
        // A fatal assertion inside start_guest returns only from that function, so without this
        // check the code below would go on to use a host that may not be there.
        if (HasFatalFailure()) return;
        // The program asks for 900 x 500; the tests want room for three step rows.
        ASSERT_TRUE(host->resize(900, 800));
        // Waits for a frame of the new height, since every click and pixel position in the tests
        // assumes the 900 x 800 layout.
        ASSERT_TRUE(wait_for([&] { return host->presented_surface() && host->presented_surface()->height == 800; }));
    }
    void stop() { stop_guest(); }
    // The guest goes before the folder and the stand-in service it uses.
    void TearDown() override { host.reset(); }

    fs::path database() const { return temp.path() / "data" / "databases" / "workflows.db"; }

    // A digest of a band of the presented frame.
    std::size_t band(std::uint32_t y0, std::uint32_t y1) const {
        // Gives 0 when no frame has been presented yet.
        auto view = host->presented_surface();
        return view ? digest(0, y0, view->width, y1) : 0;
    }

    // "+", a new name, n steps with their prompts.
    void build_workflow(int steps) {
        click(248, 32);
        click(700, 42);  // right of the name: the cursor goes to its end
        type(" one");
        // Each added step pushes the button down by one row, so the clicks land at y 104, 276 and
        // 448.
        for (int i = 0; i < steps; ++i) click(590, 104 + 172 * static_cast<float>(i));
        for (int i = 0; i < steps; ++i) {
            // Indexes kRowY, which has three entries, so steps must not exceed 3.
            click(590, kRowY[i] + 92);
            type("prompt " + std::to_string(i + 1));
        }
        // Leaves the pointer near the bottom edge, away from the badges whose pixels are read
        // later.
        move(600, 790);
    }

    // Reads the program's database through a separate read-only connection, also while the program
    // is running. Every column comes back as text, and an SQL null becomes the string "NULL".
    std::vector<std::vector<std::string>> query(const std::string& sql) const {
        std::vector<std::vector<std::string>> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << database();
            // SQLite usually hands out a handle even when opening fails, so it has to be closed on
            // this path too.
            sqlite3_close(db);
            return rows;
        }
        // The program may be writing at this moment; the query then retries for up to 5 seconds
        // instead of failing at once.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        // A failed prepare leaves stmt null, so the loop is skipped and the result is empty.
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                // The text is copied because SQLite's pointer is valid only until the next step or
                // finalize.
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return rows;
    }

    testing::TempDir temp;
    FakeAiService fake;
};

TEST_F(Program, EditRunAndFindTheRunAgainAfterARestart) {
    start();
    build_workflow(3);
    EXPECT_EQ(query("SELECT name FROM workflows"), (std::vector<std::vector<std::string>>{{"New Workflow one"}}));
    EXPECT_EQ(query("SELECT prompt FROM workflow_steps ORDER BY step_order"),
              (std::vector<std::vector<std::string>>{{"prompt 1"}, {"prompt 2"}, {"prompt 3"}}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pixel(kBadgeX, badge_y(i, false)), kGrey) << i;

    for (int i = 1; i <= 3; ++i) {
        // The 400 ms delay keeps each step running long enough for its blue badge to be seen.
        fake.script(FakeAiStep::reply(R"({"output":"out )" + std::to_string(i) + R"(","success":true})").after(400ms));
    }
    click(826, 44);
    move(600, 790);
    ASSERT_TRUE(wait_for_colour(kBadgeX, badge_y(0, true), kBlue)) << guest_log();
    // The indicator moves while the first step runs.
    const std::size_t first = band(80, 112);
    EXPECT_TRUE(wait_for([&] { return band(80, 112) != first; })) << pixel(kBadgeX, badge_y(0, true));
    // Step 0 now has its strip and the indicator is still shown, so row 1 is looked for at 376.
    ASSERT_TRUE(wait_for_colour(kBadgeX, badge_y(1, true, 1), kBlue));
    EXPECT_EQ(pixel(kBadgeX, badge_y(0, true)), kGreen);
    // When the run ends the indicator goes and the rows move up by 48: the last badge is at 424 +
    // 28 + 96 = 548, not 596. Finding green there shows both that the step succeeded and that the
    // run is over.
    ASSERT_TRUE(wait_for_colour(kBadgeX, badge_y(2, false, 2), kGreen)) << guest_log();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pixel(kBadgeX, badge_y(i, false, i)), kGreen) << i;
    EXPECT_EQ(query("SELECT status FROM workflow_runs"), (std::vector<std::vector<std::string>>{{"completed"}}));
    stop();

    // The new process uses the same folder, so the green badges can only come from what was
    // stored.
    start();
    click(140, 96);  // the one workflow of the list
    ASSERT_TRUE(wait_for_colour(kBadgeX, badge_y(2, false, 2), kGreen)) << guest_log();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pixel(kBadgeX, badge_y(i, false, i)), kGreen) << i;
    stop();
}

TEST_F(Program, StopEndsTheRunBetweenSteps) {
    start();
    build_workflow(2);
    // The reply takes 800 ms, so the click on Stop arrives while the first step is still waiting
    // for it.
    fake.script(FakeAiStep::reply(R"({"output":"one","success":true})").after(800ms));
    click(826, 44);
    ASSERT_TRUE(wait_for_colour(kBadgeX, badge_y(0, true), kBlue));
    click(826, 44);  // Stop
    move(600, 790);
    ASSERT_TRUE(wait_for([&] {
        return query("SELECT status, error FROM workflow_runs") ==
               std::vector<std::vector<std::string>>{{"failed", "Cancelled by user"}};
    })) << guest_log();
    // The step in progress is allowed to finish and turns green, although the run itself is
    // recorded as failed. The second step stays grey, and the single tools/call shows that it was
    // never sent.
    ASSERT_TRUE(wait_for_colour(kBadgeX, badge_y(0, false), kGreen));
    EXPECT_EQ(pixel(kBadgeX, badge_y(1, false, 1)), kGrey);
    EXPECT_EQ(fake.params_of("tools/call").size(), 1u);
    stop();
}

TEST_F(Program, TheHostsClientIdOrAppReachesTheRequest) {
    struct Case {
        std::optional<std::string> sent;
        std::string used;
    };
    for (const Case& c : {Case{std::string("desk-7"), "desk-7"}, Case{std::nullopt, "app"}}) {
        SCOPED_TRACE(c.used);
        fake.script_reply(R"({"output":"ok","success":true})");
        // The service is shared by both cases, so a new request is recognised by the count
        // growing, not by the list being non-empty.
        const auto before = fake.params_of("tools/call").size();
        start(c.sent);
        if (!c.sent) {
            build_workflow(1);
        } else {
            build_workflow(1);
        }
        click(826, 44);
        ASSERT_TRUE(wait_for([&] { return fake.params_of("tools/call").size() > before; }));
        EXPECT_EQ(fake.params_of("tools/call").back()["arguments"]["client_id"], c.used);
        EXPECT_NE(guest_log().find("Using client_id for MCP: " + c.used), std::string::npos);
        EXPECT_EQ(guest_log().find("No client_id from host, falling back to default") != std::string::npos,
                  !c.sent.has_value());
        stop();
        // Removes the first case's workflow so that the next one starts from an empty list. It
        // comes after stop(), when the program no longer uses the database.
        fs::remove_all(temp.path() / "data");
    }
}

TEST_F(Program, AStoreThatCannotBeOpenedEndsTheProgram) {
    fs::create_directories(database());  // a folder where the file should be
    auto options = devhost::testing::guest_options(
        temp.path(), zorvan::testing::program_relative(TASKLOOM_BINARY));
    options.guest_env = {{"XDG_RUNTIME_DIR", temp.path().string()}, {"HOME", temp.path().string()},
                         {"NO_COLOR", "1"}};
    // Bypasses start(), whose resize and wait for a frame would fail on a program that exits
    // before showing its window. The result of host->start() is ignored for the same reason; the
    // exit status is what counts.
    create_guest(std::move(options));
    if (HasFatalFailure()) return;
    (void)host->start();
    auto status = host->wait_exit();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->code, 1);
    const std::string log = guest_log();
    EXPECT_NE(log.find("Error: Failed to open database\n\nCaused by:\n    "), std::string::npos) << log;
    EXPECT_EQ(host->frames_presented(), 0u);
}

TEST_F(Program, ClosingDuringARunExitsAndRecordsItInterrupted) {
    start();
    build_workflow(2);
    fake.script_silence();
    click(826, 44);
    // Waits until the request has reached the service, so that the program is closed in the middle
    // of a step and not before the run began.
    ASSERT_TRUE(fake.wait_for_attempts(1));
    stop();
    EXPECT_EQ(query("SELECT status, error FROM workflow_runs"),
              (std::vector<std::vector<std::string>>{{"failed", "Interrupted"}}));
    // The workflow has two steps but only one row is expected, because the second step never
    // started.
    EXPECT_EQ(query("SELECT status, error FROM step_executions"),
              (std::vector<std::vector<std::string>>{{"failed", "Interrupted"}}));
    start();
    click(140, 96);
    // This red marks a failed step. It is read after a restart, so the interruption must have been
    // stored; the row is back at 80 + 28 = 108, with no run indicator.
    ASSERT_TRUE(wait_for_colour(kBadgeX + 0, badge_y(0, false), Rgb{0xF4, 0x43, 0x36}));
    stop();
}

}  // namespace
}  // namespace taskloom
