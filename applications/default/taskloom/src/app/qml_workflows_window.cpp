/*
 * Connects the C++ side of the workflows window to its QML root. Calls from the application become
 * property writes, property reads or method calls on the root, while calls from the root go
 * through one guarded helper to the handler stored for them. Text is converted between UTF-8
 * std::string and QString at this border. create() has to load the root before the other methods
 * have any effect, since they check the weak pointer to it first.
 */
#include "qml_workflows_window.hpp"

#include <QtCore/QMetaObject>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <exception>
#include <utility>

#include "platform/guest_window.hpp"
#include "zorvan/common/logging.hpp"

// Generated with the Taskloom module, in an object file of its own.
void qml_register_types_Taskloom();

namespace taskloom {
namespace {

constexpr const char* kWindowUrl = "qrc:/qt/qml/Taskloom/ui/WorkflowsWindow.qml";

// The logger is looked up on the first call and the same one is returned afterwards.
const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("taskloom::window");
    return log;
}

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}
std::string utf8(const QString& text) {
    return text.toStdString();
}

// A handler runs inside the toolkit's dispatch of a click or an edit: nothing it
// throws may travel on into the toolkit.
template <typename Handler, typename... Args>
void fire(const char* name, const Handler& handler, Args&&... args) {
    // A handler that was not set is skipped without a log line; calling an empty std::function
    // would throw.
    if (!handler) return;
    try {
        handler(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        logger()->error("Handler of {} failed: {}", name, e.what());
    } catch (...) {
        // Catches thrown values that are not std::exception, which carry no message to log.
        logger()->error("Handler of {} failed", name);
    }
}

}  // namespace

QmlWorkflowsWindow::~QmlWorkflowsWindow() = default;

zorvan::Result<std::shared_ptr<QmlWorkflowsWindow>, std::string> QmlWorkflowsWindow::create(
    zorvan::framework::GuestWindow& window) {
    // Naming the module's registration keeps it in the program.
    void (*volatile registration)() = &qml_register_types_Taskloom;
    (void)registration;
    // Has to come before the load, so that the engine can resolve modules under this path while it
    // reads the window's QML.
    window.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));

    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<QmlWorkflowsWindow> face(new QmlWorkflowsWindow());
    // The shared_ptr owns the face. Without this mark the QML engine could claim an object that
    // has no parent and delete it during garbage collection.
    QQmlEngine::setObjectOwnership(face.get(), QQmlEngine::CppOwnership);
    // root_ is still null while the load runs, so a property write made through the face during
    // that time is dropped.
    auto loaded = window.load(QUrl(QString::fromLatin1(kWindowUrl)),
                              {{QStringLiteral("face"), QVariant::fromValue(face.get())}});
    // On failure the only shared_ptr goes out of scope here and the face is deleted with it.
    if (!loaded) return zorvan::unexpected(std::move(loaded).error());
    face->root_ = *loaded;
    face->window_ = window.quick_window();
    return face;
}

std::string QmlWorkflowsWindow::text_property(const char* name) const {
    if (!root_) return {};
    // A name the root does not have gives an invalid QVariant, which reads as empty text.
    return utf8(root_->property(name).toString());
}
void QmlWorkflowsWindow::set_text_property(const char* name, const std::string& value) {
    if (!root_) return;
    // The name must match a property declared in the QML. Qt does not fail on an unknown one: it
    // adds a dynamic property to the object, and nothing on screen changes.
    root_->setProperty(name, qt(value));
}

std::string QmlWorkflowsWindow::selected_workflow_id() const {
    return text_property("selected_workflow_id");
}
void QmlWorkflowsWindow::set_selected_workflow_id(std::string id) {
    set_text_property("selected_workflow_id", id);
}
std::string QmlWorkflowsWindow::selected_workflow_name() const {
    return text_property("selected_workflow_name");
}
void QmlWorkflowsWindow::set_selected_workflow_name(std::string name) {
    set_text_property("selected_workflow_name", name);
}
std::string QmlWorkflowsWindow::selected_workflow_slug() const {
    return text_property("selected_workflow_slug");
}
void QmlWorkflowsWindow::set_selected_workflow_slug(std::string slug) {
    set_text_property("selected_workflow_slug", slug);
}
bool QmlWorkflowsWindow::is_running() const {
    return root_ && root_->property("is_running").toBool();
}
void QmlWorkflowsWindow::set_is_running(bool running) {
    if (root_) root_->setProperty("is_running", running);
}

void QmlWorkflowsWindow::install_models(WorkflowListModel* workflows, StepListModel* steps) {
    // The flag is set only after both writes, so a call made without a root does not use up the
    // one installation. Later calls are ignored even if they pass other models.
    if (!root_ || models_installed_) return;
    // The cast makes the variant hold a plain QObject pointer rather than the model's own type.
    root_->setProperty("workflows", QVariant::fromValue(static_cast<QObject*>(workflows)));
    root_->setProperty("steps", QVariant::fromValue(static_cast<QObject*>(steps)));
    models_installed_ = true;
}

void QmlWorkflowsWindow::set_ui_scale(float scale) {
    if (root_) root_->setProperty("ui_scale", static_cast<double>(scale));
}
float QmlWorkflowsWindow::ui_scale() const {
    // Without a root the answer is 1.0, the neutral scale, rather than zero.
    return root_ ? root_->property("ui_scale").toFloat() : 1.0f;
}

void QmlWorkflowsWindow::set_indicator_text(const std::string& text) {
    if (!root_) return;
    // A QML function with untyped parameters is seen by Qt as taking QVariant, so the argument
    // must be wrapped as one for the call to match.
    QMetaObject::invokeMethod(root_.data(), "set_indicator_text", Q_ARG(QVariant, QVariant(qt(text))));
}
std::string QmlWorkflowsWindow::indicator_text() const {
    if (!root_) return {};
    QVariant out;
    // If the call fails, out stays invalid and the result is empty text. A return value needs a
    // direct call, which Qt makes when caller and root share a thread.
    QMetaObject::invokeMethod(root_.data(), "indicator_text", Q_RETURN_ARG(QVariant, out));
    return utf8(out.toString());
}

void QmlWorkflowsWindow::show() {
    if (!root_) return;
    // Shows the root item; the QQuickWindow kept in window_ is not touched.
    root_->setVisible(true);
}

void QmlWorkflowsWindow::add_step() {
    fire("add_step", handlers_.add_step);
}
void QmlWorkflowsWindow::delete_step(const QString& step_id) {
    fire("delete_step", handlers_.delete_step, utf8(step_id));
}
void QmlWorkflowsWindow::delete_workflow(const QString& workflow_id) {
    fire("delete_workflow", handlers_.delete_workflow, utf8(workflow_id));
}
void QmlWorkflowsWindow::create_workflow() {
    fire("create_workflow", handlers_.create_workflow);
}
void QmlWorkflowsWindow::move_step(int from_order, int to_order) {
    // Both positions are passed on unchanged; this layer checks neither their range nor whether
    // they are equal.
    fire("move_step", handlers_.move_step, std::int32_t{from_order}, std::int32_t{to_order});
}
void QmlWorkflowsWindow::start_run() {
    fire("start_run", handlers_.start_run);
}
void QmlWorkflowsWindow::stop_run() {
    fire("stop_run", handlers_.stop_run);
}
void QmlWorkflowsWindow::edit_step(const QString& step_id, const QString& name,
                                   const QString& prompt) {
    // The three arguments have the same type, so a swapped order would still compile: id, name,
    // prompt must match the handler's parameters.
    fire("edit_step", handlers_.edit_step, utf8(step_id), utf8(name), utf8(prompt));
}
void QmlWorkflowsWindow::rename_workflow(const QString& name) {
    fire("rename_workflow", handlers_.rename_workflow, utf8(name));
}
void QmlWorkflowsWindow::select_workflow(const QString& workflow_id) {
    fire("select_workflow", handlers_.select_workflow, utf8(workflow_id));
}

}  // namespace taskloom
