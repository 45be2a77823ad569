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

#include "devhost/testing/guest_driver.hpp"
#include "program_bundle.hpp"
#include "zorvan/common/child_process.hpp"
#include "zorvan/testing/fake_credential_proxy.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace plugbay {
namespace {

using namespace std::chrono_literals;
using namespace plugbay::testing;
namespace fs = std::filesystem;
namespace ipc = zorvan::framework::ipc;

using devhost::testing::GuestDriver;
using zorvan::testing::FakeCredentialProxy;

// The dark and light palettes as the window draws them.
constexpr Rgb kDarkBackground{0x1C, 0x1C, 0x1E};
// Card and page differ by only nine steps in red and green (0x1C to 0x25), and the tests compare
// pixels for equality, so a change to the theme has to be copied here exactly.
constexpr Rgb kDarkCard{0x25, 0x25, 0x28};
constexpr Rgb kDarkBorder{0x3A, 0x3A, 0x3E};
constexpr Rgb kLightBackground{0xFA, 0xFA, 0xFA};
constexpr Rgb kLightCard{0xFF, 0xFF, 0xFF};
constexpr Rgb kWarning{0xFF, 0x9F, 0x0A};
constexpr Rgb kSuccess{0x4C, 0xAF, 0x50};

// The detail header's status chip, by status, and the buttons of the detail view.
constexpr std::uint32_t kChipX = 145;
// The status is read at the single point (145, 103). That point has to show the chip's fill for
// each status, not a letter of its label.
constexpr std::uint32_t kChipY = 103;
// The chip colours all differ, so one pixel is enough to tell the four statuses apart without
// reading text.
constexpr Rgb kChipSetupNeeded{0x3E, 0x30, 0x1B};
constexpr Rgb kChipConnected{0x23, 0x32, 0x26};
constexpr Rgb kChipRequiresAuth{0x23, 0x30, 0x40};
constexpr Rgb kChipDisabled{0x2D, 0x2D, 0x2F};
constexpr Rgb kNotesButton{0x38, 0x6B, 0xBF};  // Notes Sync's accent
constexpr Rgb kConnectButton{0x3C, 0x76, 0xBB};
// The notes are looked for by their fill down a column, because their height depends on what
// stands above them.
constexpr Rgb kSuccessNote{0x20, 0x2A, 0x23};
constexpr Rgb kErrorNote{0x32, 0x20, 0x21};

// At 900 x 580 and scale 1: the list's first grid row (the external one) and the second
// (the system one below its header), and the status dot of a row's first card.
constexpr std::uint32_t kFirstRowY = 130;
// The two rows are 116 pixels apart, and so are their dots (166 and 282). A change to the card
// height or the section header moves both pairs.
constexpr std::uint32_t kSecondRowY = 246;
constexpr std::uint32_t kDotX = 91;
constexpr std::uint32_t kFirstDotY = 166;
constexpr std::uint32_t kSecondDotY = 282;

// The defaults are the window for which the list coordinates above hold. Width and height are
// unscaled: at scale 2 the presented surface is 1800 pixels wide.
struct Launch {
    std::uint32_t width = 900;
    std::uint32_t height = 580;
    float scale = 1.0f;
    ipc::ColorScheme scheme = ipc::ColorScheme::System;
};

// Each test gets its own folder, bundle and proxy, so nothing on disk carries over. The tests add
// integrations first and call start() afterwards.
class Program : public ::testing::Test, public GuestDriver {
  protected:
    Program()
        : bundle(temp.root() / "bundle", zorvan::testing::program_relative(PLUGBAY_BINARY),
                 zorvan::testing::program_relative(PLUGBAY_CODEPOINTS),
                 zorvan::testing::program_relative(FAKE_INTEGRATION_BINARY)) {
        fs::create_directories(home());
        // The host's socket lives in a folder of the user's alone.
        fs::create_directories(run_dir());
        ::chmod(run_dir().c_str(), 0700);
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // start is recorded here and the proxy pointer stays null.
        auto started = FakeCredentialProxy::start();
        EXPECT_TRUE(started) << started.error();
        if (started) proxy = std::move(*started);
    }
    // Runs also after a fatal assertion has left a test halfway, when the guest may still be
    // alive. Integration runs are killed last, once no program is left that could start another.
    ~Program() override {
        if (host) host->kill_guest(Millis(2000));
        // The host goes before the folder and the proxy it uses.
        host.reset();
        bundle.kill_runs();
    }

    fs::path home() const { return temp.root() / "home"; }
    fs::path run_dir() const { return temp.root() / "run"; }
    fs::path nuvi() const { return home() / ".nuvi"; }
    // Also the log of a program started without the host.
    std::string guest_log() const { return TempTree::read(temp.root() / "guest.log"); }

    // The tests wrap the call in ASSERT_NO_FATAL_FAILURE: a fatal failure in here returns only
    // from the helper, and the wrapper is what ends the test as well.
    void start(Launch launch = {}) {
        auto options = devhost::testing::guest_options(temp.root(), bundle.executable().string());
        options.socket_name = (run_dir() / "host.sock").string();
        options.width = launch.width;
        options.height = launch.height;
        options.scale = launch.scale;
        options.color_scheme = launch.scheme;
        // HOME and the runtime folder point into the temporary tree, which keeps the user's own
        // .nuvi folder out of the test. Without a fake proxy the program is still given a loopback
        // URL with port 1, since leaving the variable unset would send it to its default endpoint.
        options.guest_env = {
            {"HOME", home().string()},
            {"XDG_RUNTIME_DIR", run_dir().string()},
            {"ZORVAN_CREDENTIAL_PROXY_URL", proxy ? proxy->url() : "http://127.0.0.1:1"},
            {"SPDLOG_LEVEL", "info"},
            {"NO_COLOR", "1"},
        };
        // What the children write stays out of the test runner's pipe.
        options.guest_stdout_path = (temp.root() / "guest.out").string();
        start_guest(std::move(options));
    }
    // CloseWindow and a clean exit.
    void close() { stop_guest(); }

    // The first row from y0 down to y1 where column x shows the colour.
    std::optional<std::uint32_t> find_row(std::uint32_t x, Rgb colour, std::uint32_t y0,
                                          std::uint32_t y1) const {
        // y1 itself is not read: a search from 300 to 1000 looks at rows 300 to 999 and gives the
        // topmost match.
        for (std::uint32_t y = y0; y < y1; ++y) {
            if (pixel(x, y) == colour) return y;
        }
        return std::nullopt;
    }

    // The detail views of these tests want the whole column: 900 x 1000.
    void start_tall() {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(host->resize(900, 1000));
        // The resize reaches the program as a message, so the new height shows up some frames
        // later. Clicking before that would use coordinates of the old layout.
        ASSERT_TRUE(wait_for([&] {
            auto view = host->presented_surface();
            return view && view->height == 1000;
        }));
    }
    // The one external card, then its detail view.
    void open_first_card() {
        click(150, 150);
        // In the list this pixel is the header's bottom line, in the border colour; in the detail
        // view it is plain background. The change of colour is what shows that the view has
        // switched.
        ASSERT_TRUE(wait_for([&] { return pixel(5, 59) == kDarkBackground; })) << "no detail view";
        // The pointer is parked in the bottom corner, so that no hover look alters the pixels the
        // tests read next.
        move(890, 990);
    }
    // Stands in for a file saved by an earlier run. The modes are set explicitly, which makes them
    // independent of the umask of the test runner.
    void write_config(const std::string& file, const std::string& text) {
        fs::create_directories(nuvi());
        ::chmod(nuvi().c_str(), 0700);
        TempTree::write(nuvi() / file, text);
        ::chmod((nuvi() / file).c_str(), 0600);
    }

    // Declared before the bundle, whose folder lies inside it: members are built in this order and
    // destroyed in reverse, so the tree outlives the bundle.
    TempTree temp;
    TestBundle bundle;
    std::unique_ptr<FakeCredentialProxy> proxy;
};

TEST_F(Program, StartsWithBothGridsAndEndsOnClose) {
    bundle.add(notes_sync());
    bundle.add(mail_bridge());
    bundle.add(file_index());
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(pixel(200, kFirstRowY), kDarkCard);
    EXPECT_EQ(pixel(480, kFirstRowY), kDarkCard) << "the second external card";
    EXPECT_EQ(pixel(200, kSecondRowY), kDarkCard);
    // x 860 would lie beyond a card of normal width. It shows the card colour only because the
    // lone system integration is stretched across the row.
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
    // The two middle positions need no check for npos. It is the largest size_t, so a missing line
    // fails the comparison with the line that should follow it.
    EXPECT_LT(starting, connected);
    EXPECT_LT(connected, found);
    EXPECT_LT(found, exiting);
}

TEST_F(Program, WithoutAnIntegrationsDirectoryBothGridsAreEmpty) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(pixel(200, kFirstRowY), kDarkBackground);
    EXPECT_EQ(pixel(200, kSecondRowY), kDarkBackground);
    // Without this check a window that had drawn nothing but its background would pass as two
    // empty grids.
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
    // At scale 2 the header's 60 rows become 120, and its line stays one pixel thick, so it sits
    // in the last of them, row 119. The card row simply doubles, from 130 to 260.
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
        // The rows directly above and below must be background, which pins the line to a thickness
        // of exactly one pixel.
        EXPECT_EQ(pixel(5, c.hairline_y - 1), c.background);
        EXPECT_NE(pixel(5, c.hairline_y), c.background);
        EXPECT_EQ(pixel(5, c.hairline_y + 1), c.background);
        EXPECT_EQ(pixel(200, c.row_y), c.card);
        // Twelve unscaled pixels above the sampled row lies the gap over the card: row 118 at
        // scale 1, row 236 at scale 2. The card's top edge is therefore held between two known
        // points.
        EXPECT_EQ(pixel(200, c.row_y - 12 * static_cast<std::uint32_t>(c.launch.scale)), c.background)
            << "the card starts where its doubled layout puts it";
        // The fixture is shared by the four cases, so each guest has to end before the next
        // start() launches another.
        ASSERT_NO_FATAL_FAILURE(close());
    }
}

// After a resize the whole window is drawn again: of the two views only the shown one.
TEST_F(Program, AResizeDrawsOnlyTheShownView) {
    bundle.add(notes_sync());
    ASSERT_NO_FATAL_FAILURE(start());
    // Taken before the detail view was ever opened, so it holds the list alone and serves as the
    // reference for both later comparisons.
    const std::size_t list = digest(0, 0, 900, 300);
    ASSERT_NO_FATAL_FAILURE(open_first_card());
    click(835, 53);  // the detail view's close button
    ASSERT_TRUE(wait_for([&] { return digest(0, 0, 900, 300) == list; })) << "the list is back";
    // Only 20 rows are added at the bottom, so the top 300 rows must come out identical to the
    // reference.
    ASSERT_TRUE(host->resize(900, 600));
    ASSERT_TRUE(wait_for([&] {
        auto view = host->presented_surface();
        return view && view->height == 600;
    }));
    // The new height only says that the surface was replaced. The digest waits for a fresh frame
    // after it.
    ASSERT_TRUE(host->wait_fresh_frame());
    EXPECT_EQ(digest(0, 0, 900, 300), list) << "nothing of the detail view over the list";
    ASSERT_NO_FATAL_FAILURE(close());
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
    // The rows are 88 pixels apart (150, 238, 326), and the fifth card stands alone in the third.
    // Each point only has to fall somewhere inside its card.
    const std::vector<Card> cards = {{120, 150}, {350, 150}, {120, 238}, {350, 238}, {120, 326}};
    // Each opens its own detail view: five different titles where the list has its badge.
    auto title = [&] { return digest(140, 25, 400, 65); };
    std::vector<std::size_t> titles;
    for (const Card& card : cards) {
        // Taken anew in each round while the list is showing, so a difference means that the click
        // opened a detail view.
        const std::size_t before = title();
        click(card.x, card.y);
        ASSERT_TRUE(wait_for([&] { return title() != before; })) << card.x << "," << card.y;
        titles.push_back(title());
        click(415, 53);  // the detail view's close button
        // Waits until the detail title has gone. Otherwise the next round could take its reference
        // from the view that is still closing.
        ASSERT_TRUE(wait_for([&] { return title() != titles.back(); }));
    }
    // Sorting brings equal digests together, and unique() returns the end only if it found no such
    // pair. Two cards opening the same integration would fail here.
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(std::unique(titles.begin(), titles.end()), titles.end());
    ASSERT_NO_FATAL_FAILURE(close());
}

TEST_F(Program, SaveSendsTheSecretToTheProxyAndKeepsThePlainValueInTheFile) {
    bundle.add(notes_sync());
    ASSERT_NO_FATAL_FAILURE(start_tall());
    ASSERT_NO_FATAL_FAILURE(open_first_card());
    EXPECT_EQ(pixel(kChipX, kChipY), kChipSetupNeeded);
    // A click puts the focus into a field, and the typed text goes to the focused one, so each
    // click must come before its type().
    click(450, 490);  // Access key
    type("s3cret key");
    click(450, 561);  // Notebook
    type("Work notes");
    click(134, 632);  // Save Configuration

    ASSERT_TRUE(proxy->wait_for_requests(1, Millis(30000))) << guest_log();
    const auto requests = proxy->requests();
    // Exactly one request although two fields were filled in: the notebook is not a secret and
    // goes to the file only.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/credentials/store");
    EXPECT_EQ(requests[0].header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(requests[0].body, R"({"credential_id":"notes-sync-access-key","value":"s3cret key"})");

    // The request arriving does not mean the save is over, as the reply and the file come after
    // it. The chip turns once the result is in, so the file is read only after this wait.
    ASSERT_TRUE(wait_for_colour(kChipX, kChipY, kChipConnected)) << guest_log();
    // The secret's line holds a marker in place of the value, which is enough for the program to
    // count the field as set.
    EXPECT_EQ(TempTree::read(nuvi() / "notes-sync.yaml"), "access_key: [configured]\nnotebook: Work notes\n");
    EXPECT_EQ(TempTree::mode(nuvi() / "notes-sync.yaml"), 0600u);
    EXPECT_EQ(guest_log().find("s3cret"), std::string::npos) << "the secret never reaches the log";

    // The green note, for its 3 s.
    auto note_shown = [&] { return find_row(450, kSuccessNote, 652, 1000).has_value(); };
    ASSERT_TRUE(wait_for(note_shown));
    const auto shown_at = std::chrono::steady_clock::now();
    host->pump_for(Millis(1000));
    EXPECT_TRUE(wait_for(note_shown, Millis(100))) << "gone before its time";
    ASSERT_TRUE(wait_for([&] { return !note_shown(); }));
    // The clock starts when the test first sees the note, which may be a little after it appeared.
    // Hence 2.5 s is demanded of its 3 s.
    EXPECT_GE(std::chrono::steady_clock::now() - shown_at, Millis(2500));

    click(835, 53);  // back to the list: the card follows
    ASSERT_TRUE(wait_for_colour(kDotX, kFirstDotY, kSuccess));
    ASSERT_NO_FATAL_FAILURE(close());
}

TEST_F(Program, ConnectRunsTheAuthorisationFlowAndTheViewFollowsItsToken) {
    const fs::path config = nuvi() / "mail-bridge.yaml";
    // The script line tells the fake what to do when it is run with --auth. It is given the path
    // of the config file, where the token turns up later.
    bundle.add(mail_bridge("--auth late 0 \"" + config.string() + "\"\n"));
    // With the client id present and the token missing, the view opens in the state that asks for
    // authorisation.
    write_config("mail-bridge.yaml", "client_id: me\n");
    ASSERT_NO_FATAL_FAILURE(start_tall());
    ASSERT_NO_FATAL_FAILURE(open_first_card());
    EXPECT_EQ(pixel(kChipX, kChipY), kChipRequiresAuth);
    // The button is found by its colour, so the test does not depend on how many fields stand
    // above it. The click then goes 20 rows below its top edge.
    auto button = find_row(60, kConnectButton, 300, 1000);
    ASSERT_TRUE(button) << "no Connect Account button";
    click(60, static_cast<float>(*button + 20));
    ASSERT_TRUE(wait_for_colour(kChipX, kChipY, kChipConnected)) << guest_log();
    // One run with one argument: the click started the flow once, and nothing started it again
    // while the view waited for the token.
    EXPECT_EQ(bundle.runs("mail-bridge"), (std::vector<std::vector<std::string>>{{"--auth"}}));
    EXPECT_NE(TempTree::read(config).find("\nrefresh_token: fake-token\n"), std::string::npos);
    EXPECT_FALSE(find_row(60, kConnectButton, 300, 1000)) << "connected: no Connect button";
    ASSERT_NO_FATAL_FAILURE(close());
    EXPECT_NE(guest_log().find("Auth complete for mail-bridge"), std::string::npos);
}

TEST_F(Program, AnActionShowsHowItsRunEnded) {
    // Each script line pairs an argument with the exit code of that run, so one integration gives
    // both a success and a failure.
    bundle.add(notes_sync("--sync exit 0\n--rebuild exit 2\n"));
    ASSERT_NO_FATAL_FAILURE(start_tall());
    ASSERT_NO_FATAL_FAILURE(open_first_card());
    click(99, 307);  // Sync now: exits 0
    ASSERT_TRUE(wait_for([&] { return find_row(450, kSuccessNote, 300, 500).has_value(); })) << guest_log();
    EXPECT_FALSE(find_row(450, kErrorNote, 300, 500));
    click(115, 359);  // Rebuild index: exits 2
    ASSERT_TRUE(wait_for([&] { return find_row(450, kErrorNote, 300, 500).has_value(); })) << guest_log();
    // The second result replaces the first note rather than standing beside it.
    EXPECT_FALSE(find_row(450, kSuccessNote, 300, 500));
    EXPECT_EQ(bundle.runs("notes-sync"), (std::vector<std::vector<std::string>>{{"--sync"}, {"--rebuild"}}));
    ASSERT_NO_FATAL_FAILURE(close());
    const std::string log = guest_log();
    EXPECT_NE(log.find("Action finished for notes-sync (success=true)"), std::string::npos) << log;
    EXPECT_NE(log.find("Action finished for notes-sync (success=false)"), std::string::npos) << log;
}

TEST_F(Program, TheToggleWritesTheDisabledListAndTheChipFollows) {
    bundle.add(notes_sync());
    ASSERT_NO_FATAL_FAILURE(start_tall());
    ASSERT_NO_FATAL_FAILURE(open_first_card());
    click(294, 103);  // Disable
    ASSERT_TRUE(wait_for_colour(kChipX, kChipY, kChipDisabled));
    // The file is read only after the chip has turned, at which point the list is already written.
    EXPECT_EQ(TempTree::read(nuvi() / "disabled-integrations.json"), R"(["notes-sync"])");
    // In the disabled state the button stands at x 258 rather than 294, so the two clicks cannot
    // share a coordinate.
    click(258, 103);  // Enable
    ASSERT_TRUE(wait_for_colour(kChipX, kChipY, kChipSetupNeeded));
    // Enabling the last entry leaves an empty JSON array; the file itself stays.
    EXPECT_EQ(TempTree::read(nuvi() / "disabled-integrations.json"), "[]");
    ASSERT_NO_FATAL_FAILURE(close());
}

TEST_F(Program, CloseWindowInTheTurnOfAClickEndsAfterTheClickWasHandled) {
    bundle.add(notes_sync());
    ASSERT_NO_FATAL_FAILURE(start_tall());
    ASSERT_NO_FATAL_FAILURE(open_first_card());
    // Press, release and close are sent without waiting for a frame in between, so the program can
    // find all three waiting at once.
    send(devhost::pointer_down(294, 103, ipc::MouseButton::Left));  // Disable
    send(devhost::pointer_up(294, 103, ipc::MouseButton::Left));
    ASSERT_TRUE(host->close_window());
    auto status = host->wait_exit();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->success()) << status->describe();
    host.reset();
    // The list on disk is the proof that the click was acted on, since the window closed before a
    // changed chip could be awaited.
    EXPECT_EQ(TempTree::read(nuvi() / "disabled-integrations.json"), R"(["notes-sync"])");
    const std::string log = guest_log();
    const auto exiting = log.find("plugbay: Exiting Integrations app");
    ASSERT_NE(exiting, std::string::npos) << log;
    // The search starts 10 characters into the exit line, past its own "plugbay: ", so a hit can
    // only come from something logged later.
    EXPECT_EQ(log.find("plugbay", exiting + 10), std::string::npos) << "nothing of plugbay's after it";
}

TEST_F(Program, AProxyThatNeverAnswersEndsTheSaveWithAnErrorWithinItsLimit) {
    bundle.add(notes_sync());
    zorvan::testing::ProxyReply silence;
    silence.kind = zorvan::testing::ProxyReply::Kind::Silence;
    proxy->set_default("/credentials/store", silence);
    ASSERT_NO_FATAL_FAILURE(start_tall());
    ASSERT_NO_FATAL_FAILURE(open_first_card());
    // Both digests are taken before the click. The label's serves twice: a difference means the
    // save is running, and equality means the button is ready again.
    const std::size_t save_label = digest(48, 612, 260, 652);
    const std::size_t below = digest(48, 658, 852, 768);
    click(450, 490);
    type("k");
    click(134, 632);
    move(450, 990);  // off the button, so that its hover look is not taken for a change
    ASSERT_TRUE(wait_for([&] { return digest(48, 612, 260, 652) != save_label; }))
        << "no Saving...";
    const auto saving_at = std::chrono::steady_clock::now();
    // The request did arrive, so what follows is a wait for a missing reply and not a refused
    // connection.
    ASSERT_TRUE(proxy->wait_for_requests(1, Millis(30000)));
    // The wait allows 30 s and the check below 20 s, so a save that ends late fails on its
    // measured time.
    ASSERT_TRUE(wait_for([&] { return digest(48, 612, 260, 652) == save_label; }, Millis(30000)))
        << guest_log();
    EXPECT_LT(std::chrono::steady_clock::now() - saving_at, Millis(20000));
    EXPECT_NE(digest(48, 658, 852, 768), below) << "an error note under the button";
    EXPECT_EQ(pixel(kChipX, kChipY), kChipSetupNeeded);
    EXPECT_FALSE(find_row(450, kSuccessNote, 652, 1000));
    ASSERT_NO_FATAL_FAILURE(close());
}

TEST_F(Program, AHostThatVanishesEndsTheProgramWithAnIpcError) {
    bundle.add(notes_sync());
    ASSERT_NO_FATAL_FAILURE(start());
    // Cuts the connection while the program is running, without the CloseWindow message that a
    // normal end begins with.
    host->close_channels();
    auto status = host->wait_exit();
    ASSERT_TRUE(status) << status.error();
    // The program ends by itself with code 1; it is not killed by a signal.
    EXPECT_EQ(*status, (devhost::ExitStatus{true, 1, 0})) << status->describe();
    const std::string log = guest_log();
    // Noticed on the next receive, or on the send of a frame under way at that moment.
    EXPECT_TRUE(log.find("\nError: IPC error: ") != std::string::npos ||
                log.find("\nError: Failed to send IPC message: ") != std::string::npos)
        << log;
    // The farewell line belongs to a requested close and must be absent when the connection was
    // lost.
    EXPECT_EQ(log.find("Exiting Integrations app"), std::string::npos);
    host.reset();
}

TEST_F(Program, WithoutTheHostsServerNameItSaysErrorAndEndsWithStatusOne) {
    bundle.add(notes_sync());
    ::unsetenv("ZORVAN_IPC_SERVER");
    // Spawned directly, with no host involved. The variable was removed from the test process
    // first, so the child cannot inherit one.
    zorvan::ChildLaunch launch;
    launch.argv = {bundle.executable().string()};
    launch.search_path = false;
    launch.env = {{"HOME", home().string()}, {"NO_COLOR", "1"}};
    // Standard error goes to the file that guest_log() reads, so the same helper serves a run
    // without a host.
    launch.stderr_path = (temp.root() / "guest.log").string();
    auto child = zorvan::ChildProcess::spawn(launch);
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait(30s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (zorvan::ExitStatus{true, 1, 0}));
    const std::string log = guest_log();
    // rfind with position 0 can match only at the very start, so nothing may be printed before the
    // error.
    EXPECT_EQ(log.rfind("Error: ", 0), 0u) << log;
    EXPECT_NE(log.find("ZORVAN_IPC_SERVER"), std::string::npos) << log;
}

}  // namespace
}  // namespace plugbay
