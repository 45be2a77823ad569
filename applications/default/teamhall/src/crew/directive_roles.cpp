#include "crew/directive_roles.hpp"

#include <QtCore/QByteArray>

namespace teamhall::crew {

DirectiveRoles::DirectiveRoles(QObject* parent) : QSortFilterProxyModel(parent) {
    // Source order, kept as rows come, go and change.
    setDynamicSortFilter(true);
    connect(this, &QAbstractItemModel::rowsInserted, this, &DirectiveRoles::count_changed);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &DirectiveRoles::count_changed);
    connect(this, &QAbstractItemModel::modelReset, this, &DirectiveRoles::count_changed);
    connect(this, &QAbstractItemModel::layoutChanged, this, &DirectiveRoles::count_changed);
}

QVariant DirectiveRoles::source() const {
    return source_ ? QVariant::fromValue(static_cast<QObject*>(source_.data())) : QVariant();
}

void DirectiveRoles::set_source(const QVariant& source) {
    auto* model = qobject_cast<QAbstractItemModel*>(source.value<QObject*>());
    if (model == source_.data()) return;
    source_ = model;
    if (!building_) attach();
    Q_EMIT source_changed();
}

void DirectiveRoles::set_directive(const QString& directive) {
    if (directive == directive_) return;
    directive_ = directive;
    if (!building_) invalidateRowsFilter();
    Q_EMIT directive_changed();
}

void DirectiveRoles::classBegin() {
    building_ = true;
}

void DirectiveRoles::componentComplete() {
    building_ = false;
    attach();
}

void DirectiveRoles::attach() {
    // The role is looked up before the proxy maps the new source's rows. It is named as
    // the filter role too, so a change of that field alone always re-filters its row.
    directive_role_ = source_ ? source_->roleNames().key(QByteArrayLiteral("directive"), -1) : -1;
    setFilterRole(directive_role_);
    setSourceModel(source_.data());
}

bool DirectiveRoles::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
    if (!source_ || directive_role_ < 0) return false;
    const QModelIndex at = source_->index(source_row, 0, source_parent);
    return source_->data(at, directive_role_).toString() == directive_;
}

}  // namespace teamhall::crew
