/*
 * Checks how a list of arguments becomes either a CommandLine or an error text. Two tests feed
 * whole command lines that must parse, and compare the host options, the guest command and the
 * options outside the host part with the expected values. Another covers asking for help, which
 * must work without a guest. The last runs a table of faulty command lines and looks for a telling
 * piece of text in each error. No guest is started and no socket is opened.
 */
#include "devhost/command_line.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace devhost {
namespace {

// Takes the vector by value so that a test can write its arguments as a braced list in the call.
// The views point at string literals, which outlive every test, so nothing here can dangle.
Result<CommandLine, std::string> parse(std::vector<std::string_view> args) {
    return parse_command_line(args);
}

TEST(devhostCommandLine, ReadsEveryOptionAndTheGuestCommand) {
    // The list mixes both ways of giving a value: "--scale=2" joins it to the option, the others
    // pass it as the next argument.
    auto cl = parse({"--size",
                     "900x580",
                     "--scale=2",
                     "--color-scheme",
                     "dark",
                     "--client-id",
                     "c1",
                     "--language",
                     "de",
                     "--locale",
                     "de_CH",
                     "--hidden",
                     "--data-dir",
                     "/d",
                     "--app-id",
                     "notes",
                     "--env",
                     "A=b=c",
                     "--socket-name",
                     "/tmp/x/s",
                     "--timeout-ms",
                     "500",
                     "--script",
                     "-",
                     "--frames-dir",
                     "out",
                     "--frame-every",
                     "10",
                     "--title",
                     "T",
                     "--window-id",
                     "w1",
                     "--",
                     "guest",
                     "--size",
                     "x"});
    ASSERT_TRUE(cl) << cl.error();
    const HostOptions& h = cl->host;
    EXPECT_EQ(h.width, 900u);
    EXPECT_EQ(h.height, 580u);
    EXPECT_EQ(h.scale, 2.0f);
    EXPECT_EQ(h.color_scheme, ipc::ColorScheme::Dark);
    EXPECT_EQ(h.client_id, "c1");
    EXPECT_EQ(h.language, "de");
    EXPECT_EQ(h.locale, "de_CH");
    EXPECT_TRUE(h.start_hidden);
    EXPECT_EQ(h.data_dir, "/d");
    EXPECT_EQ(h.app_id, "notes");
    ASSERT_EQ(h.guest_env.size(), 1u);
    // The text is split at the first "=" only: "A=b=c" gives the name "A" and the value "b=c".
    EXPECT_EQ(h.guest_env[0], (std::pair<std::string, std::string>{"A", "b=c"}));
    EXPECT_EQ(h.socket_name, "/tmp/x/s");
    EXPECT_EQ(h.timeout, std::chrono::milliseconds(500));
    EXPECT_EQ(h.window_title, "T");
    EXPECT_EQ(h.window_id, "w1");
    // A lone "-" must be taken as the value of --script, not as the start of another option.
    EXPECT_EQ(cl->script, "-");
    EXPECT_EQ(cl->frames_dir, "out");
    EXPECT_EQ(cl->frame_every, 10u);
    EXPECT_FALSE(cl->window);
    // Everything after "--" belongs to the guest, options included.
    EXPECT_EQ(h.guest_argv, (std::vector<std::string>{"guest", "--size", "x"}));
}

TEST(devhostCommandLine, DefaultsAndAGuestWithoutSeparator) {
    // Without "--", the first argument that is not an option begins the guest command, so "arg"
    // goes to the guest too.
    auto cl = parse({"--window", "/bin/guest", "arg"});
    ASSERT_TRUE(cl) << cl.error();
    EXPECT_TRUE(cl->window);
    EXPECT_EQ(cl->host.width, 800u);
    EXPECT_EQ(cl->host.height, 600u);
    EXPECT_EQ(cl->host.scale, 1.0f);
    EXPECT_EQ(cl->host.color_scheme, ipc::ColorScheme::System);
    // Both ids stay unset when not given, so later code can tell "not given" from a given value.
    EXPECT_FALSE(cl->host.client_id);
    EXPECT_FALSE(cl->host.app_id);
    EXPECT_EQ(cl->host.guest_argv, (std::vector<std::string>{"/bin/guest", "arg"}));
}

TEST(devhostCommandLine, HelpNeedsNoGuest) {
    auto cl = parse({"--help"});
    ASSERT_TRUE(cl) << cl.error();
    EXPECT_TRUE(cl->help);
    EXPECT_NE(usage().find("wait-frame"), std::string::npos);
}

TEST(devhostCommandLine, RejectsBadInputWithAClearMessage) {
    struct Case {
        std::vector<std::string_view> args;
        std::string_view message;
    };
    // Each faulty option is followed by "--" and a guest where the fault allows it, so that the
    // missing guest cannot be the error that is found.
    std::vector<Case> cases = {
        {{}, "no guest program given"},
        {{"--"}, "no guest program given"},
        {{"--bogus", "--", "g"}, "unknown option --bogus"},
        {{"--size", "800", "--", "g"}, "--size: expected WIDTHxHEIGHT"},
        {{"--size", "0x600", "--", "g"}, "--size: size must not be 0"},
        {{"--size", "80ax600", "--", "g"}, "--size: \"80a\" is not a valid number"},
        {{"--scale", "0", "--", "g"}, "--scale must be above 0"},
        {{"--scale", "-1", "--", "g"}, "--scale must be above 0"},
        {{"--color-scheme", "blue", "--", "g"}, "--color-scheme: expected system, light or dark"},
        {{"--timeout-ms", "0", "--", "g"}, "--timeout-ms must be above 0"},
        {{"--frame-every", "0", "--", "g"}, "--frame-every must be above 0"},
        {{"--env", "=x", "--", "g"}, "--env: expected NAME=VALUE"},
        {{"--app-id", "a/b", "--", "g"}, "--app-id: \"a/b\" is not a single folder name"},
        {{"--app-id", "..", "--", "g"}, "--app-id: \"..\" is not a single folder name"},
        {{"--script"}, "--script needs a value"},
        {{"--hidden=1", "--", "g"}, "--hidden takes no value"},
        {{"--window", "--script", "s", "--", "g"}, "cannot be used together"},
    };
    for (const auto& c : cases) {
        auto cl = parse(c.args);
        ASSERT_FALSE(cl) << c.message;
        // The message is searched for, not compared whole, so the wording around it may change
        // freely. The last row relies on this, as its text names neither of the two options.
        EXPECT_NE(cl.error().find(c.message), std::string::npos) << cl.error();
    }
}

}  // namespace
}  // namespace devhost
