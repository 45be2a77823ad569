// The folioview program under the stand-in host, drawing with the real renderer on
// lavapipe, with the stand-in event bus and context service. Everything goes through
// host messages, presented frames, files and the program's log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "devhost/png_file.hpp"
#include "devhost/testing/guest_driver.hpp"
#include "quillet/text/theme.hpp"
#include "temp_dir.hpp"
#include "zorvan/testing/fake_context_service.hpp"
#include "zorvan/testing/fake_event_bus.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace folioview {
namespace {

using namespace std::chrono_literals;
using devhost::HostOptions;
using devhost::testing::GuestDriver;
using devhost::testing::Rgb;
using json = nlohmann::json;
using testsupport::append_file;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using zorvan::testing::FakeContextService;
using zorvan::testing::FakeEventBus;
namespace fs = std::filesystem;
namespace ipc = zorvan::framework::ipc;

constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Takes 0xRRGGBB apart: 0x182F4F gives red 0x18, green 0x2F and blue 0x4F. The narrowing casts
// drop the higher bits.
Rgb rgb_of(std::uint32_t value) {
    return {std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)};
}

// Tests fill this by position, as in {nullopt, Light, true, false, nullopt}, so a new field
// belongs at the end and the order may not change.
struct Launch {
    std::optional<std::string> document;  // the argument; none: no argument
    ipc::ColorScheme scheme = ipc::ColorScheme::Light;
    bool bus = false;     // the stand-in event bus is up
    bool context = true;  // the stand-in context service is up
    std::optional<std::string> client_id = std::string("c1");
};

class Program : public ::testing::Test, public GuestDriver {
  protected:
    void start(Launch launch) { start_guest(options_for(launch)); }
    HostOptions options_for(const Launch& launch) {
        if (launch.bus) bus.emplace();
        if (launch.context) context.emplace();
        auto options = devhost::testing::guest_options(
            temp.path(), zorvan::testing::program_relative(FOLIOVIEW_BINARY));
        // Appended behind the program's own path; without a document the viewer gets no argument
        // and falls back to an empty one.
        if (launch.document) options.guest_argv.push_back(*launch.document);
        options.color_scheme = launch.scheme;
        options.client_id = launch.client_id;
        options.width = 640;
        options.height = 400;
        // The first two select the software renderer, and the folders all lead into the temporary
        // one. A service that is not up gets port 1 on loopback, where a connection is expected to
        // be refused.
        options.guest_env = {
            {"VK_ICD_FILENAMES", kLavapipe},
            {"VK_DRIVER_FILES", kLavapipe},
            {"TMPDIR", temp.path().string()},
            {"XDG_RUNTIME_DIR", temp.path().string()},
            {"HOME", temp.path().string()},
            {"CONVERSATIONS_DIR", conversations().string()},
            {"EVENT_BUS_URL", bus ? bus->endpoint() : std::string("ws://127.0.0.1:1")},
            {"CONTEXT_SERVICE_URL",
             context ? context->endpoint() : std::string("ws://127.0.0.1:1")},
            {"NO_COLOR", "1"},
            // The viewer's log filter is fixed: this must change nothing.
            {"SPDLOG_LEVEL", "off"},
        };
        options.timeout = 60s;
        return options;
    }
    // Started on `document`, the viewer connects and then ends with status 1 and the reason.
    void expect_refused_at_start(const std::string& document, const std::string& reason) {
        // The viewer is taken through launch, connection and initialize, but no frame is awaited,
        // since it is expected to end before drawing one.
        create_guest(options_for({document}));
        // An ASSERT inside create_guest returns from that function alone, so its failure has to be
        // looked for here before host is used.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(host->launch());
        ASSERT_TRUE(host->accept_guest(30s));
        ASSERT_TRUE(host->send_initialize());
        auto status = host->wait_exit(60s);
        ASSERT_TRUE(status) << status.error() << "\n" << log();
        EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
        EXPECT_TRUE(log_has("Error: " + document + ": " + reason)) << log();
    }
    // The guest goes before the folder and the stand-in services it uses.
    void TearDown() override { host.reset(); }
    fs::path conversations() const { return temp.path() / "conversations"; }
    std::string log() const { return guest_log(); }
    bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
    // Moves on by one character after a match, so overlapping matches would count too. The log
    // grows while the guest runs: a count is a lower bound until the guest has ended.
    std::size_t count_in_log(const std::string& text) const {
        const std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // Polls the log for up to 30 seconds. The whole log is searched from its start, so a line
    // written earlier satisfies the wait at once; to wait for a second such line, count them
    // instead.
    bool wait_for_log(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!log_has(text)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The wait is spent in the host's pump, not asleep, so that the guest's messages are
            // still handled meanwhile.
            host->pump_for(20ms);
        }
        return true;
    }

    // Pixels of the presented frame that differ from the background.
    std::size_t ink(Rgb background) const {
        auto view = host->presented_surface();
        // No presented surface also gives 0, the same as an empty page.
        if (!view) return 0;
        std::size_t n = 0;
        for (std::uint32_t y = 0; y < view->height; ++y) {
            for (std::uint32_t x = 0; x < view->width; ++x) {
                if (devhost::testing::pixel_of(*view, x, y) != background) ++n;
            }
        }
        return n;
    }
    // The raw bytes of the frame, row padding included, for telling whether two frames of one size
    // differ. The size is widened before multiplying so that the product is not cut to 32 bits.
    std::string frame_bytes() const {
        auto view = host->presented_surface();
        if (!view) return {};
        return std::string(reinterpret_cast<const char*>(view->data),
                           std::size_t(view->stride) * view->height);
    }
    // Fresh frames until pred holds.
    template <typename P>
    bool frames_until(P pred) {
        return wait_for(pred, 30s, 20ms);
    }
    // Ctrl travels as a modifier on the key's own press and release; no separate event is sent for
    // the Ctrl key.
    void key(ipc::KeyCodeName name, bool ctrl) {
        ipc::KeyModifiers mods;
        mods.ctrl = ctrl;
        send(devhost::key_down(ipc::KeyCode::of(name), std::nullopt, mods));
        send(devhost::key_up(ipc::KeyCode::of(name), mods));
    }
    // Gives -1 when the guest did not exit by itself, for example when a signal ended it, so
    // comparing with 0 also catches a crash.
    int close_and_wait() {
        auto status = close_guest();
        EXPECT_TRUE(status) << status.error();
        if (!status || !status->exited) return -1;
        return status->code;
    }
    // Needs a launch with the bus on and the subscription already made, or the count is 0 and the
    // assertion fails. The source "ui-service" is the one the viewer's filters ask for.
    void publish(const std::string& type, const json& data) {
        ASSERT_GE(bus->publish(FakeEventBus::make_event(type, "ui-service", data)), 1u);
    }

    // Members are destroyed in reverse order, so the folder outlives both services.
    TempDir temp;
    std::optional<FakeEventBus> bus;
    std::optional<FakeContextService> context;
};

TEST_F(Program, FirstFrameInTheThemeColours) {
    struct Case {
        ipc::ColorScheme scheme;
        quillet::Theme theme;
    };
    // The third case fixes a choice: a host that reports the System scheme gets the dark theme.
    const Case cases[] = {{ipc::ColorScheme::Light, quillet::Theme::light_default()},
                          {ipc::ColorScheme::Dark, quillet::Theme::dark_default()},
                          {ipc::ColorScheme::System, quillet::Theme::dark_default()}};
    for (const auto& c : cases) {
        const fs::path doc = temp.path() / "doc.md";
        write_file(doc, "# Heading\n\nSome text<br>and more.\n");
        start({doc.string(), c.scheme});
        const Rgb background = rgb_of(c.theme.background_color);
        // Ten pixels in from the right and bottom edges of the 640 by 400 window, away from the
        // short text at the top.
        EXPECT_EQ(pixel(630, 390), background);
        EXPECT_GT(ink(background), 200u) << log();
        EXPECT_EQ(host->last_frame()->rects,
                  (std::vector<ipc::Rect>{{0, 0, 640, 400}}));  // the window's rectangle
        EXPECT_EQ(close_and_wait(), 0) << log();
        // Done by hand between rounds: the next start() replaces the context service, and the old
        // guest must not be running then.
        host.reset();
        context.reset();
    }
}

TEST_F(Program, FollowsTheFileAppendScrollAndDelete) {
    const fs::path doc = temp.path() / "doc.md";
    write_file(doc, "# Start\n");
    start({doc.string()});
    const Rgb background = rgb_of(quillet::Theme::light_default().background_color);
    const std::size_t before = ink(background);
    ASSERT_GT(before, 0u);
    std::string more;
    for (int i = 0; i < 60; ++i)
        more += "\nParagraph number " + std::to_string(i) + " of the text.\n";
    append_file(doc, more);
    // Sixty paragraphs are far more than 400 pixels of height can show, so the growth is limited
    // to what fills the window. Twice the ink of one heading is still well within reach.
    ASSERT_TRUE(frames_until([&] { return ink(background) > before * 2; })) << log();
    EXPECT_TRUE(wait_for_log("Auto-scrolled to bottom"));
    // Scrolling up moves the content.
    const std::string at_end = frame_bytes();
    send(devhost::scroll(100, 100, ipc::ScrollDelta::lines(0, 5)));
    ASSERT_TRUE(frames_until([&] { return frame_bytes() != at_end; }));
    // A deleted file shows an empty document.
    fs::remove(doc);
    ASSERT_TRUE(frames_until([&] { return ink(background) == 0; })) << log();
    // The deletion is handled as a reload with no elements, not as an error, and the viewer keeps
    // running.
    EXPECT_TRUE(log_has("Reloaded 0 markdown elements"));
    EXPECT_EQ(close_and_wait(), 0);
    const std::string text = log();
    EXPECT_NE(text.find("Exiting Markdown Viewer"), std::string::npos);
    // The framework's own records stay out of the viewer's log.
    EXPECT_EQ(text.find("zorvan_app_framework::"), std::string::npos);
    EXPECT_EQ(text.find("Z debug "), std::string::npos);
}

TEST_F(Program, SelectAllCopyAndResize) {
    const fs::path doc = temp.path() / "doc.md";
    // A soft line break is copied as the space it is shown as.
    write_file(doc, "# Title\n\nHello copy\nworld.\n");
    start({doc.string()});
    // Select all has to come first, as copy takes what is selected at that moment.
    key(ipc::KeyCodeName::A, true);
    key(ipc::KeyCodeName::C, true);
    ASSERT_TRUE(host->wait_fresh_frame());
    const fs::path board = temp.path() / "zorvan" / "pasteboard.txt";
    // The log line is the sign that the copy is done; reading the file before it could find
    // nothing.
    ASSERT_TRUE(wait_for_log("Copied "));
    const std::string copied = read_file(board);
    EXPECT_NE(copied.find("Title"), std::string::npos) << copied;
    // The source has a line break between "copy" and "world", so a copy of the raw text would fail
    // here.
    EXPECT_NE(copied.find("Hello copy world."), std::string::npos) << copied;

    ASSERT_TRUE(host->resize(320, 200));
    // Frames of the old size may still arrive after the resize, so the size is polled instead of
    // read once.
    ASSERT_TRUE(frames_until([&] {
        auto view = host->presented_surface();
        return view && view->width == 320 && view->height == 200;
    })) << log();
    EXPECT_EQ(host->last_frame()->rects, (std::vector<ipc::Rect>{{0, 0, 320, 200}}));
    EXPECT_EQ(close_and_wait(), 0);
}

TEST_F(Program, QuickResizesEndOnTheRingOfTheLastSize) {
    const fs::path doc = temp.path() / "doc.md";
    write_file(doc, "# Title\n\nResized quickly.\n");
    start({doc.string()});
    // The lines about the ring checked below depend on zero-copy frames, so a start without them
    // has to fail here with its own reason.
    ASSERT_TRUE(log_has("Zero-copy IOSurface rendering enabled")) << log();
    // Sent without waiting, as a person dragging the edge makes them: the guest takes
    // them in one turn or a few.
    for (auto [w, h] : {std::pair{700u, 500u}, {1200u, 760u}, {500u, 400u}, {900u, 600u}}) {
        ASSERT_TRUE(host->resize(w, h));
    }
    // One fresh frame may still have an intermediate size; the wait after it is the one that
    // settles on 900 by 600.
    ASSERT_TRUE(host->wait_fresh_frame()) << log();
    ASSERT_TRUE(frames_until([&] {
        auto view = host->presented_surface();
        return view && view->width == 900 && view->height == 600;
    })) << log();
    const std::string text = log();
    EXPECT_EQ(text.find("Failed to reinit IOSurface ring after resize"), std::string::npos) << text;
    // The last resize handled is the last one sent, and it kept the frames zero-copy.
    const auto last = text.rfind("Window resized to ");
    ASSERT_NE(last, std::string::npos);
    // 25 is the length of the expected text: 18 characters for "Window resized to " and 7 for
    // "900x600".
    EXPECT_EQ(text.compare(last, 25, "Window resized to 900x600"), 0) << text.substr(last);
    // Searching from the last resize on keeps the ring of an earlier size from counting.
    EXPECT_NE(text.find("Reinitialized IOSurface ring after resize", last), std::string::npos);
    EXPECT_EQ(close_and_wait(), 0);
}

TEST_F(Program, HiddenWindowPresentsNothing) {
    start({std::nullopt});
    EXPECT_TRUE(log_has("No markdown file specified - starting with empty view"));
    EXPECT_TRUE(fs::is_regular_file(temp.path() / "zorvan_empty.md"));
    ASSERT_TRUE(host->set_visibility(false, false));
    ASSERT_TRUE(host->request_metrics(1, 1));  // the guest has taken the change
    const std::uint64_t frames = host->frames_presented();
    const auto ring = host->last_frame()->surface_index;
    // Each request waits for the guest's answer, so these four round trips give it turns in which
    // it could have presented a frame, without relying on a sleep.
    for (std::uint64_t i = 2; i < 6; ++i) ASSERT_TRUE(host->request_metrics(i, i));
    EXPECT_EQ(host->frames_presented(), frames);
    ASSERT_TRUE(host->set_visibility(true, false));
    ASSERT_TRUE(host->wait_frame());
    // The three surfaces are used in turn: after index 2 comes 0. Finding the very next index
    // shows that no surface was used up while the window was hidden.
    EXPECT_EQ(host->last_frame()->surface_index, (ring + 1) % 3);
    EXPECT_EQ(close_and_wait(), 0);
}

TEST_F(Program, AVanishedHostEndsTheRunWithAnError) {
    const fs::path doc = temp.path() / "doc.md";
    write_file(doc, "text\n");
    start({doc.string()});
    // Cuts the connection without a close message. The viewer must treat that as an error, with
    // status 1 and no farewell line, unlike the ordered close in the other tests.
    host->close_channels();
    auto status = host->wait_exit();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
    EXPECT_TRUE(log_has("Error: IPC error: ")) << log();
    EXPECT_FALSE(log_has("Exiting Markdown Viewer"));
}

TEST_F(Program, ConversationEventsCreateShowAndRemoveDocuments) {
    start({std::nullopt, ipc::ColorScheme::Light, true});
    ASSERT_TRUE(bus->wait_for_subscriptions(3)) << log();
    const auto subscriptions = bus->subscriptions();
    const char* types[] = {"ui:switch_conversation", "ui:new_conversation",
                           "ui:delete_conversation"};
    // The subscriptions are expected in this fixed order, one event type each, so index i can be
    // matched with types[i].
    for (std::size_t i = 0; i < 3; ++i) {
        const json& filters = subscriptions[i].params["event_filters"];
        EXPECT_EQ(filters["event_types"], json::array({types[i]}));
        EXPECT_EQ(filters["source_services"], json::array({"ui-service"}));
        EXPECT_EQ(filters["priorities"], json::array());
        EXPECT_EQ(subscriptions[i].params["subscriber_service"], "markdown-viewer");
    }
    // The bus has seen the three requests by now, but the viewer may still be waiting for an
    // answer. This line belongs to the last of them, so events published after it find the viewer
    // ready.
    ASSERT_TRUE(wait_for_log("📨 Subscribed to ui:delete_conversation: "));

    publish("ui:new_conversation", {{"conversation_id", "conv-1"},
                                    {"client_id", "someone"},
                                    {"session_id", "s1"},
                                    {"user_id", "u1"},
                                    {"triggered_by", "user"}});
    // Under "c1", the client id the host gave, although the event says "someone".
    const fs::path created = conversations() / "c1" / "s1.md";
    ASSERT_TRUE(wait_for_log("✅ Loaded 0 elements from switched conversation")) << log();
    EXPECT_TRUE(fs::is_regular_file(created));
    // The key is built from the host's client id as well, which shows that file and service agree
    // on it.
    EXPECT_EQ(context->asked(), std::vector<std::string>{"c1:s1"});

    // Switching to an existing document shows it unchanged.
    fs::create_directories(conversations() / "c2");
    write_file(conversations() / "c2" / "s2.md", "# Earlier\n\nA reply.\n");
    publish("ui:switch_conversation", {{"conversation_id", "conv-2"},
                                       {"client_id", "c2"},
                                       {"session_id", "s2"},
                                       {"user_id", "u1"},
                                       {"title", nullptr},
                                       {"triggered_by", "user"}});
    ASSERT_TRUE(wait_for_log("Switching to conversation file: \"" +
                             (conversations() / "c2" / "s2.md").string()))
        << log();
    // Leaves out the number of elements, so it matches the lines of both conversations; the second
    // match means that the second one has loaded.
    ASSERT_TRUE(
        frames_until([&] { return count_in_log("elements from switched conversation") == 2; }));
    // Still one line with 0 elements, the new conversation's. The document switched to must
    // therefore have loaded with content.
    EXPECT_EQ(count_in_log("✅ Loaded 0 elements from switched conversation"), 1u);
    EXPECT_EQ(read_file(conversations() / "c2" / "s2.md"), "# Earlier\n\nA reply.\n");

    // Deletion follows the client id in the event, so "c1" has to be given to reach the file made
    // above.
    publish("ui:delete_conversation", {{"conversation_id", "conv-1"},
                                       {"client_id", "c1"},
                                       {"session_id", "s1"},
                                       {"triggered_by", "user"}});
    ASSERT_TRUE(wait_for_log("✅ Deleted conversation file: ")) << log();
    EXPECT_FALSE(fs::exists(created));
    // A payload that does not decode changes nothing.
    publish("ui:new_conversation", {{"session_id", 5}});
    // The payload is refused with a log line, and the clean exit below shows that the viewer
    // outlived it.
    ASSERT_TRUE(wait_for_log("📝 Event serialization failed: ")) << log();
    EXPECT_EQ(close_and_wait(), 0);
}

TEST_F(Program, WithoutTheContextServiceANewConversationStillGetsItsFile) {
    // Bus on, context service off, and no client id from the host. The last makes the viewer use
    // the folder "unknown".
    start({std::nullopt, ipc::ColorScheme::Light, true, false, std::nullopt});
    ASSERT_TRUE(wait_for_log("📨 Subscribed to ui:new_conversation: ")) << log();
    EXPECT_TRUE(log_has("No client_id provided by host, using default"));
    publish("ui:new_conversation", {{"conversation_id", "conv-9"},
                                    {"client_id", "x"},
                                    {"session_id", "s9"},
                                    {"user_id", "u9"},
                                    {"triggered_by", "user"}});
    ASSERT_TRUE(wait_for_log("✅ Created new conversation: ")) << log();
    EXPECT_TRUE(fs::is_regular_file(conversations() / "unknown" / "s9.md"));
    const std::string text = log();
    const std::string warning = "⚠️ Failed to create conversation in Context Service: ";
    const auto first = text.find(warning);
    ASSERT_NE(first, std::string::npos);
    // A search from just behind the first match finds nothing, so the failure was reported once
    // and not repeated.
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
    EXPECT_EQ(close_and_wait(), 0);
}

TEST_F(Program, StartsWithoutAnEventBus) {
    const fs::path doc = temp.path() / "new.md";
    // The document does not exist yet: the viewer must create it empty and then follow it, with
    // the bus address refusing connections.
    start({doc.string(), ipc::ColorScheme::Light, false});
    EXPECT_TRUE(fs::is_regular_file(doc));
    EXPECT_TRUE(log_has("File not found, creating empty: " + doc.string()));
    EXPECT_TRUE(log_has("EVENT_BUS_TOKEN is not set: using the built-in default capability token"));
    // The document shows and follows its file while the bus is unreachable.
    append_file(doc, "# Arrived\n");
    const Rgb background = rgb_of(quillet::Theme::light_default().background_color);
    // The page was empty at the start, so any pixel off the background comes from the appended
    // heading.
    ASSERT_TRUE(frames_until([&] { return ink(background) > 0; })) << log();
    EXPECT_EQ(close_and_wait(), 0);
}

TEST_F(Program, TheFallbackDocumentIsNeverWrittenThroughALink) {
    write_file(temp.path() / "precious.md", "keep me");
    // The fallback document lives in TMPDIR under this fixed name. A link there must make the
    // start fail, since creating the file through it would overwrite the target.
    fs::create_symlink(temp.path() / "precious.md", temp.path() / "zorvan_empty.md");
    // Built by hand instead of with options_for: the viewer is expected to fail so early that it
    // needs neither services nor a renderer.
    HostOptions options;
    options.guest_argv = {zorvan::testing::program_relative(FOLIOVIEW_BINARY)};
    options.socket_name = (temp.path() / "host.sock").string();
    options.guest_env = {{"TMPDIR", temp.path().string()},
                         {"XDG_RUNTIME_DIR", temp.path().string()},
                         {"EVENT_BUS_URL", "off"}};
    options.guest_stderr_path = (temp.path() / "guest.log").string();
    create_guest(std::move(options));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(host->launch());
    // No connection is accepted and no initialize is sent before this wait, so the exit cannot
    // depend on either.
    auto status = host->wait_exit(60s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
    EXPECT_TRUE(log_has("Error: ")) << log();
    EXPECT_EQ(read_file(temp.path() / "precious.md"), "keep me");
}

// Documents that used to never fail: a device without end grew the process without bound,
// a pipe without a writer blocked start-up before the first frame.
TEST_F(Program, ADeviceAsTheStartDocumentEndsTheProcess) {
    expect_refused_at_start("/dev/zero", "not a regular file (a pipe, device or socket)");
}

TEST_F(Program, APipeAsTheStartDocumentEndsTheProcess) {
    const fs::path pipe = temp.path() / "pipe.md";
    // Nobody opens the other end. A plain blocking open for reading would hang here, so the viewer
    // has to look at the type of the file first.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    expect_refused_at_start(pipe.string(), "not a regular file (a pipe, device or socket)");
}

// Formulas in the viewer: each one that compiles is an image on the renderer's dark image
// backdrop, and no source text (glyphs in the theme's text colour) is left in the frame; a
// formula that cannot be drawn as written shows its source instead.
TEST_F(Program, FormulasAreDrawnAsWrittenOrShowTheirSource) {
    const char* drawn[] = {
        R"($x^{2}_{i}$ $\frac{a+b}{c}$ $\sqrt[3]{x}$ $\hat{a}$ $\text{if } x$)",
        R"($$\sum_{i=0}^{\infty} \frac{1}{2^i}$$)",
        R"($e^{i\pi}+1=0$ $a\alpha$ $n\sin\theta$ $x_{ij}$ $x^{ab}$ $\alpha + \mu$)",
        R"(${a+b}^2$ $x^12$ $a \& b$ $\left. f \right|_0^1$)",
        R"($\frac{a,b}{c}$ $a/b$ $x <= y$)",
    };
    std::string text;
    // The blank line makes each entry a paragraph of its own.
    for (const char* paragraph : drawn) text += std::string(paragraph) + "\n\n";
    // Counted by hand over the entries: 5 + 1 + 6 + 4 + 3. Adding a formula means raising this
    // number, or the wait below can end too early.
    const std::size_t formulas = 19;
    const fs::path doc = temp.path() / "formulas.md";
    write_file(doc, text);
    start({doc.string()});
    // The renderer's backdrop behind every image, and the light theme's text.
    const Rgb backdrop = rgb_of(0x182F4F);
    const Rgb glyph = rgb_of(quillet::Theme::light_default().text_color);
    // Pixels of the presented frame within a few steps of a colour; neither colour comes
    // out of blending the other with the page or the near-white math.
    auto count = [&](Rgb colour) {
        auto view = host->presented_surface();
        std::size_t n = 0;
        if (!view) return n;
        // The channels are promoted to int, so the differences can go below zero without wrapping.
        // For the backdrop's red, 24, the values 12 to 36 count as near.
        auto near = [](int a, int b) { return a - b <= 12 && b - a <= 12; };
        for (std::uint32_t y = 0; y < view->height; ++y) {
            for (std::uint32_t x = 0; x < view->width; ++x) {
                const Rgb p = devhost::testing::pixel_of(*view, x, y);
                if (near(p.r, colour.r) && near(p.g, colour.g) && near(p.b, colour.b)) ++n;
            }
        }
        return n;
    };
    // Failures count as finished too. A formula that does not compile then ends the wait and is
    // reported by the check after it, instead of running into the time limit.
    auto rendered = [&] {
        return count_in_log("Successfully converted LaTeX to data URI") +
               count_in_log("Failed to render LaTeX");
    };
    ASSERT_TRUE(frames_until([&] { return rendered() >= formulas && count(backdrop) > 0; }))
        << log();
    // Has to come before the second document, whose formulas fail on purpose: the log keeps its
    // old lines.
    EXPECT_FALSE(log_has("Failed to render LaTeX")) << log();
    EXPECT_EQ(count(glyph), 0u) << log();

    // A command no rewrite knows, a root without braces: the source, never another
    // formula's image.
    write_file(doc, "$a \\leq b$ $\\sqrt2$\n");
    // Detection of the second formula shows that the new text was read, so the frames awaited next
    // are about this document.
    ASSERT_TRUE(wait_for_log("Found LaTeX #2: '\\sqrt2'")) << log();
    // Both conditions together: the source is drawn as text, and the images of the first document
    // are gone.
    ASSERT_TRUE(frames_until([&] { return count(glyph) > 0 && count(backdrop) == 0; })) << log();
    EXPECT_TRUE(log_has("Failed to render LaTeX 'a \\leq b': Failed to compile Typst document"))
        << log();
    EXPECT_TRUE(log_has("Failed to render LaTeX '\\sqrt2': Failed to compile Typst document"))
        << log();
    EXPECT_EQ(close_and_wait(), 0);
}

// An image whose download failed, shown for a few seconds of frames: one line about it, with
// the reason its load gave, not one for every frame.
TEST_F(Program, AnImageThatFailedToLoadIsLoggedOnceNotEveryFrame) {
    const fs::path doc = temp.path() / "image.md";
    // Port 1 on loopback refuses at once, so the load fails quickly and without a network.
    const std::string source = "http://127.0.0.1:1/gone.png";
    write_file(doc, "# Picture\n\n![gone](" + source + ")\n\nText after it.\n");
    start({doc.string()});
    ASSERT_TRUE(wait_for_log("Request for image from " + source + " failed")) << log();
    // Counted in frames: some three seconds of them at the viewer's pace.
    const std::uint64_t until = host->frames_presented() + 200;
    while (host->frames_presented() < until) ASSERT_TRUE(host->wait_fresh_frame()) << log();
    // The reason follows the address, so this matches the line written after the load had failed.
    // More than 200 frames have passed by now, and a line per frame would give a count in that
    // range.
    EXPECT_EQ(count_in_log("; its load failed: " + source + ": "), 1u) << log();
    // Before its load ended it may have been logged once as still loading.
    EXPECT_LE(count_in_log("Skipping image with invalid size"), 2u) << log();
    EXPECT_EQ(close_and_wait(), 0);
}

// The devhost program in script mode, as a person runs it: frames written as PNG, keys
// with modifiers, and the guest's exit status.
TEST_F(Program, DevhostScriptModeWritesFramesAsPng) {
    const fs::path doc = temp.path() / "doc.md";
    write_file(doc, "# Scripted\n\nSelected and copied by a script.\n");
    const fs::path first = temp.path() / "first.png";
    const fs::path narrow = temp.path() / "narrow.png";
    // Run in order. Each wait-frame comes before its snapshot so that there is a frame to save,
    // and both keys are sent before the resize.
    write_file(temp.path() / "run.script",
               "wait-frame 60000\n"
               "snapshot " +
                   first.string() +
                   "\n"
                   "key ctrl+A\n"
                   "key ctrl+C\n"
                   "resize 300 200\n"
                   "wait-frame 60000\n"
                   "snapshot " +
                   narrow.string() +
                   "\n"
                   "close\n"
                   "expect-exit 0 60000\n");
    const std::string lavapipe = kLavapipe;
    // What stands before "--" is for the devhost, with each --env passed on to the guest; what
    // follows is the viewer and its document.
    std::vector<std::string> argv = {zorvan::testing::program_relative(DEVHOST_BINARY),
                                     "--size",
                                     "640x400",
                                     "--color-scheme",
                                     "dark",
                                     "--timeout-ms",
                                     "60000",
                                     "--env",
                                     "VK_ICD_FILENAMES=" + lavapipe,
                                     "--env",
                                     "VK_DRIVER_FILES=" + lavapipe,
                                     "--env",
                                     "XDG_RUNTIME_DIR=" + temp.path().string(),
                                     "--env",
                                     "HOME=" + temp.path().string(),
                                     "--env",
                                     "TMPDIR=" + temp.path().string(),
                                     "--env",
                                     "CONVERSATIONS_DIR=" + conversations().string(),
                                     "--env",
                                     "EVENT_BUS_URL=off",
                                     "--data-dir",
                                     (temp.path() / "data").string(),
                                     "--script",
                                     (temp.path() / "run.script").string(),
                                     "--",
                                     zorvan::testing::program_relative(FOLIOVIEW_BINARY),
                                     doc.string()};
    std::string command;
    // Single quotes keep the shell from splitting or expanding an argument. This holds as long as
    // no path contains a single quote itself.
    for (const auto& a : argv) command += "'" + a + "' ";
    command += "> '" + (temp.path() / "devhost.log").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    // Covers the script as well: its last line expects the guest to exit with 0. On failure the
    // devhost's captured output is printed.
    ASSERT_EQ(status, 0) << read_file(temp.path() / "devhost.log");
    auto image = devhost::read_png_file(first.string());
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 640u);
    const auto corner = image->pixel(630, 390);
    const Rgb background = rgb_of(quillet::Theme::dark_default().background_color);
    // The image's bytes come as blue, green, red, so they are turned round for the comparison with
    // the theme's colour.
    EXPECT_EQ((Rgb{corner[2], corner[1], corner[0]}), background);
    auto small = devhost::read_png_file(narrow.string());
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(small->width, 300u);
    EXPECT_EQ(small->height, 200u);
    // The viewer writes this file, so it shows that the scripted Ctrl+A and Ctrl+C arrived with
    // their modifier.
    const std::string copied = read_file(temp.path() / "zorvan" / "pasteboard.txt");
    EXPECT_NE(copied.find("Selected and copied by a script."), std::string::npos) << copied;
}

}  // namespace
}  // namespace folioview
