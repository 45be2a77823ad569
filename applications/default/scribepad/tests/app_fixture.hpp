#pragma once
// The editor against an in-process host and the stand-in AI service: each test is its
// own process (one toolkit platform per process), with its own folders and port.

#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "editor_app.hpp"
#include "iosurface_bridge/surface_lookup.hpp"
#include "support/test_host.hpp"
#include "support/test_input.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/fake_ai_service.hpp"

namespace scribepad::testsupport {

namespace input = zorvan::framework::ipc::testsupport::input;

namespace ipc = zorvan::framework::ipc;
using zorvan::framework::MappedSurface;
using zorvan::framework::ipc::testsupport::TestHost;
using zorvan::testing::FakeAiService;
using zorvan::testing::FakeAiStep;
using namespace std::chrono_literals;

struct Pixel {
    std::uint8_t b, g, r, a;
    friend bool operator==(const Pixel&, const Pixel&) = default;
};

inline Pixel rgb(std::uint32_t hex) {
    return {static_cast<std::uint8_t>(hex & 0xFF), static_cast<std::uint8_t>((hex >> 8) & 0xFF),
            static_cast<std::uint8_t>((hex >> 16) & 0xFF), 0xFF};
}

inline std::ostream& operator<<(std::ostream& out, const Pixel& p) {
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x/%02x", p.r, p.g, p.b, p.a);
    return out << text;
}

struct StartOptions {
    std::uint32_t width = 800;
    std::uint32_t height = 600;
    float scale = 1.0f;
    ipc::ColorScheme color_scheme = ipc::ColorScheme::System;
    std::optional<std::string> ai_endpoint;  // absent: the fake service
    bool wait_for_ai = true;
    std::optional<Clock> clock;  // absent: the steady clock
};

class EditorAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", host.dir().c_str(), 1);
        docs = host.dir() / "docs";
        setenv("ZORVAN_DOCUMENTS_DIR", docs.c_str(), 1);
        fs::create_directories(docs);
    }

    void start(StartOptions options = {}) {
        auto guest = std::async(std::launch::async, [] {
            return GuestRuntime::new_with_capabilities(zorvan::framework::capabilities::kScribepad);
        });
        host.accept_guest();
        ipc::Initialize init;
        init.guest_id = ipc::GuestId::random();
        ipc::WindowConfig w;
        w.id = "main";
        w.width = options.width;
        w.height = options.height;
        w.physical_width = zorvan::framework::scale_up(options.width, options.scale);
        w.physical_height = zorvan::framework::scale_up(options.height, options.scale);
        w.scale_factor = options.scale;
        init.windows = {w};
        init.capabilities.color_scheme = options.color_scheme;
        host_scale = options.scale;
        host.send(init);
        ASSERT_TRUE(std::holds_alternative<ipc::InitializeAck>(host.receive()));
        record(host.receive());
        auto runtime = guest.get();
        ASSERT_TRUE(runtime) << runtime.error();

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

    void record(const ipc::GuestToHost& message) {
        if (auto* a = std::get_if<ipc::AnnounceGpuSurfaces>(&message)) {
            announced = *a;
            mapped.clear();
            for (const auto& d : a->surfaces) {
                auto id = std::get<ipc::SurfaceHandle::IoSurface>(d.handle.value).surface_id;
                auto m = MappedSurface::open(id, d.height, d.stride);
                ASSERT_TRUE(m) << m.error();
                mapped.push_back(std::move(*m));
            }
        } else if (auto* f = std::get_if<ipc::FramePresented>(&message)) {
            frames.push_back(*f);
        }
    }

    // One frame-loop turn; false once the loop has ended.
    bool turn() {
        auto going = app->turn();
        EXPECT_TRUE(going) << going.error();
        while (auto m = host.try_receive()) record(*m);
        return going && *going;
    }

    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            turn();
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    void send(ipc::HidEvent event) { host.send(ipc::Input{"main", std::move(event)}); }

    // Positions are in the host's logical units.
    void click(float x, float y) {
        send(input::pointer_down(x, y));
        send(input::pointer_up(x, y));
        turn();
    }
    void move(float x, float y) {
        send(input::pointer_move(x, y));
        turn();
    }
    // A turn after every few keys keeps the channel from filling up.
    void type(std::string_view text) {
        int pending = 0;
        for (const auto& event : input::typing(text)) {
            send(event);
            if (++pending == 32) {
                turn();
                pending = 0;
            }
        }
        turn();
    }
    void key(ipc::KeyCodeName name, bool ctrl = false) {
        for (const auto& event : input::key_press(name, ctrl)) send(event);
        turn();
    }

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
    QRectF rect_of(const char* name) const {
        QQuickItem* found = item(name);
        if (found == nullptr) return {};
        return found->mapRectToScene(QRectF(0, 0, found->width(), found->height()));
    }
    QPointF centre_of(const char* name) const { return rect_of(name).center(); }
    void click_on(const char* name) {
        QPointF c = centre_of(name);
        const float s = host_scale;
        click(static_cast<float>(c.x()) / s, static_cast<float>(c.y()) / s);
    }

    // The last presented frame at physical (x, y); renders a fresh frame first.
    Pixel pixel(std::uint32_t x, std::uint32_t y) {
        turn();
        const auto& f = frames.back();
        const auto& d = announced.surfaces.at(f.surface_index);
        const std::uint8_t* p = mapped.at(f.surface_index).data() + y * d.stride + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }

    TestHost host;
    FakeAiService fake;
    fs::path docs;
    float host_scale = 1.0f;
    std::unique_ptr<zorvan::net::Runtime> net;
    std::unique_ptr<EditorApp> app;
    ipc::AnnounceGpuSurfaces announced;
    std::vector<MappedSurface> mapped;
    std::vector<ipc::FramePresented> frames;
};

}  // namespace scribepad::testsupport
