#pragma once
// devhost's window shows the guest's frames at 1:1: it takes the size of the surfaces the
// guest announces, in screen pixels, and follows each later announcement, except those
// the guest made before it handled the newest resize the window asked for.

#include <cstdint>
#include <optional>
#include <string>

#include "devhost/host.hpp"

namespace devhost {

struct WindowSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

class WindowFit {
  public:
    // The size the window takes for a ring announced since the last call; none when
    // nothing new was announced, and none while a resize asked through resize() is still
    // on its way: a ring then answers an older resize (or none), and taking its size
    // would undo the person's newer one. Once the guest has handled that resize, a ring
    // announced since it was asked is followed (the guest keeps a size of its own).
    std::optional<WindowSize> follow(const Host& host);
    // Asks the guest for a new logical size with a mark behind it: the guest announces
    // its answer, if any, before it answers the mark.
    Result<void, std::string> resize(Host& host, std::uint32_t width, std::uint32_t height);

  private:
    struct Asked {
        std::uint64_t mark = 0;
        std::optional<std::uint32_t> epoch;  // the ring announced when it was asked
    };
    std::optional<std::uint32_t> fitted_epoch_;
    std::optional<Asked> asked_;
};

}  // namespace devhost
