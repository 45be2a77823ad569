#pragma once
// The editor against an in-process host and the stand-in AI service: each test is its
// own process (one toolkit platform per process), with its own folders and port.

#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "editor_app.hpp"
#include "runtime/guest_capabilities.hpp"
#include "support/window_harness.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/fake_ai_service.hpp"

namespace scribepad::testsupport {

namespace ipc = zorvan::framework::ipc;
namespace input = zorvan::framework::ipc::testsupport::input;
using zorvan::framework::testsupport::Pixel;
using zorvan::framework::testsupport::rgb;
using zorvan::testing::FakeAiService;
using zorvan::testing::FakeAiStep;
using namespace std::chrono_literals;

struct StartOptions {
    std::uint32_t width = 800;
    std::uint32_t height = 600;
    float scale = 1.0f;
    ipc::ColorScheme color_scheme = ipc::ColorScheme::System;
    std::optional<std::string> ai_endpoint;  // absent: the fake service
    bool wait_for_ai = true;
    std::optional<Clock> clock;  // absent: the steady clock
};

class EditorAppTest : public zorvan::framework::testsupport::WindowHarness {
  protected:
    void SetUp() override {
        WindowHarness::SetUp();
        docs = host.dir() / "docs";
        setenv("ZORVAN_DOCUMENTS_DIR", docs.c_str(), 1);
        fs::create_directories(docs);
    }

    void start(StartOptions options = {}) {
        zorvan::framework::testsupport::HostWindow window;
        window.width = options.width;
        window.height = options.height;
        window.scale = options.scale;
        window.color_scheme = options.color_scheme;
        auto runtime = connect(zorvan::framework::capabilities::kScribepad, window);
        ASSERT_TRUE(runtime);

        net = std::make_unique<zorvan::net::Runtime>(2);
        EditorOptions editor_options;
        editor_options.ai_endpoint = options.ai_endpoint.value_or(fake.endpoint());
        editor_options.ai_config.initial_backoff = 50ms;
        editor_options.ai_config.max_backoff = 200ms;
        if (options.clock) editor_options.clock = *options.clock;
        auto created = EditorApp::create(std::move(*runtime), *net, editor_options);
        ASSERT_TRUE(created) << created.error();
        app = std::move(*created);
        app->guest_window().set_pause_enabled(false);
        turn();
        if (options.wait_for_ai && !options.ai_endpoint) {
            ASSERT_TRUE(wait_until([&] { return app->ai_connected(); }));
        }
    }

    bool run_turn() override {
        auto going = app->turn();
        EXPECT_TRUE(going) << going.error();
        return going && *going;
    }
    QQuickItem* root() const override { return app->window().root(); }
    using WindowHarness::click_on;

    // An element of the shown window by its name, wherever it is in the tree. A removed
    // sub-tree may live on until the toolkit deletes it, but no longer in the window.
    QQuickItem* item(const char* name) const {
        const auto found =
            app->window().root()->findChildren<QQuickItem*>(QString::fromLatin1(name));
        for (QQuickItem* candidate : found) {
            if (candidate->window() != nullptr) return candidate;
        }
        return nullptr;
    }
    bool shown(const char* name) const {
        QQuickItem* found = item(name);
        return found != nullptr && found->isVisible();
    }
    // Its place in the window, in physical pixels.
    QRectF rect_of(const char* name) const { return scene_rect(item(name)); }
    QPointF centre_of(const char* name) const { return rect_of(name).center(); }
    void click_on(const char* name) { click_at(centre_of(name)); }

    FakeAiService fake;
    fs::path docs;
    std::unique_ptr<zorvan::net::Runtime> net;
    std::unique_ptr<EditorApp> app;
};

}  // namespace scribepad::testsupport
