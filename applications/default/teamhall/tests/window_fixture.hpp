#pragma once
// The real crew window in an in-process host, with a stand-in for the application that
// records every callback. Each test is its own process (one toolkit platform per
// process). Elements are found by name, geometry by scene rectangles in physical
// pixels, colours in the presented frames.

#include <QtCore/QPointer>
#include <QtGui/QColor>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crew/crew_window.hpp"
#include "iosurface_bridge/surface_lookup.hpp"
#include "ipc/window_size.hpp"
#include "platform/guest_window.hpp"
#include "runtime/frame_loop.hpp"
#include "runtime/guest_capabilities.hpp"
#include "runtime/guest_runtime.hpp"
#include "support/test_host.hpp"
#include "support/test_input.hpp"

namespace teamhall::testsupport {

namespace input = zorvan::framework::ipc::testsupport::input;

namespace ipc = zorvan::framework::ipc;
using crew::Callback;
using crew::CrewWindow;
using zorvan::framework::GuestRuntime;
using zorvan::framework::GuestWindow;
using zorvan::framework::MappedSurface;
using zorvan::framework::ipc::testsupport::TestHost;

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
    std::uint32_t width = 960;
    std::uint32_t height = 600;
    float scale = 1.0f;
    bool light = false;
};

// The stand-in application: what each callback was raised with, in order.
class CrewWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", host.dir().c_str(), 1);
    }

    void start(StartOptions options = {}) {
        auto guest = std::async(std::launch::async, [] {
            return GuestRuntime::new_with_capabilities(zorvan::framework::capabilities::kTeamhall);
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
        host_scale = options.scale;
        host.send(init);
        ASSERT_TRUE(std::holds_alternative<ipc::InitializeAck>(host.receive()));
        record(host.receive());
        auto rt = guest.get();
        ASSERT_TRUE(rt) << rt.error();
        runtime.emplace(std::move(*rt));
        auto win = GuestWindow::from_runtime(*runtime);
        ASSERT_TRUE(win) << win.error();
        guest_window.emplace(std::move(*win));
        guest_window->set_pause_enabled(false);
        auto created = CrewWindow::create(*guest_window);
        ASSERT_TRUE(created) << created.error();
        window = std::move(*created);
        window->set_light_appearance(options.light);
        directives = std::make_shared<crew::DirectiveListModel>();
        roles = std::make_shared<crew::RoleListModel>();
        tool_list = std::make_shared<crew::StringListModel>();
        window->set_directives(directives);
        window->set_roles(roles);
        window->set_role_tool_list(tool_list);
        window->set_tool_options(std::make_shared<crew::StringListModel>());
        window->set_tool_option_ids(std::make_shared<crew::StringListModel>());
        window->set_tool_option_descriptions(std::make_shared<crew::StringListModel>());
        record_callbacks();
        guest_window->request_redraw();
        turn();
    }

    void record_callbacks() {
        const std::pair<Callback, const char*> none[] = {
            {Callback::CreateDirective, "create_directive"},
            {Callback::CancelDelete, "cancel_delete"},
            {Callback::ConfirmDelete, "confirm_delete"},
            {Callback::SelectPrime, "select_prime"},
            {Callback::RequestDelete, "request_delete"},
            {Callback::ToggleInstructions, "toggle_instructions"},
            {Callback::ToggleLearnings, "toggle_learnings"},
            {Callback::ToggleTasks, "toggle_tasks"},
        };
        for (const auto& [callback, name] : none) {
            window->on(callback, [this, n = std::string(name)] { calls.push_back(n + "()"); });
        }
        const std::pair<Callback, const char*> text[] = {
            {Callback::CreateRole, "create_role"},
            {Callback::DirectiveBodyEdited, "directive_body_edited"},
            {Callback::DirectiveDescriptionEdited, "directive_description_edited"},
            {Callback::DirectiveNameEdited, "directive_name_edited"},
            {Callback::SelectDirective, "select_directive"},
            {Callback::LearningsEdited, "learnings_edited"},
            {Callback::PrimeDirectiveEdited, "prime_directive_edited"},
            {Callback::RoleBodyEdited, "role_body_edited"},
            {Callback::RoleDescriptionEdited, "role_description_edited"},
            {Callback::RoleNameEdited, "role_name_edited"},
            {Callback::AddTool, "add_tool"},
            {Callback::TasksEdited, "tasks_edited"},
            {Callback::ToggleDirectiveExpanded, "toggle_directive_expanded"},
            {Callback::ToolsSearchChanged, "tools_search_changed"},
        };
        for (const auto& [callback, name] : text) {
            window->on(callback, [this, n = std::string(name)](std::string value) {
                calls.push_back(n + "(" + value + ")");
            });
        }
        window->on(Callback::SelectRole, [this](std::string directive, std::string role) {
            calls.push_back("select_role(" + directive + "," + role + ")");
        });
        for (auto [callback, name] : {std::pair{Callback::AutonomySelected, "autonomy_selected"},
                                      std::pair{Callback::RemoveTool, "remove_tool"}}) {
            window->on(callback, [this, n = std::string(name)](std::int32_t index) {
                calls.push_back(n + "(" + std::to_string(index) + ")");
            });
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

    // One frame-loop turn, as the application's loop runs it.
    bool turn() {
        zorvan::framework::FrameLoopOptions options;
        options.pause = false;
        auto going = zorvan::framework::run_frame_turn(
            *runtime, *guest_window,
            [](const std::vector<zorvan::framework::AppMessage>&)
                -> zorvan::Result<zorvan::framework::StepOutcome, std::string> {
                return zorvan::framework::StepOutcome::Continue;
            },
            options);
        EXPECT_TRUE(going) << going.error();
        while (auto m = host.try_receive()) record(*m);
        return going && *going;
    }

    void send(ipc::HidEvent event) { host.send(ipc::Input{"main", std::move(event)}); }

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
    void key(ipc::KeyCodeName name) {
        for (const auto& event : input::key_press(name, false)) send(event);
        turn();
    }

    // Every shown element of that name, in the visual tree (a repeater's rows are not
    // its object children).
    std::vector<QQuickItem*> items(const char* name) const {
        std::vector<QQuickItem*> out;
        const QString wanted = QString::fromLatin1(name);
        std::vector<QQuickItem*> pending{window->root()};
        while (!pending.empty()) {
            QQuickItem* at = pending.back();
            pending.pop_back();
            if (!at->isVisible()) continue;
            if (at->objectName() == wanted) out.push_back(at);
            const auto kids = at->childItems();
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back(*it);
        }
        return out;
    }
    QQuickItem* item(const char* name) const {
        auto found = items(name);
        return found.empty() ? nullptr : found.front();
    }
    bool shown(const char* name) const { return item(name) != nullptr; }
    QString text_of(const char* name) const {
        QQuickItem* found = item(name);
        return found ? found->property("text").toString() : QString("<none>");
    }
    QColor colour_of(const char* name, const char* property = "color") const {
        QQuickItem* found = item(name);
        return found ? found->property(property).value<QColor>() : QColor();
    }
    static QRectF rect(QQuickItem* found) {
        if (found == nullptr) return {};
        return found->mapRectToScene(QRectF(0, 0, found->width(), found->height()));
    }
    QRectF rect_of(const char* name) const { return rect(item(name)); }
    void click_on(QQuickItem* found) {
        ASSERT_NE(found, nullptr);
        const QPointF c = rect(found).center();
        click(static_cast<float>(c.x()) / host_scale, static_cast<float>(c.y()) / host_scale);
    }
    void click_on(const char* name) { click_on(item(name)); }

    // The last presented frame at physical (x, y); renders a fresh frame first.
    Pixel pixel(std::uint32_t x, std::uint32_t y) {
        guest_window->request_redraw();
        turn();
        const auto& f = frames.back();
        const auto& d = announced.surfaces.at(f.surface_index);
        const std::uint8_t* p = mapped.at(f.surface_index).data() + y * d.stride + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }

    std::vector<std::string> take_calls() { return std::exchange(calls, {}); }

    TestHost host;
    float host_scale = 1.0f;
    std::optional<GuestRuntime> runtime;
    std::optional<GuestWindow> guest_window;
    std::unique_ptr<CrewWindow> window;
    std::shared_ptr<crew::DirectiveListModel> directives;
    std::shared_ptr<crew::RoleListModel> roles;
    std::shared_ptr<crew::StringListModel> tool_list;
    std::vector<std::string> calls;
    ipc::AnnounceGpuSurfaces announced;
    std::vector<MappedSurface> mapped;
    std::vector<ipc::FramePresented> frames;
};

}  // namespace teamhall::testsupport
