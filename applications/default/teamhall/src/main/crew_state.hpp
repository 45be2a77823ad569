#pragma once
// What the main thread shares between the frame loop, the response handling and the
// window's handlers: the six list models, the tools the service offers, and the rule
// by which a multi-line editor is sized from its text. Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crew/row_models.hpp"
#include "mcp/identity_records.hpp"

namespace teamhall {

struct CrewModels {
    std::shared_ptr<crew::DirectiveListModel> directive_rows;
    std::shared_ptr<crew::RoleListModel> role_rows;
    std::shared_ptr<crew::StringListModel> role_tool_list;
    std::shared_ptr<crew::StringListModel> tool_option_names;
    std::shared_ptr<crew::StringListModel> tool_option_ids;
    std::shared_ptr<crew::StringListModel> tool_option_descriptions;

    // Six empty models.
    static CrewModels make();
};

// The editor's loads, numbered as they are asked. Only the answer to the newest fills
// the editor: an older answer for the same item, arriving late, would put back what the
// service held over what was typed since. 0 is a load asked by the start-up or by the
// worker of its own.
class EditorLoads {
  public:
    std::uint64_t next() { return ++newest_; }
    std::uint64_t newest() const { return newest_; }

  private:
    std::uint64_t newest_ = 0;
};

// Every tool the service offers, in its order.
using ToolStore = std::vector<mcp::AvailableToolEntry>;

// Line feeds, plus one when a character follows the last (an empty text has none).
std::size_t count_lines(std::string_view text);

// One line taller than the text and never under two lines, in 32-bit floats:
// (rows x 21) x scale.
float editor_height(std::string_view text, float ui_scale);

}  // namespace teamhall
