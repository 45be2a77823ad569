/*
 * Turns IntegrationInfo records into what the window draws: cards, grid rows of up to four cards,
 * and action buttons. update_integration_lists splits the list by the external flag into two
 * pointer lists, build_rows cuts each into rows, and to_integration_item copies a record into its
 * slot. The results hold their own copies, so they stay valid when the source list changes later.
 */
#include "main/list_model.hpp"

namespace plugbay {

IntegrationItem to_integration_item(const IntegrationInfo& info) {
    IntegrationItem item;
    item.field_label_1 = info.field_label_1;
    item.field_value_1 = info.field_value_1;
    item.field_label_2 = info.field_label_2;
    item.field_value_2 = info.field_value_2;
    item.description = info.description;
    item.icon = info.icon;
    item.id = info.id;
    item.name = info.name;
    item.setup_hint = info.setup_hint;
    item.accent_r = info.accent_r;
    item.accent_g = info.accent_g;
    item.accent_b = info.accent_b;
    item.field_count = static_cast<int>(info.field_count);
    item.status = display_status(info.status);
    item.field_secret_1 = info.field_secret_1;
    item.field_secret_2 = info.field_secret_2;
    item.disabled = info.disabled;
    item.has_config = info.has_config;
    return item;
}

// Unfilled slots keep a default IntegrationItem, so count tells how many are real. Five records
// reserve (5 + 3) / 4 = 2 rows: the first gets count 4, the second min(4, 5 - 4) = 1. An empty
// list gives no rows.
std::vector<IntegrationRow> build_rows(const std::vector<const IntegrationInfo*>& infos) {
    std::vector<IntegrationRow> rows;
    rows.reserve((infos.size() + 3) / 4);
    for (std::size_t i = 0; i < infos.size(); i += 4) {
        IntegrationRow row;
        IntegrationItem* slots[] = {&row.item_1, &row.item_2, &row.item_3, &row.item_4};
        std::size_t k = std::min<std::size_t>(4, infos.size() - i);
        for (std::size_t j = 0; j < k; ++j) *slots[j] = to_integration_item(*infos[i + j]);
        row.count = static_cast<int>(k);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<IntegrationRow> build_rows(const std::vector<IntegrationInfo>& infos) {
    std::vector<const IntegrationInfo*> pointers;
    pointers.reserve(infos.size());
    for (const auto& info : infos) pointers.push_back(&info);
    return build_rows(pointers);
}

std::vector<ActionItem> action_items(const std::vector<McpAction>& actions) {
    std::vector<ActionItem> items;
    for (const auto& action : actions) {
        if (action.id == "auth") continue;  // the authorisation flow has its own button
        items.push_back({action.id, action.label});
    }
    return items;
}

// The pointers refer into infos, so the list must not change until both setters have been given
// their rows. Within each grid the order of the list is kept.
void update_integration_lists(IntegrationsView& view, const std::vector<IntegrationInfo>& infos) {
    std::vector<const IntegrationInfo*> external;
    std::vector<const IntegrationInfo*> system;
    for (const auto& info : infos) (info.external ? external : system).push_back(&info);
    view.set_external_rows(build_rows(external));
    view.set_system_rows(build_rows(system));
}

}  // namespace plugbay
