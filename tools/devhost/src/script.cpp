/*
 * Turns script lines into commands and carries them out against a guest. parse_line splits a line
 * into words, checks the arguments and fills one alternative of Command without touching the host,
 * so a script can be checked before anything is sent. Runner::run then visits the command, calls
 * the matching Host functions and writes results to out_. The Runner keeps the last pointer
 * position between commands, since scroll has no coordinates of its own. Errors travel as strings
 * in Result, and a command of several steps stops at the first one that fails.
 */
#include "devhost/script.hpp"

#include <charconv>
#include <cmath>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "devhost/input_events.hpp"
#include "devhost/png_file.hpp"

namespace devhost::script {
namespace {

// Splits off the first word; `rest` is what follows the single space after it.
struct Words {
    // These are views into the caller's line, so a Words must not outlive it; text that a command
    // keeps is copied into a std::string.
    std::vector<std::string_view> words;
    std::string_view rest_after_first;  // the raw text after the command name
};

// Spaces and tabs both separate words, and a run of them counts as one. For "text  a b", with two
// spaces after the name, the words are text, a and b, while rest_after_first is " a b".
Words split(std::string_view line) {
    Words out;
    std::size_t i = 0;
    bool first = true;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        out.words.push_back(line.substr(start, i - start));
        if (first) {
            first = false;
            // Text arguments keep their spaces: only the one separator goes.
            out.rest_after_first = i < line.size() ? line.substr(i + 1) : std::string_view();
        }
    }
    return out;
}

// The word must be used up whole: "12x" stops at the x and is refused, as is a leading '+' or a
// value out of range for T. An unsigned T also refuses "-1".
template <typename T>
Result<T, std::string> number(std::string_view word, std::string_view what) {
    T value{};
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size()) {
        return unexpected(fmt::format("{}: \"{}\" is not a valid number", what, word));
    }
    return value;
}

Result<float, std::string> coordinate(std::string_view word, std::string_view what) {
    auto value = number<float>(word, what);
    // from_chars accepts "inf" and "nan" as floats; without this test they would go out as
    // positions or scroll amounts.
    if (value && !std::isfinite(*value)) {
        return unexpected(fmt::format("{}: \"{}\" is not a finite number", what, word));
    }
    return value;
}

Result<bool, std::string> flag(std::string_view word, std::string_view what) {
    if (word == "1") return true;
    if (word == "0") return false;
    return unexpected(fmt::format("{}: expected 0 or 1, got \"{}\"", what, word));
}

Result<Millis, std::string> millis(std::string_view word, std::string_view what) {
    // Read as signed so that "-5" gets the message about negative values instead of the one about
    // invalid numbers.
    auto value = number<std::int64_t>(word, what);
    if (!value) return unexpected(std::move(value).error());
    if (*value < 0) return unexpected(fmt::format("{}: must not be negative", what));
    return Millis(*value);
}

std::string arity(std::string_view name, std::string_view usage) {
    return fmt::format("{}: usage: {}", name, usage);
}

// Shared by click, pointer-down and pointer-up: T must be built from x, y and button in that order
// and be an alternative of Command. The words must not be empty, which parse_line has checked.
template <typename T>
Result<std::optional<Command>, std::string> pointer(const Words& w, std::string_view usage) {
    std::string_view name = w.words[0];
    if (w.words.size() != 3 && w.words.size() != 4) return unexpected(arity(name, usage));
    auto x = coordinate(w.words[1], name);
    if (!x) return unexpected(std::move(x).error());
    auto y = coordinate(w.words[2], name);
    if (!y) return unexpected(std::move(y).error());
    T command{*x, *y, ipc::MouseButton::Left};
    if (w.words.size() == 4) {
        auto button = mouse_button_from_name(w.words[3]);
        if (!button) {
            return unexpected(
                fmt::format("{}: unknown button \"{}\" (left, right, middle, back, "
                            "forward)",
                            name, w.words[3]));
        }
        command.button = *button;
    }
    return std::optional<Command>(command);
}

}  // namespace

// Kept in step by hand: a command or argument changed in parse_line must be changed here too, and
// in the usage string passed to arity.
std::string_view command_help() {
    return "  wait-frame [timeout_ms]       wait for a frame rendered after everything sent so "
           "far\n"
           "  click x y [button]            pointer move there, down and up (button: left right "
           "middle back forward)\n"
           "  pointer-down x y [button]\n"
           "  pointer-up x y [button]\n"
           "  move x y                      pointer move\n"
           "  key [mods+]<KeyCode> [text]   key down (with its text) and key up; e.g. key Enter, "
           "key A a, key ctrl+C (mods: ctrl shift alt meta)\n"
           "  text <string>                 type the rest of the line, one key per character\n"
           "  paste <string>                paste the rest of the line\n"
           "  scroll dx dy [lines|pixels]   scroll at the last pointer position (default lines)\n"
           "  resize w h [scale]            new logical window size\n"
           "  visibility <0|1> <0|1>        visible, minimized\n"
           "  metrics a b                   request metrics and check the echo\n"
           "  snapshot <file.png>           write the presented frame as PNG\n"
           "  sleep ms                      keep handling the guest's messages for ms\n"
           "  close                         close the window\n"
           "  shutdown [code]               ask the guest to shut down\n"
           "  expect-exit [code [timeout_ms]]  wait for the guest to end with code (default 0)\n"
           "  # comment\n";
}

// There are three outcomes: an error for a malformed line, an empty optional for a blank line or a
// comment, and otherwise a command. Callers must test both levels, as the empty optional is a
// success with nothing to run.
Result<std::optional<Command>, std::string> parse_line(std::string_view line) {
    // Splitting input at newlines leaves the carriage return of a CRLF ending, which would
    // otherwise join the last word or the text to type.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Words w = split(line);
    // A '#' marks a comment at the start of the first word; later in the line it is ordinary text,
    // as in "text #1". The code below and pointer() index words[0] on the strength of this return.
    if (w.words.empty() || w.words[0].front() == '#') return std::optional<Command>();
    std::string_view name = w.words[0];
    std::size_t n = w.words.size();

    if (name == "wait-frame") {
        if (n > 2) return unexpected(arity(name, "wait-frame [timeout_ms]"));
        WaitFrame c;
        if (n == 2) {
            auto t = millis(w.words[1], name);
            if (!t) return unexpected(std::move(t).error());
            c.timeout = *t;
        }
        return std::optional<Command>(c);
    }
    if (name == "click") return pointer<Click>(w, "click x y [button]");
    if (name == "pointer-down") return pointer<PointerDown>(w, "pointer-down x y [button]");
    if (name == "pointer-up") return pointer<PointerUp>(w, "pointer-up x y [button]");
    if (name == "move") {
        if (n != 3) return unexpected(arity(name, "move x y"));
        auto x = coordinate(w.words[1], name);
        if (!x) return unexpected(std::move(x).error());
        auto y = coordinate(w.words[2], name);
        if (!y) return unexpected(std::move(y).error());
        return std::optional<Command>(Move{*x, *y});
    }
    if (name == "key") {
        if (n < 2) return unexpected(arity(name, "key <KeyCode> [text]"));
        // Modifiers come before the key, each followed by "+".
        std::string_view key_name = w.words[1];
        ipc::KeyModifiers modifiers;
        // Takes one modifier off per turn: "ctrl+shift+C" sets ctrl, then shift, and leaves "C". A
        // '+' at the front ends the loop, and what remains goes to the key lookup as it is.
        for (std::size_t plus = key_name.find('+'); plus != std::string_view::npos && plus > 0;
             plus = key_name.find('+')) {
            std::string_view mod = key_name.substr(0, plus);
            if (mod == "ctrl") {
                modifiers.ctrl = true;
            } else if (mod == "shift") {
                modifiers.shift = true;
            } else if (mod == "alt") {
                modifiers.alt = true;
            } else if (mod == "meta") {
                modifiers.meta = true;
            } else {
                return unexpected(
                    fmt::format("key: unknown modifier \"{}\" (ctrl, shift, alt, meta)", mod));
            }
            key_name.remove_prefix(plus + 1);
        }
        auto key = key_code_from_name(key_name);
        if (!key) return unexpected(fmt::format("key: unknown key \"{}\"", w.words[1]));
        Key c{*key, std::nullopt, modifiers};
        // The text is everything after the key name and one space, so " " can be typed.
        std::string_view rest = w.rest_after_first;
        // For "key A a", rest is "A a" and the word is found at 0 with length 1, so 2 characters
        // go and "a" stays. The find allows for extra blanks before the key, and min covers "key
        // A", where nothing follows. It looks for words[1] because key_name has lost its modifiers
        // by now.
        rest.remove_prefix(std::min(rest.size(), rest.find(w.words[1]) + w.words[1].size() + 1));
        if (!rest.empty()) {
            // Checked while parsing, so a script that is parsed ahead reports bad bytes before it
            // sends anything; the split characters are not used here.
            if (!utf8_characters(rest))
                return unexpected(std::string("key: text is not valid UTF-8"));
            c.text = std::string(rest);
        }
        return std::optional<Command>(c);
    }
    if (name == "text" || name == "paste") {
        // Blanks alone make no second word and are refused as missing text, but blanks around
        // other text are kept.
        if (n < 2) return unexpected(arity(name, std::string(name) + " <string>"));
        std::string text(w.rest_after_first);
        if (!utf8_characters(text)) {
            return unexpected(fmt::format("{}: text is not valid UTF-8", name));
        }
        if (name == "text") return std::optional<Command>(Text{std::move(text)});
        return std::optional<Command>(Paste{std::move(text)});
    }
    if (name == "scroll") {
        if (n != 3 && n != 4) return unexpected(arity(name, "scroll dx dy [lines|pixels]"));
        auto dx = coordinate(w.words[1], name);
        if (!dx) return unexpected(std::move(dx).error());
        auto dy = coordinate(w.words[2], name);
        if (!dy) return unexpected(std::move(dy).error());
        Scroll c{*dx, *dy, false};
        if (n == 4) {
            if (w.words[3] == "pixels") {
                c.pixels = true;
            } else if (w.words[3] != "lines") {
                return unexpected(
                    fmt::format("scroll: expected lines or pixels, got \"{}\"", w.words[3]));
            }
        }
        return std::optional<Command>(c);
    }
    if (name == "resize") {
        if (n != 3 && n != 4) return unexpected(arity(name, "resize w h [scale]"));
        // Whole unsigned numbers: "800.5" and "-1" already fail in number, so zero is what remains
        // to be tested.
        auto width = number<std::uint32_t>(w.words[1], name);
        if (!width) return unexpected(std::move(width).error());
        auto height = number<std::uint32_t>(w.words[2], name);
        if (!height) return unexpected(std::move(height).error());
        if (*width == 0 || *height == 0)
            return unexpected(std::string("resize: size must not be 0"));
        // An omitted scale stays nullopt and reaches Host::resize that way.
        Resize c{*width, *height, std::nullopt};
        if (n == 4) {
            auto scale = coordinate(w.words[3], name);
            if (!scale) return unexpected(std::move(scale).error());
            if (!(*scale > 0.0f) || *scale > 16.0f) {
                return unexpected(std::string("resize: scale must be above 0 and at most 16"));
            }
            c.scale = *scale;
        }
        return std::optional<Command>(c);
    }
    if (name == "visibility") {
        if (n != 3) return unexpected(arity(name, "visibility <visible 0|1> <minimized 0|1>"));
        auto visible = flag(w.words[1], name);
        if (!visible) return unexpected(std::move(visible).error());
        auto minimized = flag(w.words[2], name);
        if (!minimized) return unexpected(std::move(minimized).error());
        return std::optional<Command>(Visibility{*visible, *minimized});
    }
    if (name == "metrics") {
        if (n != 3) return unexpected(arity(name, "metrics a b"));
        auto a = number<std::uint64_t>(w.words[1], name);
        if (!a) return unexpected(std::move(a).error());
        auto b = number<std::uint64_t>(w.words[2], name);
        if (!b) return unexpected(std::move(b).error());
        return std::optional<Command>(Metrics{*a, *b});
    }
    if (name == "snapshot") {
        // More than two words are allowed because the path is the raw rest of the line: a file
        // name may contain spaces, and trailing blanks belong to it as well.
        if (n < 2) return unexpected(arity(name, "snapshot <file.png>"));
        return std::optional<Command>(Snapshot{std::string(w.rest_after_first)});
    }
    if (name == "sleep") {
        if (n != 2) return unexpected(arity(name, "sleep ms"));
        auto t = millis(w.words[1], name);
        if (!t) return unexpected(std::move(t).error());
        return std::optional<Command>(Sleep{*t});
    }
    if (name == "close") {
        if (n != 1) return unexpected(arity(name, "close"));
        return std::optional<Command>(Close{});
    }
    if (name == "shutdown") {
        if (n > 2) return unexpected(arity(name, "shutdown [code]"));
        Shutdown c;
        if (n == 2) {
            auto code = number<std::uint32_t>(w.words[1], name);
            if (!code) return unexpected(std::move(code).error());
            c.code = *code;
        }
        return std::optional<Command>(c);
    }
    if (name == "expect-exit") {
        if (n > 3) return unexpected(arity(name, "expect-exit [code [timeout_ms]]"));
        ExpectExit c;
        if (n >= 2) {
            // Parsed as int, so a negative code is accepted, unlike the unsigned code of shutdown.
            // A timeout can be given only after a code, since the arguments are told apart by
            // position.
            auto code = number<int>(w.words[1], name);
            if (!code) return unexpected(std::move(code).error());
            c.code = *code;
        }
        if (n == 3) {
            auto t = millis(w.words[2], name);
            if (!t) return unexpected(std::move(t).error());
            c.timeout = *t;
        }
        return std::optional<Command>(c);
    }
    return unexpected(fmt::format("unknown command \"{}\"", name));
}

// Carries out one parsed command. The branch is chosen by type at compile time; a new alternative
// of Command needs a branch of its own here, or the lambda would reach its end without returning a
// value.
Result<void, std::string> Runner::run(const Command& command) {
    return std::visit(
        [&](const auto& c) -> Result<void, std::string> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, WaitFrame>) {
                // Asks for a fresh frame, where snapshot below makes do with one that has already
                // come.
                auto frame = host_.wait_fresh_frame(c.timeout);
                if (!frame) return unexpected(std::move(frame).error());
                out_ << fmt::format("frame epoch={} frame={} surface={}\n", frame->epoch,
                                    frame->frame_id, frame->surface_index);
                return {};
            } else if constexpr (std::is_same_v<T, Click>) {
                // Stored before the sends, so the position changes even when one of them fails; a
                // later scroll reads it.
                pointer_x_ = c.x;
                pointer_y_ = c.y;
                // A real pointer reaches the place before it presses there.
                if (auto ok = host_.send_input(pointer_move(c.x, c.y)); !ok) return ok;
                if (auto ok = host_.send_input(pointer_down(c.x, c.y, c.button)); !ok) return ok;
                return host_.send_input(pointer_up(c.x, c.y, c.button));
            } else if constexpr (std::is_same_v<T, PointerDown>) {
                pointer_x_ = c.x;
                pointer_y_ = c.y;
                return host_.send_input(pointer_down(c.x, c.y, c.button));
            } else if constexpr (std::is_same_v<T, PointerUp>) {
                pointer_x_ = c.x;
                pointer_y_ = c.y;
                return host_.send_input(pointer_up(c.x, c.y, c.button));
            } else if constexpr (std::is_same_v<T, Move>) {
                pointer_x_ = c.x;
                pointer_y_ = c.y;
                return host_.send_input(pointer_move(c.x, c.y));
            } else if constexpr (std::is_same_v<T, Key>) {
                if (auto ok = host_.send_input(key_down(c.key, c.text, c.modifiers)); !ok) {
                    return ok;
                }
                // The up event repeats the key and modifiers of the down event but carries no
                // text, so the text goes out once per command.
                return host_.send_input(key_up(c.key, c.modifiers));
            } else if constexpr (std::is_same_v<T, Text>) {
                // The whole text becomes events before the first is sent. "Hi" makes four: H down
                // and up with shift, then i down and up without.
                auto events = typing_events(c.text);
                if (!events) return unexpected(std::move(events).error());
                for (const auto& event : *events) {
                    // A failed send ends the command with the earlier characters already sent.
                    if (auto ok = host_.send_input(event); !ok) return ok;
                }
                return {};
            } else if constexpr (std::is_same_v<T, Paste>) {
                return host_.send_input(paste(c.text));
            } else if constexpr (std::is_same_v<T, Scroll>) {
                auto delta = c.pixels ? ipc::ScrollDelta::pixels(c.dx, c.dy)
                                      : ipc::ScrollDelta::lines(c.dx, c.dy);
                // Uses the position left by the last click, pointer-down, pointer-up or move.
                return host_.send_input(scroll(pointer_x_, pointer_y_, delta));
            } else if constexpr (std::is_same_v<T, Resize>) {
                return host_.resize(c.width, c.height, c.scale);
            } else if constexpr (std::is_same_v<T, Visibility>) {
                return host_.set_visibility(c.visible, c.minimized);
            } else if constexpr (std::is_same_v<T, Metrics>) {
                auto report = host_.request_metrics(c.echo_1, c.echo_2);
                if (!report) return unexpected(std::move(report).error());
                out_ << fmt::format("metrics echo_1={} echo_2={}\n", report->echo_1,
                                    report->echo_2);
                return {};
            } else if constexpr (std::is_same_v<T, Snapshot>) {
                // A frame first, when none has come yet.
                if (!host_.last_frame()) {
                    // Skipped once a frame has come, so the picture may be older than input just
                    // sent; a wait-frame command before the snapshot avoids that.
                    if (auto frame = host_.wait_frame(); !frame) {
                        return unexpected(std::move(frame).error());
                    }
                }
                auto image = host_.snapshot();
                if (!image) return unexpected(std::move(image).error());
                if (auto ok = write_png_file(c.path, *image); !ok) return ok;
                // Printed after the write has succeeded, so this line tells a reader of the output
                // that the file is in place.
                out_ << fmt::format("snapshot {} {}x{} frame={}\n", c.path, image->width,
                                    image->height, host_.last_frame()->frame_id);
                return {};
            } else if constexpr (std::is_same_v<T, Sleep>) {
                // Handles messages for the given time and then reports success in every case.
                host_.pump_for(c.duration);
                return {};
            } else if constexpr (std::is_same_v<T, Close>) {
                return host_.close_window();
            } else if constexpr (std::is_same_v<T, Shutdown>) {
                return host_.shutdown("devhost", c.code);
            } else if constexpr (std::is_same_v<T, ExpectExit>) {
                auto status = host_.wait_exit(c.timeout);
                if (!status) return unexpected(std::move(status).error());
                // Set before the code is compared, so a guest that ended with the wrong code still
                // counts as ended. A failed wait returns earlier and leaves the flag as it was.
                guest_ended_ = true;
                int expected = c.code.value_or(0);
                out_ << fmt::format("exit {}\n", status->describe());
                // Without a code in the script the guest must end with 0. When exited is false the
                // command fails, whatever number code holds.
                if (!status->exited || status->code != expected) {
                    return unexpected(fmt::format("expected the guest to exit with code {}, got {}",
                                                  expected, status->describe()));
                }
                return {};
            }
        },
        command);
}

}  // namespace devhost::script
