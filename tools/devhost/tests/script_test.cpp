// Script commands, and the real devhost program driving the minimal guest from a script.

#include "devhost/script.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "devhost/guest_process.hpp"
#include "devhost/png_file.hpp"
#include "minimal_guest_colors.hpp"
#include "test_support.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace devhost {
namespace {

using testing::kTimeout;
using testing::read_text;
using testing::TempDir;

// A parse has two layers: an error for a bad line, and an empty optional for a line with nothing
// to run. Both count as failures here. The checks do not stop the test, so Close stands in as a
// value to return; a caller that then asks for another command type gets std::bad_variant_access
// from std::get, which also fails the test.
script::Command parse_ok(std::string_view line) {
    auto parsed = script::parse_line(line);
    EXPECT_TRUE(parsed) << line << ": " << (parsed ? "" : parsed.error());
    EXPECT_TRUE(parsed && parsed->has_value()) << line;
    return parsed && parsed->has_value() ? **parsed : script::Command{script::Close{}};
}

// A line that parses after all gives an empty string, so the caller's comparison with the expected
// message fails as well and shows which message was wanted.
std::string parse_error(std::string_view line) {
    auto parsed = script::parse_line(line);
    EXPECT_FALSE(parsed) << line;
    return parsed ? std::string() : parsed.error();
}

// std::get doubles as the check of the command's type, because it throws when the variant holds
// another one.
TEST(devhostScript, ParsesEveryCommand) {
    auto wait = std::get<script::WaitFrame>(parse_ok("wait-frame 2500"));
    EXPECT_EQ(wait.timeout, std::chrono::milliseconds(2500));
    // An omitted timeout stays empty instead of becoming a number, so whoever runs the command can
    // tell it from one that was written out.
    EXPECT_FALSE(std::get<script::WaitFrame>(parse_ok("wait-frame")).timeout);

    auto click = std::get<script::Click>(parse_ok("click 10.5 20"));
    EXPECT_EQ(click.x, 10.5f);
    EXPECT_EQ(click.y, 20.0f);
    // The button may be left out and is then the left one.
    EXPECT_EQ(click.button, ipc::MouseButton::Left);
    EXPECT_EQ(std::get<script::PointerDown>(parse_ok("pointer-down 1 2 right")).button,
              ipc::MouseButton::Right);
    EXPECT_EQ(std::get<script::PointerUp>(parse_ok("pointer-up 1 2 forward")).button,
              ipc::MouseButton::Forward);
    EXPECT_EQ(std::get<script::Move>(parse_ok("move 3 4")).y, 4.0f);

    auto key = std::get<script::Key>(parse_ok("key A a"));
    // The key and the text it types are separate: the text is what follows the key name, and a key
    // without it, like Enter below, carries none.
    EXPECT_EQ(key.key, ipc::KeyCode::of(ipc::KeyCodeName::A));
    EXPECT_EQ(key.text, "a");
    auto enter = std::get<script::Key>(parse_ok("key Enter"));
    EXPECT_EQ(enter.key, ipc::KeyCode::of(ipc::KeyCodeName::Enter));
    EXPECT_FALSE(enter.text);
    // Keys without a name can be given by number, so a script is not limited to the named ones.
    EXPECT_EQ(std::get<script::Key>(parse_ok("key Unknown(65)")).key,
              ipc::KeyCode::unknown_key(65));
    // The first space after the key name is the separator and the second is the text itself. With
    // "key Tab " below just the separator is there, so no text is set. Trimming the line before
    // parsing would break the first case.
    EXPECT_EQ(std::get<script::Key>(parse_ok("key Space  ")).text, " ");
    EXPECT_FALSE(std::get<script::Key>(parse_ok("key Tab ")).text);
    EXPECT_EQ(std::get<script::Key>(parse_ok("key A")).modifiers, ipc::KeyModifiers{});
    auto copy = std::get<script::Key>(parse_ok("key ctrl+C"));
    EXPECT_EQ(copy.key, ipc::KeyCode::of(ipc::KeyCodeName::C));
    EXPECT_TRUE(copy.modifiers.ctrl);
    EXPECT_FALSE(copy.modifiers.meta || copy.modifiers.shift || copy.modifiers.alt);
    // Modifiers are joined with plus signs in front of the key and can be stacked; the last part
    // is the key, and the text after the space is unaffected by them.
    auto all = std::get<script::Key>(parse_ok("key meta+shift+alt+A a"));
    EXPECT_EQ(all.key, ipc::KeyCode::of(ipc::KeyCodeName::A));
    EXPECT_TRUE(all.modifiers.meta && all.modifiers.shift && all.modifiers.alt);
    EXPECT_FALSE(all.modifiers.ctrl);
    EXPECT_EQ(all.text, "a");

    // Text keeps its inner and trailing spaces.
    EXPECT_EQ(std::get<script::Text>(parse_ok("text hello  world ")).text, "hello  world ");
    // Text outside ASCII must pass through unchanged as UTF-8.
    EXPECT_EQ(std::get<script::Paste>(parse_ok("paste é!")).text, "é!");

    // Scroll amounts may be negative, and the unit is lines unless pixels is written.
    auto scroll = std::get<script::Scroll>(parse_ok("scroll 0 -3 pixels"));
    EXPECT_EQ(scroll.dy, -3.0f);
    EXPECT_TRUE(scroll.pixels);
    EXPECT_FALSE(std::get<script::Scroll>(parse_ok("scroll 0 1")).pixels);

    auto resize = std::get<script::Resize>(parse_ok("resize 1024 768 2"));
    EXPECT_EQ(resize.width, 1024u);
    EXPECT_EQ(resize.scale, 2.0f);
    EXPECT_FALSE(std::get<script::Resize>(parse_ok("resize 10 10")).scale);

    auto vis = std::get<script::Visibility>(parse_ok("visibility 0 1"));
    EXPECT_FALSE(vis.visible);
    EXPECT_TRUE(vis.minimized);
    auto metrics = std::get<script::Metrics>(parse_ok("metrics 5 18446744073709551615"));
    // This is the largest 64-bit unsigned value. Reading it through a signed integer or a double
    // would overflow or round it.
    EXPECT_EQ(metrics.echo_2, UINT64_MAX);
    // The path is the whole rest of the line, so spaces in it need no quotes.
    EXPECT_EQ(std::get<script::Snapshot>(parse_ok("snapshot out dir/a b.png")).path,
              "out dir/a b.png");
    EXPECT_EQ(std::get<script::Sleep>(parse_ok("sleep 15")).duration,
              std::chrono::milliseconds(15));
    EXPECT_TRUE(std::holds_alternative<script::Close>(parse_ok("close")));
    EXPECT_EQ(std::get<script::Shutdown>(parse_ok("shutdown 3")).code, 3u);
    // The exit code comes first and the timeout second; without arguments the code stays empty,
    // which is different from expecting 0.
    auto expect = std::get<script::ExpectExit>(parse_ok("expect-exit 2 9000"));
    EXPECT_EQ(expect.code, 2);
    EXPECT_EQ(expect.timeout, std::chrono::milliseconds(9000));
    EXPECT_FALSE(std::get<script::ExpectExit>(parse_ok("expect-exit")).code);
    // Windows line endings are tolerated.
    EXPECT_TRUE(std::holds_alternative<script::Close>(parse_ok("close\r")));
}

TEST(devhostScript, SkipsBlankLinesAndComments) {
    // These lines parse successfully but yield no command, so a caller must check the inner
    // optional before using it. A comment may be indented.
    for (std::string_view line : {"", "   ", "# a comment", "  #indented"}) {
        auto parsed = script::parse_line(line);
        ASSERT_TRUE(parsed) << line;
        EXPECT_FALSE(parsed->has_value()) << line;
    }
}

TEST(devhostScript, RejectsBadLinesWithAClearMessage) {
    // Messages start with the command's name, except here, where no command was recognised. The
    // exact wording is compared, so changing a message means changing it here too.
    EXPECT_EQ(parse_error("jump 1 2"), "unknown command \"jump\"");
    EXPECT_EQ(parse_error("click 1"), "click: usage: click x y [button]");
    EXPECT_EQ(parse_error("click 1 y"), "click: \"y\" is not a valid number");
    // This one does read as a number, unlike "y" above, and is refused by a separate check for
    // finite values.
    EXPECT_EQ(parse_error("click 1 nan"), "click: \"nan\" is not a finite number");
    EXPECT_NE(parse_error("click 1 2 thumb").find("unknown button \"thumb\""), std::string::npos);
    EXPECT_EQ(parse_error("key Banana"), "key: unknown key \"Banana\"");
    EXPECT_EQ(parse_error("key hyper+A"),
              "key: unknown modifier \"hyper\" (ctrl, shift, alt, meta)");
    // Nothing follows the plus sign, so the whole word is taken as a key name and quoted in full,
    // rather than reported as a modifier with an empty key.
    EXPECT_EQ(parse_error("key ctrl+"), "key: unknown key \"ctrl+\"");
    EXPECT_EQ(parse_error("key"), "key: usage: key <KeyCode> [text]");
    EXPECT_EQ(parse_error("text"), "text: usage: text <string>");
    // The byte 0xFF cannot occur anywhere in valid UTF-8.
    EXPECT_EQ(parse_error("text \xff"), "text: text is not valid UTF-8");
    EXPECT_EQ(parse_error("resize 0 10"), "resize: size must not be 0");
    EXPECT_EQ(parse_error("resize 10 10 0"), "resize: scale must be above 0 and at most 16");
    EXPECT_EQ(parse_error("resize -1 10"), "resize: \"-1\" is not a valid number");
    EXPECT_EQ(parse_error("visibility 2 0"), "visibility: expected 0 or 1, got \"2\"");
    // A negative duration is read as a number and then refused for its sign, while the negative
    // width above is not accepted as a number at all.
    EXPECT_EQ(parse_error("sleep -5"), "sleep: must not be negative");
    EXPECT_EQ(parse_error("metrics 1"), "metrics: usage: metrics a b");
    EXPECT_EQ(parse_error("close now"), "close: usage: close");
    EXPECT_EQ(parse_error("scroll 1 2 pages"), "scroll: expected lines or pixels, got \"pages\"");
    EXPECT_EQ(parse_error("snapshot"), "snapshot: usage: snapshot <file.png>");
}

// The real program, with its report on stdout and its logs on stderr.
struct DevhostRun {
    // Holds a default value when the program could not be started or did not end in time; the
    // helper has then already recorded a failure.
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs devhost to its end and collects what it wrote. Both output streams go to fixed names inside
// the directory, and their text is copied into the result, so a test can run devhost twice in one
// directory and keep the first result.
DevhostRun run_devhost(const TempDir& dir, std::vector<std::string> args,
                       std::optional<std::string> stdin_path = std::nullopt,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
    GuestLaunch launch;
    launch.argv = {zorvan::testing::program_relative(DEVHOST_BINARY)};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = std::move(env);
    launch.stdin_path = std::move(stdin_path);
    launch.stdout_path = dir / "devhost.out";
    launch.stderr_path = dir / "devhost.err";
    auto process = GuestProcess::spawn(launch);
    EXPECT_TRUE(process) << process.error();
    // The ASSERT macros need a function returning void, so the early return is written by hand;
    // waiting on a process that never started would be invalid.
    if (!process) return {};
    // Each of devhost's own waits ends well within this.
    auto status = process->wait(std::chrono::milliseconds(4 * kTimeout.count()));
    EXPECT_TRUE(status) << (status ? "" : status.error());
    // The files are read after the wait, when the process has finished writing them.
    return DevhostRun{status.value_or(ExitStatus{}), read_text(dir / "devhost.out"),
                      read_text(dir / "devhost.err")};
}

// The part of the command line that the tests share. It must come last, since "--" ends devhost's
// own options and what follows is the guest program. The socket and data sit in the test's own
// directory, which keeps runs apart.
std::vector<std::string> guest_args(const TempDir& dir) {
    return {"--socket-name",
            dir / "host.sock",
            "--data-dir",
            dir / "data",
            "--timeout-ms",
            std::to_string(kTimeout.count()),
            "--",
            zorvan::testing::program_relative(MINIMAL_GUEST_BINARY)};
}

TEST(devhostProgram, ScriptDrivesTheGuestAndWritesFramesAsPng) {
    TempDir dir;
    testing::write_text(dir / "run.script",
                        "# first frame, then a click, then metrics and a clean close\n"
                        "wait-frame\n"
                        "snapshot " +
                            (dir / "first.png") +
                            "\n"
                            "click 10 10\n"
                            "wait-frame\n"
                            "snapshot " +
                            (dir / "second.png") +
                            "\n"
                            "metrics 5 7\n"
                            "close\n"
                            "expect-exit 0\n");
    std::vector<std::string> args = {"--script",     dir / "run.script", "--size",        "320x200",
                                     "--frames-dir", dir / "frames",     "--frame-every", "50"};
    auto common = guest_args(dir);
    args.insert(args.end(), common.begin(), common.end());
    auto run = run_devhost(dir, args);
    ASSERT_EQ(run.status, (ExitStatus{true, 0, 0})) << run.err;

    auto first = read_png_file(dir / "first.png");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->width, 320u);
    EXPECT_EQ(first->height, 200u);
    // No input has been sent yet, so this is the first palette entry, {0x20, 0x40, 0x80, 0xFF}.
    // Its alpha is 0xFF, so the PNG keeps it exactly.
    EXPECT_EQ(first->pixel(5, 5), minimal_guest::fill_color(0));
    // The far corner is sampled this time, which also shows that the fill reaches the last pixel.
    // Three events select entry 3 % 4 = 3, the grey one. The palette repeats after four events, so
    // a test that sends four more could not tell the difference.
    auto second = read_png_file(dir / "second.png");
    ASSERT_TRUE(second) << second.error();
    // The click is three input events: the move to its place, the press and the release.
    EXPECT_EQ(second->pixel(319, 199), minimal_guest::fill_color(3));

    // The report of what the guest sent.
    EXPECT_NE(run.out.find("InitializeAck guest_id="), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" windows=1 "), std::string::npos);
    // The stride is 320 * 4 = 1280 bytes, with no padding at the end of a row.
    EXPECT_NE(run.out.find("AnnounceGpuSurfaces epoch=1 count=3 [0: 320x200 stride=1280 id="),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("FramePresented epoch=1 frame=0 surface=0"), std::string::npos);
    EXPECT_NE(run.out.find("MetricsReport echo_1=5 echo_2=7"), std::string::npos);
    EXPECT_NE(run.out.find("Guest ended: exit code 0"), std::string::npos);
    // Position 0 means that nothing comes before the report on stdout, so log lines must stay on
    // stderr.
    EXPECT_EQ(run.out.find("InitializeAck"), 0u) << run.out;

    // --frames-dir: the first frame of the ring and every 50th after it.
    EXPECT_TRUE(read_png_file(dir / "frames/frame-1-000000.png"));
}

TEST(devhostProgram, ReadsTheScriptFromStandardInput) {
    TempDir dir;
    // The last line has no newline at its end and must still run.
    testing::write_text(dir / "stdin.script", "metrics 1 2\nshutdown\nexpect-exit");
    std::vector<std::string> args = {"--script", "-"};
    auto common = guest_args(dir);
    args.insert(args.end(), common.begin(), common.end());
    auto run = run_devhost(dir, args, dir / "stdin.script");
    ASSERT_EQ(run.status, (ExitStatus{true, 0, 0})) << run.err;
    EXPECT_NE(run.out.find("MetricsReport echo_1=1 echo_2=2"), std::string::npos) << run.out;
}

TEST(devhostProgram, FailsWhenACommandFails) {
    TempDir dir;
    // The guest closes normally with code 0, so the second line is the one that fails. Script
    // lines are counted from 1 in the message.
    testing::write_text(dir / "bad.script", "close\nexpect-exit 3\n");
    std::vector<std::string> args = {"--script", dir / "bad.script"};
    auto common = guest_args(dir);
    args.insert(args.end(), common.begin(), common.end());
    auto run = run_devhost(dir, args);
    // A failed script gives exit code 1, while a bad command line or an unusable window mode gives
    // 2 in the tests below.
    EXPECT_EQ(run.status, (ExitStatus{true, 1, 0}));
    EXPECT_NE(
        run.err.find("script line 2: expected the guest to exit with code 3, got exit code 0"),
        std::string::npos)
        << run.err;
}

TEST(devhostProgram, ChecksTheWholeScriptFileBeforeStarting) {
    TempDir dir;
    // The first line is valid, so reading and running line by line would wait for a frame before
    // it met the typo.
    testing::write_text(dir / "typo.script", "wait-frame\nclik 1 2\n");
    std::vector<std::string> args = {"--script", dir / "typo.script"};
    auto common = guest_args(dir);
    args.insert(args.end(), common.begin(), common.end());
    auto run = run_devhost(dir, args);
    EXPECT_EQ(run.status, (ExitStatus{true, 1, 0}));
    EXPECT_NE(run.err.find("script line 2: unknown command \"clik\""), std::string::npos)
        << run.err;
    // Nothing ran: the guest was closed without a single script command.
    EXPECT_EQ(run.err.find("frame epoch="), std::string::npos) << run.err;
}

// The window shows the guest's frames at 1:1: it opens at the size of the surfaces the
// guest announced (teamhall's own 960x600), not at the size the host asked for.
TEST(devhostProgram, WindowTakesTheSizeOfTheGuestsSurfaces) {
    TempDir dir;
    GuestLaunch launch;
    // Started directly instead of through run_devhost, because the test has to watch the log and
    // send a signal while the program is still running.
    launch.argv = {zorvan::testing::program_relative(DEVHOST_BINARY), "--window", "--size",
                   "1000x640"};
    auto common = guest_args(dir);
    launch.argv.insert(launch.argv.end(), common.begin(), common.end());
    // SDL's offscreen driver: a real window of SDL's without a display server.
    // SDL's video and D-Bus modules keep what they allocate until the process ends, which
    // the leak checker would count against devhost.
    launch.env = {{"SDL_VIDEODRIVER", "offscreen"},
                  {"DISPLAY", ":devhost-test"},
                  {"MINIMAL_GUEST_APP", "teamhall"},
                  {"ASAN_OPTIONS", "detect_leaks=0"}};
    launch.stdout_path = dir / "devhost.out";
    launch.stderr_path = dir / "devhost.err";
    auto process = GuestProcess::spawn(launch);
    ASSERT_TRUE(process) << process.error();
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    std::string err;
    // Polls the log until the size is reported, the program ends or the time is up. None of these
    // fails the test here: the checks after the loop decide, and they can then print the log.
    while ((err = read_text(dir / "devhost.err")).find("Window size ") == std::string::npos &&
           process->running() && std::chrono::steady_clock::now() < deadline) {
        process->try_wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Closing the window the way an interrupt does: the guest is asked to close.
    process->signal(SIGTERM);
    auto status = process->wait(std::chrono::milliseconds(4 * kTimeout.count()));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (ExitStatus{true, 0, 0})) << read_text(dir / "devhost.err");
    // Read again, since the program may have logged more between the last poll and its exit.
    err = read_text(dir / "devhost.err");
    EXPECT_NE(err.find("Window size 960x600"), std::string::npos) << err;
    // The requested size must not show up even briefly, so opening at 1000x640 and then shrinking
    // to 960x600 would fail too.
    EXPECT_EQ(err.find("Window size 1000x640"), std::string::npos) << err;
}

TEST(devhostProgram, RefusesWindowModeWithoutADisplay) {
    TempDir dir;
    std::vector<std::string> args = {"--window"};
    auto common = guest_args(dir);
    args.insert(args.end(), common.begin(), common.end());
    // Both display variables are overridden, so the result does not depend on the desktop session
    // the tests run in.
    auto run = run_devhost(dir, args, std::nullopt, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(run.status, (ExitStatus{true, 2, 0}));
    EXPECT_NE(run.err.find("window mode needs a display"), std::string::npos) << run.err;
}

TEST(devhostProgram, ExplainsABadCommandLine) {
    TempDir dir;
    // There is no guest program on this command line either, yet the bad size is what gets
    // reported.
    auto run = run_devhost(dir, {"--size", "big"});
    EXPECT_EQ(run.status, (ExitStatus{true, 2, 0}));
    EXPECT_NE(run.err.find("devhost: --size: expected WIDTHxHEIGHT"), std::string::npos) << run.err;
    // Help that was asked for is a success and goes to stdout, unlike the error above, which goes
    // to stderr.
    auto help = run_devhost(dir, {"--help"});
    EXPECT_EQ(help.status, (ExitStatus{true, 0, 0}));
    EXPECT_NE(help.out.find("Usage: devhost [options] -- <guest program> [args...]"),
              std::string::npos);
}

}  // namespace
}  // namespace devhost
