/*
 * Backs the crew window's lists with three flat models that share one set of moves. Each public
 * change hands the model's own rows to the base, which sends the row notifications, the count
 * signal and the revision bump, so nothing here signals by itself. In-place changes also pass a
 * field table that compares an old and a new row and names the roles that changed. Views then read
 * back through data(), using the numbers roleNames() publishes, so a new field has to be added to
 * the enum, the table, the switch and the name map together.
 */
#include "crew/row_models.hpp"

#include <optional>
#include <utility>

namespace teamhall::crew {

// A valid parent asks for the children of a row. A flat list has none, so the answer is 0 there
// and the full size only for the root.
int RowModelBase::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(size());
}

// -- directives

namespace {

using zorvan::framework::roles_differ;
using zorvan::framework::RowUpdate;

// A field missing from these pairs could change in the store without its role being reported to
// the views.
const RowUpdate<DirectiveRow> directive_fields{.changed_roles = [](const DirectiveRow& old,
                                                                   const DirectiveRow& next) {
    using M = DirectiveListModel;
    using R = DirectiveRow;
    return roles_differ(old, next, std::pair{M::Description, &R::description},
                        std::pair{M::Id, &R::id}, std::pair{M::Name, &R::name},
                        std::pair{M::RoleCount, &R::role_count},
                        std::pair{M::Expanded, &R::expanded}, std::pair{M::Selected, &R::selected});
}};

// Directive has to stay among the pairs: DirectiveRoles filters on that role, and its row moves to
// another directive's list when the change is reported.
const RowUpdate<RoleRow> role_fields{.changed_roles = [](const RoleRow& old, const RoleRow& next) {
    using M = RoleListModel;
    using R = RoleRow;
    return roles_differ(old, next, std::pair{M::Autonomy, &R::autonomy},
                        std::pair{M::Description, &R::description},
                        std::pair{M::Directive, &R::directive}, std::pair{M::Id, &R::id},
                        std::pair{M::Name, &R::name}, std::pair{M::Tools, &R::tools},
                        std::pair{M::Selected, &R::selected});
}};

const RowUpdate<QString> text_field{
    .changed_roles = [](const QString& old, const QString& next) -> std::optional<QList<int>> {
        // No value means equal rows and so no notification, which differs from an empty list of
        // roles.
        if (old == next) return std::nullopt;
        return QList<int>{StringListModel::Text};
    }};

}  // namespace

void DirectiveListModel::replace_row(std::size_t index, DirectiveRow row) {
    replace_in(rows_, index, std::move(row), directive_fields);
}

void DirectiveListModel::update_all(std::vector<DirectiveRow> rows) {
    update_to(rows_, std::move(rows), directive_fields);
}

void DirectiveListModel::append_row(DirectiveRow row) {
    append_to(rows_, std::move(row));
}

void DirectiveListModel::remove_row(std::size_t index) {
    remove_from(rows_, index);
}

// A full reset: views rebuild their delegates, and the revision moves even when the new rows equal
// the old. update_all keeps the delegates of rows that stay.
void DirectiveListModel::replace_all(std::vector<DirectiveRow> rows) {
    reset_to(rows_, std::move(rows));
}

QVariant DirectiveListModel::data(const QModelIndex& index, int role) const {
    // A valid index has a row of 0 or more, so the cast cannot wrap. An index past the end gives
    // an empty variant.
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
    replace_in(rows_, index, std::move(row), role_fields);
}

void RoleListModel::update_all(std::vector<RoleRow> rows) {
    update_to(rows_, std::move(rows), role_fields);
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

// DirectiveRoles finds its filter role by the name "directive". Were that entry renamed, its
// lookup would give -1 and its filter would reject every row.
QHash<int, QByteArray> RoleListModel::roleNames() const {
    return {{Autonomy, "autonomy"}, {Description, "description"}, {Directive, "directive"},
            {Id, "id"},             {Name, "name"},               {Tools, "tools"},
            {Selected, "selected"}};
}

// -- strings

StringListModel::StringListModel(std::vector<QString> rows, QObject* parent)
    : RowModelBase(parent) {
    // Assigned in the body because rows_ belongs to the RowStore base. No notification is needed,
    // as no view can be attached yet.
    rows_ = std::move(rows);
}

void StringListModel::replace_row(std::size_t index, QString row) {
    replace_in(rows_, index, std::move(row), text_field);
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
    // A negative index gives an empty string too, so a caller cannot tell a missing row from one
    // whose text is empty.
    if (index < 0 || static_cast<std::size_t>(index) >= rows_.size()) return {};
    return rows_[static_cast<std::size_t>(index)];
}

QVariant StringListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
    if (role != Text && role != Qt::DisplayRole) return {};
    return rows_[static_cast<std::size_t>(index.row())];
}

// Qt Quick offers `modelData` for a model with a single named role, so a second entry here would
// take it away from the delegates.
QHash<int, QByteArray> StringListModel::roleNames() const {
    return {{Text, "text"}};
}

}  // namespace teamhall::crew
