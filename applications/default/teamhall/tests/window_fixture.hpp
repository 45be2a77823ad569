/*
 * Opens a host window, creates the crew window on it, hands it empty list models and turns the
 * callbacks it raises into lines of text. A test calls start() first, since the window and the
 * models are null until then. It then changes the models or calls the window's setters, runs
 * turn(), and reads elements, texts, colours or pixels back by name or position. The fixture keeps
 * shared pointers to three of the models it hands in, so a test alters their rows in place.
 * Callback lines gather in calls until take_calls() hands them over.
 */
#pragma once
// The real crew window in an in-process host, with a stand-in for the application that
// records every callback. Each test is its own process (one toolkit platform per
// process). Elements are found by name, geometry by scene rectangles in physical
// pixels, colours in the presented frames.

#include <QtCore/QPointer>
#include <QtGui/QColor>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crew/crew_window.hpp"
#include "platform/guest_window.hpp"
#include "runtime/frame_loop.hpp"
#include "runtime/guest_capabilities.hpp"
#include "runtime/guest_runtime.hpp"
#include "support/window_only_harness.hpp"

namespace teamhall::testsupport {

namespace input = zorvan::framework::ipc::testsupport::input;

namespace ipc = zorvan::framework::ipc;
using crew::Callback;
using crew::CrewWindow;
using zorvan::framework::GuestRuntime;
using zorvan::framework::GuestWindow;
using zorvan::framework::MappedSurface;
using zorvan::framework::ipc::testsupport::TestHost;

using zorvan::framework::testsupport::Pixel;
using zorvan::framework::testsupport::rgb;

// A test names only what it changes. Pixel positions expected by tests that call start() without
// options hold for these defaults, such as a bottom edge of 592 in a window 600 high.
struct StartOptions {
    std::uint32_t width = 960;
    std::uint32_t height = 600;
    float scale = 1.0f;
    bool light = false;
};

// The stand-in application: what each callback was raised with, in order.
class CrewWindowTest : public zorvan::framework::testsupport::WindowOnlyHarness {
  protected:
    // The ASSERT in here returns from start() alone, so a caller that goes on to use the window
    // should check HasFatalFailure() afterwards.
    void start(StartOptions options = {}) {
        zorvan::framework::testsupport::HostWindow host_window;
        host_window.width = options.width;
        host_window.height = options.height;
        host_window.scale = options.scale;
        open_window(zorvan::framework::capabilities::kTeamhall, host_window);
        // A fatal failure inside open_window() ends only that call; without this check the next
        // line would go on to dereference guest_window.
        if (HasFatalFailure()) return;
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
        // The fixture keeps no pointer to these three lists. A test that wants rows in them sets
        // lists of its own, as WindowStructureTest::fill() does.
        window->set_tool_options(std::make_shared<crew::StringListModel>());
        window->set_tool_option_ids(std::make_shared<crew::StringListModel>());
        window->set_tool_option_descriptions(std::make_shared<crew::StringListModel>());
        // Attached after the setters, so calls holds only what is raised from here on, the first
        // frame included.
        record_callbacks();
        guest_window->request_redraw();
        turn();
    }

    // The tables group the callbacks by the arguments they carry, because the handler's signature
    // has to match. Each call becomes its name with the arguments in brackets, such as
    // "select_role(d1,r1)" or "remove_tool(0)".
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
            // The handler owns a copy of the name, because the table is local to this function and
            // the callbacks come after it has returned.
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

    // One frame-loop turn, as the application's loop runs it.
    QQuickItem* root() const override { return window->root(); }

    // Every shown element of that name, in the visual tree (a repeater's rows are not
    // its object children).
    std::vector<QQuickItem*> items(const char* name) const {
        return find_items(window->root(), QString::fromLatin1(name), true);
    }
    // Where several elements share the name, as repeated rows do, this is the first one found;
    // null when none is shown.
    QQuickItem* item(const char* name) const {
        auto found = items(name);
        return found.empty() ? nullptr : found.front();
    }
    // False both for an element that exists but is hidden and for one that was not built, as
    // items() asks for shown ones only.
    bool shown(const char* name) const { return item(name) != nullptr; }
    QString text_of(const char* name) const {
        QQuickItem* found = item(name);
        // The marker keeps a missing element apart from one whose text is empty.
        return found ? found->property("text").toString() : QString("<none>");
    }
    QColor colour_of(const char* name, const char* property = "color") const {
        QQuickItem* found = item(name);
        // A missing element gives an invalid QColor, which equals no valid colour, so a comparison
        // with an expected colour fails instead of crashing.
        return found ? found->property(property).value<QColor>() : QColor();
    }
    static QRectF rect(QQuickItem* found) { return scene_rect(found); }
    QRectF rect_of(const char* name) const { return rect(item(name)); }
    using WindowHarness::click_on;
    // Declaring this overload would hide the base's click_on, which it calls with the item found;
    // the using declaration above keeps that one visible.
    void click_on(const char* name) { click_on(item(name)); }

    // The presented frame at physical (x, y); a fresh frame is rendered first.
    Pixel pixel(std::uint32_t x, std::uint32_t y) {
        guest_window->request_redraw();
        return WindowHarness::pixel(x, y);
    }

    // Hands over the lines recorded so far and leaves calls empty, so the next check sees only
    // what was raised in between.
    std::vector<std::string> take_calls() { return std::exchange(calls, {}); }

    std::unique_ptr<CrewWindow> window;
    std::shared_ptr<crew::DirectiveListModel> directives;
    std::shared_ptr<crew::RoleListModel> roles;
    std::shared_ptr<crew::StringListModel> tool_list;
    std::vector<std::string> calls;
};

}  // namespace teamhall::testsupport
