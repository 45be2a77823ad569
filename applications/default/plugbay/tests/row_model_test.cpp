// The grid rows' model taking a refreshed list in place: which rows it announces, and
// the card counts the window flows the cards by.
#include <QtCore/QObject>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window/list_models.hpp"
#include "window/records.hpp"

namespace plugbay::window {
namespace {

// The count must lie between 0 and 4, since it bounds the index into the four places. For example,
// row_of(2, "d") gives the ids "d0" and "d1" and leaves the last two items as they were
// default-built.
IntegrationRow row_of(int count, const std::string& tag) {
    IntegrationRow row;
    IntegrationItem* places[] = {&row.item_1, &row.item_2, &row.item_3, &row.item_4};
    for (int k = 0; k < count; ++k) places[k]->id = tag + std::to_string(k);
    row.count = count;
    return row;
}

// Every notice of the model, as text.
struct Notices {
    std::vector<std::string> seen;
    // The slots capture this, so the object must stay at one address and must exist for as long as
    // the model can still announce something.
    explicit Notices(IntegrationRowModel& model) {
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& from, const QModelIndex& to) {
                             seen.push_back("changed " + std::to_string(from.row()) + "-" +
                                            std::to_string(to.row()));
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                         [this](const QModelIndex&, int from, int to) {
                             seen.push_back("inserted " + std::to_string(from) + "-" + std::to_string(to));
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                         [this](const QModelIndex&, int from, int to) {
                             seen.push_back("removed " + std::to_string(from) + "-" + std::to_string(to));
                         });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { seen.push_back("reset"); });
        QObject::connect(&model, &IntegrationRowModel::count_changed, [this] { seen.push_back("count"); });
        QObject::connect(&model, &IntegrationRowModel::card_count_changed,
                         [this] { seen.push_back("cards"); });
    }
};

TEST(IntegrationRowModel, ARefreshAnnouncesOnlyWhatChanged) {
    struct Case {
        const char* what;
        std::vector<IntegrationRow> before;
        std::vector<IntegrationRow> after;
        // The order counts, as the whole sequence is compared. "count" is expected only where the
        // number of rows changes, and "cards" only where the total of the rows' counts changes.
        std::vector<std::string> notices;
        int cards;
    };
    const auto a = row_of(4, "a"), b = row_of(4, "b"), c = row_of(4, "c"), d = row_of(2, "d");
    // In "two runs" rows 0 and 2 differ while 1 and 3 are equal, so two separate ranges are
    // announced instead of one covering 0-2. In "shorter row" only row 0 has new content, but the
    // first cards of rows 1 and 2 move from 4 and 8 to 2 and 6, so the range reaches the last row.
    const Case cases[] = {
        {"equal", {a, b, c}, {a, b, c}, {}, 12},
        {"one row changed", {a, b, c}, {a, c, c}, {"changed 1-1"}, 12},
        {"two runs", {a, b, c, a}, {b, b, a, a}, {"changed 0-0", "changed 2-2"}, 16},
        {"appended", {a, b}, {a, b, d}, {"inserted 2-2", "count", "cards"}, 10},
        {"shortened", {a, b, c}, {a}, {"removed 1-2", "count", "cards"}, 4},
        // A shorter row moves every later row's first card.
        {"shorter row", {a, b, c}, {d, b, c}, {"changed 0-2", "cards"}, 10},
        {"emptied", {a}, {}, {"removed 0-0", "count", "cards"}, 0},
    };
    for (const auto& c_ : cases) {
        SCOPED_TRACE(c_.what);
        IntegrationRowModel model(c_.before);
        // Connected after the model has taken its first rows, so what is seen comes from update()
        // alone.
        Notices notices(model);
        model.update(c_.after);
        EXPECT_EQ(notices.seen, c_.notices);
        EXPECT_EQ(model.rows(), c_.after);
        EXPECT_EQ(model.card_count(), c_.cards);
        // The index of a row's first card is the sum of the counts before it: for a, b, d with 4,
        // 4 and 2 cards the rows start at 0, 4 and 8. It is checked on every row, so a stale
        // offset behind a changed row shows up.
        int first = 0;
        for (int i = 0; i < model.count(); ++i) {
            EXPECT_EQ(model.data(model.index(i), IntegrationRowModel::FirstRole).toInt(), first);
            EXPECT_EQ(model.data(model.index(i), IntegrationRowModel::RowRole).value<QmlIntegrationRow>().value(),
                      c_.after[static_cast<std::size_t>(i)]);
            first += c_.after[static_cast<std::size_t>(i)].count;
        }
    }
}

}  // namespace
}  // namespace plugbay::window
