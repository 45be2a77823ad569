#include "crew/row_models.hpp"

#include <utility>

namespace teamhall::crew {

int RowModelBase::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(size());
}

// -- directives

void DirectiveListModel::replace_row(std::size_t index, DirectiveRow row) {
    if (index >= rows_.size()) return;
    DirectiveRow& old = rows_[index];
    QList<int> changed;
    if (old.description != row.description) changed << Description;
    if (old.id != row.id) changed << Id;
    if (old.name != row.name) changed << Name;
    if (old.role_count != row.role_count) changed << RoleCount;
    if (old.expanded != row.expanded) changed << Expanded;
    if (old.selected != row.selected) changed << Selected;
    old = std::move(row);
    if (changed.isEmpty()) return;
    const QModelIndex at = createIndex(static_cast<int>(index), 0);
    Q_EMIT dataChanged(at, at, changed);
    touched();
}

void DirectiveListModel::append_row(DirectiveRow row) {
    append_to(rows_, std::move(row));
}

void DirectiveListModel::remove_row(std::size_t index) {
    remove_from(rows_, index);
}

void DirectiveListModel::replace_all(std::vector<DirectiveRow> rows) {
    reset_to(rows_, std::move(rows));
}

QVariant DirectiveListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
    const DirectiveRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Description: return row.description;
        case Id: return row.id;
        case Name: return row.name;
        case RoleCount: return row.role_count;
        case Expanded: return row.expanded;
        case Selected: return row.selected;
        default: return {};
    }
}

QHash<int, QByteArray> DirectiveListModel::roleNames() const {
    return {{Description, "description"}, {Id, "id"},           {Name, "name"},
            {RoleCount, "role_count"},    {Expanded, "expanded"}, {Selected, "selected"}};
}

// -- roles

void RoleListModel::replace_row(std::size_t index, RoleRow row) {
    if (index >= rows_.size()) return;
    RoleRow& old = rows_[index];
    QList<int> changed;
    if (old.autonomy != row.autonomy) changed << Autonomy;
    if (old.description != row.description) changed << Description;
    if (old.directive != row.directive) changed << Directive;
    if (old.id != row.id) changed << Id;
    if (old.name != row.name) changed << Name;
    if (old.tools != row.tools) changed << Tools;
    if (old.selected != row.selected) changed << Selected;
    old = std::move(row);
    if (changed.isEmpty()) return;
    const QModelIndex at = createIndex(static_cast<int>(index), 0);
    Q_EMIT dataChanged(at, at, changed);
    touched();
}

void RoleListModel::append_row(RoleRow row) {
    append_to(rows_, std::move(row));
}

void RoleListModel::remove_row(std::size_t index) {
    remove_from(rows_, index);
}

void RoleListModel::replace_all(std::vector<RoleRow> rows) {
    reset_to(rows_, std::move(rows));
}

QVariant RoleListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
    const RoleRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Autonomy: return row.autonomy;
        case Description: return row.description;
        case Directive: return row.directive;
        case Id: return row.id;
        case Name: return row.name;
        case Tools: return row.tools;
        case Selected: return row.selected;
        default: return {};
    }
}

QHash<int, QByteArray> RoleListModel::roleNames() const {
    return {{Autonomy, "autonomy"}, {Description, "description"}, {Directive, "directive"},
            {Id, "id"},             {Name, "name"},               {Tools, "tools"},
            {Selected, "selected"}};
}

// -- strings

StringListModel::StringListModel(std::vector<QString> rows, QObject* parent)
    : RowModelBase(parent) {
    rows_ = std::move(rows);
}

void StringListModel::replace_row(std::size_t index, QString row) {
    if (index >= rows_.size()) return;
    if (rows_[index] == row) return;
    rows_[index] = std::move(row);
    const QModelIndex at = createIndex(static_cast<int>(index), 0);
    Q_EMIT dataChanged(at, at, {Text});
    touched();
}

void StringListModel::append_row(QString row) {
    append_to(rows_, std::move(row));
}

void StringListModel::remove_row(std::size_t index) {
    remove_from(rows_, index);
}

void StringListModel::replace_all(std::vector<QString> rows) {
    reset_to(rows_, std::move(rows));
}

QString StringListModel::at(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= rows_.size()) return {};
    return rows_[static_cast<std::size_t>(index)];
}

QVariant StringListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
    if (role != Text && role != Qt::DisplayRole) return {};
    return rows_[static_cast<std::size_t>(index.row())];
}

QHash<int, QByteArray> StringListModel::roleNames() const {
    return {{Text, "text"}};
}

}  // namespace teamhall::crew
