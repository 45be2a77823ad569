#pragma once
// The window callbacks that create, select, edit, reorder and delete workflows and
// steps. They run on the main thread and use the UI's own connection synchronously.

#include <cstdint>
#include <memory>
#include <string>

#include "db/database.hpp"
#include "main/list_models.hpp"
#include "main/window_face.hpp"

namespace taskloom {

class EditingCallbacks {
  public:
    EditingCallbacks(WindowRef window, std::shared_ptr<Database> db,
                     std::shared_ptr<WorkflowListModel> workflows,
                     std::shared_ptr<StepListModel> steps);

    void create_workflow();
    void select_workflow(const std::string& workflow_id);
    void rename_workflow(const std::string& new_name);
    void delete_workflow(const std::string& workflow_id);
    void add_step();
    void edit_step(const std::string& step_id, const std::string& name, const std::string& prompt);
    void delete_step(const std::string& step_id);
    void move_step(std::int32_t from_order, std::int32_t to_order);

  private:
    void reload_workflows();

    WindowRef window_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<WorkflowListModel> workflows_;
    std::shared_ptr<StepListModel> steps_;
};

// A row of a step, pending with an empty output.
StepItem plain_step_row(const WorkflowStep& step);

}  // namespace taskloom
