/*
 * Turns the host's scroll, pointer and key events into changes of the view the caller passes in.
 * Presses and moves drive one selection state: a press gives Start, a move turns Start into Drag,
 * and quick presses close together go on to a word click and then a line click. Select All also
 * keeps the whole document's text in select_all_, which copying prefers until a press or
 * clear_selection() drops it. The clock, document text and pasteboard are supplied as functions.
 */
#include "viewer_input.hpp"

#include <cmath>

#include <fmt/format.h>

#include "zorvan/common/logging.hpp"

namespace folioview {
namespace {

namespace st = quillet::selection_state;
using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("folioview");
    return log;
}

// Pixels scrolled for one line when the host reports the wheel in lines.
constexpr float kLinePixels = 40.0f;
constexpr auto kQuick = std::chrono::milliseconds(300);
constexpr float kNear = 10.0f;

std::string point_text(quillet::Point p) {
    return fmt::format("({}, {})", ipc::debug_float(p.x), ipc::debug_float(p.y));
}

// Nanoseconds since the clock's own epoch, useful for comparing two logged instants but not as a
// time of day.
std::string instant_text(Clock::time_point t) {
    return fmt::format(
        "Instant({}ns)",
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Used for log lines only; halves go away from zero, so 2.5 gives 3 and -2.5 gives -3.
long rounded(float v) {
    return std::lround(v);
}

// 299 ms is quick, 300 ms is not. A clock reading earlier than the previous press counts as no
// time passed.
bool quick(Clock::time_point now, Clock::time_point then) {
    return now < then || now - then < kQuick;
}

// The distance is a straight line and the limit is excluded: 6 across and 8 down is exactly 10, so
// not near.
bool near(quillet::Point a, quillet::Point b) {
    return std::hypot(a.x - b.x, a.y - b.y) < kNear;
}

}  // namespace

std::string debug_text(const SelectionState& state) {
    return std::visit(
        [](const auto& s) -> std::string {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, st::None>) {
                return "None";
            } else if constexpr (std::is_same_v<T, st::Drag>) {
                return fmt::format("Drag {{ start: {}, end: {} }}", point_text(s.start),
                                   point_text(s.end));
            } else if constexpr (std::is_same_v<T, st::Click>) {
                return fmt::format("Click {{ mode: {}, time: {}, position: {} }}",
                                   s.mode == quillet::SelectionMode::Word ? "Word" : "Line",
                                   instant_text(s.time), point_text(s.position));
            } else {
                // The last branch is Start; a new alternative without a position and time would
                // fail to compile here.
                return fmt::format("Start {{ position: {}, time: {} }}", point_text(s.position),
                                   instant_text(s.time));
            }
        },
        state);
}

// Keeps the offset between 0 and the last full screen. For a height of 1000 and a viewport of 600
// the bottom is 400, so 450 becomes 400; a document shorter than the viewport gives 0.
float clamp_scroll(float scroll, float document_height, std::uint32_t viewport_height) {
    const float bottom = std::max(document_height - static_cast<float>(viewport_height), 0.0f);
    return std::min(std::max(scroll, 0.0f), bottom);
}

// The pasteboard may be an empty function, since key() checks it; the clock and document text are
// called without a check.
ViewerInput::ViewerInput(Clock clock, DocumentText document_text, Pasteboard pasteboard)
    : clock_(std::move(clock)),
      document_text_(std::move(document_text)),
      pasteboard_(std::move(pasteboard)) {}

void ViewerInput::handle(const ipc::HidEvent& event, InputView& view) {
    if (auto* s = std::get_if<ipc::Scroll>(&event)) {
        scroll(*s, view);
    } else if (auto* down = std::get_if<ipc::PointerDown>(&event)) {
        press(*down, view);
    } else if (std::holds_alternative<ipc::PointerUp>(event)) {
        release(view);
    } else if (auto* m = std::get_if<ipc::PointerMove>(&event)) {
        move(*m, view);
    } else if (auto* k = std::get_if<ipc::KeyDown>(&event)) {
        key(*k, view);
    }
}

// mouse_down is left alone. If the button is held during a reload, later moves find None and
// select nothing until a new press.
void ViewerInput::clear_selection(InputView& view) {
    view.selection.state = st::None{};
    view.selection.text.clear();
    select_all_.reset();
}

// The full text wins whenever it is set, even if empty. The reference is valid only until the
// selection changes.
const std::string& ViewerInput::copy_text(const InputView& view) const {
    return select_all_ ? *select_all_ : view.selection.text;
}

void ViewerInput::scroll(const ipc::Scroll& event, InputView& view) {
    float dy = event.delta.y;
    // Two lines become 80 pixels, and since the delta is subtracted, an offset of 100 goes to 20.
    if (event.delta.unit == ipc::ScrollUnit::Lines) dy *= kLinePixels;
    view.scroll_y = clamp_scroll(view.scroll_y - dy, view.document_height, view.viewport_height);
}

void ViewerInput::press(const ipc::PointerDown& event, InputView& view) {
    // A second press while one is held is ignored, so it cannot restart the selection.
    if (view.mouse_down) return;
    // Stored in document pixels, so the selection stays on its text while scrolling: at scale 2
    // and offset 300, a press at (100, 50) becomes (200, 400).
    const quillet::Point p{event.position.x * view.scale_factor,
                           event.position.y * view.scale_factor + view.scroll_y};
    view.mouse_down = true;
    view.selection.text.clear();
    select_all_.reset();
    const auto now = clock_();
    // The default for a first, slow or distant press, and for one after a drag or a line click.
    SelectionState next = st::Start{p, now};
    if (auto* start = std::get_if<st::Start>(&view.selection.state)) {
        if (quick(now, start->time) && near(p, start->position)) {
            next = st::Click{quillet::SelectionMode::Word, now, p};
        }
    } else if (auto* click = std::get_if<st::Click>(&view.selection.state)) {
        // Time and distance are measured from the previous press, not the first: presses at 0, 250
        // and 500 ms give Start, Word and Line.
        if (click->mode == quillet::SelectionMode::Word && quick(now, click->time) &&
            near(p, click->position)) {
            next = st::Click{quillet::SelectionMode::Line, now, p};
        }
    }
    view.selection.state = next;
    logger()->info("PointerDown: scaled=({},{}) scroll={} -> {}", rounded(p.x), rounded(p.y),
                   rounded(view.scroll_y), debug_text(view.selection.state));
}

void ViewerInput::release(InputView& view) {
    logger()->info("PointerUp: final state -> {}", debug_text(view.selection.state));
    // The selection state is kept, because the next press compares itself with it.
    view.mouse_down = false;
}

void ViewerInput::move(const ipc::PointerMove& event, InputView& view) {
    if (!view.mouse_down) {
        logger()->trace("PointerMove (no button): ({},{})", rounded(event.position.x),
                        rounded(event.position.y));
        return;
    }
    const quillet::Point p{event.position.x * view.scale_factor,
                           event.position.y * view.scale_factor + view.scroll_y};
    view.selection.text.clear();
    if (auto* drag = std::get_if<st::Drag>(&view.selection.state)) {
        drag->end = p;
    } else if (auto* start = std::get_if<st::Start>(&view.selection.state)) {
        // A move of any length turns Start into Drag, so the press after it begins again at Start.
        view.selection.state = st::Drag{start->position, p};
    } else {
        // A word or line click stays as it is when the pointer moves with the button down.
        return;
    }
    logger()->info("PointerMove drag: scaled=({},{}) -> {}", rounded(p.x), rounded(p.y),
                   debug_text(view.selection.state));
}

void ViewerInput::key(const ipc::KeyDown& event, InputView& view) {
    const auto& m = event.modifiers;
    logger()->info("KeyDown: {}, meta={}, ctrl={}, alt={}, shift={}",
                   ipc::debug_text(event.key_code), m.meta, m.ctrl, m.alt, m.shift);
    // Either modifier is enough on any platform; alt and shift are only logged.
    if (!m.meta && !m.ctrl) return;
    if (event.key_code == ipc::KeyCode::of(ipc::KeyCodeName::A)) {
        logger()->info("Select All triggered");
        std::string text = document_text_();
        logger()->info("Selected all text: {} characters", text.size());
        view.selection.text = text;
        // The visible part is highlighted; copy gives the whole document.
        const float top = view.scroll_y;
        // The corners are in document pixels: at offset 300 in a 1000 by 800 window the highlight
        // runs from (0, 300) to (1000, 1100).
        view.selection.state = st::Drag{{0, top},
                                        {static_cast<float>(view.viewport_width),
                                         top + static_cast<float>(view.viewport_height)}};
        select_all_ = std::move(text);
    } else if (event.key_code == ipc::KeyCode::of(ipc::KeyCodeName::C)) {
        const std::string& text = copy_text(view);
        // Returning here leaves the pasteboard's present contents in place.
        if (text.empty()) {
            logger()->info("Nothing selected to copy");
            return;
        }
        if (pasteboard_ && pasteboard_(text)) {
            logger()->info("Copied {} characters to clipboard", text.size());
        }
    }
}

}  // namespace folioview
