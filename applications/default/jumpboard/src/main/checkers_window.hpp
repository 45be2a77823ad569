#pragma once
// The checkers window as the application sees it: one typed object that the window's
// root binds its public properties to and hands its two callbacks. A misspelt name
// fails here at build time and in the window's QML at its compile.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <functional>
#include <string>

#include "checkers/checkers_game.hpp"
#include "main/ai_opponent.hpp"
#include "zorvan/common/result.hpp"

class QQuickItem;

namespace zorvan::framework {
class GuestWindow;
}

namespace jumpboard {

class CheckersWindow : public QObject, public OpponentWindow {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application owns the checkers window's face.")

    Q_PROPERTY(QVariantList board_state READ board_state NOTIFY board_state_changed FINAL)
    Q_PROPERTY(QVariantList move_hints READ move_hints NOTIFY move_hints_changed FINAL)
    Q_PROPERTY(int selected_index READ selected_index NOTIFY selected_index_changed FINAL)
    Q_PROPERTY(QString status_text READ status_text NOTIFY status_text_changed FINAL)
    Q_PROPERTY(bool is_game_over READ is_game_over NOTIFY is_game_over_changed FINAL)
    Q_PROPERTY(int red_pieces READ red_pieces NOTIFY red_pieces_changed FINAL)
    Q_PROPERTY(int black_pieces READ black_pieces NOTIFY black_pieces_changed FINAL)
    Q_PROPERTY(bool ai_thinking READ ai_thinking NOTIFY ai_thinking_changed FINAL)
    Q_PROPERTY(QString ai_message READ ai_message NOTIFY ai_message_changed FINAL)
    Q_PROPERTY(double scale_factor READ scale_factor NOTIFY scale_factor_changed FINAL)
    // The theme's light_mode.
    Q_PROPERTY(bool light_mode READ light_mode NOTIFY light_mode_changed FINAL)

  public:
    // The component's own defaults: the initial position, nothing hinted or selected.
    CheckersWindow();
    ~CheckersWindow() override;

    // Loads the checkers window into the guest window and binds its root to this face;
    // the toolkit's error text on failure.
    zorvan::Result<void, std::string> load(zorvan::framework::GuestWindow& window);

    // Whether the window's root still exists.
    bool exists() const;
    // The root item, for tests that look at the element tree.
    QQuickItem* root() const;

    void set_square_clicked_handler(std::function<void(int)> handler);
    void set_new_game_handler(std::function<void()> handler);

    // Copies the game into board_state, move_hints, selected_index, status_text,
    // is_game_over, red_pieces and black_pieces, in that order.
    void sync_ui(const checkers::CheckersGame& game) override;
    void set_ai_thinking(bool thinking) override;
    void set_ai_message(const std::string& message) override;
    void request_redraw() override;
    void set_scale_factor(double scale);
    void set_light_mode(bool light);

    QVariantList board_state() const { return board_state_; }
    QVariantList move_hints() const { return move_hints_; }
    int selected_index() const { return selected_index_; }
    QString status_text() const { return status_text_; }
    bool is_game_over() const { return is_game_over_; }
    int red_pieces() const { return red_pieces_; }
    int black_pieces() const { return black_pieces_; }
    bool ai_thinking() const { return ai_thinking_; }
    QString ai_message() const { return ai_message_; }
    double scale_factor() const { return scale_factor_; }
    bool light_mode() const { return light_mode_; }

    // The window's two callbacks.
    Q_INVOKABLE void square_clicked(int index);
    Q_INVOKABLE void new_game();

  Q_SIGNALS:
    void board_state_changed();
    void move_hints_changed();
    void selected_index_changed();
    void status_text_changed();
    void is_game_over_changed();
    void red_pieces_changed();
    void black_pieces_changed();
    void ai_thinking_changed();
    void ai_message_changed();
    void scale_factor_changed();
    void light_mode_changed();

  private:
    QPointer<QQuickItem> root_;
    zorvan::framework::GuestWindow* window_ = nullptr;
    std::function<void(int)> on_square_clicked_;
    std::function<void()> on_new_game_;

    QVariantList board_state_;
    QVariantList move_hints_;
    int selected_index_ = -1;
    QString status_text_;
    bool is_game_over_ = false;
    int red_pieces_ = 12;
    int black_pieces_ = 12;
    bool ai_thinking_ = false;
    QString ai_message_;
    double scale_factor_ = 1.0;
    bool light_mode_ = false;
};

}  // namespace jumpboard
