#include "window/list_models.hpp"

#include <algorithm>
#include <utility>

#include "window/records.hpp"

namespace plugbay::window {

IntegrationRowModel::IntegrationRowModel(std::vector<IntegrationRow> rows, QObject* parent)
    : QAbstractListModel(parent), rows_(std::move(rows)) {
    recount();
}

int IntegrationRowModel::rowCount(const QModelIndex& parent) const {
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

void IntegrationRowModel::recount() {
    first_.resize(rows_.size());
    int total = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        first_[i] = total;
        total += std::clamp(rows_[i].count, 0, 4);
    }
    card_count_ = total;
}

void IntegrationRowModel::update(std::vector<IntegrationRow> rows) {
    const int old_cards = card_count_;
    const std::size_t kept = std::min(rows_.size(), rows.size());
    const std::vector<int> old_first = first_;

    if (rows.size() < rows_.size()) {
        beginRemoveRows({}, static_cast<int>(kept), static_cast<int>(rows_.size()) - 1);
        rows_.resize(kept);
        first_.resize(kept);
        endRemoveRows();
    }
    std::vector<bool> changed(kept, false);
    for (std::size_t i = 0; i < kept; ++i) {
        if (!(rows_[i] == rows[i])) {
            rows_[i] = rows[i];
            changed[i] = true;
        }
    }
    if (rows.size() > rows_.size()) {
        beginInsertRows({}, static_cast<int>(kept), static_cast<int>(rows.size()) - 1);
        rows_.insert(rows_.end(), std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(kept)),
                     std::make_move_iterator(rows.end()));
        recount();
        endInsertRows();
    } else {
        recount();
    }
    // One notice per run of changed rows; a row whose place in the card flow moved counts
    // as changed.
    std::size_t i = 0;
    while (i < kept) {
        if (!changed[i] && old_first[i] == first_[i]) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end + 1 < kept && (changed[end + 1] || old_first[end + 1] != first_[end + 1])) ++end;
        Q_EMIT dataChanged(index(static_cast<int>(i)), index(static_cast<int>(end)));
        i = end + 1;
    }
    if (static_cast<int>(rows_.size()) != static_cast<int>(old_first.size())) Q_EMIT count_changed();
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
