/*
 * Feeds the window's repeaters through Qt's item-model interface, converting a record only when
 * its role is read. The row model also keeps a running card total per row, worked out at
 * construction and again in the middle of update(), so that the change test can compare old and
 * new positions. The action and tool models cannot change once built, so new contents need a new
 * model object.
 */
#include "window/list_models.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "window/records.hpp"

namespace plugbay::window {

IntegrationRowModel::IntegrationRowModel(std::vector<IntegrationRow> rows, QObject* parent)
    : RowListModel(parent), rows_(std::move(rows)) {
    recount();
}

int IntegrationRowModel::rowCount(const QModelIndex& parent) const {
    // A valid parent asks for the children of a row, and a flat list has none.
    return parent.isValid() ? 0 : count();
}

QVariant IntegrationRowModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) return {};
    const auto at = static_cast<std::size_t>(index.row());
    if (role == RowRole) return QVariant::fromValue(QmlIntegrationRow(rows_[at]));
    if (role == FirstRole) return first_[at];
    return {};
}

QHash<int, QByteArray> IntegrationRowModel::roleNames() const {
    return {{RowRole, "row"}, {FirstRole, "first"}};
}

// Counts of 4, 4 and 2 give first_ 0, 4, 8 and a card_count_ of 10. It must follow every change of
// rows_, because data() checks the row against rows_ and then indexes first_ too.
void IntegrationRowModel::recount() {
    first_.resize(rows_.size());
    int total = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        first_[i] = total;
        // A row has four item slots, so a count outside 0 to 4 must not shift the rows after it.
        total += std::clamp(rows_[i].count, 0, 4);
    }
    card_count_ = total;
}

void IntegrationRowModel::update(std::vector<IntegrationRow> rows) {
    // Both old values are copied first, since the stored hook runs recount() and overwrites them.
    const int old_cards = card_count_;
    const std::vector<int> old_first = first_;
    // A row whose place in the card flow moved counts as changed.
    const auto updated = update_rows(
        rows_, std::move(rows),
        {.stored = [this] { recount(); },
         .also_changed = [&](std::size_t old_at,
                             std::size_t at) { return old_first[old_at] != first_[at]; }});
    if (updated.resized) Q_EMIT count_changed();
    // The card total can move alone: a last row going from 2 cards to 3 keeps the row count.
    if (card_count_ != old_cards) Q_EMIT card_count_changed();
}

ActionListModel::ActionListModel(std::vector<ActionItem> actions, QObject* parent)
    : QAbstractListModel(parent), actions_(std::move(actions)) {}

int ActionListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant ActionListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count() || role != ActionRole) return {};
    return QVariant::fromValue(QmlActionItem(actions_[static_cast<std::size_t>(index.row())]));
}

QHash<int, QByteArray> ActionListModel::roleNames() const {
    return {{ActionRole, "action"}};
}

ToolListModel::ToolListModel(std::vector<std::string> tools, QObject* parent)
    : QAbstractListModel(parent), tools_(std::move(tools)) {}

int ToolListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant ToolListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count() || role != ToolNameRole) return {};
    return QString::fromStdString(tools_[static_cast<std::size_t>(index.row())]);
}

QHash<int, QByteArray> ToolListModel::roleNames() const {
    return {{ToolNameRole, "tool_name"}};
}

}  // namespace plugbay::window
