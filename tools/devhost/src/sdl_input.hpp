#pragma once
// The window's SDL input as the guest's input events.

#include <SDL.h>

#include <optional>
#include <vector>

#include "devhost/input_events.hpp"

namespace devhost {

ipc::KeyModifiers key_modifiers(SDL_Keymod mods);

// Turns SDL's input events into the guest's, in order. One key press is one KeyDown:
// SDL reports a key that types as SDL_KEYDOWN and then SDL_TEXTINPUT with its characters
// (also with Alt or Super held), so such a key-down waits for the text that follows it
// and goes out with it. With Control held the key-down goes out at once without text, and
// any text SDL still reports for it is dropped.
class SdlInput {
  public:
    // `scale`: window pixels per logical unit; `mods`: SDL's modifier state, for the
    // pointer events, which carry none of their own.
    std::vector<ipc::HidEvent> take(const SDL_Event& event, float scale, SDL_Keymod mods);
    // At the end of a batch of SDL events: a key-down still waiting for text goes out
    // without it.
    std::vector<ipc::HidEvent> flush();

  private:
    struct PendingKey {
        ipc::KeyCode key;
        ipc::KeyModifiers modifiers;
        bool repeat = false;
    };
    void release_pending(std::vector<ipc::HidEvent>& out);

    std::optional<PendingKey> pending_;
    bool drop_text_ = false;  // the last key-down was held with Control
    float pointer_x_ = 0;
    float pointer_y_ = 0;
};

}  // namespace devhost
