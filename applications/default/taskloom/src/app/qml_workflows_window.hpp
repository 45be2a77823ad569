#pragma once
// The workflows window as the application sees it: the engine's property interface
// over the QML root, the two models installed once, the run indicator's text, and the
// ten callbacks the root hands on. It holds the root weakly and is used on the main
// thread only; once the root is gone writes do nothing and reads give the defaults.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "main/list_models.hpp"
#include "main/window_face.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::framework {
class GuestWindow;
}


namespace taskloom {

struct WindowHandlers {
    std::function<void()> add_step;
    std::function<void(std::string)> delete_step;
    std::function<void(std::string)> delete_workflow;
    std::function<void()> create_workflow;
    std::function<void(std::int32_t, std::int32_t)> move_step;
    std::function<void()> start_run;
    std::function<void()> stop_run;
    std::function<void(std::string, std::string, std::string)> edit_step;
    std::function<void(std::string)> rename_workflow;
    std::function<void(std::string)> select_workflow;
};

class QmlWorkflowsWindow final : public QObject, public WorkflowsWindowFace {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application owns the workflows window's face.")

  public:
    // Loads the window's root into the guest window with this face.
    static zorvan::Result<std::shared_ptr<QmlWorkflowsWindow>, std::string> create(
        zorvan::framework::GuestWindow& window);
    ~QmlWorkflowsWindow() override;

    // WorkflowsWindowFace
    std::string selected_workflow_id() const override;
    void set_selected_workflow_id(std::string id) override;
    std::string selected_workflow_name() const override;
    void set_selected_workflow_name(std::string name) override;
    std::string selected_workflow_slug() const override;
    void set_selected_workflow_slug(std::string slug) override;
    bool is_running() const override;
    void set_is_running(bool running) override;

    // Once: the window keeps showing these two models, whose rows change.
    void install_models(WorkflowListModel* workflows, StepListModel* steps);
    void set_ui_scale(float scale);
    float ui_scale() const;
    void set_indicator_text(const std::string& text);
    std::string indicator_text() const;
    void show();

    WindowHandlers& handlers() { return handlers_; }
    QQuickItem* root() const { return root_.data(); }
    bool exists() const { return !root_.isNull(); }

    // The root's signals, handed on synchronously.
    Q_INVOKABLE void add_step();
    Q_INVOKABLE void delete_step(const QString& step_id);
    Q_INVOKABLE void delete_workflow(const QString& workflow_id);
    Q_INVOKABLE void create_workflow();
    Q_INVOKABLE void move_step(int from_order, int to_order);
    Q_INVOKABLE void start_run();
    Q_INVOKABLE void stop_run();
    Q_INVOKABLE void edit_step(const QString& step_id, const QString& name, const QString& prompt);
    Q_INVOKABLE void rename_workflow(const QString& name);
    Q_INVOKABLE void select_workflow(const QString& workflow_id);

  private:
    QmlWorkflowsWindow() = default;
    std::string text_property(const char* name) const;
    void set_text_property(const char* name, const std::string& value);

    WindowHandlers handlers_;
    QPointer<QQuickItem> root_;
    QPointer<QQuickWindow> window_;
    bool models_installed_ = false;
};

}  // namespace taskloom
