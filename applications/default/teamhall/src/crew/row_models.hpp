#pragma once
// The list models behind the crew window's lists. The application keeps one model per
// list, hands it to the window once and from then on changes its rows in place; the
// window's repeaters follow the notifications. Main thread only.

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/row_list_model.hpp"

namespace teamhall::crew {

struct DirectiveRow {
    QString description;
    QString id;
    QString name;
    std::int32_t role_count = 0;
    bool expanded = false;
    bool selected = false;
    friend bool operator==(const DirectiveRow&, const DirectiveRow&) = default;
};

struct RoleRow {
    QString autonomy;
    QString description;
    QString directive;
    QString id;
    QString name;
    QString tools;
    bool selected = false;
    friend bool operator==(const RoleRow&, const RoleRow&) = default;
};

// The shared operations over one array of rows. A replace tells the views only which
// fields changed, so a delegate keeps its instance and re-evaluates only what reads them.
class RowModelBase : public zorvan::framework::RowListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY count_changed FINAL)
    // Moves on every change of any row: a binding that reads rows through an invokable
    // reads this too, so it follows the rows and not only their number.
    Q_PROPERTY(int revision READ revision NOTIFY revision_changed FINAL)

  public:
    using RowListModel::RowListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    int count() const { return rowCount(); }
    int revision() const { return revision_; }

  Q_SIGNALS:
    void count_changed();
    void revision_changed();

  protected:
    virtual std::size_t size() const = 0;
    void touched() {
        ++revision_;
        Q_EMIT revision_changed();
    }

    // The moves shared by the three models, each on the model's own array, each with
    // its one notification (and the count's when it changed).
    template <typename Row>
    void append_to(std::vector<Row>& rows, Row row) {
        const int at = static_cast<int>(rows.size());
        beginInsertRows({}, at, at);
        rows.push_back(std::move(row));
        endInsertRows();
        Q_EMIT count_changed();
        touched();
    }
    template <typename Row>
    void remove_from(std::vector<Row>& rows, std::size_t index) {
        if (index >= rows.size()) return;
        const int at = static_cast<int>(index);
        beginRemoveRows({}, at, at);
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(index));
        endRemoveRows();
        Q_EMIT count_changed();
        touched();
    }
    // Refreshed rows in place, and one change of a row; see RowListModel.
    template <typename Row>
    void update_to(std::vector<Row>& rows, std::vector<Row> next,
                   const zorvan::framework::RowUpdate<Row>& how) {
        const auto updated = update_rows(rows, std::move(next), how);
        if (updated.resized) Q_EMIT count_changed();
        if (updated.any) touched();
    }
    template <typename Row>
    void replace_in(std::vector<Row>& rows, std::size_t index, Row row,
                    const zorvan::framework::RowUpdate<Row>& how) {
        if (update_row(rows, index, std::move(row), how)) touched();
    }
    template <typename Row>
    void reset_to(std::vector<Row>& rows, std::vector<Row> next) {
        const std::size_t before = rows.size();
        beginResetModel();
        rows = std::move(next);
        endResetModel();
        if (rows.size() != before) Q_EMIT count_changed();
        touched();
    }

  private:
    int revision_ = 0;
};

template <typename Row>
class RowStore {
  public:
    std::size_t row_count() const { return rows_.size(); }
    std::optional<Row> row_at(std::size_t index) const {
        if (index >= rows_.size()) return std::nullopt;
        return rows_[index];
    }

  protected:
    std::vector<Row> rows_;
};

class DirectiveListModel final : public RowModelBase, public RowStore<DirectiveRow> {
    Q_OBJECT
  public:
    enum Role { Description = Qt::UserRole + 1, Id, Name, RoleCount, Expanded, Selected };
    using RowModelBase::RowModelBase;

    // An index at or past the end changes nothing and tells nobody.
    void replace_row(std::size_t index, DirectiveRow row);
    void append_row(DirectiveRow row);
    void remove_row(std::size_t index);
    void replace_all(std::vector<DirectiveRow> rows);
    // Unchanged rows tell nobody, a changed one only its changed fields, and the tail
    // grows or shrinks.
    void update_all(std::vector<DirectiveRow> rows);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

  protected:
    std::size_t size() const override { return rows_.size(); }
};

class RoleListModel final : public RowModelBase, public RowStore<RoleRow> {
    Q_OBJECT
  public:
    enum Role { Autonomy = Qt::UserRole + 1, Description, Directive, Id, Name, Tools, Selected };
    using RowModelBase::RowModelBase;

    void replace_row(std::size_t index, RoleRow row);
    void append_row(RoleRow row);
    void remove_row(std::size_t index);
    void replace_all(std::vector<RoleRow> rows);
    // Unchanged rows tell nobody, a changed one only its changed fields, and the tail
    // grows or shrinks.
    void update_all(std::vector<RoleRow> rows);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

  protected:
    std::size_t size() const override { return rows_.size(); }
};

// One string per row, under the role `text` (a delegate reads `modelData` or `model.text`).
class StringListModel final : public RowModelBase, public RowStore<QString> {
    Q_OBJECT
  public:
    enum Role { Text = Qt::UserRole + 1 };
    using RowModelBase::RowModelBase;
    explicit StringListModel(std::vector<QString> rows, QObject* parent = nullptr);

    void replace_row(std::size_t index, QString row);
    void append_row(QString row);
    void remove_row(std::size_t index);
    void replace_all(std::vector<QString> rows);
    // The row's text, or "" past the end: for the window's own reads.
    Q_INVOKABLE QString at(int index) const;

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

  protected:
    std::size_t size() const override { return rows_.size(); }
};

}  // namespace teamhall::crew
