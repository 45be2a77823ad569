/*
 * Keeps the values the checkers window displays and forwards its two callbacks to the installed
 * handlers. sync_ui and the setters store a value and emit its change signal, which makes the QML
 * bindings read the property again; clicks travel the other way, through square_clicked and
 * new_game. The setters work before load, but root, exists and request_redraw have nothing to act
 * on until load has succeeded.
 */
#include "main/checkers_window.hpp"

#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtQuick/QQuickItem>

#include <utility>

#include "main/move_hints.hpp"
#include "platform/guest_window.hpp"

// Generated with the Jumpboard module, in an object file of its own.
void qml_register_types_Jumpboard();

namespace jumpboard {
namespace {

constexpr const char* kWindowUrl = "qrc:/qt/qml/Jumpboard/ui/CheckersGame.qml";

// The field is written before the signal goes out, because a binding reads the property while the
// signal is being delivered. An equal value emits nothing, so repeated syncs do not wake unchanged
// bindings.
template <typename T>
void assign(T& field, T value, CheckersWindow* face, void (CheckersWindow::*changed)()) {
    if (field == value) return;
    field = std::move(value);
    Q_EMIT(face->*changed)();
}

}  // namespace

// Both lists get kBoardSquares entries here, so a binding that indexes them by square finds a
// value before the first sync.
CheckersWindow::CheckersWindow() : status_text_(QStringLiteral("Red's turn")) {
    const checkers::CheckersGame initial;
    for (std::uint8_t code : initial.board) board_state_.push_back(static_cast<int>(code));
    for (std::size_t i = 0; i < checkers::kBoardSquares; ++i) move_hints_.push_back(0);
}

CheckersWindow::~CheckersWindow() = default;

zorvan::Result<void, std::string> CheckersWindow::load(zorvan::framework::GuestWindow& window) {
    // Naming the module's registration keeps its object file, and with it the
    // registration of this type, in the program.
    void (*volatile registration)() = &qml_register_types_Jumpboard;
    (void)registration;

    // The root requires its face: a root without one, or one by another name, fails to load.
    auto loaded = window.load(QUrl(QString::fromLatin1(kWindowUrl)),
                              {{QStringLiteral("face"), QVariant::fromValue(this)}});
    // A failed load leaves root_ and window_ as they were.
    if (!loaded) return zorvan::unexpected(std::move(loaded).error());
    root_ = *loaded;
    window_ = &window;
    return {};
}

bool CheckersWindow::exists() const {
    // root_ is a QPointer, which turns null by itself when the item is destroyed.
    return !root_.isNull();
}

QQuickItem* CheckersWindow::root() const {
    return root_.data();
}

void CheckersWindow::set_square_clicked_handler(std::function<void(int)> handler) {
    on_square_clicked_ = std::move(handler);
}

void CheckersWindow::set_new_game_handler(std::function<void()> handler) {
    on_new_game_ = std::move(handler);
}

void CheckersWindow::sync_ui(const checkers::CheckersGame& game) {
    // Fresh lists on every call: the window redraws the squares whose values changed.
    QVariantList board;
    board.reserve(checkers::kBoardSquares);
    for (std::uint8_t code : game.board) board.push_back(static_cast<int>(code));
    QVariantList hints;
    hints.reserve(checkers::kBoardSquares);
    // The qualified name is required: inside the class, plain move_hints finds the property getter
    // instead.
    for (int hint : jumpboard::move_hints(game)) hints.push_back(hint);
    // Signals go out one at a time, so a binding woken by board_state_changed still reads the old
    // hints and status.
    board_state_ = std::move(board);
    Q_EMIT board_state_changed();
    move_hints_ = std::move(hints);
    Q_EMIT move_hints_changed();
    assign(selected_index_, game.selected_square, this, &CheckersWindow::selected_index_changed);
    assign(status_text_, QString::fromStdString(game.get_status()), this,
           &CheckersWindow::status_text_changed);
    assign(is_game_over_, game.game_over, this, &CheckersWindow::is_game_over_changed);
    // The cast lets both arguments of assign deduce the same T, int.
    assign(red_pieces_, static_cast<int>(checkers::count_red_pieces(game.board)), this,
           &CheckersWindow::red_pieces_changed);
    assign(black_pieces_, static_cast<int>(checkers::count_black_pieces(game.board)), this,
           &CheckersWindow::black_pieces_changed);
}

void CheckersWindow::set_ai_thinking(bool thinking) {
    assign(ai_thinking_, thinking, this, &CheckersWindow::ai_thinking_changed);
}

void CheckersWindow::set_ai_message(const std::string& message) {
    assign(ai_message_, QString::fromStdString(message), this, &CheckersWindow::ai_message_changed);
}

void CheckersWindow::request_redraw() {
    if (window_ != nullptr) window_->request_redraw();
}

void CheckersWindow::set_scale_factor(double scale) {
    assign(scale_factor_, scale, this, &CheckersWindow::scale_factor_changed);
}

void CheckersWindow::set_light_mode(bool light) {
    assign(light_mode_, light, this, &CheckersWindow::light_mode_changed);
}

void CheckersWindow::square_clicked(int index) {
    // Calling an empty std::function would throw, so a click without a handler is dropped.
    if (on_square_clicked_) on_square_clicked_(index);
}

void CheckersWindow::new_game() {
    if (on_new_game_) on_new_game_();
}

}  // namespace jumpboard
