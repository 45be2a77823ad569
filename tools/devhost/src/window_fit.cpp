#include "devhost/window_fit.hpp"

namespace devhost {

std::optional<WindowSize> WindowFit::follow(const Host& host) {
    const auto& announced = host.surfaces();
    if (asked_) {
        if (host.marks_answered() < asked_->mark) return std::nullopt;
        // The guest kept the ring it had: the window keeps the size asked, the frames
        // stay at 1:1 in its corner.
        if (announced && asked_->epoch == announced->epoch) fitted_epoch_ = announced->epoch;
        asked_.reset();
    }
    if (!announced || announced->surfaces.empty()) return std::nullopt;
    if (fitted_epoch_ == announced->epoch) return std::nullopt;
    fitted_epoch_ = announced->epoch;
    const auto& first = announced->surfaces.front();
    if (first.width == 0 || first.height == 0) return std::nullopt;
    return WindowSize{first.width, first.height};
}

Result<void, std::string> WindowFit::resize(Host& host, std::uint32_t width,
                                            std::uint32_t height) {
    std::optional<std::uint32_t> epoch;
    if (const auto& announced = host.surfaces()) epoch = announced->epoch;
    if (auto sent = host.resize(width, height); !sent) return sent;
    auto mark = host.send_mark();
    if (!mark) {
        // No answer will come: rings are followed again as they arrive.
        asked_.reset();
        return unexpected(std::move(mark).error());
    }
    asked_ = Asked{*mark, epoch};
    return {};
}

}  // namespace devhost
