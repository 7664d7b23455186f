// Keeps the display on and the computer out of sleep while an owner asks for it.
//
// Linux: the session bus's org.freedesktop.ScreenSaver Inhibit (the cookie is kept for
// UnInhibit) for the display, and logind's Inhibit("idle:sleep", ..., "block") on the system
// bus (the descriptor is kept; closing it lets go) for sleep. Each backend is used from one
// thread, its owner's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::keep_awake {

// What one hold achieved: each part's error text, none where that part is held.
struct HoldResult {
  std::optional<std::string> display_error;  // the screen saver's inhibit
  std::optional<std::string> sleep_error;    // the system's sleep inhibit
  bool operator==(const HoldResult&) const = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Asks for the display to stay on and the computer awake; `reason` is shown by the system.
  // A part that fails is not held. A hold while holding lets go of the earlier one first.
  virtual HoldResult hold(std::string_view reason) = 0;
  // Lets go of what the last hold took; nothing when nothing is held.
  virtual void release() = 0;
};

// The system's backend. Making it asks nothing of the system yet.
std::unique_ptr<Backend> system();

}  // namespace platform::keep_awake
