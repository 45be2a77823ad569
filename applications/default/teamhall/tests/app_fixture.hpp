#pragma once
// teamhall's application in the test's own process: the in-process host, the real
// window, the real worker on a network runtime of its own, and the stand-in tool service
// on an ephemeral port, seeded with a crew for the case at hand. Edits rest by a clock
// the test moves; new ids come from a wall clock the test sets.

#include <QtCore/QMetaObject>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/crew_app.hpp"
#include "runtime/guest_capabilities.hpp"
#include "support/window_harness.hpp"
#include "zorvan/net/clock.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/fake_ai_service.hpp"

namespace teamhall::testsupport {

namespace ipc = zorvan::framework::ipc;
using zorvan::framework::testsupport::Pixel;
using zorvan::framework::testsupport::rgb;
using zorvan::testing::FakeAiService;
using namespace std::chrono_literals;

// Three directives with one, three and no roles, and tools whose ids differ from their
// names.
inline nlohmann::json crew_seed() {
    return nlohmann::json::parse(R"({
      "prime_directive": "Serve the crew.",
      "directives": [
        {"id": "one", "name": "One", "description": "the first", "body": "a\nb",
         "roles": [{"id": "solo", "name": "Solo", "description": "alone", "autonomy": "medium",
                    "tools": ["web_search", "file_read"], "body": "be brief"}]},
        {"id": "three", "name": "Three", "body": "",
         "roles": [{"id": "r1", "name": "R1", "autonomy": "high", "tools": []},
                   {"id": "r2", "name": "R2", "tools": []},
                   {"id": "r3", "name": "R3", "tools": []}]},
        {"id": "none", "name": "None", "body": "", "roles": []}
      ],
      "available_tools": [
        {"name": "web_search", "id": "tool-web-search", "description": "Searches the Web"},
        {"name": "file_read", "id": "tool-file-read", "description": "Reads a FILE"},
        {"name": "shell", "id": "tool-shell", "description": "Runs a command"},
        {"name": "İzmir", "id": "tool-izmir", "description": "A city"}
      ],
      "tasks": {"one/solo": "- first\n- second"},
      "learnings": {"one/solo": "learned"}
    })");
}

struct StartOptions {
    float scale = 1.0f;
    std::int64_t wall_ms = 1'700'000'000'000;
};

class TeamhallAppTest : public zorvan::framework::testsupport::WindowHarness {
  protected:
    void start(StartOptions options = {}) {
        fake.identity().seed(crew_seed());
        zorvan::framework::testsupport::HostWindow host_window;
        host_window.width = 960;
        host_window.height = 600;
        host_window.scale = options.scale;
        auto runtime = connect(zorvan::framework::capabilities::kTeamhall, host_window);
        ASSERT_TRUE(runtime);
        wall_ms = options.wall_ms;
        net = std::make_unique<zorvan::net::Runtime>(2);
        AppOptions app_options;
        app_options.worker.endpoint = fake.endpoint();
        app_options.clock = clock;
        app_options.wall_clock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms));
        };
        app_options.pause = false;
        auto created = CrewApp::create(std::move(*runtime), *net, std::move(app_options));
        ASSERT_TRUE(created) << created.error();
        app = std::move(*created);
        // The three first answers: the tree, the prime directive, the tools.
        ASSERT_TRUE(wait_until([&] { return app->responses_handled() >= 3; }));
        ASSERT_EQ(app->models().directive_rows->row_count(), 3u);
    }

    bool run_turn() override {
        auto going = app->turn();
        EXPECT_TRUE(going) << going.error();
        return going && *going;
    }
    QQuickItem* root() const override { return app->window().root(); }
    crew::CrewWindow& window() { return app->window(); }

    // Raises a callback of the window's root as its markup would.
    void raise(const char* callback) {
        ASSERT_TRUE(QMetaObject::invokeMethod(root(), callback));
        turn();
    }
    void raise(const char* callback, const std::string& text) {
        ASSERT_TRUE(QMetaObject::invokeMethod(root(), callback,
                                              Q_ARG(QString, QString::fromStdString(text))));
        turn();
    }
    void raise(const char* callback, const std::string& first, const std::string& second) {
        ASSERT_TRUE(QMetaObject::invokeMethod(root(), callback,
                                              Q_ARG(QString, QString::fromStdString(first)),
                                              Q_ARG(QString, QString::fromStdString(second))));
        turn();
    }
    void raise(const char* callback, int index) {
        ASSERT_TRUE(QMetaObject::invokeMethod(root(), callback, Q_ARG(int, index)));
        turn();
    }

    // The tools/call arguments the service received for that tool, in order.
    std::vector<nlohmann::json> calls_of(const std::string& tool) const {
        std::vector<nlohmann::json> out;
        for (const auto& params : fake.params_of("tools/call")) {
            if (params.value("name", "") == tool) {
                out.push_back(params.value("arguments", nlohmann::json()));
            }
        }
        return out;
    }
    // Turns until the service has received n calls of that tool.
    bool wait_calls(const std::string& tool, std::size_t n) {
        return wait_until([&] { return calls_of(tool).size() >= n; });
    }
    // Turns until n more answers than `since` have been handled.
    bool wait_answers(std::size_t since, std::size_t n) {
        return wait_until([&] { return app->responses_handled() >= since + n; });
    }

    // The directive's answer is in.
    void select_directive(const std::string& id) {
        const auto since = app->responses_handled();
        raise("select_directive", id);
        ASSERT_TRUE(wait_answers(since, 1));
    }
    // The role's answer and its tasks and learnings are in.
    void select_role(const std::string& directive, const std::string& role) {
        const auto since = app->responses_handled();
        raise("select_role", directive, role);
        ASSERT_TRUE(wait_answers(since, 3));
    }

    std::vector<bool> directive_flags(bool crew::DirectiveRow::*flag) const {
        std::vector<bool> out;
        const auto& rows = *app->models().directive_rows;
        for (std::size_t i = 0; i < rows.row_count(); ++i) out.push_back((*rows.row_at(i)).*flag);
        return out;
    }
    std::vector<bool> role_selection() const {
        std::vector<bool> out;
        const auto& rows = *app->models().role_rows;
        for (std::size_t i = 0; i < rows.row_count(); ++i) out.push_back(rows.row_at(i)->selected);
        return out;
    }
    static std::vector<std::string> texts(const crew::StringListModel& model) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < model.row_count(); ++i) {
            out.push_back(model.row_at(i)->toStdString());
        }
        return out;
    }

    FakeAiService fake;
    std::shared_ptr<zorvan::net::ManualClock> clock = std::make_shared<zorvan::net::ManualClock>();
    std::int64_t wall_ms = 0;
    std::unique_ptr<zorvan::net::Runtime> net;
    std::unique_ptr<CrewApp> app;
};

}  // namespace teamhall::testsupport
