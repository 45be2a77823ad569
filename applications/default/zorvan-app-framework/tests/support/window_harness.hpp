#pragma once
// The host side of a guest running in the test's own process: the handshake against
// the in-process host, the announced surfaces and presented frames, host input, and
// the shown window's elements by name. A fixture derives from it and says how one
// frame-loop turn of its application runs and where the window's root is. Each test is
// its own process (one toolkit platform per process).

#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "iosurface_bridge/surface_lookup.hpp"
#include "ipc/window_size.hpp"
#include "runtime/guest_runtime.hpp"
#include "support/guest_handshake.hpp"
#include "support/test_host.hpp"
#include "support/test_input.hpp"

namespace zorvan::framework::testsupport {

namespace ipc = zorvan::framework::ipc;
namespace input = zorvan::framework::ipc::testsupport::input;
using namespace std::chrono_literals;

// One pixel of a presented frame, in the surfaces' BGRA order.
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

class WindowHarness : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", host.dir().c_str(), 1);
    }

    // One turn of the application's frame loop; false once the loop has ended.
    virtual bool run_turn() = 0;
    // The shown window's root element.
    virtual QQuickItem* root() const = 0;

    // The guest's runtime after the handshake, with the host's surfaces mapped.
    std::optional<GuestRuntime> connect(const ipc::GuestCapabilities& capabilities,
                                        const HostWindow& window) {
        host_scale = window.scale;
        HandshakeReplies replies;
        auto runtime = handshake(
            host, window, [capabilities] { return GuestRuntime::new_with_capabilities(capabilities); },
            &replies);
        EXPECT_TRUE(std::holds_alternative<ipc::InitializeAck>(replies.ack));
        record(replies.surfaces);
        EXPECT_TRUE(runtime) << runtime.error();
        if (!runtime) return std::nullopt;
        return std::move(*runtime);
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
        const bool going = run_turn();
        while (auto m = host.try_receive()) record(*m);
        return going;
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

    // Real time for the toolkit's animations and timers, with turns.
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

    // Positions in the host's logical units.
    void click(float x, float y) {
        send(input::pointer_down(x, y));
        send(input::pointer_up(x, y));
        turn();
    }
    void move(float x, float y) {
        send(input::pointer_move(x, y));
        turn();
    }
    // Positions in physical pixels, as scene rectangles give them.
    void click_at(QPointF physical) {
        click(static_cast<float>(physical.x()) / host_scale,
              static_cast<float>(physical.y()) / host_scale);
    }
    void move_to(QPointF physical) {
        move(static_cast<float>(physical.x()) / host_scale,
             static_cast<float>(physical.y()) / host_scale);
    }
    void click_on(QQuickItem* found) {
        ASSERT_NE(found, nullptr);
        click_at(scene_rect(found).center());
    }
    void wheel(QPointF physical, float lines) {
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        send(ipc::Scroll{{static_cast<float>(physical.x()) / host_scale,
                          static_cast<float>(physical.y()) / host_scale},
                         ipc::ScrollDelta::lines(0, lines),
                         {},
                         static_cast<std::uint64_t>(now.count())});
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

    // The first element of that name in drawing order, searched through the visual tree
    // (a repeater's rows are not object children of the root); with `visible_only`,
    // hidden sub-trees are skipped.
    static QQuickItem* find_item(QQuickItem* from, const QString& name, bool visible_only = false) {
        if (from == nullptr) return nullptr;
        for (QQuickItem* child : from->childItems()) {
            if (visible_only && !child->isVisible()) continue;
            if (child->objectName() == name) return child;
            if (QQuickItem* found = find_item(child, name, visible_only)) return found;
        }
        return nullptr;
    }
    // Every element of that name under `from`, in drawing order.
    static std::vector<QQuickItem*> find_items(QQuickItem* from, const QString& name,
                                               bool visible_only = false) {
        std::vector<QQuickItem*> out;
        if (from == nullptr) return out;
        std::vector<QQuickItem*> pending{from};
        while (!pending.empty()) {
            QQuickItem* at = pending.back();
            pending.pop_back();
            if (visible_only && !at->isVisible()) continue;
            if (at != from && at->objectName() == name) out.push_back(at);
            const auto kids = at->childItems();
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back(*it);
        }
        return out;
    }
    // Its place in the window, in physical pixels.
    static QRectF scene_rect(QQuickItem* found) {
        if (found == nullptr) return {};
        return found->mapRectToScene(QRectF(0, 0, found->width(), found->height()));
    }
    QVariant root_property(const char* name) const { return root()->property(name); }

    // The newest presented frame at physical (x, y), without a new turn.
    Pixel presented_pixel(std::uint32_t x, std::uint32_t y) const {
        const auto& f = frames.back();
        const auto& d = announced.surfaces.at(f.surface_index);
        const std::uint8_t* p = mapped.at(f.surface_index).data() + y * d.stride + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    // After one more turn, which renders whatever changed.
    Pixel pixel(std::uint32_t x, std::uint32_t y) {
        turn();
        return presented_pixel(x, y);
    }
    Pixel pixel(QPointF at) {
        return pixel(static_cast<std::uint32_t>(at.x()), static_cast<std::uint32_t>(at.y()));
    }

    ipc::testsupport::TestHost host;
    float host_scale = 1.0f;
    ipc::AnnounceGpuSurfaces announced;
    std::vector<MappedSurface> mapped;
    std::vector<ipc::FramePresented> frames;
};

}  // namespace zorvan::framework::testsupport
