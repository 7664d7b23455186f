// The window program as the GUI toolkit runs it: start, update, view, title, theme, scale and
// the subscriptions, and the process-wide slot their receiving ends wait in.
#pragma once

#include <memory>

#include <toolkit/program.hpp>
#include <toolkit/subscription.hpp>

#include "viewer/app/channel.hpp"
#include "viewer/app/input.hpp"
#include "viewer/app/state.hpp"

namespace zarnu::viewer::app {

// The receiving ends the subscriptions take, each once.
struct Receivers {
  std::shared_ptr<Channel<InboxItem>> inbox;
  std::shared_ptr<Channel<ConnEvent>> events;
  std::shared_ptr<Channel<decode::DecoderNote>> notes;
};

// Puts the receiving ends into the process-wide slot (replacing what waits there).
void place_receivers(Receivers receivers);

// The inbox, the connection events, the decoder notes (through the thread
// "zarnu-video-dec-events"), the 100 ms tick, and window and key events.
toolkit::Subscription<ViewerMsg> subscription(const ViewerApp& app);

toolkit::Program<ViewerApp, ViewerMsg> program(ViewerShared shared, ViewerSeams seams);

// 1120 × 700, at least 480 × 300, text size 16; a close request reaches the program.
toolkit::WindowSettings window_settings();

}  // namespace zarnu::viewer::app
