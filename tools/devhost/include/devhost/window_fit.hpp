#pragma once
// devhost's window shows the guest's frames at 1:1: it takes the size of the surfaces the
// guest announces, in screen pixels, and follows each later announcement.

#include <cstdint>
#include <optional>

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
    // nothing new was announced.
    std::optional<WindowSize> follow(const Host& host);

  private:
    std::optional<std::uint32_t> fitted_epoch_;
};

}  // namespace devhost
