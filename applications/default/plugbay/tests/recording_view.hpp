/*
 * Lets a test seed the state that handlers read from the view and afterwards inspect what they
 * wrote. The getters and setters work on the same public fields ending in _value, so a test may
 * assign a field directly to prepare a case. Such an assignment bypasses the setters and leaves
 * the call record alone, which is why a count taken later reflects only writes by the code under
 * test.
 */
#pragma once
// An IntegrationsView that keeps every property and records each setter call.

#include <string>
#include <vector>

#include "main/list_model.hpp"

namespace plugbay::testing {

class RecordingView final : public IntegrationsView {
  public:
    bool alive = true;
    std::vector<std::string> calls;  // setter names in call order
    int redraws = 0;

    std::vector<IntegrationRow> external_rows_value;
    std::vector<IntegrationRow> system_rows_value;
    IntegrationItem selected_value;
    std::vector<std::string> tools_value;
    std::vector<ActionItem> actions_value;
    bool detail_open_value = false;
    bool config_ok_value = false;
    bool saving_value = false;
    bool action_ok_value = false;
    float ui_scale_value = 1.0f;
    std::string config_value_1_value;
    std::string config_value_2_value;
    std::string config_status_value;
    std::string auth_status_value;
    std::string action_status_value;

    bool exists() const override { return alive; }
    void request_redraw() override { ++redraws; }

// The setter logs the bare property name, for example "selected" rather than "set_selected", and
// count() must be given that spelling. A write is logged even if the new value equals the old one.
#define PLUGBAY_PROPERTY(type, name)                                   \
    type name() const override { return name##_value; }               \
    void set_##name(type value) override {                            \
        calls.push_back(#name);                                        \
        name##_value = std::move(value);                               \
    }
    PLUGBAY_PROPERTY(std::vector<IntegrationRow>, external_rows)
    PLUGBAY_PROPERTY(std::vector<IntegrationRow>, system_rows)
    PLUGBAY_PROPERTY(IntegrationItem, selected)
    PLUGBAY_PROPERTY(std::vector<std::string>, tools)
    PLUGBAY_PROPERTY(std::vector<ActionItem>, actions)
    PLUGBAY_PROPERTY(bool, detail_open)
    PLUGBAY_PROPERTY(bool, config_ok)
    PLUGBAY_PROPERTY(bool, saving)
    PLUGBAY_PROPERTY(bool, action_ok)
    PLUGBAY_PROPERTY(float, ui_scale)
    PLUGBAY_PROPERTY(std::string, config_value_1)
    PLUGBAY_PROPERTY(std::string, config_value_2)
    PLUGBAY_PROPERTY(std::string, config_status)
    PLUGBAY_PROPERTY(std::string, auth_status)
    PLUGBAY_PROPERTY(std::string, action_status)
#undef PLUGBAY_PROPERTY

    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        // The comparison gives a bool, which adds 1 for a match and 0 otherwise.
        for (const auto& c : calls) n += c == name;
        return n;
    }
};

}  // namespace plugbay::testing
