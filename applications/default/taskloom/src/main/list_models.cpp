/*
 * Turns workflow and step rows into values that Qt views ask for by role, and fills or re-marks
 * the workflow list. load_workflows reads the database, builds a complete new row list and hands
 * it to the model in one update, carrying over the selection already there.
 * update_selected_workflow moves that selection without touching the database. In both models, the
 * names in roleNames() must stay in step with the cases in data().
 */
#include "main/list_models.hpp"

#include <set>

namespace taskloom {

namespace {

QString qt(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QVariant WorkflowListModel::data(const QModelIndex& index, int role) const {
    // An index past the end, such as one held since before rows were removed, gets an invalid
    // QVariant instead of an out-of-range read.
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size()) {
        return {};
    }
    const WorkflowItem& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Description:
            return qt(row.description);
        case Id:
            return qt(row.id);
        // The plain display role gives the name, so a view that knows none of the custom roles
        // still has text to show.
        case Name:
        case Qt::DisplayRole:
            return qt(row.name);
        case Slug:
            return qt(row.slug);
        case StepCount:
            return row.step_count;
        case Selected:
            return row.selected;
        default:
            return {};
    }
}

QHash<int, QByteArray> WorkflowListModel::roleNames() const {
    return {{Description, "description"}, {Id, "id"},
            {Name, "name"},               {Slug, "slug"},
            {StepCount, "step_count"},    {Selected, "selected"}};
}

QVariant StepListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size()) {
        return {};
    }
    const StepItem& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Id:
            return qt(row.id);
        case Name:
        case Qt::DisplayRole:
            return qt(row.name);
        case Output:
            return qt(row.output);
        case Prompt:
            return qt(row.prompt);
        case Note:
            return qt(row.note);
        case StepOrder:
            return row.step_order;
        case Completed:
            return row.completed;
        case Failed:
            return row.failed;
        case Pending:
            return row.pending;
        case Running:
            return row.running;
        case Highlighted:
            return row.highlighted;
        case Shaded:
            return row.shaded;
        default:
            return {};
    }
}

QHash<int, QByteArray> StepListModel::roleNames() const {
    return {{Id, "id"},
            {Name, "name"},
            {Output, "output"},
            {Prompt, "prompt"},
            {Note, "note"},
            {StepOrder, "step_order"},
            {Completed, "completed"},
            {Failed, "failed"},
            {Pending, "pending"},
            {Running, "running"},
            {Highlighted, "highlighted"},
            {Shaded, "shaded"}};
}

Outcome<void> load_workflows(Database& db, WorkflowListModel& model) {
    auto workflows = db.active_workflows();
    if (!workflows) return zorvan::unexpected(workflows.error());
    // One query for every count; should it fail, each workflow's own steps (0 when they
    // can't be read either).
    auto counts = db.step_counts();
    // With the bulk counts at hand, a workflow missing from them has 0 steps and costs no further
    // query; the query per workflow runs only when the bulk one failed.
    auto step_count = [&](const std::string& id) -> std::int32_t {
        if (counts) {
            auto found = counts->find(id);
            return found == counts->end() ? 0 : found->second;
        }
        auto steps = db.get_steps(id);
        return steps ? static_cast<std::int32_t>(steps->size()) : 0;
    };
    // The selection is taken from the current rows, so the ids must be gathered before update_all
    // replaces them.
    std::set<std::string> selected;
    for (const WorkflowItem& row : model.rows()) {
        if (row.selected) selected.insert(row.id);
    }
    std::vector<WorkflowItem> rows;
    rows.reserve(workflows->size());
    for (const Workflow& w : *workflows) {
        // The values follow WorkflowItem's declaration order, so a field added in the middle there
        // shifts them. A missing description becomes empty text.
        rows.push_back(WorkflowItem{w.description.value_or(""), w.id, w.name, w.slug, step_count(w.id),
                                    selected.contains(w.id)});
    }
    model.update_all(std::move(rows));
    return {};
}

// With A selected out of A, B and C, choosing B writes all three rows, but only A and B differ; C
// goes back equal. An id that matches no row leaves nothing selected.
void update_selected_workflow(WorkflowListModel& model, const std::string& workflow_id) {
    for (std::size_t i = 0; i < model.row_count(); ++i) {
        WorkflowItem row = model.row(i);
        row.selected = row.id == workflow_id;
        model.set_row(i, std::move(row));
    }
}

}  // namespace taskloom
