// The crew window's list models: their operations and exactly the notifications each
// sends, as a view attached to them would see them.
#include "crew/row_models.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace teamhall::crew {
namespace {

// Every notification of a model, in order, as text.
class Recorder {
  public:
    // The handlers capture this, so a recorder must stay where it was built, and the model must
    // not change its rows once the recorder is gone.
    explicit Recorder(QAbstractItemModel& model) {
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& from, const QModelIndex& to,
                                const QList<int>& roles) {
                             std::string line = "changed " + std::to_string(from.row()) + "-" +
                                                std::to_string(to.row());
                             // Roles are written as their distance from Qt::UserRole, in the order
                             // the model sent them, so "changed 1-1 6" means row 1 and the role
                             // Qt::UserRole + 6.
                             for (int role : roles) line += " " + std::to_string(role - Qt::UserRole);
                             events.push_back(line);
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                         [this](const QModelIndex&, int first, int last) {
                             // Qt passes the last row inclusively, so the count needs the + 1: a
                             // fourth row appended has first and last both 3 and is written "added
                             // 3 1".
                             events.push_back("added " + std::to_string(first) + " " +
                                              std::to_string(last - first + 1));
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                         [this](const QModelIndex&, int first, int last) {
                             events.push_back("removed " + std::to_string(first) + " " +
                                              std::to_string(last - first + 1));
                         });
        QObject::connect(&model, &QAbstractItemModel::modelReset,
                         [this] { events.push_back("reset"); });
    }
    std::vector<std::string> events;
};

// The texts are built from the id, and the count of 2 and the collapsed state are fixed, so two
// calls with the same arguments give equal rows; the case that replaces a row with its equal rests
// on that.
DirectiveRow directive(const char* id, bool selected = false) {
    return {QStringLiteral("about ") + id, id, QStringLiteral("Name ") + id, 2, false, selected};
}

RoleRow role(const char* id, const char* of) {
    return {"low", "", of, id, QStringLiteral("Role ") + id, "search,write", false};
}

// The event list is compared whole, so an empty one demands that the operation sent nothing.
struct Case {
    const char* name;
    std::function<void(DirectiveListModel&)> change;
    std::vector<std::string> events;
    std::vector<QString> ids_after;
};

TEST(DirectiveListModel, OperationsAndTheirNotifications) {
    const Case cases[] = {
        {"replace past the end", [](auto& m) { m.replace_row(5, directive("x")); }, {}, {"a", "b", "c"}},
        {"replace at the count", [](auto& m) { m.replace_row(3, directive("x")); }, {}, {"a", "b", "c"}},
        {"replace with an equal row", [](auto& m) { m.replace_row(1, directive("b")); }, {}, {"a", "b", "c"}},
        {"replace one flag",
         [](auto& m) { m.replace_row(1, directive("b", true)); },
         {"changed 1-1 6"},
         {"a", "b", "c"}},
        {"replace the whole row",
         [](auto& m) {
             // Differs from row a in everything but role_count, which is 2 in both, so role 4 must
             // be missing from the expected "1 2 3 5 6".
             auto row = directive("z", true);
             row.expanded = true;
             m.replace_row(0, row);
         },
         {"changed 0-0 1 2 3 5 6"},
         {"z", "b", "c"}},
        {"append", [](auto& m) { m.append_row(directive("d")); }, {"added 3 1"}, {"a", "b", "c", "d"}},
        {"remove", [](auto& m) { m.remove_row(1); }, {"removed 1 1"}, {"a", "c"}},
        {"remove past the end", [](auto& m) { m.remove_row(3); }, {}, {"a", "b", "c"}},
        {"replace all", [](auto& m) { m.replace_all({directive("q")}); }, {"reset"}, {"q"}},
    };
    for (const Case& c : cases) {
        // A fresh model for each case, with the recorder attached only after the fill, so neither
        // an earlier case nor the fill's own reset shows in the events.
        DirectiveListModel model;
        model.replace_all({directive("a"), directive("b"), directive("c")});
        Recorder recorder(model);
        c.change(model);
        EXPECT_EQ(recorder.events, c.events) << c.name;
        std::vector<QString> ids;
        for (std::size_t i = 0; i < model.row_count(); ++i) ids.push_back(model.row_at(i)->id);
        EXPECT_EQ(ids, c.ids_after) << c.name;
        // rowCount() is what a view asks; it must agree with the model's own row_count() used in
        // the loop above.
        EXPECT_EQ(model.rowCount(), static_cast<int>(c.ids_after.size())) << c.name;
    }
}

TEST(DirectiveListModel, ReadsGiveCopiesAndTheViewsTheirRoles) {
    DirectiveListModel model;
    model.append_row(directive("a"));
    EXPECT_FALSE(model.row_at(1).has_value());
    auto copy = *model.row_at(0);
    copy.name = "changed";
    EXPECT_EQ(model.row_at(0)->name, "Name a");

    const auto names = model.roleNames();
    const std::pair<const char*, QVariant> expected[] = {
        {"description", "about a"}, {"id", "a"},           {"name", "Name a"},
        {"role_count", 2},          {"expanded", false}, {"selected", false},
    };
    for (const auto& [name, value] : expected) {
        // key() gives 0 for a name the hash does not hold, so a nonzero role shows that the name
        // is registered.
        const int role = names.key(name);
        EXPECT_NE(role, 0) << name;
        EXPECT_EQ(model.data(model.index(0), role), value) << name;
    }
    // With one row, index(1) is an invalid index, and data() must answer it with an invalid
    // QVariant.
    EXPECT_FALSE(model.data(model.index(1), names.key("id")).isValid());
}

// Each replacement is compared with the row stored by the one before. The first differs from r2 in
// directive alone, role 3; the second starts from that stored row and differs in tools and
// selected, roles 6 and 7. Row 2 equals the count, so the third changes nothing and sends nothing.
TEST(RoleListModel, ReplaceTellsWhichFieldsChanged) {
    RoleListModel model;
    model.replace_all({role("r1", "a"), role("r2", "a")});
    Recorder recorder(model);
    auto moved = role("r2", "b");
    model.replace_row(1, moved);
    moved.selected = true;
    moved.tools = "search";
    model.replace_row(1, moved);
    model.replace_row(2, role("r3", "a"));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"changed 1-1 3", "changed 1-1 6 7"}));
    EXPECT_EQ(model.row_at(1)->directive, "b");
    const auto names = model.roleNames();
    for (const char* name :
         {"autonomy", "description", "directive", "id", "name", "tools", "selected"})
        EXPECT_NE(names.key(name), 0) << name;
}

TEST(StringListModel, OperationsAndCount) {
    StringListModel model({"low", "medium"});
    Recorder recorder(model);
    int counts = 0;
    QObject::connect(&model, &RowModelBase::count_changed, [&] { ++counts; });
    // The rows become low, medium, high, then lowest, medium, high; the repeated replacement and
    // the one at row 9 leave them alone; the removal leaves lowest, high before the two refills.
    model.append_row("high");
    model.replace_row(0, "lowest");
    model.replace_row(0, "lowest");
    model.replace_row(9, "none");
    model.remove_row(1);
    model.replace_all({"x", "y"});
    model.replace_all({"p", "q"});
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"added 2 1", "changed 0-0 1", "removed 1 1",
                                                         "reset", "reset"}));
    EXPECT_EQ(counts, 2);  // the append and the removal; the resets kept two rows
    EXPECT_EQ(model.at(1), "q");
    // A position outside the rows, beyond the end or negative, reads as an empty string.
    EXPECT_EQ(model.at(2), "");
    EXPECT_EQ(model.at(-1), "");
    EXPECT_EQ(model.count(), 2);
}

// The revision moves once for every change of the rows and never for an operation that
// changes nothing, so a binding that reads rows by position follows a refill of the same
// length.
TEST(StringListModel, RevisionMovesWithEveryChange) {
    StringListModel model({"a", "b"});
    std::vector<int> seen;
    // Reads the revision inside the handler, so it must already have moved when the signal is
    // sent.
    QObject::connect(&model, &RowModelBase::revision_changed, [&] { seen.push_back(model.revision()); });
    struct Step {
        const char* what;
        std::function<void()> run;
        bool changes;
    };
    // The steps share one model, so their order matters: a b becomes a c, then a c d, then c d,
    // then e f.
    const Step steps[] = {
        {"replace", [&] { model.replace_row(1, "c"); }, true},
        {"replace by the same", [&] { model.replace_row(1, "c"); }, false},
        {"replace past the end", [&] { model.replace_row(5, "z"); }, false},
        {"append", [&] { model.append_row("d"); }, true},
        {"remove", [&] { model.remove_row(0); }, true},
        {"remove past the end", [&] { model.remove_row(7); }, false},
        {"refill of the same length", [&] { model.replace_all({"e", "f"}); }, true},
    };
    int expected = model.revision();
    for (const Step& step : steps) {
        step.run();
        if (step.changes) ++expected;
        EXPECT_EQ(model.revision(), expected) << step.what;
    }
    // Four changing steps give exactly four signals. The first carries 1, so the revision was
    // still 0 after construction with two rows.
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
    DirectiveListModel directives;
    directives.append_row({"", "d", "D", 0, false, false});
    directives.replace_row(0, {"", "d", "D", 0, false, true});
    directives.replace_row(0, {"", "d", "D", 0, false, true});
    // The append and the changed selected flag count; the last replacement equals the stored row
    // and does not.
    EXPECT_EQ(directives.revision(), 2);
}

}  // namespace
}  // namespace teamhall::crew
