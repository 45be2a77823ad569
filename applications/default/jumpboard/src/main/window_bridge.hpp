#pragma once
// Receives the checkers window's two signals on the main thread.

#include <QtCore/QObject>

#include <functional>

namespace jumpboard {

class WindowBridge : public QObject {
    Q_OBJECT
public:
    std::function<void(int)> on_square_clicked;
    std::function<void()> on_new_game;

public Q_SLOTS:
    void square_clicked(int index) {
        if (on_square_clicked) on_square_clicked(index);
    }
    void new_game() {
        if (on_new_game) on_new_game();
    }
};

}  // namespace jumpboard
