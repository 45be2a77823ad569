#pragma once
// The window's two list models and their rows. A replace is a reset, an update the
// fewest row notifications that lead to the new rows, an append one inserted row, a
// set-row one changed row.

#include <cstdint>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "platform/row_list_model.hpp"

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
class RowModel : public zorvan::framework::RowListModel {
  public:
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

    void replace_all(std::vector<Row> rows) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    // Rows that keep their id at the head and the tail are changed in place, and notified
    // only when they differ; between them the old rows are removed and the new ones
    // inserted. The window then rebuilds only the rows that are new.
    void update_all(std::vector<Row> rows) { update_rows(rows_, std::move(rows), by_id()); }
    void append(Row row) {
        int at = static_cast<int>(rows_.size());
        beginInsertRows(QModelIndex(), at, at);
        rows_.push_back(std::move(row));
        endInsertRows();
    }
    // False when there is no such row. An equal row changes nothing.
    bool set_row(std::size_t at, Row row) {
        if (at >= rows_.size()) return false;
        update_row(rows_, at, std::move(row));
        return true;
    }

    std::size_t row_count() const { return rows_.size(); }
    const Row& row(std::size_t at) const { return rows_.at(at); }
    const std::vector<Row>& rows() const { return rows_; }

  protected:
    std::vector<Row> rows_;

  private:
    static const zorvan::framework::RowUpdate<Row>& by_id() {
        static const zorvan::framework::RowUpdate<Row> how{
            .same_row = [](const Row& old, const Row& next) { return old.id == next.id; }};
        return how;
    }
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
