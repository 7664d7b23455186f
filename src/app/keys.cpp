/*
 * Turns raw toolkit events into app messages, or into text for the composer. Each function looks
 * at a single event and gives nullopt when it does not apply, and none of them keeps state. The
 * Escape filters share one helper that heeds the event's status, while the other filters ignore
 * the status.
 */
#include "app/keys.hpp"

#include "app/ui_scale.hpp"
#include "text/utf8.hpp"

namespace zarnu::app::keys {

namespace {

using toolkit::Key;
using toolkit::KeyPressed;

const KeyPressed* press_of(const toolkit::Event& event) {
  return std::get_if<KeyPressed>(&event);
}

// One control character (0 to 31 or 127 to 159) or invalid UTF-8 rejects the whole string: "\r" is
// 13 and fails, "é" is 233 and passes. An empty string passes, so typed_text tests for that
// itself.
bool printable(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = text::decode_utf8(s, pos);
    if (!d) return false;
    if (d->cp < 32 || (d->cp >= 127 && d->cp <= 159)) return false;
    pos += d->len;
  }
  return true;
}

// Gives the message only for an Escape that a widget has already captured; one that no widget took
// yields nothing here.
std::optional<AppMsg> captured_escape(const toolkit::Event& event, toolkit::Status status,
                                      AppMsg message) {
  const KeyPressed* press = press_of(event);
  if (press == nullptr || press->key != Key::Escape || status != toolkit::Status::Captured)
    return std::nullopt;
  return message;
}

}  // namespace

std::optional<std::string> typed_text(const toolkit::Event& event) {
  const KeyPressed* press = press_of(event);
  if (press == nullptr || (press->key != Key::Character && press->key != Key::Space))
    return std::nullopt;
  // Shift is left out of the check because capitals need it.
  const toolkit::Modifiers m = press->modifiers;
  if (m.control || m.alt || m.logo) return std::nullopt;
  if (press->text.empty() || !printable(press->text)) return std::nullopt;
  return press->text;
}

std::optional<AppMsg> ui_scale_filter(const toolkit::Event& event, toolkit::Status) {
  const KeyPressed* press = press_of(event);
  if (press == nullptr) return std::nullopt;
  const auto step = ui_scale::scale_key(*press);
  if (!step) return std::nullopt;
  return AppMsg::UiScaleKey{*step};
}

std::optional<AppMsg> sidebar_filter(const toolkit::Event& event, toolkit::Status) {
  const KeyPressed* press = press_of(event);
  if (press == nullptr || !ui_scale::is_sidebar_key(*press)) return std::nullopt;
  return AppMsg::SidebarToggled{};
}

std::optional<AppMsg> paste_filter(const toolkit::Event& event, toolkit::Status) {
  const KeyPressed* press = press_of(event);
  // Repeats are ignored, so holding Ctrl+V pastes once.
  if (press == nullptr || press->repeat || press->key != Key::Character) return std::nullopt;
  const toolkit::Modifiers m = press->modifiers;
  // The toolkit's character is lower case for Shift+V as well: Shift+Ctrl+V is no paste.
  if (!m.control || m.alt || m.shift) return std::nullopt;
  if (press->character != "v") return std::nullopt;
  return AppMsg::PasteRequested{};
}

std::optional<AppMsg> emoji_esc_filter(const toolkit::Event& event, toolkit::Status status) {
  return captured_escape(event, status, AppMsg::EmojiPickerClosed{});
}
std::optional<AppMsg> edit_esc_filter(const toolkit::Event& event, toolkit::Status status) {
  return captured_escape(event, status, AppMsg::CancelEdit{});
}
std::optional<AppMsg> channel_box_esc_filter(const toolkit::Event& event, toolkit::Status status) {
  return captured_escape(event, status, AppMsg::ChannelBoxClosed{});
}

// Neither position nor status is checked, so a left click that a widget has taken also sends the
// dismissal.
std::optional<AppMsg> friend_menu_click_filter(const toolkit::Event& event, toolkit::Status) {
  const auto* press = std::get_if<toolkit::ButtonPressed>(&event);
  if (press == nullptr || press->button != toolkit::MouseButton::Left) return std::nullopt;
  return AppMsg::FriendMenuDismiss{};
}

}  // namespace zarnu::app::keys
