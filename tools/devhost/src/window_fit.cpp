#include "devhost/window_fit.hpp"

namespace devhost {

std::optional<WindowSize> WindowFit::follow(const Host& host) {
    const auto& announced = host.surfaces();
    if (!announced || announced->surfaces.empty()) return std::nullopt;
    if (fitted_epoch_ == announced->epoch) return std::nullopt;
    fitted_epoch_ = announced->epoch;
    const auto& first = announced->surfaces.front();
    if (first.width == 0 || first.height == 0) return std::nullopt;
    return WindowSize{first.width, first.height};
}

}  // namespace devhost
