#pragma once
// The crew window as the application sees it: loads the window into the framework
// window, reads and writes the root's properties, sets its six list models and the
// appearance flag, and hands each of the root's callbacks to one handler. It holds the
// root weakly: once the window is gone every write does nothing and every read gives the
// property's default.

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crew/row_models.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::framework {
class GuestWindow;
}

class QQuickItem;

namespace teamhall::crew {

// The root's plain properties, each read and written under its own name: one list that
// the accessors below and their definitions both expand.
#define TEAMHALL_CREW_PROPERTIES(STRING, BOOL, LENGTH) \
    STRING(selected_kind)                              \
    STRING(selected_directive_id)                      \
    STRING(selected_role_id)                           \
    BOOL(delete_dialog_visible)                        \
    STRING(delete_target_name)                         \
    STRING(delete_warning)                             \
    STRING(directive_id)                               \
    STRING(directive_name)                             \
    STRING(directive_description)                      \
    STRING(directive_body)                             \
    LENGTH(directive_body_height)                      \
    STRING(role_id)                                    \
    STRING(role_directive_id)                          \
    STRING(role_name)                                  \
    STRING(role_description)                           \
    STRING(role_autonomy)                              \
    STRING(role_tools)                                 \
    STRING(role_body)                                  \
    LENGTH(role_body_height)                           \
    STRING(role_tasks)                                 \
    LENGTH(tasks_height)                               \
    STRING(role_learnings)                             \
    LENGTH(learnings_height)                           \
    STRING(prime_directive)                            \
    LENGTH(prime_directive_height)                     \
    BOOL(instructions_expanded)                        \
    BOOL(tasks_expanded)                               \
    BOOL(learnings_expanded)                           \
    STRING(tool_search_text)                           \
    BOOL(tool_picker_open)                             \
    LENGTH(ui_scale)                                   \
    BOOL(editor_loading)                               \
    BOOL(tasks_loading)                                \
    BOOL(learnings_loading)

// The root's callbacks, in the root's order.
enum class Callback {
    CreateDirective,            // ()
    CreateRole,                 // (directive id)
    CancelDelete,               // ()
    ConfirmDelete,              // ()
    DirectiveBodyEdited,        // (text)
    DirectiveDescriptionEdited, // (text)
    DirectiveNameEdited,        // (text)
    SelectDirective,            // (directive id)
    LearningsEdited,            // (text)
    PrimeDirectiveEdited,       // (text)
    SelectPrime,                // ()
    RequestDelete,              // ()
    AutonomySelected,           // (index)
    RoleBodyEdited,             // (text)
    RoleDescriptionEdited,      // (text)
    RoleNameEdited,             // (text)
    SelectRole,                 // (directive id, role id)
    AddTool,                    // (tool id)
    RemoveTool,                 // (index)
    TasksEdited,                // (text)
    ToggleInstructions,         // ()
    ToggleDirectiveExpanded,    // (directive id)
    ToggleLearnings,            // ()
    ToggleTasks,                // ()
    ToolsSearchChanged,         // (text)
};
inline constexpr std::size_t kCallbackCount = 25;

class CrewWindow final : public QObject {
    Q_OBJECT

  public:
    // Builds the window over the framework window that already exists; the toolkit's
    // text when the window does not load.
    static zorvan::Result<std::unique_ptr<CrewWindow>, std::string> create(
        zorvan::framework::GuestWindow& window);
    ~CrewWindow() override;

    // Installs a callback's handler, replacing the earlier one. The handler's shape must
    // be the callback's: no argument, one string, two strings or one index. While a
    // handler runs, a further raise of the same callback does nothing.
    void on(Callback callback, std::function<void()> handler);
    void on(Callback callback, std::function<void(std::string)> handler);
    void on(Callback callback, std::function<void(std::string, std::string)> handler);
    void on(Callback callback, std::function<void(std::int32_t)> handler);

    bool exists() const;
    QQuickItem* root() const;

#define TEAMHALL_CREW_STRING(name)             \
    void set_##name(const std::string& value); \
    std::string name() const;
#define TEAMHALL_CREW_BOOL(name) \
    void set_##name(bool value); \
    bool name() const;
#define TEAMHALL_CREW_LENGTH(name) \
    void set_##name(float value);  \
    float name() const;

    TEAMHALL_CREW_PROPERTIES(TEAMHALL_CREW_STRING, TEAMHALL_CREW_BOOL, TEAMHALL_CREW_LENGTH)

#undef TEAMHALL_CREW_STRING
#undef TEAMHALL_CREW_BOOL
#undef TEAMHALL_CREW_LENGTH

    void set_role_autonomy_index(std::int32_t index);
    std::int32_t role_autonomy_index() const;

    // The application's own models; the window keeps a share of each.
    void set_directives(std::shared_ptr<DirectiveListModel> model);
    void set_roles(std::shared_ptr<RoleListModel> model);
    void set_role_tool_list(std::shared_ptr<StringListModel> model);
    void set_tool_options(std::shared_ptr<StringListModel> model);
    void set_tool_option_ids(std::shared_ptr<StringListModel> model);
    void set_tool_option_descriptions(std::shared_ptr<StringListModel> model);

    // The fixed autonomy levels the selector offers.
    std::vector<std::string> autonomy_options() const;

    // Computed by the window.
    float editor_area_width() const;
    float editor_area_height() const;
    float minimum_width() const;
    float minimum_height() const;

    // The style's appearance flag: the dark palette until it is set.
    void set_light_appearance(bool light);
    bool light_appearance() const;

  private:
    class Relay;
    CrewWindow();

    void connect_callbacks();
    template <typename... Args>
    void fire(Callback callback, Args&&... args);
    void write(const char* name, const QVariant& value);
    QVariant read(const char* name) const;
    void set_model(const char* name, QObject* model);

    struct Handlers {
        std::function<void()> none;
        std::function<void(std::string)> text;
        std::function<void(std::string, std::string)> texts;
        std::function<void(std::int32_t)> index;
        bool running = false;
    };
    std::array<Handlers, kCallbackCount> handlers_;
    std::vector<std::unique_ptr<QObject>> relays_;

    QPointer<QQuickItem> root_;
    std::shared_ptr<DirectiveListModel> directives_;
    std::shared_ptr<RoleListModel> roles_;
    std::shared_ptr<StringListModel> role_tool_list_;
    std::shared_ptr<StringListModel> tool_options_;
    std::shared_ptr<StringListModel> tool_option_ids_;
    std::shared_ptr<StringListModel> tool_option_descriptions_;
};

}  // namespace teamhall::crew
