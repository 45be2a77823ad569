#pragma once
// Script mode: one command per line, run against a started Host.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "devhost/host.hpp"
#include "ipc/messages.hpp"
#include "zorvan/common/result.hpp"

namespace devhost::script {

namespace ipc = zorvan::framework::ipc;
using Millis = std::chrono::milliseconds;

struct WaitFrame {
    std::optional<Millis> timeout;
};
struct Click {
    float x = 0, y = 0;
    ipc::MouseButton button = ipc::MouseButton::Left;
};
struct PointerDown {
    float x = 0, y = 0;
    ipc::MouseButton button = ipc::MouseButton::Left;
};
struct PointerUp {
    float x = 0, y = 0;
    ipc::MouseButton button = ipc::MouseButton::Left;
};
struct Move {
    float x = 0, y = 0;
};
struct Key {
    ipc::KeyCode key;
    std::optional<std::string> text;
    ipc::KeyModifiers modifiers{};  // held with the key: "ctrl+C", "meta+shift+A"
};
struct Text {
    std::string text;
};
struct Paste {
    std::string text;
};
struct Scroll {
    float dx = 0, dy = 0;
    bool pixels = false;  // else lines
};
struct Resize {
    std::uint32_t width = 0, height = 0;
    std::optional<float> scale;
};
struct Visibility {
    bool visible = true, minimized = false;
};
struct Metrics {
    std::uint64_t echo_1 = 0, echo_2 = 0;
};
struct Snapshot {
    std::string path;
};
struct Sleep {
    Millis duration{0};
};
struct Close {};
struct Shutdown {
    std::uint32_t code = 0;
};
struct ExpectExit {
    std::optional<int> code;  // absent: 0
    std::optional<Millis> timeout;
};

using Command =
    std::variant<WaitFrame, Click, PointerDown, PointerUp, Move, Key, Text, Paste, Scroll, Resize,
                 Visibility, Metrics, Snapshot, Sleep, Close, Shutdown, ExpectExit>;

// One line; nullopt for a blank line or a comment ("#"). Errors name what is wrong.
Result<std::optional<Command>, std::string> parse_line(std::string_view line);

// The command list that --help prints.
std::string_view command_help();

class Runner {
  public:
    Runner(Host& host, std::ostream& out) : host_(host), out_(out) {}

    Result<void, std::string> run(const Command& command);
    // Whether an expect-exit has seen the guest end.
    bool guest_ended() const { return guest_ended_; }

  private:
    Host& host_;
    std::ostream& out_;
    float pointer_x_ = 0, pointer_y_ = 0;  // where scroll happens
    bool guest_ended_ = false;
};

}  // namespace devhost::script
