// The application's typed window face against the real checkers window: what the
// application writes reaches the root's public properties and the theme, and the
// root's callbacks reach the application. An in-process host, the stand-in AI and
// speech services on ephemeral ports; each test is its own process (one toolkit
// platform per process).
#include <QtCore/QMetaObject>
#include <QtCore/QVariant>
#include <QtQml/QJSValue>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "main/checkers_app.hpp"
#include "main/checkers_window.hpp"
#include "support/test_host.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/fake_ai_service.hpp"
#include "zorvan/testing/fake_speech_service.hpp"

namespace jumpboard {
namespace {

namespace fw = zorvan::framework;
namespace ipc = zorvan::framework::ipc;
using ipc::testsupport::TestHost;
using namespace std::chrono_literals;

// A list property of the root as the window's bindings see it.
std::vector<int> ints(const QVariant& value) {
    QVariantList list = value.canConvert<QJSValue>() && !value.canConvert<QVariantList>()
                            ? value.value<QJSValue>().toVariant().toList()
                            : value.toList();
    std::vector<int> out;
    for (const QVariant& v : list) out.push_back(v.toInt());
    return out;
}

std::vector<int> initial_board() {
    std::vector<int> board(64, 0);
    for (int s : {0, 2, 4, 6, 9, 11, 13, 15, 16, 18, 20, 22})
        board[static_cast<std::size_t>(s)] = 2;
    for (int s : {41, 43, 45, 47, 48, 50, 52, 54, 57, 59, 61, 63})
        board[static_cast<std::size_t>(s)] = 1;
    return board;
}

class CheckersWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("ZORVAN_IPC_SERVER", host.path().c_str(), 1);
        setenv("ZORVAN_APP_DATA_DIR", (host.dir() / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", host.dir().c_str(), 1);
    }

    void start(ipc::ColorScheme scheme = ipc::ColorScheme::System, float scale = 1.0f) {
        auto guest = std::async(std::launch::async, [] {
            return fw::GuestRuntime::new_with_capabilities(fw::capabilities::kJumpboard);
        });
        host.accept_guest();
        ipc::Initialize init;
        init.guest_id = ipc::GuestId::random();
        ipc::WindowConfig w;
        w.id = "main";
        w.width = 600;
        w.height = 400;
        w.physical_width = fw::scale_up(600, scale);
        w.physical_height = fw::scale_up(400, scale);
        w.scale_factor = scale;
        init.windows = {w};
        init.capabilities.color_scheme = scheme;
        host.send(init);
        ASSERT_TRUE(std::holds_alternative<ipc::InitializeAck>(host.receive()));
        auto runtime = guest.get();
        ASSERT_TRUE(runtime) << runtime.error();

        net = std::make_unique<zorvan::net::Runtime>(2);
        auto created =
            CheckersApp::create(std::move(*runtime), *net, {ai.endpoint(), speech.endpoint()});
        ASSERT_TRUE(created) << created.error();
        app = std::move(*created);
        turn();
    }

    void turn() {
        auto going = app->step();
        ASSERT_TRUE(going) << going.error();
        EXPECT_TRUE(*going);
        while (host.try_receive()) {
        }
    }

    QQuickItem* root() { return app->window().root(); }
    QVariant root_property(const char* name) { return root()->property(name); }
    QVariant theme_light_mode() {
        auto* theme = root_property("theme").value<QObject*>();
        EXPECT_NE(theme, nullptr);
        return theme ? theme->property("light_mode") : QVariant();
    }
    // Raises one of the root's two callbacks, as its click handlers do.
    void root_square_clicked(int square) {
        ASSERT_TRUE(QMetaObject::invokeMethod(root(), "square_clicked", Q_ARG(int, square)));
        turn();
    }

    TestHost host;
    zorvan::testing::FakeAiService ai;
    zorvan::testing::FakeSpeechService speech;
    std::unique_ptr<zorvan::net::Runtime> net;
    std::unique_ptr<CheckersApp> app;
};

TEST_F(CheckersWindowTest, TheRootShowsTheEnginesInitialPositionThroughTheFace) {
    ai.script_silence();
    start();
    ASSERT_NE(root(), nullptr);
    EXPECT_EQ(root_property("face").value<QObject*>(), &app->window());
    EXPECT_EQ(ints(root_property("board_state")), initial_board());
    EXPECT_EQ(ints(root_property("move_hints")), std::vector<int>(64, 0));
    const std::pair<const char*, QVariant> expected[] = {
        {"selected_index", -1},    {"status_text", QStringLiteral("Red's turn")},
        {"is_game_over", false},   {"red_pieces", 12},
        {"black_pieces", 12},      {"ai_thinking", false},
        {"ai_message", QString()}, {"scale_factor", 1.0},
    };
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(root_property(name).toJsonValue(), value.toJsonValue()) << name;
    }
    EXPECT_EQ(theme_light_mode(), QVariant(false));
}

TEST_F(CheckersWindowTest, EveryWriteOfTheApplicationReachesTheRoot) {
    ai.script_silence();
    start();
    CheckersWindow& face = app->window();
    face.set_ai_message("Your move, human.");
    face.set_ai_thinking(true);
    face.set_scale_factor(1.5);
    face.set_light_mode(true);
    EXPECT_EQ(root_property("ai_message").toString(), QStringLiteral("Your move, human."));
    EXPECT_EQ(root_property("ai_thinking").toBool(), true);
    EXPECT_DOUBLE_EQ(root_property("scale_factor").toDouble(), 1.5);
    EXPECT_EQ(theme_light_mode(), QVariant(true));
    face.set_ai_message("");
    face.set_ai_thinking(false);
    EXPECT_EQ(root_property("ai_message").toString(), QString());
    EXPECT_EQ(root_property("ai_thinking").toBool(), false);
}

TEST_F(CheckersWindowTest, TheRootsCallbacksReachTheGameAndComeBackAsProperties) {
    ai.script_silence();
    // The client's first attempt fails, so that its connection comes late, as it can on
    // a busy machine: Black's move is awaited only once the client has it (without one
    // the request fails at once and the fallback moves for Black).
    ai.reset_new_connections();
    start();
    ASSERT_TRUE(ai.wait_for_attempts(1));
    ai.reset_new_connections(false);
    ASSERT_TRUE(zorvan::testing::poll_until([&] { return app->ai_connected(); }, 30s));
    root_square_clicked(41);
    EXPECT_EQ(app->game().selected_square, 41);
    EXPECT_EQ(root_property("selected_index").toInt(), 41);
    std::vector<int> hints(64, 0);
    hints[32] = 1;
    hints[34] = 1;
    EXPECT_EQ(ints(root_property("move_hints")), hints);

    root_square_clicked(32);
    // The request reached the service, which stays silent: Black's move is still awaited
    // a turn later.
    ASSERT_TRUE(zorvan::testing::poll_until([&] { return ai.requests("tools/call") == 1; }, 30s));
    turn();
    EXPECT_EQ(app->game().board[32], checkers::RED);
    EXPECT_EQ(ints(root_property("board_state")).at(32), 1);
    EXPECT_EQ(ints(root_property("board_state")).at(41), 0);
    EXPECT_EQ(root_property("status_text").toString(), QStringLiteral("Black's turn"));
    EXPECT_TRUE(root_property("ai_thinking").toBool()) << "Black's move was asked for";
    EXPECT_EQ(app->opponent().state().pending_request_id, 1u);

    ASSERT_TRUE(QMetaObject::invokeMethod(root(), "new_game"));
    turn();
    EXPECT_EQ(app->opponent().state().pending_request_id, 0u);
    EXPECT_FALSE(root_property("ai_thinking").toBool());
    EXPECT_EQ(ints(root_property("board_state")), initial_board());
    EXPECT_EQ(root_property("status_text").toString(), QStringLiteral("Red's turn"));
}

TEST_F(CheckersWindowTest, TheHostsColourSchemeAndScaleReachTheWindow) {
    ai.script_silence();
    // System (the default) is dark, as the first test shows; Light turns the theme light.
    start(ipc::ColorScheme::Light, 2.0f);
    EXPECT_EQ(theme_light_mode(), QVariant(true));
    EXPECT_DOUBLE_EQ(root_property("scale_factor").toDouble(), 2.0);
}

}  // namespace
}  // namespace jumpboard
