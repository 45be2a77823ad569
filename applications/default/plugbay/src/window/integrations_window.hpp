#pragma once
// The integrations window as the application sees it: loads the window into the
// framework window, implements IntegrationsView over the root's properties and models,
// and hands each of the root's nine callbacks to one handler. It holds the root weakly:
// once the window is gone every write does nothing, every read gives the property's
// default, and the handlers (with what they captured) are released.

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main/list_model.hpp"
#include "window/list_models.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::framework {
class GuestWindow;
}

class QQuickItem;

namespace plugbay::window {

// The root's callbacks, in the root's order.
enum class Callback {
    CloseDetail,        // ()
    SelectIntegration,  // (id)
    ToggleEnabled,      // (id)
    Connect,            // (id)
    Disconnect,         // (id)
    SaveConfig,         // (id, value 1, value 2)
    RunAction,          // (id, action id)
    ClearConfigStatus,  // (); by default empties config_status
    ClearActionStatus,  // (); by default empties action_status
};
inline constexpr std::size_t kCallbackCount = 9;

// The icon font's family, registered from the program's resources.
inline constexpr const char* kIconFontFamily = "Material Icons Round";

class IntegrationsWindow final : public QObject, public IntegrationsView {
    Q_OBJECT

  public:
    // Registers the icon font (a font the renderer refuses stops the program), then
    // builds the window over the framework window; the toolkit's text when it does not
    // load.
    static zorvan::Result<std::unique_ptr<IntegrationsWindow>, std::string> create(
        zorvan::framework::GuestWindow& window);
    ~IntegrationsWindow() override;

    // Installs a callback's handler, replacing and releasing the earlier one. The shape
    // must be the callback's; a handler of another shape is not installed.
    using Handler = std::function<void(const std::vector<std::string>& arguments)>;
    void on(Callback callback, std::function<void()> handler);
    void on(Callback callback, std::function<void(std::string)> handler);
    void on(Callback callback, std::function<void(std::string, std::string)> handler);
    void on(Callback callback, std::function<void(std::string, std::string, std::string)> handler);

    QQuickItem* root() const;

    // IntegrationsView
    bool exists() const override;
    void request_redraw() override;
    std::vector<IntegrationRow> external_rows() const override;
    // Rows are taken into the section's model in place; only changed rows are redrawn.
    void set_external_rows(std::vector<IntegrationRow> rows) override;
    std::vector<IntegrationRow> system_rows() const override;
    void set_system_rows(std::vector<IntegrationRow> rows) override;
    IntegrationItem selected() const override;
    void set_selected(IntegrationItem item) override;
    std::vector<std::string> tools() const override;
    // Always a new model: the tool rows are made anew.
    void set_tools(std::vector<std::string> tools) override;
    std::vector<ActionItem> actions() const override;
    void set_actions(std::vector<ActionItem> actions) override;
    bool detail_open() const override;
    void set_detail_open(bool value) override;
    bool config_ok() const override;
    void set_config_ok(bool value) override;
    bool saving() const override;
    void set_saving(bool value) override;
    bool action_ok() const override;
    void set_action_ok(bool value) override;
    float ui_scale() const override;
    void set_ui_scale(float value) override;
    std::string config_value_1() const override;
    void set_config_value_1(std::string value) override;
    std::string config_value_2() const override;
    void set_config_value_2(std::string value) override;
    std::string config_status() const override;
    void set_config_status(std::string value) override;
    std::string auth_status() const override;
    void set_auth_status(std::string value) override;
    std::string action_status() const override;
    void set_action_status(std::string value) override;

    // Model objects as they are: the same object changes nothing, another one re-creates
    // every item that shows it.
    void set_external_rows_model(std::shared_ptr<IntegrationRowModel> model);
    void set_system_rows_model(std::shared_ptr<IntegrationRowModel> model);
    void set_tools_model(std::shared_ptr<ToolListModel> model);
    void set_actions_model(std::shared_ptr<ActionListModel> model);

    // The theme's palette switch: the dark palette until it is set.
    void set_light(bool light);
    bool light() const;

    // The platform window's colour scheme, for the text inputs' selection colours.
    enum class StyleScheme { Unknown = 0, Dark = 1, Light = 2 };
    void set_style_scheme(StyleScheme scheme);

  private:
    class Relay;
    explicit IntegrationsWindow(zorvan::framework::GuestWindow& window);

    void connect_callbacks();
    void fire(Callback callback, std::vector<std::string> arguments);
    void write(const char* name, const QVariant& value);
    QVariant read(const char* name) const;
    template <typename Model>
    void install(const char* name, std::shared_ptr<Model>& slot, std::shared_ptr<Model> model);
    void release();

    struct Slot {
        Handler handler;
        std::size_t arity = 0;
        bool running = false;
    };
    std::array<Slot, kCallbackCount> handlers_;
    std::vector<std::unique_ptr<QObject>> relays_;

    zorvan::framework::GuestWindow* window_;
    QPointer<QQuickItem> root_;
    std::shared_ptr<IntegrationRowModel> external_rows_;
    std::shared_ptr<IntegrationRowModel> system_rows_;
    std::shared_ptr<ToolListModel> tools_;
    std::shared_ptr<ActionListModel> actions_;
};

}  // namespace plugbay::window
