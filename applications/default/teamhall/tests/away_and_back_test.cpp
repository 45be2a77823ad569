// What a person types into an item is never lost when the selection moves to another item
// and back before the edit has rested: for each of the crew window's text fields, with a
// quick service, a slow save and a slow load, and going back before or after the other
// item came in. Typing again goes on from everything typed before.

#include "app_fixture.hpp"

namespace teamhall::testsupport {
namespace {

using nlohmann::json;
using zorvan::testing::IdentityStep;

enum class Item { Role, Directive, Prime };

struct EditorField {
    const char* name;
    Item item;
    const char* input;        // the field's text input
    const char* page;         // the role page to open first, or nullptr
    const char* update_tool;  // the tool that saves it
    const char* argument;     // the field in that tool's arguments
    bool multi_line;
};

void PrintTo(const EditorField& f, std::ostream* os) {
    *os << f.name;
}

// How the service answers, and whether B came in before the click back to A.
struct Way {
    const char* name;
    std::chrono::milliseconds save_delay, load_delay;
    bool b_first;
};

const Way ways[] = {
    {"QuickBShown", 0ms, 0ms, true},
    {"QuickBackAtOnce", 0ms, 0ms, false},
    {"SlowSaveBackWhileOnItsWay", 3000ms, 0ms, false},
    {"SlowSaveBackOnceLanded", 3000ms, 0ms, true},
    {"SlowLoadBackAtOnce", 0ms, 2000ms, false},
};

void PrintTo(const Way& w, std::ostream* os) {
    *os << w.name;
}

// A: role one/solo, directive one or the prime directive; B: role three/r1, or directive
// three.
// Each field and way is a test of its own: the slow ways wait for the service's real
// delays, and one program holding them all would come near its time limit on a busy
// machine.
class AwayAndBackTest : public TeamhallAppTest,
                        public ::testing::WithParamInterface<std::tuple<EditorField, Way>> {
  protected:
    const EditorField& field() const { return std::get<0>(GetParam()); }
    const Way& way() const { return std::get<1>(GetParam()); }

    std::string stored() {
        const std::string argument = field().argument;
        if (field().item == Item::Prime) return fake.identity().prime_directive();
        if (argument == "tasks") return fake.identity().tasks("one/solo");
        if (argument == "learnings") return fake.identity().learnings("one/solo");
        json directive = fake.identity().snapshot()["directives"][0];
        if (field().item == Item::Role) return directive["roles"][0].value(argument, "");
        return directive.value(argument, "");
    }

    std::string shown() {
        const std::string argument = field().argument;
        switch (field().item) {
            case Item::Prime:
                return window().prime_directive();
            case Item::Directive:
                if (argument == "name") return window().directive_name();
                if (argument == "description") return window().directive_description();
                return window().directive_body();
            case Item::Role:
                if (argument == "name") return window().role_name();
                if (argument == "description") return window().role_description();
                if (argument == "tasks") return window().role_tasks();
                if (argument == "learnings") return window().role_learnings();
                return window().role_body();
        }
        return {};
    }

    // The texts of this field that the service was asked to save, in order.
    std::vector<std::string> saves() const {
        const std::string argument = field().argument;
        const std::string key =
            argument == "tasks" || argument == "learnings" ? "content" : argument;
        std::vector<std::string> out;
        for (const json& call : calls_of(field().update_tool)) {
            if (call.contains(key)) out.push_back(call.at(key).get<std::string>());
        }
        return out;
    }

    // The name the tree shows for A; nothing for a field the tree does not show.
    std::optional<std::string> row_name() const {
        if (std::string(field().argument) != "name") return std::nullopt;
        if (field().item == Item::Directive) {
            const auto& rows = *app->models().directive_rows;
            for (std::size_t i = 0; i < rows.row_count(); ++i) {
                if (rows.row_at(i)->id == "one") return rows.row_at(i)->name.toStdString();
            }
        } else {
            const auto& rows = *app->models().role_rows;
            for (std::size_t i = 0; i < rows.row_count(); ++i) {
                if (rows.row_at(i)->id == "solo") return rows.row_at(i)->name.toStdString();
            }
        }
        return "";
    }

    void select_a() {
        if (field().item == Item::Role) {
            raise("select_role", "one", "solo");
        } else if (field().item == Item::Directive) {
            raise("select_directive", std::string("one"));
        } else {
            raise("select_prime");
        }
    }
    void select_b() {
        if (field().item == Item::Role) {
            raise("select_role", "three", "r1");
        } else {
            raise("select_directive", std::string("three"));
        }
    }
    bool a_shown() {
        if (window().editor_loading()) return false;
        switch (field().item) {
            case Item::Role:
                return window().role_id() == "solo" && !window().tasks_loading() &&
                       !window().learnings_loading();
            case Item::Directive:
                return window().selected_kind() == "directive" && window().directive_id() == "one";
            case Item::Prime:
                return window().selected_kind() == "prime";
        }
        return false;
    }
    bool b_shown() {
        if (window().editor_loading()) return false;
        if (field().item == Item::Role) return window().role_id() == "r1";
        return window().selected_kind() == "directive" && window().directive_id() == "three";
    }
    const char* load_tool_a() const {
        switch (field().item) {
            case Item::Role:
                return "identity_get_role";
            case Item::Directive:
                return "identity_get_directive";
            case Item::Prime:
                return "identity_get_prime_directive";
        }
        return "";
    }
    const char* load_tool_b() const {
        return field().item == Item::Role ? "identity_get_role" : "identity_get_directive";
    }

    // Into the field, at the end of its text, and type.
    void type_at_end(const std::string& text) {
        QQuickItem* input = find_item(root(), QString::fromLatin1(field().input), true);
        ASSERT_NE(input, nullptr);
        click_on(input);
        ASSERT_TRUE(input->hasActiveFocus());
        key(ipc::KeyCodeName::End, field().multi_line);
        type(text);
    }
    std::string input_text() {
        QQuickItem* input = find_item(root(), QString::fromLatin1(field().input), true);
        return input == nullptr ? "" : input->property("text").toString().toStdString();
    }
};

TEST_P(AwayAndBackTest, EverythingTypedIsStoredInOrderAndShown) {
    start();
    if (field().page != nullptr) raise(field().page);
    select_a();
    ASSERT_TRUE(wait_until([&] { return a_shown(); }));

    const Way& way = this->way();
    const std::string before = stored();
    ASSERT_EQ(shown(), before);
    const auto saves_before = saves().size();
    type_at_end(" x");
    ASSERT_EQ(shown(), before + " x");

    if (way.save_delay > 0ms) {
        fake.identity().script(field().update_tool, IdentityStep::stored().after(way.save_delay));
    }
    if (way.load_delay > 0ms) {
        fake.identity().script(load_tool_b(), IdentityStep::stored().after(way.load_delay));
        fake.identity().script(load_tool_a(), IdentityStep::stored().after(way.load_delay));
    }
    // Away and back, both well within the edit's rest.
    select_b();
    if (way.b_first) {
        ASSERT_TRUE(wait_until([&] { return b_shown(); }));
    }
    select_a();
    ASSERT_TRUE(wait_until([&] { return a_shown(); }));
    ASSERT_EQ(shown(), before + " x");
    EXPECT_EQ(input_text(), before + " x");
    if (row_name()) {
        ASSERT_TRUE(wait_until([&] { return row_name() == before + " x"; }))
            << row_name().value_or("");
    }

    type_at_end(" y");
    EXPECT_EQ(shown(), before + " x y");
    clock->advance(1500ms);
    turn();
    ASSERT_TRUE(wait_until([&] { return stored() == before + " x y"; })) << stored();
    const std::vector<std::string> all = saves();
    const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(saves_before),
                                        all.end());
    EXPECT_EQ(sent, (std::vector<std::string>{before + " x", before + " x y"}));
    EXPECT_EQ(shown(), before + " x y");
    if (row_name()) {
        ASSERT_TRUE(wait_until([&] { return row_name() == before + " x y"; }))
            << row_name().value_or("");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, AwayAndBackTest,
    ::testing::Combine(
        ::testing::Values(
            EditorField{"RoleName", Item::Role, "name_editor_single_line_input", nullptr,
                        "identity_update_role", "name", false},
            EditorField{"RoleDescription", Item::Role, "description_editor_single_line_input",
                        nullptr, "identity_update_role", "description", false},
            EditorField{"RoleInstructions", Item::Role, "instructions_page_multi_line_input",
                        "toggle_instructions", "identity_update_role", "body", true},
            EditorField{"RoleTasks", Item::Role, "tasks_page_multi_line_input", "toggle_tasks",
                        "role_update_tasks", "tasks", true},
            EditorField{"RoleLearnings", Item::Role, "learnings_page_multi_line_input",
                        "toggle_learnings", "role_update_learnings", "learnings", true},
            EditorField{"DirectiveName", Item::Directive, "name_editor_single_line_input", nullptr,
                        "identity_update_directive", "name", false},
            EditorField{"DirectiveDescription", Item::Directive,
                        "description_editor_single_line_input", nullptr,
                        "identity_update_directive", "description", false},
            EditorField{"DirectiveBody", Item::Directive, "body_editor_multi_line_input", nullptr,
                        "identity_update_directive", "body", true},
            EditorField{"PrimeDirective", Item::Prime, "prime_text_editor_multi_line_input",
                        nullptr, "identity_update_prime_directive", "body", true}),
        ::testing::ValuesIn(ways)),
    [](const ::testing::TestParamInfo<std::tuple<EditorField, Way>>& param) {
        return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
    });

}  // namespace
}  // namespace teamhall::testsupport
