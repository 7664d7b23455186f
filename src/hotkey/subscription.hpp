// The main window's source of global key events.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <toolkit/subscription.hpp>

#include "hotkey/command.hpp"
#include "hotkey/hook.hpp"

namespace zarnu::hotkey {

inline constexpr std::size_t SUBSCRIPTION_CAPACITY = 16;

// The source for `watch`, identified by the whole value: a changed value ends the hook
// thread and starts a new one. `to_msg(HotkeyEvent)` gives the program's optional message.
template <class Msg, class F>
toolkit::Subscription<Msg> subscription(const HotkeyCommand& watch, F to_msg) {
  return toolkit::Subscription<Msg>::template channel<HotkeyEvent>(
      fmt::format("hotkey {}", watch), SUBSCRIPTION_CAPACITY,
      [watch](toolkit::Sender<HotkeyEvent> out) {
        run_hook_stream(watch, StreamIo{[&out](HotkeyEvent e) { return out.send(std::move(e)); },
                                        out.stop_token()});
      },
      std::move(to_msg));
}

}  // namespace zarnu::hotkey
