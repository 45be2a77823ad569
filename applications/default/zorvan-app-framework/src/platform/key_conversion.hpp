#pragma once

#include <QtCore/QString>
#include <QtCore/Qt>

#include <optional>
#include <string>

#include "ipc/messages.hpp"

namespace zorvan::framework {

// The key text the toolkit expects for a key: lower-case letters and digits, control
// characters for editing keys, private-use characters for the navigation and function
// keys, the empty text for NumLock and unknown keys.
QString convert_keycode(const ipc::KeyCode& key);

// The Qt key for a key code, so that editing items recognise Backspace, arrows and the like.
Qt::Key qt_key(const ipc::KeyCode& key);

// Keys whose text always comes from the key table, whatever text the host sent.
bool is_special_key(const ipc::KeyCode& key);

// The text a special key carries into the toolkit: the control character of Tab, Enter,
// Backspace, Escape and Delete, as the toolkit's own text inputs expect it (a tab is
// typed only from "\t"); nothing for the other special keys, whose table characters
// (private-use ones for arrows and function keys) are no text to type.
QString special_key_text(const ipc::KeyCode& key);

// The key and text that reach the toolkit for a key pressed or released with these
// modifiers; `host_text` is the text the host sent with the key, if any. A special key
// takes its text from the table; Control or Meta make a shortcut, which types nothing;
// Shift+Tab is Backtab and types nothing, as on the toolkit's own platforms, so that it
// moves the focus back instead of typing a tab.
struct ToolkitKey {
    Qt::Key key;
    QString text;
};
ToolkitKey toolkit_key(const ipc::KeyCode& key, Qt::KeyboardModifiers modifiers,
                       const std::optional<std::string>& host_text);

// The modifier a modifier key holds while pressed; NoModifier for every other key.
Qt::KeyboardModifier modifier_of(const ipc::KeyCode& key);

// Shift, Control, Alt and Meta of a host event; the lock keys are no Qt modifiers.
Qt::KeyboardModifiers qt_modifiers(const ipc::KeyModifiers& modifiers);

}  // namespace zorvan::framework
