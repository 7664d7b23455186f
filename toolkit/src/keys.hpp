#pragma once
// Key and input-method events as the widgets see them, made from Qt's.

#include <toolkit/event.hpp>

#include <QInputMethodEvent>
#include <QKeyEvent>

namespace toolkit::core {

Modifiers modifiers_of(Qt::KeyboardModifiers m);

// `character` and `unmodified` hold one whole code point, also beyond the Basic
// Multilingual Plane (emoji), where Qt's key code does not.
KeyPressed key_pressed_of(const QKeyEvent& e);
KeyReleased key_released_of(const QKeyEvent& e);

InputMethod input_method_of(const QInputMethodEvent& e);

}  // namespace toolkit::core
