// The window program as the GUI toolkit runs it: start, update, view, title, theme, scale and
// the subscriptions, and the process-wide slot their receiving ends wait in.
#pragma once

#include <functional>
#include <memory>

#include <toolkit/program.hpp>
#include <toolkit/subscription.hpp>

#include "viewer/app/channel.hpp"
#include "viewer/app/input.hpp"
#include "viewer/app/state.hpp"
#include "viewer/awake/awake.hpp"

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

// Performs what the updates return: writes their lines to the main client, starts the exit
// watcher and keeps the keep-awake request at the state wanted. The one place where any of
// them happens.
class Performer {
 public:
  // `start_exit_watcher` starts "zarnu-viewer-exit"; a failure is ignored.
  Performer(std::shared_ptr<LineOut> out, std::function<void()> start_exit_watcher,
            awake::KeepAwake keep_awake);
  void perform(ViewerEffects effects);
  const awake::KeepAwake& keep_awake() const { return keep_awake_; }

 private:
  std::shared_ptr<LineOut> out_;
  std::function<void()> start_exit_watcher_;
  awake::KeepAwake keep_awake_;
};

// Each update's effects go to `performer`.
toolkit::Program<ViewerApp, ViewerMsg> program(ViewerShared shared, ViewerSeams seams,
                                               std::shared_ptr<Performer> performer);

// 1120 × 700, at least 480 × 300, text size 16; a close request reaches the program.
toolkit::WindowSettings window_settings();

}  // namespace zarnu::viewer::app
