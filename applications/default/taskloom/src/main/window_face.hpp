#pragma once
// What the engine reads and writes of the window: its selection and run properties.
// The engine holds the window weakly; a handler whose window is gone, or that runs on
// another thread than the one that made the reference, does nothing.

#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace taskloom {

class WorkflowsWindowFace {
  public:
    virtual ~WorkflowsWindowFace() = default;
    virtual std::string selected_workflow_id() const = 0;
    virtual void set_selected_workflow_id(std::string id) = 0;
    virtual std::string selected_workflow_name() const = 0;
    virtual void set_selected_workflow_name(std::string name) = 0;
    virtual std::string selected_workflow_slug() const = 0;
    virtual void set_selected_workflow_slug(std::string slug) = 0;
    virtual bool is_running() const = 0;
    virtual void set_is_running(bool running) = 0;
};

// The properties alone, without a window: for tests and for runs without a window.
class PlainWorkflowsWindow : public WorkflowsWindowFace {
  public:
    std::string selected_workflow_id() const override { return id_; }
    void set_selected_workflow_id(std::string id) override { id_ = std::move(id); }
    std::string selected_workflow_name() const override { return name_; }
    void set_selected_workflow_name(std::string name) override { name_ = std::move(name); }
    std::string selected_workflow_slug() const override { return slug_; }
    void set_selected_workflow_slug(std::string slug) override { slug_ = std::move(slug); }
    bool is_running() const override { return running_; }
    void set_is_running(bool running) override { running_ = running; }

  private:
    std::string id_, name_, slug_;
    bool running_ = false;
};

class WindowRef {
  public:
    explicit WindowRef(const std::shared_ptr<WorkflowsWindowFace>& window)
        : window_(window), thread_(std::this_thread::get_id()) {}

    std::shared_ptr<WorkflowsWindowFace> lock() const {
        if (std::this_thread::get_id() != thread_) return nullptr;
        return window_.lock();
    }

  private:
    std::weak_ptr<WorkflowsWindowFace> window_;
    std::thread::id thread_;
};

}  // namespace taskloom
