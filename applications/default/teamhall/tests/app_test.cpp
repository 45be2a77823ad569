// teamhall's handlers and response handling through the real window, the real worker and
// the stand-in tool service: selection, deletion, new ids, text edits, autonomy and
// tools, the tool search, tree reloads, loaded roles, stale answers and closing.

#include <thread>

#include "app_fixture.hpp"
#include "main/crew_handlers.hpp"
#include "main/response_handling.hpp"
#include "main/window_handle.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace teamhall::testsupport {
namespace {

using nlohmann::json;
namespace rs = response;

// The window's own state changes inside the handler, so kind, ids and row flags are checked
// without waiting. The tool call goes out through the worker and has to be waited for. The cases
// run in order on one window, so each also shows that the highlight of the case before it is gone.
TEST_F(TeamhallAppTest, ASelectionSetsItsKindIdsAndRowAndAsksTheService) {
    start();
    // The two flag lists follow the order of the tree: directives one, three, none, and then the
    // roles in one flat list, with solo first and three's roles behind it. That is why r2 is the
    // third role flag.
    struct Case {
        std::function<void()> act;
        std::string kind, directive, role;
        std::vector<bool> directive_rows, role_rows;
        std::string tool;
        json arguments;
    };
    // A selected role highlights its own row and not the row of its directive, so the directive
    // flags are all false in the role cases. An id the tree does not hold, such as gone, is still
    // taken as the selection and still asked for.
    const std::vector<Case> cases = {
        {[&] { raise("select_directive", std::string("three")); }, "directive", "three", "",
         {false, true, false}, {false, false, false, false}, "identity_get_directive",
         {{"directive_id", "three"}}},
        {[&] { raise("select_role", "three", "r2"); }, "role", "three", "r2",
         {false, false, false}, {false, false, true, false}, "identity_get_role",
         {{"directive_id", "three"}, {"role_id", "r2"}}},
        // The role's own directive must match: no row, yet the role is asked for.
        {[&] { raise("select_role", "one", "r2"); }, "role", "one", "r2",
         {false, false, false}, {false, false, false, false}, "identity_get_role",
         {{"directive_id", "one"}, {"role_id", "r2"}}},
        {[&] { raise("select_directive", std::string("gone")); }, "directive", "gone", "",
         {false, false, false}, {false, false, false, false}, "identity_get_directive",
         {{"directive_id", "gone"}}},
        {[&] { raise("select_prime"); }, "prime", "", "", {false, false, false},
         {false, false, false, false}, "identity_get_prime_directive", json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.directive + "/" + c.role);
        // Calls add up over the cases and two of them use identity_get_role, so the wait below is
        // for one more than the count taken here. Waiting for a fixed count could be satisfied by
        // an earlier case's call.
        const auto before = calls_of(c.tool).size();
        c.act();
        EXPECT_EQ(window().selected_kind(), c.kind);
        EXPECT_EQ(window().selected_directive_id(), c.directive);
        EXPECT_EQ(window().selected_role_id(), c.role);
        EXPECT_EQ(directive_flags(&crew::DirectiveRow::selected), c.directive_rows);
        EXPECT_EQ(role_selection(), c.role_rows);
        ASSERT_TRUE(wait_calls(c.tool, before + 1));
        EXPECT_EQ(calls_of(c.tool).back(), c.arguments);
    }
}

// The dialog takes its name and warning from whatever is selected when request_delete is raised.
// This test cancels each dialog it opens, which is why both delete tools must still be uncalled at
// the end.
TEST_F(TeamhallAppTest, TheDeleteDialogCountsTheDirectivesRolesWithThePluralRule) {
    start();
    struct Case {
        std::string directive, name, warning;
    };
    // The counts cover the singular, the plural and none at all: 1 gives "1 role", 3 gives "3
    // roles", and a directive without roles gives an empty warning while the dialog still opens.
    for (const Case& c : {Case{"one", "One", "This will also delete 1 role."},
                          Case{"three", "Three", "This will also delete 3 roles."},
                          Case{"none", "None", ""}}) {
        SCOPED_TRACE(c.directive);
        select_directive(c.directive);
        raise("request_delete");
        EXPECT_TRUE(window().delete_dialog_visible());
        EXPECT_EQ(window().delete_target_name(), c.name);
        EXPECT_EQ(window().delete_warning(), c.warning);
        raise("cancel_delete");
        EXPECT_FALSE(window().delete_dialog_visible());
    }
    // Deleting a role takes nothing else with it, so the warning is empty although its directive,
    // three, has three roles.
    select_role("three", "r2");
    raise("request_delete");
    EXPECT_EQ(window().delete_target_name(), "R2");
    EXPECT_EQ(window().delete_warning(), "");
    raise("cancel_delete");
    // Nothing to delete: the prime directive, and nothing selected.
    raise("select_prime");
    raise("request_delete");
    EXPECT_FALSE(window().delete_dialog_visible());
    // The kind is written straight to the window, without a handler, to reach the state in which
    // nothing is selected.
    window().set_selected_kind("none");
    raise("request_delete");
    EXPECT_FALSE(window().delete_dialog_visible());
    EXPECT_TRUE(calls_of("identity_delete_directive").empty());
    EXPECT_TRUE(calls_of("identity_delete_role").empty());

    // The text helper is called directly to reach counts the dialog cases do not have. A count of
    // -1 gives an empty text just as 0 does, and 2 is the smallest plural.
    for (auto [roles, text] : std::vector<std::pair<int, std::string>>{
             {-1, ""}, {0, ""}, {1, "This will also delete 1 role."},
             {2, "This will also delete 2 roles."}}) {
        EXPECT_EQ(delete_warning_for(roles), text) << roles;
    }
}

// What is to be deleted is held from request_delete to confirm_delete, apart from the selection.
// If the confirmation read the selection instead, the first part would delete one while the dialog
// had named three.
TEST_F(TeamhallAppTest, ConfirmingDeletesWhatTheDialogNamedAfterTheSelectionMoved) {
    start();
    select_directive("three");
    raise("request_delete");
    // The tree stays clickable beside the dialog.
    select_directive("one");
    raise("confirm_delete");
    EXPECT_FALSE(window().delete_dialog_visible());
    ASSERT_TRUE(wait_calls("identity_delete_directive", 1));
    // The argument is the directive named by the dialog, three, although one is the selection by
    // now.
    EXPECT_EQ(calls_of("identity_delete_directive").front(), (json{{"directive_id", "three"}}));
    // The answer to the delete clears the selection even though the selected directive, one, still
    // exists. The reload that drops the tree from 3 directives to 2 is waited for as well, so that
    // the next part works on the new rows.
    ASSERT_TRUE(wait_until([&] { return window().selected_kind() == "none"; }));
    ASSERT_TRUE(wait_until([&] { return app->models().directive_rows->row_count() == 2; }));

    // The same for a role, where both ids have to be held: the selection moves to directive none,
    // yet the call must carry one and solo.
    select_role("one", "solo");
    raise("request_delete");
    EXPECT_EQ(window().delete_target_name(), "Solo");
    select_directive("none");
    raise("confirm_delete");
    ASSERT_TRUE(wait_calls("identity_delete_role", 1));
    EXPECT_EQ(calls_of("identity_delete_role").front(),
              (json{{"directive_id", "one"}, {"role_id", "solo"}}));
    // A second confirmation has nothing named any more.
    raise("confirm_delete");
    // This load serves as a marker. It is asked for behind the second confirmation, so once it has
    // reached the service, a repeated delete would have reached it too. The count is 2 because
    // start already loads the prime directive once.
    raise("select_prime");
    ASSERT_TRUE(wait_calls("identity_get_prime_directive", 2));
    EXPECT_EQ(calls_of("identity_delete_role").size(), 1u);
    EXPECT_EQ(calls_of("identity_delete_directive").size(), 1u);
}

// Ids are a prefix and a number of milliseconds. Directives and roles draw from one sequence, so
// the four items made here within the same millisecond get the endings 000, 001, 002 and 003.
TEST_F(TeamhallAppTest, NewIdsNeverRepeatAndARoleNeedsItsDirective) {
    start();
    raise("create_directive");
    raise("create_directive");
    raise("create_role", std::string("one"));
    // An empty directive id creates nothing and uses up no number: the role made before it ends in
    // 002 and the one made after it in 003.
    raise("create_role", std::string(""));
    raise("create_role", std::string("none"));
    // Both directives were asked for before the roles, so the arrival of the second role call
    // means that the directive calls can be read as well.
    ASSERT_TRUE(wait_calls("identity_create_role", 2));
    const auto directives = calls_of("identity_create_directive");
    ASSERT_EQ(directives.size(), 2u);
    EXPECT_EQ(directives[0], (json{{"body", ""}, {"id", "directive-1700000000000"}, {"name", "New Directive"}}));
    EXPECT_EQ(directives[1].at("id"), "directive-1700000000001");
    const auto roles = calls_of("identity_create_role");
    ASSERT_EQ(roles.size(), 2u);
    EXPECT_EQ(roles[0], (json{{"body", ""}, {"directive_id", "one"}, {"id", "role-1700000000002"},
                              {"name", "New Role"}}));
    EXPECT_EQ(roles[1].at("directive_id"), "none");
    EXPECT_EQ(roles[1].at("id"), "role-1700000000003");
    // The last answer selects the new role and reloads the tree with it.
    ASSERT_TRUE(wait_until([&] {
        // The 5 rows are the 3 the tree began with and the 2 new directives. The row count shows
        // that the reload is in, and role_id that the new role's own record has been loaded into
        // the editor.
        return window().selected_role_id() == "role-1700000000003" &&
               app->models().directive_rows->row_count() == 5 && window().role_id() == "role-1700000000003";
    }));
    EXPECT_EQ(window().selected_kind(), "role");
    EXPECT_EQ(window().selected_directive_id(), "none");

    // These cases run on one NewIds object and depend on their order, because each id is measured
    // against the number given out before it.
    struct Case {
        std::int64_t wall_ms;
        const char* prefix;
        std::string id;
    };
    std::int64_t now = 0;
    // The clock function reads now through a reference, so changing the variable moves the time
    // the generator sees.
    NewIds ids([&] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now)); });
    // The number is the clock's time, but at least 0 and at least one more than the last. Time
    // -5000 gives 0 and then 1, time 9 gives 9, and when the clock falls back to 3 the result is
    // 10. Without that rule, a clock set back could hand out an id already in use.
    for (const Case& c : {Case{-5000, "directive-", "directive-0"}, Case{-5000, "role-", "role-1"},
                          Case{9, "role-", "role-9"}, Case{3, "directive-", "directive-10"}}) {
        now = c.wall_ms;
        EXPECT_EQ(ids.next(c.prefix), c.id) << c.wall_ms;
    }
}

// Each edit does two things at once: it sets the height of its editor and it is put into a pending
// record. The record goes to the service when it has rested for 1500 ms, so that a run of keys
// costs one update.
TEST_F(TeamhallAppTest, TextEditsSizeTheirEditorsAndRestBeforeOneUpdate) {
    start();
    select_directive("one");
    // The loaded body is "a\nb". An editor is 21 high for each line and for one line more, times
    // the scale: (2 + 1) * 21 = 63.
    EXPECT_FLOAT_EQ(window().directive_body_height(), 63.0f);
    struct Case {
        std::string text;
        float scale, height;
    };
    // An empty text counts as one line, giving 2 * 21 = 42, and a line break at the very end adds
    // none: five lines give 126 with or without it. At scale 2 three lines give 4 * 21 * 2 = 168.
    for (const Case& c : {Case{"", 1, 42}, Case{"a", 1, 42}, Case{"a\n", 1, 42}, Case{"a\r", 1, 42},
                          Case{"a\nb\nc", 1, 84}, Case{"1\n2\n3\n4\n5", 1, 126},
                          Case{"1\n2\n3\n4\n5\n", 1, 126}, Case{"", 2, 84},
                          Case{"a\nb\nc", 2, 168}}) {
        SCOPED_TRACE(c.text + " x" + std::to_string(c.scale));
        // The scale has to be in place before the edit, because the edit's handler computes the
        // height from it.
        window().set_ui_scale(c.scale);
        raise("directive_body_edited", c.text);
        EXPECT_FLOAT_EQ(window().directive_body_height(), c.height);
        // Each edit in the loop replaces the body in the same record, so the last case's text is
        // the one left to be sent.
        ASSERT_TRUE(app->pending().directive);
        EXPECT_EQ(app->pending().directive->body, c.text);
    }
    window().set_ui_scale(1);
    raise("directive_name_edited", std::string("Uno"));
    raise("directive_description_edited", std::string("first of all"));
    const auto& pending = app->pending().directive;
    ASSERT_TRUE(pending);
    // Name and description join the body in this one record. The record also holds the id of its
    // directive, so it can be saved without looking at the selection.
    EXPECT_EQ(pending->directive_id, "one");
    EXPECT_EQ(pending->name, "Uno");
    EXPECT_EQ(pending->description, "first of all");
    // The test's clock moves by these calls, which lets the limit be tried from both sides: at
    // 1499 ms the record must still wait, and at 1500 ms the next turn sends it.
    clock->advance(1499ms);
    turn();
    EXPECT_TRUE(app->pending().directive) << "sent before it rested";
    clock->advance(1ms);
    turn();
    EXPECT_FALSE(app->pending().directive);
    ASSERT_TRUE(wait_calls("identity_update_directive", 1));
    // Three kinds of edit arrive as a single call. The body is that of the last case in the loop
    // above.
    EXPECT_EQ(calls_of("identity_update_directive").front(),
              (json{{"body", "a\nb\nc"}, {"description", "first of all"}, {"directive_id", "one"},
                    {"name", "Uno"}}));

    select_role("one", "solo");
    // The height is read through a function because each editor has its own window property, and
    // it must be read after the edit was raised.
    struct RoleCase {
        const char* callback;
        std::string text;
        std::function<float()> height;
        float expected;
    };
    // The role's three texts follow the same height rule: 2 lines give 63, 3 lines give 84 and a
    // single line gives 42.
    for (const RoleCase& c : {RoleCase{"role_body_edited", "x\ny", [&] { return window().role_body_height(); }, 63},
                              RoleCase{"tasks_edited", "t\nu\nv", [&] { return window().tasks_height(); }, 84},
                              RoleCase{"learnings_edited", "l", [&] { return window().learnings_height(); }, 42}}) {
        raise(c.callback, c.text);
        EXPECT_FLOAT_EQ(c.height(), c.expected) << c.callback;
    }
    // Name and body share the role's record, while tasks and learnings are kept in records of
    // their own and saved by tools of their own.
    raise("role_name_edited", std::string("Soloist"));
    ASSERT_TRUE(app->pending().role);
    EXPECT_EQ(app->pending().role->role_id, "solo");
    EXPECT_EQ(app->pending().role->body, "x\ny");
    EXPECT_EQ(app->pending().role->name, "Soloist");
    ASSERT_TRUE(app->pending().tasks);
    EXPECT_EQ(app->pending().tasks->content, "t\nu\nv");
    clock->advance(1500ms);
    turn();
    // The wait is for the learnings alone and the other two lists are then read at their front.
    // This relies on the role and tasks updates going out ahead of the learnings; with another
    // order, front() could be called on an empty list.
    ASSERT_TRUE(wait_calls("role_update_learnings", 1));
    EXPECT_EQ(calls_of("role_update_tasks").front(), (json{{"content", "t\nu\nv"}, {"role_path", "one/solo"}}));
    // The update carries the fields that were edited and the two ids. Description, autonomy and
    // tools were not touched and are left out, so the service keeps what it has for them.
    EXPECT_EQ(calls_of("identity_update_role").front(),
              (json{{"body", "x\ny"}, {"directive_id", "one"}, {"name", "Soloist"}, {"role_id", "solo"}}));
}

// A pending record needs the id of a loaded item to be saved under. The prime directive has no id,
// so an edit of it can be recorded without anything being selected.
TEST_F(TeamhallAppTest, EditsWithNothingLoadedAreNotRecordedExceptThePrimeDirective) {
    start();
    raise("tasks_edited", std::string("a\nb\nc"));
    // The height follows the text even when the edit is not recorded: three lines give 84.
    EXPECT_FLOAT_EQ(window().tasks_height(), 84.0f);
    EXPECT_FALSE(app->pending().tasks);
    raise("directive_name_edited", std::string("x"));
    raise("role_description_edited", std::string("y"));
    EXPECT_FALSE(app->pending().directive);
    EXPECT_FALSE(app->pending().role);
    // Two lines give the height 63. The text is recorded as a whole and sent as the body, with no
    // id beside it.
    raise("prime_directive_edited", std::string("Serve.\nAlways."));
    EXPECT_FLOAT_EQ(window().prime_directive_height(), 63.0f);
    EXPECT_EQ(app->pending().prime, "Serve.\nAlways.");
    clock->advance(1500ms);
    turn();
    ASSERT_TRUE(wait_calls("identity_update_prime_directive", 1));
    EXPECT_EQ(calls_of("identity_update_prime_directive").front(), (json{{"body", "Serve.\nAlways."}}));
}

// Autonomy and tool changes skip the pending records: the test's clock is never advanced here, and
// yet an update goes out for each change once a role is loaded.
TEST_F(TeamhallAppTest, AutonomyAndToolChangesReachTheServiceAtOnce) {
    start();
    // No role loaded: the selector moves, nothing is sent.
    raise("autonomy_selected", 2);
    EXPECT_EQ(window().role_autonomy(), "high");
    EXPECT_EQ(window().role_autonomy_index(), 2);

    select_role("one", "solo");
    // By now the role has been loaded, which was asked for after the selector moved. An update
    // sent for the selector would have reached the service before it.
    EXPECT_TRUE(calls_of("identity_update_role").empty());
    // The chips are the names in the role's tool list on screen after the change. Autonomy changes
    // must leave them as they are.
    struct Case {
        std::function<void()> act;
        json arguments;
        std::vector<std::string> chips;
    };
    const json ids = {{"directive_id", "one"}, {"role_id", "solo"}};
    // Builds the expected arguments as the role's two ids and the one field that changed. An
    // update that also sent the other field would fail the comparison.
    auto with = [&](const char* key, json value) {
        json out = ids;
        out[key] = std::move(value);
        return out;
    };
    // An index outside the selector's range, here 5, falls back to low. A text that is no known
    // tool id is added as typed, and a tool may be in the list twice. Removing at -1, or at 5 in a
    // list of 5, takes nothing out but still sends the full list. Each case starts from the list
    // the one before it left.
    const std::vector<Case> cases = {
        {[&] { raise("autonomy_selected", 5); }, with("autonomy", "low"), {"web_search", "file_read"}},
        {[&] { raise("autonomy_selected", 1); }, with("autonomy", "medium"), {"web_search", "file_read"}},
        // The picker raises a tool's id; the role keeps its name.
        {[&] { raise("add_tool", std::string("tool-shell")); },
         with("tools", {"web_search", "file_read", "shell"}), {"web_search", "file_read", "shell"}},
        {[&] { raise("add_tool", std::string("typed")); },
         with("tools", {"web_search", "file_read", "shell", "typed"}), {"web_search", "file_read", "shell", "typed"}},
        {[&] { raise("add_tool", std::string("tool-shell")); },
         with("tools", {"web_search", "file_read", "shell", "typed", "shell"}),
         {"web_search", "file_read", "shell", "typed", "shell"}},
        {[&] { raise("remove_tool", -1); }, with("tools", {"web_search", "file_read", "shell", "typed", "shell"}),
         {"web_search", "file_read", "shell", "typed", "shell"}},
        {[&] { raise("remove_tool", 5); }, with("tools", {"web_search", "file_read", "shell", "typed", "shell"}),
         {"web_search", "file_read", "shell", "typed", "shell"}},
        {[&] { raise("remove_tool", 0); }, with("tools", {"file_read", "shell", "typed", "shell"}),
         {"file_read", "shell", "typed", "shell"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        cases[i].act();
        // The list on screen is changed in the handler, ahead of the service, so it is compared
        // before the call is waited for.
        EXPECT_EQ(texts(*app->models().role_tool_list), cases[i].chips);
        // One update is expected for each case, including the removals that change nothing, hence
        // i + 1.
        ASSERT_TRUE(wait_calls("identity_update_role", i + 1));
        EXPECT_EQ(calls_of("identity_update_role").back(), cases[i].arguments);
    }
    // The autonomy of the second case has survived the tool changes and the reloads they caused.
    EXPECT_EQ(window().role_autonomy(), "medium");
    EXPECT_EQ(window().role_autonomy_index(), 1);
    // The service holds the names.
    ASSERT_TRUE(wait_until([&] {
        const json stored = fake.identity().snapshot();
        return stored.at("directives").at(0).at("roles").at(0).at("tools") ==
               json{"file_read", "shell", "typed", "shell"};
    }));
}

// The search compares lower-cased text with lower-cased text and looks into names and
// descriptions. The query "tool-" finds nothing although the ids begin with it.
TEST_F(TeamhallAppTest, TheToolSearchLowerCasesNamesAndDescriptionsButNotIds) {
    start();
    struct Case {
        std::string query;
        std::vector<std::string> names;
    };
    const std::vector<std::string> all = {"web_search", "file_read", "shell", "İzmir"};
    // The capital dotted İ becomes i followed by the combining dot U+0307. A plain "izmir"
    // therefore does not match, while a query spelled with that dot does. COMMAND and CITY are
    // found through the descriptions, and an empty query lists every tool.
    for (const Case& c : {Case{"WEB", {"web_search"}}, Case{"file", {"file_read"}},
                          Case{"COMMAND", {"shell"}}, Case{"tool-", {}}, Case{"izmir", {}},
                          Case{"i\u0307zm", {"İzmir"}}, Case{"CITY", {"İzmir"}},
                          Case{"", all}}) {
        SCOPED_TRACE(c.query);
        raise("tools_search_changed", c.query);
        EXPECT_EQ(texts(*app->models().tool_option_names), c.names);
    }
    // Names, ids and descriptions are separate lists that have to be filtered alike, so that one
    // index means the same tool in all of them. The match here comes from the description.
    raise("tools_search_changed", std::string("reads"));
    EXPECT_EQ(texts(*app->models().tool_option_ids), (std::vector<std::string>{"tool-file-read"}));
    EXPECT_EQ(texts(*app->models().tool_option_descriptions), (std::vector<std::string>{"Reads a FILE"}));
    // The conversion covers more than ASCII: the capital ẞ becomes ß, and İ becomes two code
    // points.
    EXPECT_EQ(lower_case("ẞTRASSE İ"), "ßtrasse i\u0307");
}

// A reload replaces the rows, so expansion and selection have to be carried over by id. The later
// parts hand trees straight to the response handler to get shapes that the service does not hold.
TEST_F(TeamhallAppTest, ATreeReloadKeepsExpansionByIdAndRecomputesTheSelection) {
    start();
    raise("toggle_directive_expanded", std::string("none"));
    raise("toggle_directive_expanded", std::string("absent"));
    // Toggling an id that is not in the tree changes no row.
    EXPECT_EQ(directive_flags(&crew::DirectiveRow::expanded), (std::vector<bool>{false, false, true}));
    select_role("three", "r1");
    // Both counts are taken before the change, because selecting the role has already caused calls
    // and answers of its own.
    const auto trees = calls_of("identity_list_tree").size();
    const auto since = app->responses_handled();
    raise("autonomy_selected", 0);  // answered by a reload
    ASSERT_TRUE(wait_calls("identity_list_tree", trees + 1));
    // Two answers are due: the one to the role's update and the one to the tree reload. A tool
    // call seen at the service does not yet mean that the window has handled the answer.
    ASSERT_TRUE(wait_answers(since, 2));
    // The row none is still expanded after the rows were replaced, and three is expanded with the
    // selected role r1 below it.
    EXPECT_EQ(directive_flags(&crew::DirectiveRow::expanded), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(directive_flags(&crew::DirectiveRow::selected), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(role_selection(), (std::vector<bool>{false, true, false, false}));

    // A role listed under the selected directive but naming another is not selected.
    mcp::DirectiveTree three{"three", "Three", std::nullopt,
                             {mcp::RoleEntry{"r1", "R1", "elsewhere", {}, {}, {}, {}},
                              mcp::RoleEntry{"r1", "R1", "three", {}, "high", {"a", "b"}, {}}}};
    // Role ids are unique only within a directive, so the selection is matched on both. Of the two
    // r1 entries, the one that names elsewhere stays unselected.
    handle_worker_response(window(), app->models(), app->tools(), app->loads(), app->pending(),
                           app->requests(), rs::TreeLoaded{{three}});
    EXPECT_EQ(role_selection(), (std::vector<bool>{false, true}));
    EXPECT_EQ(app->models().role_rows->row_at(1)->tools, "a,b");
    // The count is of the roles listed under the directive, including the one that names another.
    EXPECT_EQ(app->models().directive_rows->row_at(0)->role_count, 2);
    // An empty tree clears both lists but leaves the selected ids as they were.
    handle_worker_response(window(), app->models(), app->tools(), app->loads(), app->pending(),
                           app->requests(), rs::TreeLoaded{});
    EXPECT_EQ(app->models().directive_rows->row_count(), 0u);
    EXPECT_EQ(app->models().role_rows->row_count(), 0u);
    EXPECT_EQ(window().selected_role_id(), "r1");
}

// A role is filled in two steps: its record first, and then its tasks and learnings, which are
// asked for once the record has been taken. The select_role helper returns when all of that is in.
TEST_F(TeamhallAppTest, ALoadedRoleFillsItsEditorAndBringsItsTasksAndLearnings) {
    start();
    // The picker is opened and given a search text first, so that the checks below show that
    // loading a role closes it and clears the text.
    window().set_tool_picker_open(true);
    window().set_tool_search_text("we");
    select_role("one", "solo");
    EXPECT_EQ(window().role_directive_id(), "one");
    EXPECT_EQ(window().role_name(), "Solo");
    EXPECT_EQ(window().role_description(), "alone");
    EXPECT_EQ(window().role_autonomy(), "medium");
    EXPECT_EQ(window().role_autonomy_index(), 1);
    EXPECT_EQ(window().role_body(), "be brief");
    EXPECT_FLOAT_EQ(window().role_body_height(), 42.0f);
    EXPECT_EQ(window().role_tools(), "web_search,file_read");
    EXPECT_EQ(texts(*app->models().role_tool_list), (std::vector<std::string>{"web_search", "file_read"}));
    EXPECT_FALSE(window().tool_picker_open());
    EXPECT_EQ(window().tool_search_text(), "");
    EXPECT_EQ(window().role_tasks(), "- first\n- second");
    EXPECT_FLOAT_EQ(window().tasks_height(), 63.0f);
    EXPECT_EQ(window().role_learnings(), "learned");
    EXPECT_FLOAT_EQ(window().learnings_height(), 42.0f);
    // Tasks are addressed by a path made of the directive id and the role id, joined by a slash.
    EXPECT_EQ(calls_of("role_read_tasks").back(), (json{{"role_path", "one/solo"}}));

    struct Case {
        std::string autonomy;
        std::int32_t index;
    };
    // The index is found by exact spelling: high gives 2, while High, with its capital, gives 0.
    // An empty value falls back to 0 as well, the same index that low has.
    for (const Case& c : {Case{"High", 0}, Case{"medium", 1}, Case{"high", 2}, Case{"", 0}, Case{"low", 0}}) {
        // As the answer to the newest load of the role.
        mcp::RoleDetail detail{"solo", "Solo", "one", "", c.autonomy, {}, ""};
        // The editor must be marked as loading and the answer must carry the newest load's number,
        // or it would be dropped as late.
        window().set_editor_loading(true);
        handle_worker_response(window(), app->models(), app->tools(), app->loads(), app->pending(),
                               app->requests(),
                               rs::RoleLoaded{detail, "one", "solo", app->loads().newest()});
        EXPECT_EQ(window().role_autonomy_index(), c.index) << c.autonomy;
        // A newly loaded role closes its tasks editor to height 0 until its own tasks arrive. No
        // turn is run between the call and this check, so their answer cannot have been handled
        // yet.
        EXPECT_EQ(window().tasks_height(), 0.0f);
    }
    // The last record has no tools: the joined text is empty, and the list has no chip rather than
    // one empty chip.
    EXPECT_EQ(window().role_tools(), "");
    EXPECT_EQ(app->models().role_tool_list->row_count(), 0u);
}

// An answer names the item it was asked for, and it is dropped when that is not the item selected
// now. The answers are handed straight to the handler, so each arrives at a chosen moment.
TEST_F(TeamhallAppTest, StaleAnswersLeaveTheEditorsOfTheCurrentSelectionAlone) {
    start();
    select_directive("one");
    auto apply = [&](WorkerResponse r) {
        handle_worker_response(window(), app->models(), app->tools(), app->loads(), app->pending(),
                               app->requests(), std::move(r));
    };
    apply(rs::DirectiveLoaded{{"three", "Three", "", "stale"}, "three"});
    EXPECT_EQ(window().directive_name(), "One");
    EXPECT_EQ(window().directive_body(), "a\nb");
    // A role's answer while a directive is selected must not fill the role editor either, so the
    // role id stays empty.
    apply(rs::RoleLoaded{{"r1", "R1", "three", "", "high", {}, ""}, "three", "r1"});
    EXPECT_EQ(window().role_id(), "");

    select_role("one", "solo");
    // Taking a role's record asks for its tasks. The count is kept to show that a dropped record
    // does not.
    const auto reads = calls_of("role_read_tasks").size();
    apply(rs::RoleLoaded{{"r1", "R1", "three", "", "high", {}, ""}, "three", "r1"});
    EXPECT_EQ(window().role_name(), "Solo");
    apply(rs::TasksLoaded{"stale", "three", "r1"});
    apply(rs::LearningsLoaded{"stale", "three", "r1"});
    EXPECT_EQ(window().role_tasks(), "- first\n- second");
    EXPECT_EQ(window().role_learnings(), "learned");
    // An answer with matching ids is taken, which shows that the ones above were dropped for their
    // ids and not for some other reason.
    apply(rs::TasksLoaded{"fresh", "one", "solo"});
    EXPECT_EQ(window().role_tasks(), "fresh");
    // The stale role asked for nothing.
    raise("select_prime");
    // The load is asked for behind anything the dropped role might have caused, so once it has
    // arrived the count of task reads is final. It is the second one, as start makes the first.
    ASSERT_TRUE(wait_calls("identity_get_prime_directive", 2));
    EXPECT_EQ(calls_of("role_read_tasks").size(), reads);
}

// A load answer for an item whose edit still rests shows that edit: the record it carries
// was read before the edit was saved. The edit still goes out.
TEST_F(TeamhallAppTest, ALoadAnswerShowsTheEditStillRestingForItsItem) {
    start();
    auto apply = [&](WorkerResponse r) {
        handle_worker_response(window(), app->models(), app->tools(), app->loads(), app->pending(),
                               app->requests(), std::move(r));
    };
    // As the answer to the newest load of what is shown.
    auto newest = [&] {
        // The flag is set when the answer is built, after the edit. Selecting the item has already
        // ended its own load, and an answer to a finished load would not be taken.
        window().set_editor_loading(true);
        return app->loads().newest();
    };
    // The answer is a function so that its load number is read when it is applied, not when the
    // table is set up. The other field shows that the edit replaces just the field it belongs to.
    struct Case {
        std::string label;
        std::function<void()> select;
        const char* callback;
        std::function<WorkerResponse()> answer;
        std::function<std::string()> shown, other_field;
        std::string other;
    };
    const std::vector<Case> cases = {
        {"a directive's body", [&] { select_directive("one"); }, "directive_body_edited",
         [&]() -> WorkerResponse {
             return rs::DirectiveLoaded{{"one", "One", "the first", "a\nb"}, "one", newest()};
         },
         [&] { return window().directive_body(); }, [&] { return window().directive_name(); },
         "One"},
        {"a role's name", [&] { select_role("one", "solo"); }, "role_name_edited",
         [&]() -> WorkerResponse {
             return rs::RoleLoaded{{"solo", "Solo", "one", "alone", "medium", {}, "be brief"},
                                   "one",
                                   "solo",
                                   newest()};
         },
         [&] { return window().role_name(); }, [&] { return window().role_description(); },
         "alone"},
        {"a role's tasks", [&] { select_role("one", "solo"); }, "tasks_edited",
         [&]() -> WorkerResponse {
             // Answers with tasks or learnings carry the two ids and no load number.
             return rs::TasksLoaded{"- first", "one", "solo"};
         },
         [&] { return window().role_tasks(); }, [&] { return window().role_description(); },
         "alone"},
        {"a role's learnings", [&] { select_role("one", "solo"); }, "learnings_edited",
         [&]() -> WorkerResponse {
             return rs::LearningsLoaded{"learned", "one", "solo"};
         },
         [&] { return window().role_learnings(); }, [&] { return window().role_description(); },
         "alone"},
        {"the prime directive",
         [&] {
             raise("select_prime");
             // A failed ASSERT here leaves this lambda and not the test, so the loop below would
             // go on. The macro needs a function that returns nothing, which this one is.
             ASSERT_TRUE(wait_until([&] { return !window().editor_loading(); }));
         },
         "prime_directive_edited",
         [&]() -> WorkerResponse {
             return rs::PrimeDirectiveLoaded{"Serve the crew.", newest()};
         },
         [&] { return window().prime_directive(); }, [&] { return window().selected_kind(); },
         "prime"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.select();
        raise(c.callback, std::string("typed"));
        // If the edit had not been recorded, the answer below would have nothing to show in its
        // place and the case would prove nothing.
        ASSERT_FALSE(app->pending().empty());
        apply(c.answer());
        EXPECT_EQ(c.shown(), "typed");
        EXPECT_EQ(c.other_field(), c.other);
        // Showing the edit does not use it up: it has to stay pending, or it would be seen on
        // screen and never saved.
        EXPECT_FALSE(app->pending().empty());
        // Out with the next selection.
        select_directive("none");
        // A selection sends pending edits at once, without waiting for the 1500 ms. This also
        // keeps one case's edit out of the next.
        EXPECT_TRUE(app->pending().empty());
    }
    // The edit of another role is not shown for this one.
    select_role("three", "r1");
    // The record is made directly, because an edit raised through the window would be recorded for
    // r1, the role shown. The tasks answer for r1 must then look at the ids of the pending record
    // and not just at its presence.
    app->pending().record_tasks("one", "solo", "typed for solo", app->requests());
    apply(rs::TasksLoaded{"for r1", "three", "r1"});
    EXPECT_EQ(window().role_tasks(), "for r1");
}

TEST_F(TeamhallAppTest, EveryResizeSetsTheScaleThatEditorsAreSizedBy) {
    start();
    select_directive("one");
    struct Case {
        std::uint32_t physical_width, physical_height;
        float scale;
    };
    // The second case keeps the physical size and changes the scale alone, so the scale has to
    // come from the message: 1920 / 960 would still give 2. Three lines are 84 high at scale 1 and
    // therefore 126 at 1.5.
    for (const Case& c : {Case{1920, 1200, 2.0f}, Case{1920, 1200, 1.5f}, Case{960, 600, 1.0f}}) {
        SCOPED_TRACE(c.scale);
        host.send(ipc::Resize{"main", 960, 600, c.physical_width, c.physical_height, c.scale});
        ASSERT_TRUE(wait_until([&] { return window().ui_scale() == c.scale; }));
        raise("directive_body_edited", std::string("a\nb\nc"));
        EXPECT_FLOAT_EQ(window().directive_body_height(), 84.0f * c.scale);
    }
}

// The service is slow to send the selected item: keys typed meanwhile reach no field,
// so the record, once in, is all the editor holds and nothing waits to be saved over it.
TEST_F(TeamhallAppTest, KeysTypedBeforeTheRecordArrivesAreNeitherTakenNorLost) {
    start();
    using zorvan::testing::IdentityStep;
    // Before is the text the field holds while the record is on its way: empty when nothing of
    // that kind was loaded, otherwise the text of the item shown earlier. Each case builds on the
    // one before it.
    struct Case {
        std::string label;
        std::function<void()> select;
        std::string tool, record;
        const char* frame;  // the field, dimmed while it waits
        const char* input;
        std::string before, after;
        std::function<std::string()> root_text;
    };
    const std::vector<Case> cases = {
        {"a directive, nothing loaded before",
         [&] { raise("select_directive", std::string("one")); }, "identity_get_directive",
         R"({"id":"one","name":"One","description":"the first","body":"a\nb"})", "name_editor",
         "name_editor_single_line_input", "", "One", [&] { return window().directive_name(); }},
        {"a directive after another", [&] { raise("select_directive", std::string("three")); },
         "identity_get_directive", R"({"id":"three","name":"Three","body":""})", "name_editor",
         "name_editor_single_line_input", "One", "Three",
         [&] { return window().directive_name(); }},
        {"a role", [&] { raise("select_role", "one", "solo"); }, "identity_get_role",
         R"({"id":"solo","name":"Solo","directive":"one","description":"alone","autonomy":"medium","tools":[],"body":"be brief"})",
         "name_editor", "name_editor_single_line_input", "", "Solo",
         [&] { return window().role_name(); }},
        {"the prime directive", [&] { raise("select_prime"); }, "identity_get_prime_directive",
         "Serve the crew.", "prime_text_editor", "prime_text_editor_multi_line_input",
         "Serve the crew.", "Serve the crew.", [&] { return window().prime_directive(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The reply has to be set up before the selection, or the load could be answered at once
        // with the stored record.
        fake.identity().script(c.tool, IdentityStep::reply(c.record).after(2000ms));
        const auto since = app->responses_handled();
        c.select();
        QQuickItem* input = find_item(root(), QString::fromLatin1(c.input), true);
        ASSERT_NE(input, nullptr);
        click_on(input);
        type("xyz");
        // The case depends on the keys arriving first. Should the record win the race, the test
        // stops here instead of passing without having tried anything.
        ASSERT_TRUE(window().editor_loading()) << "the record came before the keys";
        // The field's own text and the window's property are both checked, since the keys could
        // change one without the other.
        EXPECT_EQ(input->property("text").toString().toStdString(), c.before);
        EXPECT_EQ(c.root_text(), c.before);
        EXPECT_LT(find_item(root(), QString::fromLatin1(c.frame), true)->opacity(), 1.0);

        ASSERT_TRUE(wait_until([&] { return !window().editor_loading(); }));
        EXPECT_GT(app->responses_handled(), since);
        EXPECT_EQ(find_item(root(), QString::fromLatin1(c.frame), true)->opacity(), 1.0);
        EXPECT_EQ(input->property("text").toString().toStdString(), c.after);
        EXPECT_EQ(c.root_text(), c.after);
        EXPECT_TRUE(app->pending().empty());
    }
    // A key recorded by mistake would be sent now. Moving past the 1500 ms makes the empty call
    // lists below mean something.
    clock->advance(1500ms);
    turn();
    for (const char* tool :
         {"identity_update_directive", "identity_update_role", "identity_update_prime_directive"}) {
        EXPECT_TRUE(calls_of(tool).empty()) << tool;
    }
    // Once in, the field takes keys as before.
    QQuickItem* input = find_item(root(), "prime_text_editor_multi_line_input", true);
    click_on(input);
    type("!");
    // The prime directive was the last case, so its editor is the one on screen. The pending text
    // must equal the field's whole text and contain the new key.
    EXPECT_EQ(app->pending().prime.value_or(""), input->property("text").toString().toStdString());
    EXPECT_NE(app->pending().prime.value_or("").find('!'), std::string::npos);
}

// Every load is slow, and the same item is asked for more than once: only the answer to
// the newest load fills the editor, so a key typed once it takes keys is never undone.
TEST_F(TeamhallAppTest, ALateAnswerForTheSelectedItemNeverReplacesWhatWasTyped) {
    start();
    zorvan::testing::LogCapture log("teamhall");
    using zorvan::testing::IdentityStep;
    struct Click {
        std::function<void()> select;
        std::string tool;
    };
    const Click solo{[&] { raise("select_role", "one", "solo"); }, "identity_get_role"};
    const Click r1{[&] { raise("select_role", "three", "r1"); }, "identity_get_role"};
    const Click one{[&] { raise("select_directive", std::string("one")); },
                    "identity_get_directive"};
    const Click three{[&] { raise("select_directive", std::string("three")); },
                      "identity_get_directive"};
    const Click prime{[&] { raise("select_prime"); }, "identity_get_prime_directive"};
    // The loaded text depends on the order of the cases: each one types X and Y and saves them, so
    // the double click on the role finds "SoloXY" where the case before it found "Solo".
    struct Case {
        std::string label;
        std::vector<Click> clicks;
        const char* input;
        std::string loaded;
        std::function<std::string()> root_text;
        std::function<std::string()> stored;
        std::string saved_log;
    };
    // Directive one is first in the service's data and solo is its first role. The text is read
    // from the service itself, so it shows what was saved and not what the window believes.
    auto stored_role = [&] {
        return fake.identity().snapshot()["directives"][0]["roles"][0]["name"].get<std::string>();
    };
    auto stored_directive = [&] {
        return fake.identity().snapshot()["directives"][0]["name"].get<std::string>();
    };
    const std::vector<Case> cases = {
        {"role A, B, A",
         {solo, r1, solo},
         "name_editor_single_line_input",
         "Solo",
         [&] { return window().role_name(); },
         stored_role,
         "Role updated"},
        {"a double click on a role",
         {solo, solo},
         "name_editor_single_line_input",
         "SoloXY",
         [&] { return window().role_name(); },
         stored_role,
         "Role updated"},
        {"directive A, B, A",
         {one, three, one},
         "name_editor_single_line_input",
         "One",
         [&] { return window().directive_name(); },
         stored_directive,
         "Directive updated"},
        {"a double click on a directive",
         {one, one},
         "name_editor_single_line_input",
         "OneXY",
         [&] { return window().directive_name(); },
         stored_directive,
         "Directive updated"},
        {"prime, directive, prime",
         {prime, three, prime},
         "prime_text_editor_multi_line_input",
         "Serve the crew.",
         [&] { return window().prime_directive(); },
         [&] { return fake.identity().prime_directive(); },
         "Prime directive updated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Away from the item first, so that the first click asks for it.
        select_directive("none");
        // The first answer is in well before the later ones.
        auto delay = 300ms;
        // All replies are set up before the first click, so that the clicks below can follow one
        // another without a pause while every load is still open.
        for (const Click& click : c.clicks) {
            fake.identity().script(click.tool, IdentityStep::stored().after(delay));
            delay = 600ms;
        }
        for (const Click& click : c.clicks) click.select();
        // Loading ends with the answer to the newest load. If an earlier answer ended it, the key
        // typed next would be overwritten by the later one.
        ASSERT_TRUE(wait_until([&] { return !window().editor_loading(); }));
        QQuickItem* input = find_item(root(), QString::fromLatin1(c.input), true);
        ASSERT_NE(input, nullptr);
        click_on(input);
        type("X");
        // The click lands behind the last character, so the new key is expected at the end of the
        // loaded text.
        const std::string typed = c.loaded + "X";
        ASSERT_EQ(c.root_text(), typed);

        // The edit rests and goes out behind every load asked; its answer comes after
        // theirs.
        const auto saves = log.count(spdlog::level::info, c.saved_log);
        clock->advance(1500ms);
        turn();
        ASSERT_TRUE(
            wait_until([&] { return log.count(spdlog::level::info, c.saved_log) > saves; }));
        EXPECT_EQ(c.stored(), typed);
        EXPECT_EQ(c.root_text(), typed);
        EXPECT_EQ(input->property("text").toString().toStdString(), typed);
        // The field must keep the keyboard through the save. The next key is typed without a click
        // and would otherwise go nowhere.
        EXPECT_TRUE(input->hasActiveFocus());
        // The next key goes on from there.
        type("Y");
        clock->advance(1500ms);
        turn();
        ASSERT_TRUE(wait_until([&] { return c.stored() == typed + "Y"; }));
        // The second save starts from the text with X in it, so "Solo" ends as "SoloXY".
        EXPECT_EQ(c.root_text(), typed + "Y");
    }
}

// A click on the item the editor shows asks nothing: its answer would put back what the
// service holds over what was typed and not yet sent.
TEST_F(TeamhallAppTest, AClickOnTheItemShownAsksNothingAndKeepsWhatWasTyped) {
    start();
    zorvan::testing::LogCapture log("teamhall");
    struct Case {
        std::string label;
        std::function<void()> select;
        std::string tool;
        const char* input;
        std::function<std::string()> root_text;
        std::string saved_log;
    };
    const std::vector<Case> cases = {
        {"a role", [&] { raise("select_role", "one", "solo"); }, "identity_get_role",
         "name_editor_single_line_input", [&] { return window().role_name(); }, "Role updated"},
        {"a directive", [&] { raise("select_directive", std::string("one")); },
         "identity_get_directive", "name_editor_single_line_input",
         [&] { return window().directive_name(); }, "Directive updated"},
        {"the prime directive", [&] { raise("select_prime"); }, "identity_get_prime_directive",
         "prime_text_editor_multi_line_input", [&] { return window().prime_directive(); },
         "Prime directive updated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.select();
        ASSERT_TRUE(wait_until([&] { return !window().editor_loading(); }));
        QQuickItem* input = find_item(root(), QString::fromLatin1(c.input), true);
        ASSERT_NE(input, nullptr);
        click_on(input);
        type("Z");
        // The text is read back from the window rather than composed, as the case does not depend
        // on where the key was put.
        const std::string typed = c.root_text();
        // The first selection's load is already counted here, so the number must be the same after
        // the second click.
        const auto loads = calls_of(c.tool).size();
        c.select();
        // No load was begun, so the field goes on taking keys without a pause.
        EXPECT_FALSE(window().editor_loading());
        // Any load the click asked for would reach the service before the save.
        const auto saves = log.count(spdlog::level::info, c.saved_log);
        clock->advance(1500ms);
        turn();
        ASSERT_TRUE(
            wait_until([&] { return log.count(spdlog::level::info, c.saved_log) > saves; }));
        EXPECT_EQ(calls_of(c.tool).size(), loads);
        EXPECT_EQ(c.root_text(), typed);
        EXPECT_EQ(input->property("text").toString().toStdString(), typed);
        EXPECT_TRUE(input->hasActiveFocus());
    }
}

// A click on a dimmed field is kept: once its record is in, the field has the keyboard
// and its caret where the click was, whatever field had the keyboard before.
TEST_F(TeamhallAppTest, AClickOnAFieldWhileItsRecordLoadsTakesEffectWhenItArrives) {
    start();
    using zorvan::testing::IdentityStep;
    // The result begins with "!" because the key typed after loading goes in at the caret, which
    // was set before the first character. Where the result is "!" alone, the record's field is
    // empty.
    struct Case {
        std::string label;
        std::function<void()> select;
        std::string tool;
        const char* input;
        const char* other;  // the field that had the keyboard before
        std::string after;
        std::function<std::string()> root_text;
    };
    const std::vector<Case> cases = {
        {"a role's name", [&] { raise("select_role", "one", "solo"); }, "identity_get_role",
         "name_editor_single_line_input", nullptr, "!Solo", [&] { return window().role_name(); }},
        {"a role's description, the name had the keyboard",
         [&] { raise("select_role", "three", "r1"); }, "identity_get_role",
         "description_editor_single_line_input", "name_editor_single_line_input", "!",
         [&] { return window().role_description(); }},
        {"a directive's name", [&] { raise("select_directive", std::string("one")); },
         "identity_get_directive", "name_editor_single_line_input", nullptr, "!One",
         [&] { return window().directive_name(); }},
        {"a directive's body, the name had the keyboard",
         [&] { raise("select_directive", std::string("three")); }, "identity_get_directive",
         "body_editor_multi_line_input", "name_editor_single_line_input", "!",
         [&] { return window().directive_body(); }},
        {"the prime directive", [&] { raise("select_prime"); }, "identity_get_prime_directive",
         "prime_text_editor_multi_line_input", nullptr, "!Serve the crew.",
         [&] { return window().prime_directive(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Giving another field the keyboard first shows that the held click moves it, and that it
        // does not just stay where it was.
        if (c.other != nullptr) {
            QQuickItem* other = find_item(root(), QString::fromLatin1(c.other), true);
            ASSERT_NE(other, nullptr);
            click_on(other);
            ASSERT_TRUE(other->hasActiveFocus());
        }
        fake.identity().script(c.tool, IdentityStep::stored().after(2000ms));
        c.select();
        ASSERT_TRUE(window().editor_loading());
        QQuickItem* input = find_item(root(), QString::fromLatin1(c.input), true);
        ASSERT_NE(input, nullptr);
        // At the field's first character.
        const QRectF at = scene_rect(input);
        // The point is just inside the field's left and top edges, so the caret belongs at
        // position 0 whatever text arrives.
        click_at(QPointF(at.left() + 1, at.top() + 4));
        // Keys and clicks are treated differently while the record loads: the click is held, but
        // these keys are dropped and must be missing from the result.
        type("xyz");
        ASSERT_TRUE(window().editor_loading()) << "the record came before the keys";
        ASSERT_TRUE(wait_until([&] { return !window().editor_loading(); }));
        EXPECT_TRUE(input->hasActiveFocus());
        // The caret is checked before the next key, as typing would move it.
        EXPECT_EQ(input->property("cursorPosition").toInt(), 0);
        type("!");
        EXPECT_EQ(input->property("text").toString().toStdString(), c.after);
        EXPECT_EQ(c.root_text(), c.after);
    }
    // A click elsewhere before the record arrives takes the held click with it.
    fake.identity().script("identity_get_role", IdentityStep::stored().after(2000ms));
    // One click is held at a time. The name is clicked first and the description second, so the
    // description gets the keyboard when the record arrives.
    raise("select_role", "three", "r2");
    ASSERT_TRUE(window().editor_loading());
    click_on(find_item(root(), "name_editor_single_line_input", true));
    click_on(find_item(root(), "description_editor_single_line_input", true));
    ASSERT_TRUE(window().editor_loading()) << "the record came before the clicks";
    ASSERT_TRUE(wait_until([&] { return !window().editor_loading(); }));
    EXPECT_TRUE(find_item(root(), "description_editor_single_line_input", true)->hasActiveFocus());
    EXPECT_FALSE(find_item(root(), "name_editor_single_line_input", true)->hasActiveFocus());
}

// The front matter, however it is written, goes back as it was read; the editor holds
// the body alone.
TEST_F(TeamhallAppTest, ThePrimeDirectivesFrontMatterGoesBackByteForByte) {
    start();
    using zorvan::testing::IdentityStep;
    // The three bytes of the UTF-8 byte order mark. They stand before the first dashes, so the
    // front matter must be recognised behind them and the mark sent back too.
    const std::string bom = "\xEF\xBB\xBF";
    const std::string body = "Keep the crew honest.";
    struct Ends {
        std::string label, bom, eol;
    };
    const std::vector<Ends> ends = {
        {"BOM + LF", bom, "\n"}, {"BOM + CRLF", bom, "\r\n"},
        {"CRLF", "", "\r\n"},    {"CR", "", "\r"},
        {"LF", "", "\n"},
    };
    for (const Ends& e : ends) {
        for (int blank_lines : {0, 1, 2}) {
            const std::string front = e.bom + "---" + e.eol + "owner: crew" + e.eol +
                                      "title: Prime" + e.eol + "---" + e.eol;
            std::string stored = front;
            // Blank lines between the closing dashes and the body use the same line ending as the
            // rest. They are not shown in the editor, yet they must return in the same number.
            for (int i = 0; i < blank_lines; ++i) stored += e.eol;
            stored += body;
            SCOPED_TRACE(e.label + ", blank lines: " + std::to_string(blank_lines));
            fake.identity().script("identity_get_prime_directive", IdentityStep::reply(stored));
            // The prime directive may still be shown from the round before, and a click on the
            // item shown asks for nothing. Going to a directive first makes the next selection
            // load the new reply.
            select_directive("none");
            raise("select_prime");
            ASSERT_TRUE(wait_until([&] { return !window().editor_loading(); }));
            QQuickItem* input = find_item(root(), "prime_text_editor_multi_line_input", true);
            ASSERT_NE(input, nullptr);
            EXPECT_EQ(input->property("text").toString().toStdString(), body);
            click_on(input);
            // The caret goes behind the body, so that the typed words are expected at the end of
            // the stored text.
            key(ipc::KeyCodeName::End, true);
            type(" Always.");
            const auto saves = calls_of("identity_update_prime_directive").size();
            clock->advance(1500ms);
            turn();
            ASSERT_TRUE(wait_calls("identity_update_prime_directive", saves + 1));
            // With CRLF and one blank line, the text sent must be "---\r\nowner: crew\r\ntitle:
            // Prime\r\n---\r\n\r\nKeep the crew honest. Always.", which is the stored text and the
            // typed words. A line ending turned into \n would fail the comparison.
            EXPECT_EQ(calls_of("identity_update_prime_directive").back().at("body"),
                      stored + " Always.");
        }
    }
}

// The role's tasks come after the role: its Tasks page waits for them on its own, also
// when it kept the keyboard from the role shown before.
TEST_F(TeamhallAppTest, TheTasksPageTakesKeysOnlyOnceTheTasksHaveArrived) {
    start();
    raise("toggle_tasks");
    select_role("one", "solo");
    QQuickItem* input = find_item(root(), "tasks_page_multi_line_input", true);
    ASSERT_NE(input, nullptr);
    // The field gets the keyboard under solo and keeps it when r1 is selected, so the keys below
    // arrive there without another click.
    click_on(input);
    ASSERT_TRUE(input->hasActiveFocus());

    fake.identity().script("role_read_tasks",
                           zorvan::testing::IdentityStep::reply("- slow").after(2000ms));
    raise("select_role", "three", "r1");
    // The wait is for the role's record alone. From here until the slow reply, the role is loaded
    // and its tasks are not.
    ASSERT_TRUE(wait_until([&] { return window().role_id() == "r1"; }));
    type("xyz");
    ASSERT_TRUE(window().tasks_loading()) << "the tasks came before the keys";
    // The earlier role's tasks are gone at once. Had the keys been recorded, they would have been
    // saved as the tasks of r1, over a text that nobody had seen yet.
    EXPECT_EQ(window().role_tasks(), "");
    EXPECT_FALSE(app->pending().tasks);
    // Just the page that waits is dimmed; the name editor beside it has its record and is at full
    // opacity.
    EXPECT_LT(find_item(root(), "tasks_page", true)->opacity(), 1.0);
    EXPECT_EQ(find_item(root(), "name_editor", true)->opacity(), 1.0);

    ASSERT_TRUE(wait_until([&] { return !window().tasks_loading(); }));
    EXPECT_EQ(window().role_tasks(), "- slow");
    EXPECT_EQ(find_item(root(), "tasks_page", true)->opacity(), 1.0);
    clock->advance(1500ms);
    turn();
    EXPECT_TRUE(app->pending().empty());
    EXPECT_TRUE(calls_of("role_update_tasks").empty());
    // The scripted reply does not change what the service stores, so an empty text here means that
    // nothing was written for r1.
    EXPECT_EQ(fake.identity().tasks("three/r1"), "");
}

// The pages are sized at the scale the window has now, so at scale 2 each shows all its
// text; an editor whose text has not come yet stays 0 high.
TEST_F(TeamhallAppTest, AChangeToScaleTwoShowsAnOpenSectionsWholeText) {
    start();
    select_directive("one");
    select_role("one", "solo");
    for (const char* toggle : {"toggle_instructions", "toggle_tasks", "toggle_learnings"})
        raise(toggle);
    // The window is taken up, down and up again, so that heights left over from a smaller or a
    // larger scale would both be noticed.
    for (float scale : {2.0f, 1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        // The cast is exact because the scales used here are whole numbers.
        const auto physical = static_cast<std::uint32_t>(scale);
        host.send(ipc::Resize{"main", 960, 600, 960 * physical, 600 * physical, scale});
        ASSERT_TRUE(wait_until([&] { return window().ui_scale() == scale; }));
        turn();
        // All five editors must follow, including those of the directive and the prime directive,
        // which are not on screen while a role is shown. The directive's two lines give 63 at
        // scale 1 and 126 at scale 2.
        EXPECT_FLOAT_EQ(window().directive_body_height(), 63.0f * scale);
        EXPECT_FLOAT_EQ(window().prime_directive_height(), 42.0f * scale);
        EXPECT_FLOAT_EQ(window().role_body_height(), 42.0f * scale);
        EXPECT_FLOAT_EQ(window().tasks_height(), 63.0f * scale);
        EXPECT_FLOAT_EQ(window().learnings_height(), 42.0f * scale);
        for (const char* page : {"instructions_page", "tasks_page", "learnings_page"}) {
            QQuickItem* frame = find_item(root(), QString::fromLatin1(page), true);
            QQuickItem* text =
                find_item(root(), QString::fromLatin1(page) + "_multi_line_input", true);
            ASSERT_NE(frame, nullptr) << page;
            ASSERT_NE(text, nullptr) << page;
            // The field's content height is what its text really takes up. The page, less 12 at
            // scale 1 and 24 at scale 2, must be at least as high, or the last lines would be cut
            // off.
            EXPECT_GE(frame->height() - 12 * scale, text->property("contentHeight").toDouble())
                << page;
        }
    }
    // A role whose tasks are still on their way keeps its Tasks page closed up.
    fake.identity().script("role_read_tasks",
                           zorvan::testing::IdentityStep::reply("").after(2000ms));
    raise("select_role", "three", "r1");
    ASSERT_TRUE(wait_until([&] { return window().role_id() == "r1"; }));
    host.send(ipc::Resize{"main", 960, 600, 960, 600, 1.0f});
    ASSERT_TRUE(wait_until([&] { return window().ui_scale() == 1.0f; }));
    ASSERT_TRUE(window().tasks_loading()) << "the tasks came before the resize";
    // An empty text that had been loaded would be 42 high at this scale. The 0 shows that the
    // resize tells tasks that are not in yet from tasks that are empty.
    EXPECT_EQ(window().tasks_height(), 0.0f);
}

// A handle gives the window out on the window's own thread and as long as the window exists;
// otherwise it gives null, which callers have to expect.
TEST_F(TeamhallAppTest, HandlesYieldTheWindowOnlyOnItsThreadAndWhileItExists) {
    start();
    WindowHandle handle(app->window_ptr());
    EXPECT_TRUE(handle.lock());
    // It starts as true, so the check below can pass only if the other thread has run and got
    // null. The join makes it certain that the value is written before it is read.
    bool elsewhere = true;
    std::thread([&] { elsewhere = handle.lock() != nullptr; }).join();
    EXPECT_FALSE(elsewhere);

    // Closing right after an edit: it is sent, and the worker is given the time to save it.
    select_directive("one");
    raise("directive_description_edited", std::string("kept"));
    // The clock has not been advanced, so the edit is still resting when closing begins. Closing
    // must send it and wait for the worker before the window goes; the result tells that the
    // worker finished.
    EXPECT_TRUE(app->finish());
    EXPECT_FALSE(handle.lock());
    // The description is read from the service after the window is gone, so it can only have come
    // from the save made while closing.
    const json stored = fake.identity().snapshot();
    EXPECT_EQ(stored.at("directives").at(0).at("description"), "kept");
}

}  // namespace
}  // namespace teamhall::testsupport
