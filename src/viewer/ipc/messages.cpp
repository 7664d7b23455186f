/*
 * Fills the ICE record from the configuration and gives the messages their printed form. A hello
 * is printed field by field, with its ICE settings going through debug_text, which replaces the
 * TURN credential. Other messages are printed as their protocol line without the newline.
 */
#include "viewer/ipc/messages.hpp"

#include <ostream>

#include <fmt/format.h>

#include "viewer/ipc/lines.hpp"

namespace zarnu::viewer::ipc {

namespace {

// The text is quoted and escaped, so an empty string shows as Some("") and differs from None.
std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({:?})", *value) : std::string("None");
}

}  // namespace

IceWire IceWire::from(const config::IceConfig& ice) {
  IceWire wire;
  wire.stun = ice.stun;
  // The three TURN fields are set together or all stay empty.
  if (ice.turn) {
    wire.turn_url = ice.turn->url;
    wire.turn_username = ice.turn->username;
    wire.turn_credential = ice.turn->credential;
  }
  wire.force_relay = ice.force_relay;
  return wire;
}

bool IceWire::operator==(const IceWire& other) const {
  // Presence is compared first, so b is dereferenced only when both hold a value.
  const auto same_secret = [](const std::optional<platform::Secret>& a,
                              const std::optional<platform::Secret>& b) {
    return a.has_value() == b.has_value() && (!a || a->expose() == b->expose());
  };
  return stun == other.stun && turn_url == other.turn_url && turn_username == other.turn_username &&
         same_secret(turn_credential, other.turn_credential) && force_relay == other.force_relay;
}

std::string debug_text(const IceWire& ice) {
  std::string stun;
  // An entry is at least a pair of quotes, so stun is non-empty after the first one and the comma
  // comes out right even for an empty URL.
  for (const auto& url : ice.stun) stun += fmt::format("{}{:?}", stun.empty() ? "" : ", ", url);
  return fmt::format(
      "IceWire {{ stun: [{}], turn_url: {}, turn_username: {}, turn_credential: {}, "
      "force_relay: {} }}",
      stun, optional_text(ice.turn_url), optional_text(ice.turn_username),
      ice.turn_credential ? fmt::format("Some({})", platform::REDACTED) : std::string("None"),
      ice.force_relay);
}

std::ostream& operator<<(std::ostream& out, const IceWire& ice) {
  return out << debug_text(ice);
}

namespace to_viewer {
std::ostream& operator<<(std::ostream& out, const Hello& hello) {
  std::string window = "None";
  if (hello.window)
    window = fmt::format("Some({}, {}, {}, {})", hello.window->x, hello.window->y, hello.window->w,
                         hello.window->h);
  return out << fmt::format(
             "Hello {{ streamer: {} {:?}, title: {:?}, ice: {}, window: {}, fullscreen: {}, "
             "show_stats: {}, delay_ms: {}, delay_auto: {}, volume: {} }}",
             hello.streamer.id, hello.streamer.username, hello.title, debug_text(hello.ice), window,
             hello.fullscreen, hello.show_stats, hello.delay_ms, hello.delay_auto, hello.volume);
}
}  // namespace to_viewer

std::ostream& operator<<(std::ostream& out, const ToViewer& message) {
  // Must come before to_line, which would write the ICE settings as JSON instead of their debug
  // form.
  if (const auto* hello = std::get_if<to_viewer::Hello>(&message.value)) return out << *hello;
  std::string line = to_line(message);
  // write_message ends each line with "\n", so there is always a character to remove.
  line.pop_back();
  return out << line;
}

std::ostream& operator<<(std::ostream& out, const FromViewer& message) {
  std::string line = to_line(message);
  line.pop_back();
  return out << line;
}

}  // namespace zarnu::viewer::ipc
