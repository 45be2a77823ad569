#pragma once
// The window's records (a card, a grid row, an action button), their filling from the
// application's IntegrationInfo records, and the Qt-free face through which the
// application reaches the window.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/scan.hpp"

namespace plugbay {

struct IntegrationItem {
    std::string field_label_1;
    std::string field_value_1;
    std::string field_label_2;
    std::string field_value_2;
    std::string description;
    std::string icon;
    std::string id;
    std::string name;
    std::string setup_hint;
    int accent_b = 0;
    int accent_g = 0;
    int accent_r = 0;
    int field_count = 0;
    int status = 0;  // the display code, see display_status
    bool field_secret_1 = false;
    bool field_secret_2 = false;
    bool disabled = false;
    bool has_config = false;
    friend bool operator==(const IntegrationItem&, const IntegrationItem&) = default;
};

struct IntegrationRow {
    IntegrationItem item_1;
    IntegrationItem item_2;
    IntegrationItem item_3;
    IntegrationItem item_4;
    int count = 0;
    friend bool operator==(const IntegrationRow&, const IntegrationRow&) = default;
};

struct ActionItem {
    std::string id;
    std::string label;
    friend bool operator==(const ActionItem&, const ActionItem&) = default;
};

// The window's status code for each IntegrationStatus: requires-authentication and
// connected trade places (3 and 2).
inline constexpr std::array<int, 4> STATUS_DISPLAY{0, 1, 3, 2};
inline int display_status(IntegrationStatus status) {
    return STATUS_DISPLAY[static_cast<std::size_t>(status)];
}

IntegrationItem to_integration_item(const IntegrationInfo& info);
std::vector<IntegrationRow> build_rows(const std::vector<const IntegrationInfo*>& infos);
std::vector<IntegrationRow> build_rows(const std::vector<IntegrationInfo>& infos);
std::vector<ActionItem> action_items(const std::vector<McpAction>& actions);

// The root properties of the integrations window. Every setter stores a new value (a
// list is always a new model). The window's own code implements it; tests record it.
class IntegrationsView {
  public:
    virtual ~IntegrationsView() = default;

    // False once the window is gone; handlers then do nothing.
    virtual bool exists() const = 0;
    virtual void request_redraw() = 0;

    virtual std::vector<IntegrationRow> external_rows() const = 0;
    virtual void set_external_rows(std::vector<IntegrationRow> rows) = 0;
    virtual std::vector<IntegrationRow> system_rows() const = 0;
    virtual void set_system_rows(std::vector<IntegrationRow> rows) = 0;
    virtual IntegrationItem selected() const = 0;
    virtual void set_selected(IntegrationItem item) = 0;
    virtual std::vector<std::string> tools() const = 0;
    virtual void set_tools(std::vector<std::string> tools) = 0;
    virtual std::vector<ActionItem> actions() const = 0;
    virtual void set_actions(std::vector<ActionItem> actions) = 0;

    virtual bool detail_open() const = 0;
    virtual void set_detail_open(bool value) = 0;
    virtual bool config_ok() const = 0;
    virtual void set_config_ok(bool value) = 0;
    virtual bool saving() const = 0;
    virtual void set_saving(bool value) = 0;
    virtual bool action_ok() const = 0;
    virtual void set_action_ok(bool value) = 0;
    virtual float ui_scale() const = 0;
    virtual void set_ui_scale(float value) = 0;

    virtual std::string config_value_1() const = 0;
    virtual void set_config_value_1(std::string value) = 0;
    virtual std::string config_value_2() const = 0;
    virtual void set_config_value_2(std::string value) = 0;
    virtual std::string config_status() const = 0;
    virtual void set_config_status(std::string value) = 0;
    virtual std::string auth_status() const = 0;
    virtual void set_auth_status(std::string value) = 0;
    virtual std::string action_status() const = 0;
    virtual void set_action_status(std::string value) = 0;
};

// Both grids rebuilt from the whole list: external integrations, then the others.
void update_integration_lists(IntegrationsView& view, const std::vector<IntegrationInfo>& infos);

}  // namespace plugbay
