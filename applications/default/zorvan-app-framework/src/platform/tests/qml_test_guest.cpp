// A guest used only by tests: the framework's frame loop around the small test window.
// It logs the window's callbacks so that a test can see them.
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtQuick/QQuickItem>

#include <cstdio>

#include "platform/guest_window.hpp"
#include "runtime/guest_runtime.hpp"
#include "zorvan/common/logging.hpp"

// Each setup stage returns a result that is tested before the next stage uses it. A failure prints
// its text to stderr and ends the process with 1.
int main() {
    using namespace zorvan::framework;
    zorvan::log::init("info");
    auto log = zorvan::log::get("qml_test_guest");
    auto runtime = GuestRuntime::new_with_capabilities(capabilities::kScribepad);
    if (!runtime) {
        std::fprintf(stderr, "Error: %s\n", runtime.error().c_str());
        return 1;
    }
    log->info("Connected to host, guest_id={}", ipc::debug_text(runtime->init_data().guest_id));
    auto window = GuestWindow::from_runtime(*runtime);
    if (!window) {
        std::fprintf(stderr, "Error: %s\n", window.error().c_str());
        return 1;
    }
    auto root = window->load(QUrl("qrc:/qt/qml/ZorvanPlatformTest/tests/TestWindow.qml"));
    if (!root) {
        std::fprintf(stderr, "Error: %s\n", root.error().c_str());
        return 1;
    }
    // The last values logged. They begin at 0 and empty, so a window that starts that way logs
    // nothing until something changes.
    int clicks = 0;
    QString typed;
    // The step compares properties once a turn, so two clicks between turns give one line with the
    // final count, such as "clicked 2". It always continues, so the loop ends only on a requested
    // quit or an error.
    auto ran = run_frame_loop(
        *runtime, *window,
        [&](const std::vector<AppMessage>&) -> zorvan::Result<StepOutcome, std::string> {
            // A missing property reads as an invalid QVariant, which toInt turns into 0.
            if (int now = (*root)->property("clicks").toInt(); now != clicks) {
                clicks = now;
                log->info("clicked {}", clicks);
            }
            if (QString now = (*root)->property("typed").toString(); now != typed) {
                typed = now;
                log->info("typed \"{}\"", typed.toStdString());
            }
            return StepOutcome::Continue;
        });
    if (!ran) {
        std::fprintf(stderr, "Error: %s\n", ran.error().c_str());
        return 1;
    }
    log->info("Exiting test guest");
    return 0;
}
