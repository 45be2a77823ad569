#pragma once
// taskloom against an in-process host and the stand-in AI service: each test is its
// own process (one toolkit platform per process), with its own data folder and port.

#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "iosurface_bridge/surface_lookup.hpp"
#include "runtime/guest_capabilities.hpp"
#include "support/test_host.hpp"
#include "support/test_input.hpp"
#include "app/workflows_app.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/fake_ai_service.hpp"

namespace taskloom::testsupport {

namespace input = zorvan::framework::ipc::testsupport::input;

namespace ipc = zorvan::framework::ipc;
using zorvan::framework::MappedSurface;
using zorvan::framework::ipc::testsupport::TestHost;
using zorvan::testing::FakeAiService;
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
    std::uint32_t width = 900;
    std::uint32_t height = 500;
    float scale = 1.0f;
    std::optional<std::string> client_id;
};

class TaskloomAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", host.dir().c_str(), 1);
    }

    void start(StartOptions options = {}) {
        auto guest = std::async(std::launch::async, [] {
            return GuestRuntime::new_with_capabilities(zorvan::framework::capabilities::kTaskloom);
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
        init.capabilities.client_id = options.client_id;
        host_scale = options.scale;
        host.send(init);
        ASSERT_TRUE(std::holds_alternative<ipc::InitializeAck>(host.receive()));
        record(host.receive());
        auto runtime = guest.get();
        ASSERT_TRUE(runtime) << runtime.error();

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
    // Real time for the toolkit's animations, with turns.
    void settle(std::chrono::milliseconds time = 300ms) {
        const auto until = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < until) {
            turn();
            std::this_thread::sleep_for(5ms);
        }
    }

    void send(ipc::HidEvent event) { host.send(ipc::Input{"main", std::move(event)}); }
    void send_all(const std::vector<ipc::HidEvent>& events) {
        for (const auto& e : events) send(e);
        turn();
    }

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
    void type(std::string_view text) {
        for (const auto& event : input::typing(text)) send(event);
        turn();
    }
    void wheel(QPointF at, float lines) {
        const float s = host_scale;
        send(ipc::Scroll{{static_cast<float>(at.x()) / s, static_cast<float>(at.y()) / s},
                         ipc::ScrollDelta::lines(0, lines), {},
                         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::steady_clock::now().time_since_epoch())
                                                        .count())});
        turn();
    }

    // A named element of the shown window, searched through the visual tree (the
    // repeaters' rows are not QObject children of the root); the first in drawing order.
    static QQuickItem* find_item(QQuickItem* from, const QString& name) {
        if (from == nullptr) return nullptr;
        for (QQuickItem* child : from->childItems()) {
            if (child->objectName() == name) return child;
            if (QQuickItem* found = find_item(child, name)) return found;
        }
        return nullptr;
    }
    QQuickItem* item(const QString& name) const { return find_item(app->window().root(), name); }
    QQuickItem* item(const char* name) const { return item(QString::fromLatin1(name)); }
    // A named element inside another one.
    QQuickItem* inside(const char* outer, const char* name) const {
        return find_item(item(outer), QString::fromLatin1(name));
    }
    static QRectF scene_rect(QQuickItem* found) {
        if (found == nullptr) return {};
        return found->mapRectToScene(QRectF(0, 0, found->width(), found->height()));
    }
    // Its place in the window, in physical pixels.
    QRectF rect_of(const char* name) const { return scene_rect(item(name)); }
    void click_at(QPointF physical) {
        click(static_cast<float>(physical.x()) / host_scale,
              static_cast<float>(physical.y()) / host_scale);
    }
    void move_to(QPointF physical) {
        move(static_cast<float>(physical.x()) / host_scale,
             static_cast<float>(physical.y()) / host_scale);
    }
    void click_on(const char* name) { click_at(rect_of(name).center()); }

    Pixel pixel(QPointF at) {
        turn();
        const auto& f = frames.back();
        const auto& d = announced.surfaces.at(f.surface_index);
        const auto x = static_cast<std::uint32_t>(at.x());
        const auto y = static_cast<std::uint32_t>(at.y());
        const std::uint8_t* p = mapped.at(f.surface_index).data() + y * d.stride + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }

    QVariant root_property(const char* name) const { return app->window().root()->property(name); }

    // A workflow made through the window's own handlers, with n steps, selected.
    std::string make_workflow(int steps) {
        app->window().create_workflow();
        for (int i = 0; i < steps; ++i) app->window().add_step();
        turn();
        return app->window().selected_workflow_id();
    }

    TestHost host;
    FakeAiService fake;
    Instant now = std::chrono::steady_clock::now();
    float host_scale = 1.0f;
    std::unique_ptr<zorvan::net::Runtime> net;
    std::unique_ptr<WorkflowsApp> app;
    ipc::AnnounceGpuSurfaces announced;
    std::vector<MappedSurface> mapped;
    std::vector<ipc::FramePresented> frames;
};

}  // namespace taskloom::testsupport
