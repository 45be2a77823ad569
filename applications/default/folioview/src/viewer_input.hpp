#pragma once
// The viewer's own input handling: scrolling, a pointer-driven text selection (press,
// drag, double and triple press) and the select-all and copy shortcuts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ipc/messages.hpp"
#include "quillet/selection.hpp"

namespace folioview {

namespace ipc = zorvan::framework::ipc;
using quillet::Selection;
using quillet::SelectionState;

// What input reads and changes of the viewer's state.
struct InputView {
    float scroll_y = 0;
    float document_height = 0;
    std::uint32_t viewport_width = 0;
    std::uint32_t viewport_height = 0;
    float scale_factor = 1;  // of the latest resize
    bool mouse_down = false;
    Selection selection;
};

// "Drag { start: (0, 0), end: (10, 20) }", "Click { mode: Word, ... }", "None"
std::string debug_text(const SelectionState& state);

class ViewerInput {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // The whole document's plain text, for select all.
    using DocumentText = std::function<std::string()>;
    // Writes the pasteboard; true when the text was written.
    using Pasteboard = std::function<bool(const std::string&)>;

    ViewerInput(Clock clock, DocumentText document_text, Pasteboard pasteboard);

    void handle(const ipc::HidEvent& event, InputView& view);
    // A shown or reloaded document clears the selection.
    void clear_selection(InputView& view);

    // The text that copy would put on the pasteboard now.
    const std::string& copy_text(const InputView& view) const;
    bool whole_document_selected() const { return select_all_.has_value(); }

  private:
    void scroll(const ipc::Scroll& event, InputView& view);
    void press(const ipc::PointerDown& event, InputView& view);
    void release(InputView& view);
    void move(const ipc::PointerMove& event, InputView& view);
    void key(const ipc::KeyDown& event, InputView& view);

    Clock clock_;
    DocumentText document_text_;
    Pasteboard pasteboard_;
    // After select all: the whole document, which copy gives until the next press.
    std::optional<std::string> select_all_;
};

// min(max(scroll, 0), max(document height - viewport height, 0))
float clamp_scroll(float scroll, float document_height, std::uint32_t viewport_height);

}  // namespace folioview
