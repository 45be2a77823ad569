// A guest for start-up tests: the framework's runtime and frame loop and nothing else. It
// presents solid frames whose colour changes with every input event; the framework
// answers metrics requests, reallocates the ring on resize and ends on CloseWindow or
// Shutdown.
//
// MINIMAL_GUEST_APP picks the capabilities of one application (jumpboard, folioview,
// plugbay, taskloom, teamhall, scribepad; default scribepad).

#include <cstdint>
#include <cstring>
#include <string>
#include <variant>

#include "minimal_guest_colors.hpp"
#include "runtime/frame_loop.hpp"
#include "runtime/guest_capabilities.hpp"
#include "runtime/guest_runtime.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"

namespace {

namespace fw = zorvan::framework;
namespace ipc = zorvan::framework::ipc;

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("zorvan_minimal_guest");
    return log;
}

std::optional<ipc::GuestCapabilities> capabilities_for(const std::string& app) {
    namespace caps = fw::capabilities;
    if (app == "jumpboard") return caps::kJumpboard;
    if (app == "folioview") return caps::kFolioview;
    if (app == "plugbay") return caps::kPlugbay;
    if (app == "taskloom") return caps::kTaskloom;
    if (app == "teamhall") return caps::kTeamhall;
    if (app == "scribepad") return caps::kScribepad;
    return std::nullopt;
}

// Fills the whole current surface with the colour of the input seen so far.
class SolidFill final : public fw::FrameRenderer {
public:
    zorvan::Result<void, std::string> take(fw::GuestRuntime&,
                                           const std::vector<fw::AppMessage>& messages) override {
        for (const auto& m : messages) {
            if (std::holds_alternative<fw::AppMessage::Hid>(m.value)) ++input_events_;
        }
        return {};
    }
    zorvan::Result<bool, std::string> render(fw::GuestRuntime& runtime) override {
        auto allocator = runtime.gpu_allocator();
        if (!allocator) return zorvan::unexpected(std::move(allocator).error());
        auto surface = (*allocator)->current_surface();
        if (!surface) return zorvan::unexpected(std::move(surface).error());
        fill(**surface, minimal_guest::fill_color(input_events_));
        return true;
    }
    void presented(fw::GpuSurface*) override {}

private:
    static void fill(const fw::GpuSurface& surface, std::array<std::uint8_t, 4> bgra) {
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, bgra.data(), 4);
        for (std::uint32_t y = 0; y < surface.height; ++y) {
            auto* row = surface.base_address + static_cast<std::size_t>(y) * surface.bytes_per_row;
            for (std::uint32_t x = 0; x < surface.width; ++x) std::memcpy(row + x * 4, &pixel, 4);
        }
    }

    std::uint64_t input_events_ = 0;
};

}  // namespace

int main() {
    zorvan::log::init("info");
    std::string app = zorvan::env_utf8("MINIMAL_GUEST_APP").value_or("scribepad");
    auto capabilities = capabilities_for(app);
    if (!capabilities) {
        logger()->error("Unknown MINIMAL_GUEST_APP: {}", app);
        return 2;
    }

    auto runtime = fw::GuestRuntime::new_with_capabilities(*capabilities);
    if (!runtime) {
        logger()->error("{}", runtime.error());
        return 1;
    }
    logger()->info("Connected to host, guest_id={}", runtime->init_data().guest_id.to_string());

    SolidFill renderer;
    if (auto ran = fw::run_frame_loop(*runtime, renderer, {}); !ran) {
        logger()->error("{}", ran.error());
        return 1;
    }
    logger()->info("Guest finished");
    return 0;
}
