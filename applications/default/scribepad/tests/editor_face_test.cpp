// The typed face against the real window: every value the application writes reaches
// the root's public property of the same name, every write of the window comes back
// into the face, and a root without its face does not load at all.
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

#include <functional>
#include <vector>

#include "app_fixture.hpp"

namespace scribepad {
namespace {

using namespace testsupport;

// The toolkit's warnings while a test runs: a binding to a name the face lacks, or a
// write to one, shows up here rather than as a wrong value.
std::vector<QString>* g_warnings = nullptr;
QtMessageHandler g_previous = nullptr;

void collect(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (g_warnings != nullptr && type != QtDebugMsg && type != QtInfoMsg)
        g_warnings->push_back(message);
    if (g_previous != nullptr) g_previous(type, context, message);
}

class FaceTest : public EditorAppTest {
  protected:
    void start_collecting() {
        g_warnings = &warnings;
        g_previous = qInstallMessageHandler(collect);
    }
    void TearDown() override {
        if (g_warnings != nullptr) qInstallMessageHandler(g_previous);
        g_warnings = nullptr;
    }
    QVariant root_property(const char* name) const { return app->window().root()->property(name); }

    std::vector<QString> warnings;
};

TEST_F(FaceTest, EveryWriteOfTheApplicationReachesTheRoot) {
    start();
    start_collecting();
    EditorWindow& w = app->window();
    EXPECT_EQ(root_property("face").value<QObject*>(), &w);
    struct Case {
        const char* name;
        std::function<void()> write;
        QVariant expected;
    };
    const std::vector<Case> cases = {
        {"file_name", [&] { w.set_file_name("notes.txt"); }, QStringLiteral("notes.txt")},
        {"is_modified", [&] { w.set_is_modified(true); }, true},
        {"char_count", [&] { w.set_char_count(42); }, 42},
        {"line_count", [&] { w.set_line_count(7); }, 7},
        {"ai_result", [&] { w.set_ai_result("better words"); }, QStringLiteral("better words")},
        {"ai_result_acceptable", [&] { w.set_ai_result_acceptable(true); }, true},
        {"selected_file_index", [&] { w.set_selected_file_index(3); }, 3},
        {"save_as_name", [&] { w.set_save_as_name("draft.txt"); }, QStringLiteral("draft.txt")},
        {"file_menu_open", [&] { w.set_file_menu_open(true); }, true},
        {"ai_menu_open", [&] { w.set_ai_menu_open(true); }, true},
        {"status_message", [&] { w.set_status_message("Could not save"); },
         QStringLiteral("Could not save")},
        {"ui_scale", [&] { w.set_ui_scale(1.5f); }, 1.5},
        {"show_ai_result", [&] { w.set_show_ai_result(true); }, true},
        {"show_open_dialog", [&] { w.set_show_open_dialog(true); }, true},
        {"show_save_dialog", [&] { w.set_show_save_dialog(true); }, true},
        {"ai_busy", [&] { w.set_ai_busy(true); }, true},
    };
    for (const Case& c : cases) {
        ASSERT_GE(app->window().root()->metaObject()->indexOfProperty(c.name), 0) << c.name;
        EXPECT_NE(root_property(c.name), c.expected) << c.name << " starts at its default";
        c.write();
        turn();
        EXPECT_EQ(root_property(c.name), c.expected) << c.name;
    }
    w.set_files({{"a.txt", false}, {"folder", true}});
    const QVariantList rows = root_property("files").toList();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1].toMap().value(QStringLiteral("name")).toString(), QStringLiteral("folder"));
    EXPECT_TRUE(rows[1].toMap().value(QStringLiteral("is_dir")).toBool());
    w.set_document_text("from the face");
    EXPECT_EQ(root_property("document_text").toString(), QStringLiteral("from the face"));
    EXPECT_TRUE(warnings.empty()) << warnings.front().toStdString();
}

TEST_F(FaceTest, TheWindowsOwnWritesComeBackIntoTheFace) {
    start();
    start_collecting();
    EditorWindow& w = app->window();
    click(40, 27);  // File ▾
    EXPECT_TRUE(w.file_menu_open());
    click_on("file_save_as_row");
    EXPECT_FALSE(w.file_menu_open());
    EXPECT_TRUE(w.show_save_dialog());
    // The dialog's name field starts from the offered name; typing writes it back.
    EXPECT_EQ(w.save_as_name(), "document.txt");
    click_on("save_name_input");
    key(ipc::KeyCodeName::End);
    key(ipc::KeyCodeName::Backspace);
    EXPECT_EQ(w.save_as_name(), "document.tx");
    EXPECT_EQ(root_property("save_as_name").toString(), QStringLiteral("document.tx"));
    // The guest window's scale reaches the face through the root.
    host.send(ipc::Resize{"main", 400, 300, 800, 600, 2.0f});
    turn();
    EXPECT_EQ(w.ui_scale(), 2.0f);
    EXPECT_EQ(root_property("ui_scale").toReal(), 2.0);
    EXPECT_TRUE(warnings.empty()) << warnings.front().toStdString();
}

TEST_F(FaceTest, ARootWithoutItsFaceDoesNotLoad) {
    start();
    const QUrl url(QStringLiteral("qrc:/qt/qml/Scribepad/ui/TextEditorWindow.qml"));
    QObject stranger;
    const QVariantMap misspelt{{QStringLiteral("fase"), QVariant::fromValue(&app->window())}};
    const QVariantMap wrong_type{{QStringLiteral("face"), QVariant::fromValue(&stranger)}};
    for (const QVariantMap& initial : {QVariantMap(), misspelt, wrong_type}) {
        auto loaded = app->guest_window().load(url, initial);
        ASSERT_FALSE(loaded) << initial.keys().value(0).toStdString();
        EXPECT_NE(loaded.error().find("face"), std::string::npos) << loaded.error();
    }
    // The window already shown is left as it was.
    EXPECT_TRUE(app->window().exists());
    EXPECT_EQ(app->window().root()->property("face").value<QObject*>(), &app->window());
}

}  // namespace
}  // namespace scribepad
