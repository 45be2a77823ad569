#pragma once
// plugbay as a guest program: the connection to the host, the window and its face, the
// application over that face, and the framework's frame loop that turns them.

#include <memory>
#include <optional>
#include <string>

#include "main/application.hpp"
#include "platform/guest_window.hpp"
#include "runtime/guest_runtime.hpp"
#include "zorvan/common/result.hpp"

namespace plugbay {

namespace window {
class IntegrationsWindow;
}

class IntegrationsProgram {
  public:
    // From the connected runtime on: the window, its face, the scan and the first fill,
    // the scale and palette, the seven handlers; the window is shown.
    static zorvan::Result<std::unique_ptr<IntegrationsProgram>, std::string> create(
        zorvan::framework::GuestRuntime runtime);
    IntegrationsProgram(const IntegrationsProgram&) = delete;
    IntegrationsProgram& operator=(const IntegrationsProgram&) = delete;
    ~IntegrationsProgram();

    // Turns until the host asks to quit (success) or the host connection fails.
    zorvan::Result<void, std::string> run();

  private:
    explicit IntegrationsProgram(zorvan::framework::GuestRuntime runtime);

    // Released in reverse: the application (its task threads joined) and the face with
    // the handlers go before the window, and the runtime (surfaces, channel) last.
    zorvan::framework::GuestRuntime runtime_;
    std::optional<zorvan::framework::GuestWindow> guest_window_;
    std::unique_ptr<window::IntegrationsWindow> window_;
    SteadyClock clock_;
    std::unique_ptr<IntegrationsApp> app_;
};

// The program's main body; the error is what main reports after "Error: ".
zorvan::Result<void, std::string> run_integrations_app();

}  // namespace plugbay
