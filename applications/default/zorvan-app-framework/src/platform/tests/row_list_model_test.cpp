// The row list model taking refreshed rows in place: exactly the notices a view attached
// to it hears, under each way of matching and comparing rows.
#include "platform/row_list_model.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace zorvan::framework {
namespace {

// One letter a row: its id, and a capital for the same id with another value.
struct Row {
    char id = 0;
    bool other = false;
    bool operator==(const Row&) const = default;
};

// "aB" gives {a, false} and {b, true}. The cast to unsigned char comes first because tolower and
// isupper are undefined for negative char values.
std::vector<Row> rows_of(const std::string& letters) {
    std::vector<Row> rows;
    for (char c : letters) {
        const auto u = static_cast<unsigned char>(c);
        rows.push_back({static_cast<char>(std::tolower(u)), std::isupper(u) != 0});
    }
    return rows;
}

// Numbered from just above Qt::UserRole, so Notices can subtract that base and print 1 and 2.
enum Role { IdRole = Qt::UserRole + 1, OtherRole };

class Model final : public RowListModel {
  public:
    explicit Model(std::vector<Row> rows) : rows_(std::move(rows)) {}
    // A valid parent is itself a row, and rows of a flat list have no children, so it reports 0.
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    QVariant data(const QModelIndex& at, int role) const override {
        if (!at.isValid() || at.row() >= rowCount()) return {};
        const Row& row = rows_[static_cast<std::size_t>(at.row())];
        return role == IdRole ? QVariant(QChar(row.id)) : QVariant(row.other);
    }
    // Hands over rows_ itself, so the stored callback can look at the model's rows in the middle
    // of an update.
    Updated update(std::vector<Row> rows, const RowUpdate<Row>& how) {
        return update_rows(rows_, std::move(rows), how);
    }
    bool update(std::size_t at, Row row, const RowUpdate<Row>& how) {
        return update_row(rows_, at, row, how);
    }
    std::vector<Row> rows_;
};

// Every notice of a model, in order, as text: a change with its roles (1 the id, 2 the
// value), and "stored" where the model's own state is brought up to date.
struct Notices {
    std::vector<std::string> seen;
    // The lambdas keep this object's address, so it must not be copied or moved and must live
    // through every update of the model.
    explicit Notices(Model& model) {
        QObject::connect(
            &model, &QAbstractItemModel::dataChanged,
            [this](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                std::string line =
                    "changed " + std::to_string(from.row()) + "-" + std::to_string(to.row());
                // An empty role list adds nothing, so a change told without roles reads "changed
                // 0-0".
                for (int role : roles) line += " " + std::to_string(role - Qt::UserRole);
                seen.push_back(line);
            });
        QObject::connect(
            &model, &QAbstractItemModel::rowsInserted,
            [this](const QModelIndex&, int from, int to) {
                seen.push_back("inserted " + std::to_string(from) + "-" + std::to_string(to));
            });
        QObject::connect(
            &model, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int from, int to) {
                seen.push_back("removed " + std::to_string(from) + "-" + std::to_string(to));
            });
        // No case expects this text, so a model that falls back to a reset fails the comparison.
        QObject::connect(&model, &QAbstractItemModel::modelReset,
                         [this] { seen.push_back("reset"); });
    }
};

// ByPlace leaves same_row unset, so row 0 is compared with row 0. ById sets it, so a row is
// followed by its letter to a new place.
enum class Match { ByPlace, ById };
// Whole leaves changed_roles unset and its notices carry no roles. ByRole sets it and the notices
// list the roles that differ.
enum class Compare { Whole, ByRole };

TEST(RowListModel, UpdateRowsTellsTheFewestNotices) {
    struct Case {
        Match match;
        Compare compare;
        std::set<std::size_t> moved;  // new places of kept rows whose derived state moved
        std::string from, to;
        std::vector<std::string> notices;
    };
    const auto P = Match::ByPlace, I = Match::ById;
    const auto W = Compare::Whole, R = Compare::ByRole;
    // Removals come before "stored" and count in old places; insertions and then changes follow it
    // and count in new places. By id, "abc" to "Axc" drops b (removed 1-1), adds x (inserted 1-1)
    // and alters a (changed 0-0). "cab" keeps every id but not their order, so all three rows go
    // and come back. Neighbouring changes join into one range only when their roles agree: "aBC"
    // by role gives "1-2 2", while "aBx" gives two notices.
    const std::vector<Case> cases = {
        {P, W, {}, "abc", "abc", {"stored"}},
        {P, W, {}, "abc", "AbC", {"stored", "changed 0-0", "changed 2-2"}},
        {P, W, {}, "abc", "aBC", {"stored", "changed 1-2"}},
        {P, W, {}, "abc", "xyz", {"stored", "changed 0-2"}},
        {P, W, {}, "ab", "abcd", {"stored", "inserted 2-3"}},
        {P, W, {}, "abcd", "aB", {"removed 2-3", "stored", "changed 1-1"}},
        {P, W, {}, "abc", "", {"removed 0-2", "stored"}},
        {P, W, {}, "", "ab", {"stored", "inserted 0-1"}},
        {I, W, {}, "abc", "xabc", {"stored", "inserted 0-0"}},
        {I, W, {}, "abc", "abxc", {"stored", "inserted 2-2"}},
        {I, W, {}, "abc", "ac", {"removed 1-1", "stored"}},
        {I, W, {}, "abc", "cab", {"removed 0-2", "stored", "inserted 0-2"}},
        {I, W, {}, "abc", "Axc", {"removed 1-1", "stored", "inserted 1-1", "changed 0-0"}},
        {I, W, {}, "abc", "xaBC", {"stored", "inserted 0-0", "changed 2-3"}},
        {P, R, {}, "abc", "aBx", {"stored", "changed 1-1 2", "changed 2-2 1"}},
        {P, R, {}, "abc", "aBC", {"stored", "changed 1-2 2"}},
        {P, R, {}, "abc", "Xbc", {"stored", "changed 0-0 1 2"}},
        {P, W, {1}, "abc", "abc", {"stored", "changed 1-1"}},
        {P, W, {1, 2}, "abc", "Abc", {"stored", "changed 0-2"}},
        {P, W, {2}, "ab", "abc", {"stored", "inserted 2-2"}},  // only kept rows count
        {I, W, {2}, "abc", "xabc", {"stored", "inserted 0-0", "changed 2-2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to + (c.match == I ? " by id" : "") +
                     (c.compare == R ? " by role" : ""));
        Model model(rows_of(c.from));
        Notices notices(model);
        RowUpdate<Row> how;
        if (c.match == I) how.same_row = [](const Row& a, const Row& b) { return a.id == b.id; };
        if (c.compare == R) {
            how.changed_roles = [](const Row& a, const Row& b) {
                return roles_differ(a, b, std::pair{IdRole, &Row::id},
                                    std::pair{OtherRole, &Row::other});
            };
        }
        // Runs inside the update, when the rows must already be the new ones. Its entry in the
        // same list fixes its order among the signals.
        how.stored = [&] {
            EXPECT_EQ(model.rows_, rows_of(c.to));
            notices.seen.push_back("stored");
        };
        // The first index counts in the old rows and the second in the new ones. By id both must
        // name the same letter, and at() throws if either is out of range.
        how.also_changed = [&](std::size_t old_at, std::size_t at) {
            if (c.match == I) {
                EXPECT_EQ(rows_of(c.from).at(old_at).id, rows_of(c.to).at(at).id);
            }
            // A place listed here gets a change notice even if its row compares equal: {1} with
            // "abc" to "abc" expects "changed 1-1". In "ab" to "abc" place 2 is newly inserted, so
            // listing it adds nothing.
            return c.moved.contains(at);
        };
        const auto updated = model.update(rows_of(c.to), how);
        EXPECT_EQ(notices.seen, c.notices);
        EXPECT_EQ(model.rows_, rows_of(c.to));
        // Only the row count matters here: "abc" to "cab" removes and inserts three rows, yet
        // resized must be false.
        EXPECT_EQ(updated.resized, c.from.size() != c.to.size());
        // "stored" is in every expected list, so more than one entry means that a view was told
        // something.
        EXPECT_EQ(updated.any, c.notices.size() > 1);
    }
}

// Replaces one row at a time and checks that the return value agrees with whether a notice went
// out.
TEST(RowListModel, UpdateRowTellsOnlyADifference) {
    struct Case {
        std::size_t at;
        char to;
        bool told;
        std::vector<std::string> notices;
    };
    // Replacing b with b is silent. B differs only in the value (role 2), X in both id and value
    // (roles 1 and 2). Index 3 lies past the three rows and must return false without a notice.
    const Case cases[] = {
        {1, 'b', false, {}},
        {1, 'B', true, {"changed 1-1 2"}},
        {0, 'X', true, {"changed 0-0 1 2"}},
        {3, 'B', false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.at) + c.to);
        Model model(rows_of("abc"));
        Notices notices(model);
        RowUpdate<Row> how{.changed_roles = [](const Row& a, const Row& b) {
            return roles_differ(a, b, std::pair{IdRole, &Row::id},
                                std::pair{OtherRole, &Row::other});
        }};
        EXPECT_EQ(model.update(c.at, rows_of(std::string(1, c.to))[0], how), c.told);
        EXPECT_EQ(notices.seen, c.notices);
        // The index is read only after a reported change, because the last case has no row at 3.
        if (c.told) {
            EXPECT_EQ(model.rows_[c.at], rows_of(std::string(1, c.to))[0]);
        }
    }
    // With no callbacks set, the row is compared as a whole and the notice has no roles, which Qt
    // views take as every role.
    Model whole(rows_of("ab"));
    Notices notices(whole);
    EXPECT_TRUE(whole.update(0, rows_of("A")[0], {}));
    EXPECT_EQ(notices.seen, (std::vector<std::string>{"changed 0-0"}));
}

}  // namespace
}  // namespace zorvan::framework
