// The main window's key and mouse filters, each turning one toolkit event into an optional
// message; the subscription lists each only while its condition holds.
#pragma once

#include <optional>
#include <string>

#include <toolkit/event.hpp>

#include "app/messages.hpp"

namespace zarnu::app::keys {

// The text a key press types: a character key with text, none of Ctrl, Alt or the system
// key held, every character printable (code 32 or above and not 127-159).
std::optional<std::string> typed_text(const toolkit::Event& event);

// Ctrl (with Shift or not, without Alt or the system key) and "+" or "=", "-", "0", the
// keypad's + and -, or the digit row's 0: the UI scale steps 0, 1, 2.
std::optional<AppMsg> ui_scale_filter(const toolkit::Event& event, toolkit::Status status);
// Ctrl+B, not repeated: fold or unfold the sidebar.
std::optional<AppMsg> sidebar_filter(const toolkit::Event& event, toolkit::Status status);
// Ctrl+V without Alt and without Shift, not repeated: paste.
std::optional<AppMsg> paste_filter(const toolkit::Event& event, toolkit::Status status);
// Escape that a focused widget captured.
std::optional<AppMsg> emoji_esc_filter(const toolkit::Event& event, toolkit::Status status);
std::optional<AppMsg> edit_esc_filter(const toolkit::Event& event, toolkit::Status status);
std::optional<AppMsg> channel_box_esc_filter(const toolkit::Event& event, toolkit::Status status);
// The left mouse button pressed anywhere, captured or not.
std::optional<AppMsg> friend_menu_click_filter(const toolkit::Event& event, toolkit::Status status);

}  // namespace zarnu::app::keys
