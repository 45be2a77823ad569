// One directive's roles over the window's roles: which rows it holds, in which order, and
// exactly the notifications a view attached to it sees as the roles change, so that a
// delegate is kept, made or dropped only where its row is.
#include "crew/directive_roles.hpp"

#include <QtCore/QVariantList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crew/row_models.hpp"

// A namespace of its own: the test files compiled together each have helpers of these names.
namespace teamhall::crew::directive_roles_test {
namespace {

RoleRow role(const char* id, const char* of) {
    return {"low", "", of, id, QStringLiteral("Role ") + id, "search", false};
}

// The filter's rows as "id/name", in its order.
std::vector<std::string> rows_of(const QAbstractItemModel& model) {
    const auto names = model.roleNames();
    const int id = names.key("id"), name = names.key("name");
    std::vector<std::string> out;
    for (int i = 0; i < model.rowCount(); ++i) {
        const QModelIndex at = model.index(i, 0);
        out.push_back((model.data(at, id).toString() + "/" + model.data(at, name).toString()).toStdString());
    }
    return out;
}

class Recorder {
  public:
    explicit Recorder(QAbstractItemModel& model) {
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& from, const QModelIndex& to) {
                             events.push_back("changed " + std::to_string(from.row()) + "-" +
                                              std::to_string(to.row()));
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                         [this](const QModelIndex&, int first, int last) {
                             events.push_back("added " + std::to_string(first) + " " +
                                              std::to_string(last - first + 1));
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                         [this](const QModelIndex&, int first, int last) {
                             events.push_back("removed " + std::to_string(first) + " " +
                                              std::to_string(last - first + 1));
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                         [this] { events.push_back("moved"); });
        QObject::connect(&model, &QAbstractItemModel::layoutChanged,
                         [this] { events.push_back("layout"); });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { events.push_back("reset"); });
    }
    std::vector<std::string> take() { return std::exchange(events, {}); }
    std::vector<std::string> events;
};

class DirectiveRolesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Source rows 0..5; "a" holds r1, r3 and r6; "ab" and "A" are other directives.
        roles.replace_all({role("r1", "a"), role("r2", "b"), role("r3", "a"), role("r4", "ab"),
                           role("r5", "A"), role("r6", "a")});
        of_a.set_source(QVariant::fromValue(static_cast<QObject*>(&roles)));
        of_a.set_directive("a");
        of_b.set_source(QVariant::fromValue(static_cast<QObject*>(&roles)));
        of_b.set_directive("b");
    }
    RoleListModel roles;
    DirectiveRoles of_a, of_b;
};

TEST_F(DirectiveRolesTest, HoldsExactlyItsOwnRowsInSourceOrder) {
    EXPECT_EQ(rows_of(of_a), (std::vector<std::string>{"r1/Role r1", "r3/Role r3", "r6/Role r6"}));
    EXPECT_EQ(rows_of(of_b), (std::vector<std::string>{"r2/Role r2"}));
    EXPECT_EQ(of_a.count(), 3);
    // The source's field names, so a delegate reads model.name, model.directive and the rest.
    EXPECT_EQ(of_a.roleNames(), roles.roleNames());
    EXPECT_EQ(of_a.data(of_a.index(0, 0), RoleListModel::Directive).toString(), "a");
    // Another directive takes another set; the empty id only rows without a directive.
    of_a.set_directive("ab");
    EXPECT_EQ(rows_of(of_a), (std::vector<std::string>{"r4/Role r4"}));
    of_a.set_directive("");
    EXPECT_EQ(rows_of(of_a), (std::vector<std::string>{}));
    roles.append_row(role("r7", ""));
    EXPECT_EQ(rows_of(of_a), (std::vector<std::string>{"r7/Role r7"}));
}

// Each change of the window's roles as the two filters see it: a row kept in place is
// changed where it is, a row that changes directive leaves one and joins the other at
// its place in source order, a row of a third directive tells neither.
TEST_F(DirectiveRolesTest, FollowsEachChangeWithItsOwnNotification) {
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> a_events, b_events;
        std::vector<std::string> a_rows, b_rows;
    };
    auto renamed = [](const char* id, const char* of, const char* name) {
        RoleRow r = role(id, of);
        r.name = name;
        return r;
    };
    const Step steps[] = {
        {"rename in place", [&] { roles.replace_row(2, renamed("r3", "a", "Third")); },
         {"changed 1-1"}, {},
         {"r1/Role r1", "r3/Third", "r6/Role r6"}, {"r2/Role r2"}},
        {"select in place", [&] { auto r = renamed("r3", "a", "Third"); r.selected = true; roles.replace_row(2, r); },
         {"changed 1-1"}, {},
         {"r1/Role r1", "r3/Third", "r6/Role r6"}, {"r2/Role r2"}},
        {"a row of another directive", [&] { roles.replace_row(3, renamed("r4", "ab", "Other")); },
         {}, {},
         {"r1/Role r1", "r3/Third", "r6/Role r6"}, {"r2/Role r2"}},
        {"moves from a to b", [&] { roles.replace_row(0, role("r1", "b")); },
         {"removed 0 1"}, {"added 0 1"},
         {"r3/Third", "r6/Role r6"}, {"r1/Role r1", "r2/Role r2"}},
        {"moves from b to a, between its rows", [&] { roles.replace_row(1, role("r2", "a")); },
         {"added 0 1"}, {"removed 1 1"},
         {"r2/Role r2", "r3/Third", "r6/Role r6"}, {"r1/Role r1"}},
        {"a near miss joins", [&] { roles.replace_row(3, role("r4", "a")); },
         {"added 2 1"}, {},
         {"r2/Role r2", "r3/Third", "r4/Role r4", "r6/Role r6"}, {"r1/Role r1"}},
        {"appended to a", [&] { roles.append_row(role("r8", "a")); },
         {"added 4 1"}, {},
         {"r2/Role r2", "r3/Third", "r4/Role r4", "r6/Role r6", "r8/Role r8"}, {"r1/Role r1"}},
        {"appended elsewhere", [&] { roles.append_row(role("r9", "c")); },
         {}, {},
         {"r2/Role r2", "r3/Third", "r4/Role r4", "r6/Role r6", "r8/Role r8"}, {"r1/Role r1"}},
        {"removed from a", [&] { roles.remove_row(2); },
         {"removed 1 1"}, {},
         {"r2/Role r2", "r4/Role r4", "r6/Role r6", "r8/Role r8"}, {"r1/Role r1"}},
        {"removed elsewhere", [&] { roles.remove_row(3); },
         {}, {},
         {"r2/Role r2", "r4/Role r4", "r6/Role r6", "r8/Role r8"}, {"r1/Role r1"}},
        {"refilled", [&] { roles.replace_all({role("x1", "b"), role("x2", "a")}); },
         {"reset"}, {"reset"},
         {"x2/Role x2"}, {"x1/Role x1"}},
    };
    Recorder a(of_a), b(of_b);
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(a.take(), step.a_events) << step.what;
        EXPECT_EQ(b.take(), step.b_events) << step.what;
        EXPECT_EQ(rows_of(of_a), step.a_rows) << step.what;
        EXPECT_EQ(rows_of(of_b), step.b_rows) << step.what;
        EXPECT_EQ(of_a.count(), static_cast<int>(step.a_rows.size())) << step.what;
    }
}

TEST_F(DirectiveRolesTest, CountFollowsTheRows) {
    int told = 0;
    QObject::connect(&of_a, &DirectiveRoles::count_changed, [&] { ++told; });
    roles.append_row(role("r7", "a"));
    roles.replace_row(0, role("r1", "b"));
    roles.replace_row(2, role("r3", "a"));  // the same row again: nothing to tell
    EXPECT_EQ(told, 2);
    EXPECT_EQ(of_a.count(), 3);
}

// The window starts with an empty array in place of its roles, and drops its model
// before the model goes: neither is a source, and a source that goes leaves no rows.
TEST(DirectiveRoles, AnythingButAModelIsNoSource) {
    DirectiveRoles filter;
    filter.set_directive("a");
    filter.set_source(QVariant::fromValue(QVariantList()));
    EXPECT_EQ(filter.rowCount(), 0);
    EXPECT_FALSE(filter.source().isValid());
    auto roles = std::make_unique<RoleListModel>();
    roles->replace_all({role("r1", "a")});
    filter.set_source(QVariant::fromValue(static_cast<QObject*>(roles.get())));
    EXPECT_EQ(filter.rowCount(), 1);
    EXPECT_EQ(filter.source().value<QObject*>(), roles.get());
    filter.set_source(QVariant::fromValue(QVariantList()));
    EXPECT_EQ(filter.rowCount(), 0);
    filter.set_source(QVariant::fromValue(static_cast<QObject*>(roles.get())));
    EXPECT_EQ(filter.rowCount(), 1);
    roles.reset();
    EXPECT_EQ(filter.rowCount(), 0);
    EXPECT_FALSE(filter.source().isValid());
}

}  // namespace
}  // namespace teamhall::crew::directive_roles_test
