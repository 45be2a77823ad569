#pragma once
// The window's two list models and their rows. A replace is a reset, an update the
// fewest row notifications that lead to the new rows, an append one inserted row, a
// set-row one changed row.

#include <QAbstractListModel>

#include <cstdint>
#include <string>
#include <vector>

#include "db/database.hpp"

namespace taskloom {

struct WorkflowItem {
    std::string description;
    std::string id;
    std::string name;
    std::string slug;
    std::int32_t step_count = 0;
    bool selected = false;
    bool operator==(const WorkflowItem&) const = default;
};

struct StepItem {
    std::string id;
    std::string name;
    std::string output;
    std::string prompt;
    std::string note;
    std::int32_t step_order = 0;
    bool completed = false;
    bool failed = false;
    bool pending = false;
    bool running = false;
    bool highlighted = false;
    bool shaded = false;
    bool operator==(const StepItem&) const = default;
};

template <typename Row>
class RowModel : public QAbstractListModel {
  public:
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

    void replace_all(std::vector<Row> rows) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    // Rows that keep their id and place are changed in place, and notified only when
    // they differ; between the unchanged head and tail the old rows are removed and the
    // new ones inserted. The window then rebuilds only the rows that are new.
    void update_all(std::vector<Row> rows) {
        const std::size_t old_n = rows_.size();
        const std::size_t new_n = rows.size();
        std::size_t head = 0;
        while (head < old_n && head < new_n && rows_[head].id == rows[head].id) ++head;
        std::size_t tail = 0;
        while (tail < old_n - head && tail < new_n - head &&
               rows_[old_n - 1 - tail].id == rows[new_n - 1 - tail].id) {
            ++tail;
        }
        const auto first = static_cast<std::ptrdiff_t>(head);
        if (old_n - tail > head) {
            beginRemoveRows(QModelIndex(), static_cast<int>(head), static_cast<int>(old_n - tail - 1));
            rows_.erase(rows_.begin() + first, rows_.begin() + static_cast<std::ptrdiff_t>(old_n - tail));
            endRemoveRows();
        }
        if (new_n - tail > head) {
            beginInsertRows(QModelIndex(), static_cast<int>(head), static_cast<int>(new_n - tail - 1));
            rows_.insert(rows_.begin() + first, std::make_move_iterator(rows.begin() + first),
                         std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(new_n - tail)));
            endInsertRows();
        }
        for (std::size_t i = 0; i < head; ++i) set_row(i, std::move(rows[i]));
        for (std::size_t i = new_n - tail; i < new_n; ++i) set_row(i, std::move(rows[i]));
    }
    void append(Row row) {
        int at = static_cast<int>(rows_.size());
        beginInsertRows(QModelIndex(), at, at);
        rows_.push_back(std::move(row));
        endInsertRows();
    }
    // False when there is no such row. An equal row changes nothing.
    bool set_row(std::size_t at, Row row) {
        if (at >= rows_.size()) return false;
        if (rows_[at] == row) return true;
        rows_[at] = std::move(row);
        QModelIndex changed = index(static_cast<int>(at));
        emit dataChanged(changed, changed);
        return true;
    }

    std::size_t row_count() const { return rows_.size(); }
    const Row& row(std::size_t at) const { return rows_.at(at); }
    const std::vector<Row>& rows() const { return rows_; }

  protected:
    std::vector<Row> rows_;
};

class WorkflowListModel : public RowModel<WorkflowItem> {
  public:
    enum Role { Description = Qt::UserRole + 1, Id, Name, Slug, StepCount, Selected };
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

class StepListModel : public RowModel<StepItem> {
  public:
    enum Role {
        Id = Qt::UserRole + 1,
        Name,
        Output,
        Prompt,
        Note,
        StepOrder,
        Completed,
        Failed,
        Pending,
        Running,
        Highlighted,
        Shaded
    };
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

// Brings the list to the active workflows, most recently changed first; a workflow keeps
// the selection flag its row had (a new one is not selected). On failure the model keeps
// its rows.
Outcome<void> load_workflows(Database& db, WorkflowListModel& model);

// Writes every row back, selected when its id is workflow_id.
void update_selected_workflow(WorkflowListModel& model, const std::string& workflow_id);

}  // namespace taskloom
