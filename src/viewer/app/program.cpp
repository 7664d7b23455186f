/*
 * Joins the viewer's state functions to the toolkit's run loop. Items from other threads pass from
 * their channel through `forward` into the toolkit's buffer, become a `ViewerMsg` and reach
 * `update`, whose effects go to the `Performer` and whose task goes back to the toolkit. The
 * receiving ends must be in the slot before the subscriptions start, because a worker that finds
 * its end missing finishes without a message.
 */
#include "viewer/app/program.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "viewer/app/threads.hpp"
#include "viewer/app/view.hpp"

namespace zarnu::viewer::app {

namespace {

using toolkit::Sender;
using Sub = toolkit::Subscription<ViewerMsg>;

constexpr std::size_t INBOX_BUFFER = 32;
constexpr std::size_t EVENT_BUFFER = 64;
constexpr std::size_t NOTE_BUFFER = 64;

std::mutex& slot_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Gives out the bare reference, so callers must hold `slot_mutex()` while they use it.
Receivers& slot() {
  static Receivers receivers;
  return receivers;
}

// Moves one end out and leaves null in its place, so a second start of the same subscription gets
// null while the other ends stay where they are.
template <class T>
std::shared_ptr<Channel<T>> take(std::shared_ptr<Channel<T>> Receivers::*end) {
  std::lock_guard lock(slot_mutex());
  return std::exchange(slot().*end, nullptr);
}

// Forwards what arrives into the toolkit's buffer until `last` says an item was the last, the
// channel ends (then `on_end`) or the program stops reading.
template <class T, class Last, class OnEnd>
void forward(Channel<T>& channel, Sender<T>& out, Last last, OnEnd on_end) {
  for (;;) {
    auto item = channel.receive(out.stop_token());
    if (!item) {
      // An empty result means a stop request or an ended channel. `on_end` runs only for an ended
      // channel, so a stop alone yields no closing message.
      if (channel.ended()) on_end(out);
      break;
    }
    // Asked before the send, since the item is moved from afterwards.
    const bool was_last = last(*item);
    // The send comes first in the condition, so the last item is still delivered before the loop
    // ends.
    if (!out.send(std::move(*item)) || was_last) break;
  }
  // Reached on every way out of the loop. The end has left the slot by then, so no later worker
  // would read what remains.
  channel.discard();
}

// `never` and `nothing` serve channels whose items carry no end marker and whose end the window is
// not told of.
template <class T>
bool never(const T&) {
  return false;
}
template <class T>
void nothing(Sender<T>&) {}

}  // namespace

void place_receivers(Receivers receivers) {
  std::lock_guard lock(slot_mutex());
  // Ends still waiting from an earlier call are let go here; one that a worker has already taken
  // is not affected.
  slot() = std::move(receivers);
}

toolkit::Subscription<ViewerMsg> subscription(const ViewerApp& app) {
  using namespace std::chrono_literals;
  const toolkit::WindowId window = app.window.value_or(toolkit::WindowId{});
  return Sub::batch({
      Sub::channel<InboxItem>(
          "viewer inbox", INBOX_BUFFER,
          [](Sender<InboxItem> out) {
            auto inbox = take(&Receivers::inbox);
            // With nothing to take, the worker ends silently, so a second start does not report
            // the input as closed.
            if (!inbox) return;
            // The end marker, or a closed inbox, is the last message.
            forward(
                *inbox, out, [](const InboxItem& item) { return !item.message; },
                [](Sender<InboxItem>& end) { end.send(InboxItem{}); });
          },
          [](InboxItem item) {
            // An item without a message is either the marker from the channel or the one sent when
            // the channel ended. `forward` stops at the marker before it could call `on_end`, so
            // `InputClosed` is sent once.
            if (!item.message) return ViewerMsg{msg::InputClosed{}};
            return ViewerMsg{msg::Inbox{std::move(*item.message)}};
          }),
      Sub::channel<ConnEvent>(
          "viewer connection events", EVENT_BUFFER,
          [](Sender<ConnEvent> out) {
            auto events = take(&Receivers::events);
            if (events) forward(*events, out, never<ConnEvent>, nothing<ConnEvent>);
          },
          [](ConnEvent event) { return ViewerMsg{msg::ConnectionEvent{std::move(event)}}; }),
      Sub::channel<decode::DecoderNote>(
          "viewer decoder notes", NOTE_BUFFER,
          [](Sender<decode::DecoderNote> out) {
            auto notes = take(&Receivers::notes);
            if (!notes) return;
            // This thread is the bridge from the decode thread's notes to the window.
            name_this_thread("zarnu-video-dec-events");
            forward(*notes, out, never<decode::DecoderNote>, nothing<decode::DecoderNote>);
          },
          [](decode::DecoderNote note) { return ViewerMsg{msg::DecoderNote{std::move(note)}}; }),
      Sub::every(100ms, [](toolkit::Instant) { return ViewerMsg{msg::Tick{}}; }),
      Sub::events([window](const toolkit::Event& event, toolkit::Status) {
        // The id was captured by value, so events are mapped with the window known when this
        // subscription was built.
        return map_event(event, window);
      }),
  });
}

Performer::Performer(std::shared_ptr<LineOut> out, std::function<void()> start_exit_watcher,
                     awake::KeepAwake keep_awake)
    : out_(std::move(out)),
      start_exit_watcher_(std::move(start_exit_watcher)),
      keep_awake_(std::move(keep_awake)) {}

void Performer::perform(ViewerEffects effects) {
  // The lines go first, so that the "closed" line is written before the exit watcher starts.
  // Without a writer they are dropped.
  if (out_)
    for (const host::FromViewer& line : effects.lines) out_->write(line);
  if (effects.start_exit_watcher && start_exit_watcher_) start_exit_watcher_();
  // Runs after each update, with the state wanted now and not a change of it.
  keep_awake_.set(effects.keep_awake);
}

toolkit::Program<ViewerApp, ViewerMsg> program(ViewerShared shared, ViewerSeams seams,
                                               std::shared_ptr<Performer> performer) {
  toolkit::Program<ViewerApp, ViewerMsg> p;
  // `boot` gets copies, but the shared pointers in them still lead to the entry's own records.
  p.boot = [shared = std::move(shared), seams = std::move(seams)] { return boot(shared, seams); };
  p.update = [performer = std::move(performer)](ViewerApp& app, ViewerMsg message) {
    ViewerStep step = update(app, std::move(message));
    // Performed before the task is handed back, so the lines are out before a task that exits the
    // toolkit can run.
    if (performer) performer->perform(std::move(step.effects));
    // The move must be written out, as returning a member of a local would otherwise copy it.
    return std::move(step.task);
  };
  p.view = [](const ViewerApp& app) { return view(app); };
  p.title = [](const ViewerApp& app) { return title(app); };
  p.subscription = [](const ViewerApp& app) { return subscription(app); };
  p.theme = [](const ViewerApp&) { return toolkit::Theme(); };
  p.scale = [](const ViewerApp&) { return 1.0f; };
  return p;
}

toolkit::WindowSettings window_settings() {
  toolkit::WindowSettings settings;
  settings.title = "Zarnu stream";
  settings.size = {static_cast<float>(WINDOW_WIDTH), static_cast<float>(WINDOW_HEIGHT)};
  settings.min_size =
      toolkit::Size{static_cast<float>(MIN_WINDOW_WIDTH), static_cast<float>(MIN_WINDOW_HEIGHT)};
  settings.default_text_size = 16;
  // Leaves the exit to the program, which can then put out its "closed" line first.
  settings.exit_on_close_request = false;
  return settings;
}

}  // namespace zarnu::viewer::app
