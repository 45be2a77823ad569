#pragma once
// taskloom against an in-process host and the stand-in AI service: each test is its
// own process (one toolkit platform per process), with its own data folder and port.

#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "runtime/guest_capabilities.hpp"
#include "support/window_harness.hpp"
#include "app/workflows_app.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/fake_ai_service.hpp"

namespace taskloom::testsupport {

namespace input = zorvan::framework::ipc::testsupport::input;
namespace ipc = zorvan::framework::ipc;
using zorvan::framework::testsupport::Pixel;
using zorvan::framework::testsupport::rgb;
using zorvan::testing::FakeAiService;
using namespace std::chrono_literals;

struct StartOptions {
    std::uint32_t width = 900;
    std::uint32_t height = 500;
    float scale = 1.0f;
    std::optional<std::string> client_id;
};

class TaskloomAppTest : public zorvan::framework::testsupport::WindowHarness {
  protected:
    void start(StartOptions options = {}) {
        zorvan::framework::testsupport::HostWindow window;
        window.width = options.width;
        window.height = options.height;
        window.scale = options.scale;
        window.client_id = options.client_id;
        auto runtime = connect(zorvan::framework::capabilities::kTaskloom, window);
        ASSERT_TRUE(runtime);

        net = std::make_unique<zorvan::net::Runtime>(2);
        AppOptions app_options;
        app_options.endpoint = fake.endpoint();
        app_options.clock = [this] { return now; };
        auto created = WorkflowsApp::create(std::move(*runtime), *net, app_options);
        ASSERT_TRUE(created) << created.error().detailed();
        app = std::move(*created);
        app->guest_window().set_pause_enabled(false);
        turn();
    }

    bool run_turn() override {
        auto going = app->turn();
        EXPECT_TRUE(going) << going.error();
        return going && *going;
    }
    QQuickItem* root() const override { return app->window().root(); }

    // A named element of the shown window; the first in drawing order.
    QQuickItem* item(const QString& name) const { return find_item(app->window().root(), name); }
    QQuickItem* item(const char* name) const { return item(QString::fromLatin1(name)); }
    // A named element inside another one.
    QQuickItem* inside(const char* outer, const char* name) const {
        return find_item(item(outer), QString::fromLatin1(name));
    }
    // Its place in the window, in physical pixels.
    QRectF rect_of(const char* name) const { return scene_rect(item(name)); }
    using WindowHarness::click_on;
    void click_on(const char* name) { click_at(rect_of(name).center()); }

    // A workflow made through the window's own handlers, with n steps, selected.
    std::string make_workflow(int steps) {
        app->window().create_workflow();
        for (int i = 0; i < steps; ++i) app->window().add_step();
        turn();
        return app->window().selected_workflow_id();
    }

    FakeAiService fake;
    Instant now = std::chrono::steady_clock::now();
    std::unique_ptr<zorvan::net::Runtime> net;
    std::unique_ptr<WorkflowsApp> app;
};

}  // namespace taskloom::testsupport
