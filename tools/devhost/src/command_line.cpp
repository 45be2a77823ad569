/*
 * Turns devhost's argument list into a CommandLine, or into one error text that names the
 * offending option or value. The loop in parse_command_line reads options from the left until it
 * meets "--" or a word without a leading "--"; what remains becomes the guest's argv. Each value
 * is checked as it is read, so parsing stops at the first bad one, while the two rules about the
 * whole line (a guest program is present, --window and --script are not combined) are checked at
 * the end. Option values go mostly into the HostOptions inside the result, which starts out with
 * the defaults.
 */
#include "devhost/command_line.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "devhost/script.hpp"

namespace devhost {
namespace {

// The whole text has to be consumed by from_chars: "12px" stops at "p" and is refused, as are "",
// " 5" and "+5". For std::uint32_t, "-1" and values beyond 32 bits fail too. For float, "inf" and
// "nan" do parse, so a caller has to check the range itself.
template <typename T>
Result<T, std::string> parse_number(std::string_view option, std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return unexpected(fmt::format("{}: \"{}\" is not a valid number", option, text));
    }
    return value;
}

// Splits at the first "x": "800x600" gives 800 and 600. A second "x" lands in the height part, so
// "800x600x2" tries to read "600x2" as a number and fails there.
Result<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_size(std::string_view option,
                                                                        std::string_view text) {
    auto x = text.find('x');
    if (x == std::string_view::npos) {
        return unexpected(fmt::format("{}: expected WIDTHxHEIGHT, got \"{}\"", option, text));
    }
    auto w = parse_number<std::uint32_t>(option, text.substr(0, x));
    if (!w) return unexpected(std::move(w).error());
    auto h = parse_number<std::uint32_t>(option, text.substr(x + 1));
    if (!h) return unexpected(std::move(h).error());
    if (*w == 0 || *h == 0) return unexpected(fmt::format("{}: size must not be 0", option));
    return std::make_pair(*w, *h);
}

}  // namespace

// The script command list is appended from script::command_help(), so a new script command is
// documented there and not in this text. The text goes through fmt, so a literal brace added to it
// would have to be doubled.
std::string usage() {
    return fmt::format(
        "Usage: devhost [options] -- <guest program> [args...]\n"
        "\n"
        "Starts a guest program, speaks the host side of the IPC protocol to it and shows or\n"
        "records its frames. Without --script or --window it runs until the guest ends or\n"
        "devhost is interrupted.\n"
        "\n"
        "Window and host:\n"
        "  --size WxH              logical window size (default 800x600)\n"
        "  --scale F               device pixels per logical unit (default 1)\n"
        "  --title TEXT            window title (default: the guest's app id)\n"
        "  --window-id ID          window id (default main)\n"
        "  --color-scheme S        system, light or dark (default system)\n"
        "  --client-id ID          client id offered to the guest\n"
        "  --language L            language offered to the guest\n"
        "  --locale L              locale offered to the guest\n"
        "Guest:\n"
        "  --hidden                start the guest hidden (ZORVAN_START_HIDDEN=1)\n"
        "  --app-id ID             the guest's app id (ZORVAN_APP_ID; default: the program's\n"
        "                          file name), which names its data directory\n"
        "  --data-dir DIR          the guest's data directory (ZORVAN_APP_DATA_DIR)\n"
        "  --env NAME=VALUE        extra environment for the guest (repeatable)\n"
        "  --socket-name NAME      server socket: an absolute path or a bare name\n"
        "  --timeout-ms N          time-out of every wait (default 10000)\n"
        "Modes:\n"
        "  --script FILE|-         run commands from FILE or standard input\n"
        "  --window                show the guest in a window (needs a display)\n"
        "  --frames-dir DIR        write presented frames as PNG into DIR\n"
        "  --frame-every N         with --frames-dir, write every Nth frame (default 1)\n"
        "  --help                  this text\n"
        "\n"
        "Script commands, one per line:\n"
        "{}",
        script::command_help());
}

Result<CommandLine, std::string> parse_command_line(std::span<const std::string_view> args) {
    CommandLine out;
    // Shared by the option loop, value_of and the final loop that collects the guest's argv; each
    // of them goes on where the one before stopped.
    std::size_t i = 0;
    // Gives the value after "=" when there is one, otherwise consumes the next argument by
    // advancing i. That argument is taken as it stands, even if it begins with dashes: this lets
    // "--script -" work, and "--title --help" sets the title to "--help".
    auto value_of =
        [&](std::string_view option,
            std::optional<std::string_view> inline_value) -> Result<std::string_view, std::string> {
        if (inline_value) return *inline_value;
        if (i + 1 >= args.size()) return unexpected(fmt::format("{} needs a value", option));
        return args[++i];
    };

    for (; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // Everything after "--" belongs to the guest, even words that look like devhost options.
        // The ++i steps over the "--" itself.
        if (arg == "--") {
            ++i;
            break;
        }
        if (!arg.starts_with("--")) break;  // the guest program
        std::string_view option = arg;
        std::optional<std::string_view> inline_value;
        // Only the first "=" separates, so "--env=A=B=C" becomes the option "--env" with the value
        // "A=B=C".
        if (auto eq = arg.find('='); eq != std::string_view::npos) {
            option = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        // For options without a value: "--hidden=1" is an error, not a silent yes.
        auto flag = [&]() -> Result<void, std::string> {
            if (inline_value) return unexpected(fmt::format("{} takes no value", option));
            return {};
        };

        // Returns before the checks at the end, so --help works without a guest program. Options
        // to its left have already been checked and can still fail first.
        if (option == "--help") {
            if (auto ok = flag(); !ok) return unexpected(std::move(ok).error());
            out.help = true;
            return out;
        }
        if (option == "--hidden" || option == "--window") {
            if (auto ok = flag(); !ok) return unexpected(std::move(ok).error());
            (option == "--hidden" ? out.host.start_hidden : out.window) = true;
            continue;
        }
        // From here on every option takes a value, so a new flag without one has to be handled
        // above this line.
        auto value = value_of(option, inline_value);
        if (!value) return unexpected(std::move(value).error());
        std::string_view v = *value;

        if (option == "--size") {
            auto size = parse_size(option, v);
            if (!size) return unexpected(std::move(size).error());
            out.host.width = size->first;
            out.host.height = size->second;
        } else if (option == "--scale") {
            auto scale = parse_number<float>(option, v);
            if (!scale) return unexpected(std::move(scale).error());
            // Written as !(x > 0) so that NaN, for which every ordered comparison is false, is
            // refused as well. Host::create applies the same limits.
            if (!(*scale > 0.0f) || *scale > 16.0f || !std::isfinite(*scale)) {
                return unexpected(std::string("--scale must be above 0 and at most 16"));
            }
            out.host.scale = *scale;
        } else if (option == "--title") {
            out.host.window_title = std::string(v);
        } else if (option == "--window-id") {
            out.host.window_id = std::string(v);
        } else if (option == "--color-scheme") {
            if (v == "system") {
                out.host.color_scheme = ipc::ColorScheme::System;
            } else if (v == "light") {
                out.host.color_scheme = ipc::ColorScheme::Light;
            } else if (v == "dark") {
                out.host.color_scheme = ipc::ColorScheme::Dark;
            } else {
                return unexpected(
                    fmt::format("--color-scheme: expected system, light or dark, got \"{}\"", v));
            }
        } else if (option == "--client-id") {
            out.host.client_id = std::string(v);
        } else if (option == "--language") {
            out.host.language = std::string(v);
        } else if (option == "--locale") {
            out.host.locale = std::string(v);
        } else if (option == "--app-id") {
            // One folder name: the guest refuses anything else.
            if (v.empty() || v == "." || v == ".." || v.find('/') != std::string_view::npos) {
                return unexpected(fmt::format("--app-id: \"{}\" is not a single folder name", v));
            }
            out.host.app_id = std::string(v);
        } else if (option == "--data-dir") {
            if (v.empty()) return unexpected(std::string("--data-dir must not be empty"));
            out.host.data_dir = std::string(v);
        } else if (option == "--env") {
            // The name must not be empty, but the value may be: "A=" sets A to an empty text.
            // Further "=" signs stay in the value. Repeated options are appended in the order
            // given.
            auto eq = v.find('=');
            if (eq == std::string_view::npos || eq == 0) {
                return unexpected(fmt::format("--env: expected NAME=VALUE, got \"{}\"", v));
            }
            out.host.guest_env.emplace_back(std::string(v.substr(0, eq)),
                                            std::string(v.substr(eq + 1)));
        } else if (option == "--socket-name") {
            if (v.empty()) return unexpected(std::string("--socket-name must not be empty"));
            out.host.socket_name = std::string(v);
        } else if (option == "--timeout-ms") {
            auto ms = parse_number<std::uint32_t>(option, v);
            if (!ms) return unexpected(std::move(ms).error());
            if (*ms == 0) return unexpected(std::string("--timeout-ms must be above 0"));
            out.host.timeout = std::chrono::milliseconds(*ms);
        } else if (option == "--script") {
            if (v.empty()) return unexpected(std::string("--script must not be empty"));
            out.script = std::string(v);
        } else if (option == "--frames-dir") {
            if (v.empty()) return unexpected(std::string("--frames-dir must not be empty"));
            out.frames_dir = std::string(v);
        } else if (option == "--frame-every") {
            auto n = parse_number<std::uint32_t>(option, v);
            if (!n) return unexpected(std::move(n).error());
            if (*n == 0) return unexpected(std::string("--frame-every must be above 0"));
            out.frame_every = *n;
        } else {
            return unexpected(fmt::format("unknown option {}", option));
        }
    }
    // i now stands on the guest program, or at the end of args if there was none; in that case
    // guest_argv stays empty and the next check reports it.
    for (; i < args.size(); ++i) out.host.guest_argv.emplace_back(args[i]);
    if (out.host.guest_argv.empty()) {
        return unexpected(
            std::string("no guest program given (devhost [options] -- <guest> [args...])"));
    }
    if (out.window && out.script) {
        return unexpected(std::string("--window and --script cannot be used together"));
    }
    return out;
}

}  // namespace devhost
