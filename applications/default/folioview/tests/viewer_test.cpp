// The viewer in this process against an in-process host, drawing on lavapipe: the CPU
// copy path, a missing ring, what a resize does to scale and selection, and several
// resizes in one turn.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "quillet/text/theme.hpp"
#include "support/guest_handshake.hpp"
#include "support/test_input.hpp"
#include "support/test_host.hpp"
#include "temp_dir.hpp"
#include "viewer.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace folioview {
namespace {

namespace fs = std::filesystem;
namespace fw = zorvan::framework;
namespace st = quillet::selection_state;
using fw::ipc::testsupport::TestHost;

// Fixture for tests that run the viewer and its host in one process. Members are destroyed in
// reverse order, so the viewer goes first, while the worker runtime it was started on and the host
// it talks to still exist. Keep that order when adding members.
class InProcess : public ::testing::Test {
  protected:
    // Writes the document into the host's folder, starts the viewer on it and keeps it in the
    // fixture. Tests that expect start up to fail call try_start() instead, which hands the error
    // back.
    void start(bool zero_copy, const std::string& text) {
        const fs::path doc = host.dir() / "doc.md";
        testsupport::write_file(doc, text);
        // The capture is in place before the viewer starts: the awaited warning comes from a
        // worker thread and could be logged before a later capture existed.
        zorvan::testing::LogCapture log("folioview");
        auto made = try_start(doc, zero_copy);
        ASSERT_TRUE(made) << made.error();
        viewer = std::move(*made);
        // The event bus is tried on the workers and is off here: once its warning is in,
        // nothing logs behind a test's back.
        ASSERT_TRUE(log.wait_for(spdlog::level::warn, "Could not connect to Event Bus"));
        // Throws away what the host has received during start up, so that a later frames() counts
        // just the frames of the test's own turns.
        frames();
    }
    // Points the process environment at the software driver, this host's socket and a data folder
    // under the host's own folder, then starts the viewer while the handshake helper plays the
    // host's side. The result is returned unchecked, so a refused document can be examined as an
    // error.
    zorvan::Result<std::unique_ptr<Viewer>, std::string> try_start(const fs::path& doc,
                                                                   bool zero_copy = true) {
        ::setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        ::setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        ::setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        ::setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        ViewerOptions options;
        std::map<std::string, std::string> vars = {
            {"CONVERSATIONS_DIR", (host.dir() / "conversations").string()},
            {"EVENT_BUS_URL", "off"},
            {"TMPDIR", host.dir().string()}};
        // The map is captured by value because the options, and this function with them, are moved
        // into the viewer and can be used after try_start() has returned. A name that is not in
        // the map reads as unset, whatever the real environment holds.
        options.env = [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
        options.args = {doc.string()};
        options.allow_zero_copy = zero_copy;
        // Several tests count on this size: the last pixel is at column 319, row 199, and the
        // lowest scroll offset is the document height less 200.
        auto window = zorvan::framework::testsupport::window_of_size(320, 200);
        window.color_scheme = fw::ipc::ColorScheme::Light;
        // Its replies stay queued for the reads below.
        return zorvan::framework::testsupport::handshake(
            host, window, [&] { return Viewer::start(workers.io_context(), std::move(options)); });
    }
    // Builds a resize from the physical size and derives the logical one by dividing by the scale:
    // 400x200 at 2.0 becomes 200x100. The cast drops a fraction, and the scale must not be zero.
    static fw::ipc::Resize resize_to(std::uint32_t physical_width, std::uint32_t physical_height,
                                     float scale) {
        fw::ipc::Resize resize;
        resize.window_id = "main";
        resize.width = static_cast<std::uint32_t>(static_cast<float>(physical_width) / scale);
        resize.height = static_cast<std::uint32_t>(static_cast<float>(physical_height) / scale);
        resize.physical_width = physical_width;
        resize.physical_height = physical_height;
        resize.scale_factor = scale;
        return resize;
    }
    // Empties the host's queue and keeps the presented frames in the order they arrived. Other
    // messages are dropped, so a second call sees nothing from before the first.
    std::vector<fw::ipc::FramePresented> frames() {
        std::vector<fw::ipc::FramePresented> out;
        while (auto m = host.try_receive()) {
            if (auto* f = std::get_if<fw::ipc::FramePresented>(&*m)) out.push_back(*f);
        }
        return out;
    }
    TestHost host;
    zorvan::net::Runtime workers{1};
    std::unique_ptr<Viewer> viewer;
};

TEST_F(InProcess, CpuCopyPresentsAndAMissingRingSkipsTheFrame) {
    start(false, "# Copied frames\n");
    ASSERT_FALSE(viewer->zero_copy());
    ASSERT_TRUE(*viewer->turn());
    auto sent = frames();
    ASSERT_EQ(sent.size(), 1u);
    // The surface is looked up by the index the host was sent, so the pixels checked are those of
    // the presented frame and not of another surface in the ring.
    const auto& surface = (*viewer->runtime().gpu_allocator())->surfaces()[sent[0].surface_index];
    const std::uint32_t bg = quillet::Theme::light_default().background_color;
    // The bottom right pixel lies away from the short heading, so it should show plain background.
    // The row offset uses bytes_per_row, since a row may be padded beyond 320 * 4 = 1280 bytes.
    const std::uint8_t* corner = surface.base_address + 199 * surface.bytes_per_row + 319 * 4;
    // The surface stores blue, green, red in that byte order, while the theme colour has red in
    // bits 16 to 23. A colour of 0x112233 would be read as corner[2] = 0x11, corner[1] = 0x22 and
    // corner[0] = 0x33.
    EXPECT_EQ(corner[2], (bg >> 16) & 0xFF);
    EXPECT_EQ(corner[1], (bg >> 8) & 0xFF);
    EXPECT_EQ(corner[0], bg & 0xFF);
    // Without a ring (a reallocation that failed) the frame is skipped, not fatal.
    viewer->runtime().drop_gpu_allocator();
    // A turn reports two things: an error, or a bool. Both are checked, as a skipped frame must
    // neither fail the turn nor turn the bool false.
    auto going = viewer->turn();
    ASSERT_TRUE(going) << going.error();
    EXPECT_TRUE(*going);
    EXPECT_TRUE(frames().empty());
}

TEST_F(InProcess, ResizeTakesTheNewScaleAndKeepsADrag) {
    start(true, "# Title\n\nSome words to select.\n");
    ASSERT_TRUE(viewer->zero_copy());
    fw::ipc::KeyDown select_all;
    select_all.key_code = fw::ipc::KeyCode::of(fw::ipc::KeyCodeName::A);
    select_all.modifiers.ctrl = true;
    // Given straight to the input handler, so the selection exists before the turn that handles
    // the resize.
    viewer->input().handle(select_all, viewer->view());
    // A copy, to compare with the state after the resize. std::get throws when the selection is
    // not a drag, which fails the test here and not in a later comparison.
    const auto drag = std::get<st::Drag>(viewer->view().selection.state);
    zorvan::testing::LogCapture log("folioview");
    // Through the host, so the framework reallocates the ring first.
    host.send(resize_to(400, 200, 2.0f));
    ASSERT_TRUE(*viewer->turn());
    EXPECT_TRUE(log.contains(spdlog::level::info, "Window resized to 400x200"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Reinitialized IOSurface ring after resize"));
    // The frame is measured in physical pixels: 400x200, not the logical 200x100 that the same
    // message carries.
    EXPECT_EQ(viewer->frame_rect(), (fw::ipc::Rect{0, 0, 400, 200}));
    const auto kept = std::get<st::Drag>(viewer->view().selection.state);
    EXPECT_EQ(kept.start, drag.start);
    EXPECT_EQ(kept.end, drag.end);
    // The selection's end points could survive while the input's own note of a select-all was
    // lost, so that is checked apart.
    EXPECT_TRUE(viewer->input().whole_document_selected());
    // The turn may present more than one frame; the last one decides which ring is in use.
    auto sent = frames();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().epoch, 2u);  // drawn into the new ring
    // Host positions now map with the new scale.
    fw::ipc::PointerDown down;
    down.position = {10, 20};
    viewer->input().handle(down, viewer->view());
    const auto start = std::get<st::Start>(viewer->view().selection.state);
    // The press at (10, 20) is doubled by the scale to (20, 40), and the scroll offset is added to
    // y because selection positions are in document coordinates.
    EXPECT_EQ(start.position, (quillet::Point{20, 40 + viewer->view().scroll_y}));
}

// Resizes that reach the viewer in one turn, as a person dragging the window's edge
// sends them: (physical width, physical height, scale) in the order sent.
struct ResizeBurst {
    // Becomes the last part of the test's name, so it must be unique in the table and hold just
    // letters, digits and underscores.
    std::string name;
    // Must not be empty: the test reads the last entry as the expected result.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, float>> sizes;
    // GoogleTest finds this by argument-dependent lookup and prints the name in its messages
    // instead of the raw bytes of the struct.
    friend void PrintTo(const ResizeBurst& burst, std::ostream* out) { *out << burst.name; }
};

// The cases differ in how the last size relates to the earlier ones. Ending on the 320x200 the
// viewer started with shows that comparing sizes before and after the turn is not enough to notice
// a new ring. In the scale-only case the physical size stays 640x400 while the logical one falls
// to 320x200.
const ResizeBurst kResizeBursts[] = {
    {"shrink_and_grow", {{700, 500, 1}, {1200, 760, 1}, {500, 400, 1}, {900, 600, 1}}},
    {"back_to_the_start_size", {{640, 400, 1}, {320, 200, 1}}},
    // The last is the ring's size already: the pump reallocates nothing for it.
    {"last_repeated", {{640, 400, 1}, {400, 300, 1}, {400, 300, 1}}},
    {"last_changes_only_the_scale", {{480, 300, 1}, {640, 400, 1}, {640, 400, 2}}},
};

class ResizesInOneTurn : public InProcess, public ::testing::WithParamInterface<ResizeBurst> {};

TEST_P(ResizesInOneTurn, EndOnSurfaceTexturesOfTheLastSize) {
    start(true, "# Title\n\nSome words to draw.\n");
    ASSERT_TRUE(viewer->zero_copy());
    // Listens to the renderer's logger as well as the viewer's, so a warning from either one fails
    // the test.
    zorvan::testing::LogCapture log(
        std::vector<std::string>{"folioview", "folioview::quillet::renderer"});
    // The whole burst is queued before the single turn below, which therefore meets the resizes
    // together.
    for (const auto& [w, h, scale] : GetParam().sizes) host.send(resize_to(w, h, scale));
    ASSERT_TRUE(*viewer->turn());
    const auto [w, h, scale] = GetParam().sizes.back();

    EXPECT_TRUE(log.texts(spdlog::level::warn).empty())
        << ::testing::PrintToString(log.texts(spdlog::level::warn));
    EXPECT_FALSE(log.mentions("Failed to reinit IOSurface ring after resize"));
    // One line for the whole burst: the renderer's side is rebuilt once, for the last size, and
    // not once for each resize.
    EXPECT_EQ(log.count(spdlog::level::info, "Reinitialized IOSurface ring after resize"), 1u);
    // Comparing the full list checks both the number of lines and the size: the first burst must
    // log just "Window resized to 900x600".
    EXPECT_EQ(log.texts(spdlog::level::info, "Window resized to"),
              std::vector<std::string>{fmt::format("Window resized to {}x{}", w, h)});
    // View, renderer and ring each hold a size of their own, and the checks from here on make sure
    // that they agree.
    EXPECT_EQ(viewer->view().viewport_width, w);
    EXPECT_EQ(viewer->view().viewport_height, h);
    EXPECT_EQ(viewer->view().scale_factor, scale);
    EXPECT_EQ(viewer->renderer().width(), w);
    EXPECT_EQ(viewer->renderer().height(), h);

    // Zero-copy: every surface of the ring has its texture, at the ring's size, so no
    // frame takes the read-back path.
    auto& ring = **viewer->runtime().gpu_allocator();
    ASSERT_EQ(ring.allocated_width(), w);
    ASSERT_EQ(ring.allocated_height(), h);
    // Stops the test when the counts differ, so the loop below asks the renderer for textures it
    // should have.
    ASSERT_EQ(viewer->renderer().ring_size(), ring.ring_len());
    for (std::size_t i = 0; i < ring.ring_len(); ++i) {
        const quillet::RingTexture* texture = viewer->renderer().iosurface_texture(i);
        // Must stop the test, since the next lines read through the pointer.
        ASSERT_NE(texture, nullptr) << "surface " << i;
        EXPECT_EQ(texture->width(), w);
        EXPECT_EQ(texture->height(), h);
    }
    auto sent = frames();
    // Four resizes in a turn still give one presented frame.
    ASSERT_EQ(sent.size(), 1u);
    // The expected epoch is taken from the ring, as the number of reallocations can differ from
    // burst to burst.
    EXPECT_EQ(sent[0].epoch, ring.epoch());
}

// Names the cases after their burst, such as shrink_and_grow, where the default would be an index.
INSTANTIATE_TEST_SUITE_P(Bursts, ResizesInOneTurn, ::testing::ValuesIn(kResizeBursts),
                         [](const auto& test) { return test.param.name; });

TEST_F(InProcess, APressBetweenResizesOfOneTurnMapsWithTheScaleItWasSentAt) {
    start(true, "# Short\n");
    // With no scroll offset, the expected position below is the scaled press alone.
    ASSERT_EQ(viewer->view().scroll_y, 0);
    host.send(resize_to(640, 400, 2.0f));
    // Queued between the two resizes, so the order of the messages matters. At scale 2 the press
    // lands on (20, 40); handled before the first resize, at scale 1, it would land on (10, 20).
    host.send(fw::ipc::Input{"main", fw::ipc::testsupport::input::pointer_down(10, 20)});
    host.send(resize_to(800, 500, 2.0f));
    ASSERT_TRUE(*viewer->turn());
    const auto start = std::get<st::Start>(viewer->view().selection.state);
    EXPECT_EQ(start.position, (quillet::Point{20, 40}));
}

TEST_F(InProcess, ReloadKeepsTheEndInViewAndASwitchFollowsTheNewFile) {
    std::string text;
    // Blank lines make 40 separate paragraphs, enough to be taller than the 200 pixel viewport,
    // which the assertion on bottom confirms.
    for (int i = 0; i < 40; ++i) text += "Line " + std::to_string(i) + "\n\n";
    start(true, text);
    // The largest scroll offset: document height less viewport height. A viewer that opens at the
    // end of the document stands exactly there.
    const float bottom = viewer->view().document_height - 200;
    ASSERT_GT(bottom, 0);
    EXPECT_FLOAT_EQ(viewer->view().scroll_y, bottom);
    testsupport::append_file(host.dir() / "doc.md", "More\n\nAnd more\n");
    // Called directly, so the test does not depend on the file watcher's timing.
    viewer->handle_reload_signal();
    EXPECT_FLOAT_EQ(viewer->view().scroll_y, viewer->view().document_height - 200);
    // Without this, the comparison above would also pass if the appended text had not been loaded
    // at all.
    EXPECT_GT(viewer->view().scroll_y, bottom);
    // Scrolled up, a reload leaves the offset.
    viewer->view().scroll_y = 0;
    testsupport::append_file(host.dir() / "doc.md", "Even more\n");
    viewer->handle_reload_signal();
    EXPECT_FLOAT_EQ(viewer->view().scroll_y, 0);

    // A file that is not UTF-8 shows empty, with a warning, and is still followed.
    const fs::path other = host.dir() / "other.md";
    // The byte 0xFF cannot occur in valid UTF-8. The space after it ends the hex escape, which
    // would otherwise take in the letter b as another digit.
    testsupport::write_file(other, "bad \xff bytes");
    zorvan::testing::LogCapture log("folioview");
    viewer->handle_switch_request(other);
    EXPECT_TRUE(viewer->elements().empty());
    EXPECT_EQ(viewer->document_path(), other.string());
    // The watch path is held with links resolved, while document_path() above keeps the path as it
    // was requested.
    EXPECT_EQ(viewer->watch_path().get(), fs::canonical(other));
    EXPECT_EQ(log.texts(spdlog::level::warn).size(), 1u);
    EXPECT_NE(log.texts(spdlog::level::warn)[0].find("stream did not contain valid UTF-8"),
              std::string::npos);
    EXPECT_FLOAT_EQ(viewer->view().scroll_y, 0);
}

// What the document path names instead of a document: a device that never ends, a pipe
// that would block, a folder, a file over the bound. Made at `path`, which is free.
struct NonDocument {
    // Last part of the test's name, under the same limits as a burst's name.
    std::string name;
    std::string reason;  // in the error
    // Must find the path free: creating a link or a pipe fails where something already exists.
    std::function<void(const fs::path&)> make;
    friend void PrintTo(const NonDocument& kind, std::ostream* out) { *out << kind.name; }
};

// The reasons are compared word for word with the viewer's messages. Shifting the bound right by
// 20 bits turns bytes into MiB, so 3145728 bytes would read as 3.
const NonDocument kNonDocuments[] = {
    {"device", "not a regular file (a pipe, device or socket)",
     [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
    {"pipe", "not a regular file (a pipe, device or socket)",
     [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    {"folder", "is a directory, not a document",
     [](const fs::path& path) { fs::create_directory(path); }},
    {"over_the_bound",
     "larger than the " + std::to_string(kMaxDocumentBytes >> 20) + " MiB a document may hold",
     [](const fs::path& path) {
         testsupport::write_file(path, "# Big\n");
         // One byte over the bound, the smallest size that must be refused.
         fs::resize_file(path, kMaxDocumentBytes + 1);  // sparse: nothing is written
     }},
};

class RefusedDocument : public InProcess, public ::testing::WithParamInterface<NonDocument> {};

TEST_P(RefusedDocument, AsTheStartDocumentEndsStartUp) {
    const fs::path path = host.dir() / "start.md";
    GetParam().make(path);
    // An ASSERT inside make leaves just that lambda, so the test has to look for the failure
    // itself before it goes on.
    if (HasFatalFailure()) return;
    auto refused = try_start(path);
    ASSERT_FALSE(refused);
    // The entire text is compared, so the user is told both which path was refused and why.
    EXPECT_EQ(refused.error(), path.string() + ": " + GetParam().reason);
}

TEST_P(RefusedDocument, AsTheReloadedFileShowsEmptyWithTheReason) {
    start(true, "# Shown\n\nUntil the file changes.\n");
    ASSERT_FALSE(viewer->elements().empty());
    const fs::path doc = host.dir() / "doc.md";
    // Frees the path for make; the viewer still holds the text it loaded before.
    fs::remove(doc);
    GetParam().make(doc);
    if (HasFatalFailure()) return;
    zorvan::testing::LogCapture log("folioview");
    viewer->handle_reload_signal();
    // The old text must not stay on screen once the file can no longer be read.
    EXPECT_TRUE(viewer->elements().empty());
    EXPECT_EQ(viewer->document_path(), doc.string());
    // Comparing the whole list also proves that the reload warned once and not repeatedly.
    EXPECT_EQ(log.texts(spdlog::level::warn),
              std::vector<std::string>{"Showing an empty document: cannot read " + doc.string() +
                                       ": " + GetParam().reason});
    // Still followed: a document there again shows.
    fs::remove(doc);
    testsupport::write_file(doc, "# Back\n");
    viewer->handle_reload_signal();
    EXPECT_FALSE(viewer->elements().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedDocument, ::testing::ValuesIn(kNonDocuments),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace folioview
