// The viewer window's update: lines from the main client, connection events, decoder notes,
// the 100 ms tick and the user's controls.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <toolkit/window.hpp>

#include "log/log.hpp"
#include "viewer/app/state.hpp"

namespace zarnu::viewer::app {

namespace {

using namespace std::chrono_literals;
using from_viewer = host::FromViewer;

// How long a notice stands before the tick closes the viewer; the one about a missing picture
// gives way after 2 s.
constexpr auto NOTICE_WAIT = 5s;
constexpr auto NO_PICTURE_NOTICE_WAIT = 2s;
// Counted from the app's construction, while the wait for the first packet counts from the latest
// answer.
constexpr auto CONNECT_WAIT = 15s;
constexpr auto FIRST_PACKET_WAIT = 8s;
// A link Disconnected this long (after the ICE agent's 2 s of silence) is taken as lost.
constexpr auto LINK_DOWN_WAIT = 3s;
constexpr auto DOUBLE_CLICK = 400ms;
// Hold times given to the connection on each tick: the long one while a keyframe is awaited, the
// short one otherwise.
constexpr auto HOLD_WAITING = 2000ms;
constexpr auto HOLD_PLAYING = 600ms;
// A place is tested 48 pixels in from its top-left corner, so a window slightly over the edge
// still counts: x = -20 is tested at 28, which is on a monitor starting at 0.
constexpr std::int64_t PLACE_PROBE = 48;
constexpr std::uint32_t MIN_PLACE_WIDTH = 320;
constexpr std::uint32_t MIN_PLACE_HEIGHT = 180;

// Merges several lambdas into one callable, so std::visit picks the lambda by the type held. An
// alternative that no lambda accepts stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class T, class... Ts>
concept OneOf = (std::is_same_v<T, Ts> || ...);

// Nothing for the viewer to do; input events other than Escape never become messages.
template <class E>
concept IgnoredWindowEvent =
    OneOf<E, toolkit::WindowOpened, toolkit::WindowFocused, toolkit::WindowUnfocused,
          toolkit::FileHovered, toolkit::FilesHoveredLeft, toolkit::FileDropped,
          toolkit::CursorMoved, toolkit::CursorLeft, toolkit::ButtonPressed,
          toolkit::ButtonReleased, toolkit::WheelScrolled, toolkit::KeyPressed,
          toolkit::KeyReleased, toolkit::ModifiersChanged, toolkit::InputMethod,
          toolkit::RedrawRequested>;

// Whole seconds from `from` to `to`; 0 when the clock went backwards.
std::chrono::seconds whole_seconds(Instant from, Instant to) {
  if (to <= from) return 0s;
  // The cast cuts fractions off: 2.9 s counts as 2, so a check for at least 3 s passes only once
  // three full seconds are over.
  return std::chrono::duration_cast<std::chrono::seconds>(to - from);
}

float clamp_volume(float volume) {
  // Tested first because std::clamp would hand NaN back unchanged; here it becomes silence. The
  // upper bound of 2 lets the sound be raised to double.
  if (std::isnan(volume)) return 0;
  return std::clamp(volume, 0.0f, 2.0f);
}

// Only queues the line. It leaves when update empties the outbox after the handler has returned,
// so lines keep the order in which they were queued.
void send(ViewerApp& app, from_viewer line) {
  app.outbox.push_back(std::move(line));
}

void show_notice(ViewerApp& app, std::string_view text) {
  // The first notice wins: a later one neither changes its text nor restarts its time. The tick
  // can therefore call this repeatedly for the same condition without putting off the close.
  if (app.phase.notice()) return;
  app.phase.value = ViewerPhase::Notice{std::string(text), app.seams.now()};
}

// Needs a connection to be present. The task holds its own share of it, so the connection outlives
// a replacement or close in the app while candidates are being added. A refused candidate is
// logged and the rest are still tried.
ViewerTask add_candidates(const ViewerApp& app, std::vector<std::string> candidates) {
  return ViewerTask::blocking([connection = app.connection,
                               candidates = std::move(candidates)]() -> std::optional<ViewerMsg> {
    for (const auto& text : candidates) {
      auto candidate = net::proto::RTCIceCandidateInit::deserialize(text);
      if (!candidate) {
        log::debug(TARGET, "ice candidate refused", {{"error", candidate.error().message}});
        continue;
      }
      if (auto added = connection->add_candidate(*candidate); !added)
        log::debug(TARGET, "ice candidate refused", {{"error", added.error()}});
    }
    return std::nullopt;
  });
}

// Takes over the caller's share, so the connection stays alive at least until close has run,
// though the app no longer refers to it.
ViewerTask close_connection(std::shared_ptr<Connection> connection) {
  return ViewerTask::blocking([connection = std::move(connection)]() -> std::optional<ViewerMsg> {
    connection->close();
    return std::nullopt;
  });
}

std::string rect_text(const host::WindowRect& rect) {
  return fmt::format("WindowRect {{ x: {}, y: {}, w: {}, h: {} }}", rect.x, rect.y, rect.w, rect.h);
}

// The right and bottom edges are outside, so a point on the border of two adjoining monitors
// belongs to one of them: a monitor from 0 to 1920 holds x = 1919 but not 1920.
bool contains(const platform::desktop::Rect& monitor, std::int64_t x, std::int64_t y) {
  return x >= monitor.left && x < monitor.right && y >= monitor.top && y < monitor.bottom;
}

std::vector<MonitorArea> monitor_areas(const ViewerApp& app) {
  return app.seams.monitor_areas ? app.seams.monitor_areas() : std::vector<MonitorArea>{};
}

toolkit::Size size_of(const host::WindowRect& rect) {
  return {static_cast<float>(rect.w), static_cast<float>(rect.h)};
}

// Needs both the place from Hello and the window id from WindowKnown. Both handlers call it since
// either may come first, and whichever completes the pair does the work.
ViewerTask remembered_place_step(ViewerApp& app) {
  if (!app.remembered_place || !app.window) return ViewerTask::none();
  // Taking the place out makes this a one-time step; a later call finds nothing and leaves the
  // window where the user has put it.
  const host::WindowRect place = *std::exchange(app.remembered_place, std::nullopt);
  // Widened to 64 bits before adding, so a stored coordinate near the 32-bit limit cannot
  // overflow.
  const std::int64_t x = std::int64_t{place.x} + PLACE_PROBE;
  const std::int64_t y = std::int64_t{place.y} + PLACE_PROBE;
  const auto monitors =
      app.seams.monitors ? app.seams.monitors() : std::vector<platform::desktop::Rect>{};
  const bool on_monitor =
      std::ranges::any_of(monitors, [&](const auto& monitor) { return contains(monitor, x, y); });
  // With no monitors reported this branch is taken too. The place has already been used up, so it
  // is not tried again.
  if (!on_monitor) {
    log::info(TARGET, "the remembered viewer place is on no monitor", {{"rect", rect_text(place)}});
    return ViewerTask::none();
  }
  // A tiny stored size is raised first, for example 100 x 50 to 320 x 180. The work area is
  // applied afterwards and may shrink the result or move it.
  host::WindowRect rect{place.x, place.y, std::max(place.w, MIN_PLACE_WIDTH),
                        std::max(place.h, MIN_PLACE_HEIGHT)};
  // Within the work area of the monitor the place is on.
  for (const MonitorArea& area : monitor_areas(app))
    if (contains(area.monitor, x, y)) {
      rect = fit_window(area.work, rect);
      break;
    }
  const toolkit::Point at{static_cast<float>(rect.x), static_cast<float>(rect.y)};
  return ViewerTask::batch({toolkit::window::move_to<ViewerMsg>(*app.window, at),
                            toolkit::window::resize<ViewerMsg>(*app.window, size_of(rect))});
}

// Without a remembered place the window opens where the system puts it, at its own size
// unless that and its frame would not fit the primary monitor's work area.
ViewerTask default_size_step(ViewerApp& app) {
  // A place that is still remembered brings its own size, so this step must come before
  // remembered_place_step, which clears it.
  if (app.remembered_place || !app.window) return ViewerTask::none();
  const auto areas = monitor_areas(app);
  if (areas.empty()) return ViewerTask::none();
  const platform::desktop::Rect& work = areas.front().work;
  // The corner of the work area merely fills in the position; only the fitted size is used below,
  // and the window is not moved.
  const host::WindowRect fitted =
      fit_window(work, {work.left, work.top, WINDOW_WIDTH, WINDOW_HEIGHT});
  if (fitted.w == WINDOW_WIDTH && fitted.h == WINDOW_HEIGHT) return ViewerTask::none();
  return toolkit::window::resize<ViewerMsg>(*app.window, size_of(fitted));
}

ViewerTask open_fullscreen_step(ViewerApp& app) {
  // Called after Hello and after WindowKnown, like the place step. The request stays set until a
  // window is known and is cleared once carried out, so it cannot force fullscreen again later.
  if (!app.window || !app.open_fullscreen || app.fullscreen) return ViewerTask::none();
  app.fullscreen = true;
  app.open_fullscreen = false;
  return toolkit::window::set_mode<ViewerMsg>(*app.window, toolkit::WindowMode::Fullscreen);
}

ViewerTask toggle_fullscreen(ViewerApp& app) {
  if (!app.window) return ViewerTask::none();
  app.fullscreen = !app.fullscreen;
  return toolkit::window::set_mode<ViewerMsg>(*app.window, app.fullscreen
                                                               ? toolkit::WindowMode::Fullscreen
                                                               : toolkit::WindowMode::Windowed);
}

void request_first_keyframe(ViewerApp& app) {
  // The helper receives a bundle of values, not the app, so the request time it leaves there has
  // to be copied back. Otherwise the next call would measure its interval from an outdated
  // request.
  media::FirstKeyframeState state{app.phase.waiting(), app.keyframes,
                                  app.last_first_keyframe_request};
  media::request_first_keyframe(state, app.seams.now(),
                                media::first_keyframe_interval(app.seams.no_first_keyframe_hold));
  app.last_first_keyframe_request = state.last_request;
}

void take_latest_picture(ViewerApp& app) {
  auto latest = app.shared.slot->get();
  if (!latest) return;
  // The slot can hold the same picture over many ticks; comparing generations replaces the current
  // one only when another has arrived.
  if (!app.current_picture || app.current_picture->generation != latest->generation)
    app.current_picture = std::move(latest);
}

// Collects running totals, not rates; second_between turns two of these into one second's figures.
// The queue length and the keyframe flag are momentary values. Without a connection its counters
// keep their defaults, while the decoder's are still read.
ViewerSecond snapshot_of(const ViewerApp& app) {
  ViewerSecond s;
  if (app.connection) {
    if (const auto stats = app.connection->stats()) {
      // Each counter is read on its own with no ordering between them, so the totals may stem from
      // slightly different moments. That is enough for statistics.
      constexpr auto relaxed = std::memory_order_relaxed;
      s.packets = stats->packets_received.load(relaxed);
      s.expected = stats->packets_expected.load(relaxed);
      s.recovered = stats->packets_recovered.load(relaxed);
      s.lost = stats->packets_lost.load(relaxed);
      s.late = stats->packets_late.load(relaxed);
      s.frames = stats->frames_assembled.load(relaxed);
      s.dropped = stats->frames_dropped.load(relaxed);
      s.keyframe_requests = stats->keyframe_requests.load(relaxed);
      s.waiting_for_keyframe = stats->waiting_for_keyframe.load(relaxed);
    }
  }
  const auto& counters = *app.shared.counters;
  s.decoded = counters.decoded.load(std::memory_order_relaxed);
  s.late_frames = counters.late.load(std::memory_order_relaxed);
  s.queue = counters.queued.load(std::memory_order_relaxed);
  s.errors = app.decode_errors;
  return s;
}

std::uint32_t picture_width(const ViewerApp& app) {
  return app.current_picture ? app.current_picture->width : 0;
}
std::uint32_t picture_height(const ViewerApp& app) {
  return app.current_picture ? app.current_picture->height : 0;
}

// A total that went down yields 0 here, whereas growth_since takes it as a fresh count.
std::uint64_t growth(std::uint64_t now, std::uint64_t before) {
  return now > before ? now - before : 0;
}

health::WatchContext watch_context(const ViewerApp& app) {
  return {app.streamer ? app.streamer->username : std::string(), std::string(codec_text(app.codec)),
          app.route.value_or(std::string()),
          app.shared.delay->automatic.load(std::memory_order_relaxed)};
}

void judge_struggling(ViewerApp& app, Instant now) {
  const bool judged = is_struggling(app.health_history, app.struggling);
  // The fresh judgement goes through hold_struggling together with the present state and its start
  // time; a line is logged only when that call returns true, not on every pass.
  if (health::hold_struggling(judged, now, app.struggling, app.struggling_since))
    log::info(TARGET, "viewer: connection cannot keep up with the stream",
              {{"cannot", app.struggling}});
}

void report_health_event(ViewerApp& app, const health::HealthEvent& event) {
  namespace he = health::event;
  // Every kind of event is logged, but only a report is also sent to the main client.
  std::visit(Overloaded{
                 [](const he::Started&) { log::warn(TARGET, "viewer loss started"); },
                 [](const he::Line& e) { log::info(TARGET, e.text); },
                 [](const he::Telemetry& e) { log::info(TARGET, e.text); },
                 [](const he::Ended& e) {
                   log::info(TARGET, "viewer loss ended", {{"secs", e.secs}, {"bad", e.bad}});
                 },
                 [&](const he::Report& e) {
                   log::warn(TARGET, "viewer loss report");
                   send(app, {host::from_viewer::Report{e.text}});
                 },
             },
             event);
}

// Video payload bytes received on the connection; 0 without one.
std::uint64_t video_bytes_received(const ViewerApp& app) {
  if (!app.connection) return 0;
  const auto stats = app.connection->stats();
  return stats ? stats->bytes_received.load(std::memory_order_relaxed) : 0;
}

// The growth of a running total, or the total itself when it is below the last one (a new
// connection counts from 0).
std::uint64_t growth_since(std::uint64_t now, std::uint64_t before) {
  // For example, 500000 followed by 20000 gives 20000, the bytes of the new connection, where a
  // plain unsigned subtraction would wrap to a huge number.
  return now < before ? now : now - before;
}

// Runs from the tick once at least a whole second has passed since the last pass, so the elapsed
// time divided by below is never zero. Dividing by the real time keeps the rates right when a tick
// comes late.
ViewerTask statistics_pass(ViewerApp& app, Instant now) {
  // Rates over the time since the last pass: pictures drawn, and the bytes counted as
  // they arrive.
  const double elapsed = std::chrono::duration<double>(now - app.last_pass).count();
  const std::uint64_t shown = app.shared.shown->count();
  const std::uint64_t video_bytes = video_bytes_received(app);
  const std::uint64_t sound_bytes =
      app.shared.sound->bytes_received.load(std::memory_order_relaxed);
  app.fps = static_cast<float>(static_cast<double>(growth(shown, app.shown_at_pass)) / elapsed);
  // Bytes become kilobits per second: 250000 bytes over 1.25 s are 2000000 bits, so 1600 kbps.
  app.kbps = to_u32(static_cast<double>(growth_since(video_bytes, app.bytes_at_pass)) * 8 /
                    elapsed / 1000);
  app.sound_kbps = to_u32(static_cast<double>(growth(sound_bytes, app.sound_bytes_at_pass)) * 8 /
                          elapsed / 1000);
  // The marks move on only after the rates are worked out, as those need the previous values.
  app.shown_at_pass = shown;
  app.bytes_at_pass = video_bytes;
  app.sound_bytes_at_pass = sound_bytes;
  app.last_pass = now;

  const std::uint32_t delay_ms = app.shared.delay->delay_ms.load(std::memory_order_relaxed);
  // Sent on every pass, with or without a connection; sizes are 0 until there is a picture, and
  // the codec text is empty until the decoder has named one.
  send(app,
       {host::from_viewer::Status{std::string(link_text(app.link)), picture_width(app),
                                  picture_height(app), app.fps, app.kbps, app.decode_errors,
                                  delay_ms, app.sound_kbps, std::string(codec_text(app.codec))}});

  const ViewerSecond snapshot = snapshot_of(app);
  // Without a connection nothing enters the health history, so the time before the answer is not
  // judged as loss.
  if (app.connection) {
    ViewerSecond second = second_between(snapshot, app.previous_snapshot);
    // snapshot_of leaves these fields unset, so they are filled in from this pass before the
    // second goes into the history.
    second.kbps = app.kbps;
    second.delay_ms = delay_ms;
    second.width = picture_width(app);
    second.height = picture_height(app);
    app.last_second = second;
    const std::vector<health::HealthEvent> events =
        app.health_history.push_second(second, watch_context(app));
    // Comes after push_second, so the judgement includes the second just measured.
    judge_struggling(app, now);
    for (const health::HealthEvent& event : events) report_health_event(app, event);
  }
  // Stored even without a connection. The tick also reads it for its packet and keyframe checks,
  // which therefore work on figures up to about a second old.
  app.previous_snapshot = snapshot;

  std::vector<ViewerTask> tasks;
  // Asks on every other pass, starting with the second, and never while an earlier query is
  // unanswered; the Route message clears the flag.
  if (app.passes % 2 == 1 && !app.route_query_running && app.connection) {
    app.route_query_running = true;
    tasks.push_back(ViewerTask::blocking(
        [connection = app.connection, force_relay = app.ice.force_relay]() -> ViewerMsg {
          return {msg::Route{connection->route(force_relay)}};
        }));
  }
  ++app.passes;

  // Moves and resizes since the last pass collapse into one line. In fullscreen nothing is sent
  // and the flag stays set until a pass after leaving it.
  if (app.rect_dirty && !app.fullscreen) {
    app.rect_dirty = false;
    const auto [x, y] = app.position.value_or(std::pair<std::int32_t, std::int32_t>{0, 0});
    send(app, {host::from_viewer::Window{{x, y, to_u32(app.size.width), to_u32(app.size.height)}}});
  }
  return ViewerTask::batch(std::move(tasks));
}

// One overload per message; a message without one does not compile.
class Update {
 public:
  // update builds a new one for each message, so whatever must last belongs in the app, not here.
  explicit Update(ViewerApp& app) : app_(app) {}

  // The inner variant is visited with this same object, so the handlers of nested messages are
  // further overloads of this class.
  ViewerTask operator()(msg::Inbox& m) { return std::visit(*this, m.message.value); }

  ViewerTask operator()(host::to_viewer::Hello& hello) {
    app_.shared.delay->automatic.store(hello.delay_auto, std::memory_order_relaxed);
    app_.shared.delay->delay_ms.store(hello.delay_ms, std::memory_order_relaxed);
    app_.streamer = std::move(hello.streamer);
    app_.title = std::move(hello.title);
    app_.ice = std::move(hello.ice);
    app_.remembered_place = hello.window;
    app_.open_fullscreen = hello.fullscreen;
    app_.show_stats = hello.show_stats;
    set_volume(hello.volume);
    // Both steps read fields stored above, so they come last. If the window is not known yet they
    // do nothing, and WindowKnown runs them again.
    ViewerTask place = remembered_place_step(app_);
    ViewerTask mode = open_fullscreen_step(app_);
    return ViewerTask::batch({std::move(place), std::move(mode)});
  }

  ViewerTask operator()(host::to_viewer::Prefs& prefs) {
    app_.shared.delay->automatic.store(prefs.delay_auto, std::memory_order_relaxed);
    // In automatic mode the delay sent along is ignored and the one in use stands; Hello, in
    // contrast, stores its value in both modes as a starting point.
    if (!prefs.delay_auto)
      app_.shared.delay->delay_ms.store(prefs.delay_ms, std::memory_order_relaxed);
    app_.show_stats = prefs.show_stats;
    set_volume(prefs.volume);
    return ViewerTask::none();
  }

  ViewerTask operator()(host::to_viewer::Offer& offer) {
    // The ICE settings are copied because a later offer needs them again. The present connection
    // is left alone here; it is replaced only when the answer has succeeded.
    OfferRequest request{
        std::move(offer.sdp), app_.ice,
        ConnectionSinks{app_.shared.frames, app_.shared.sounds,
                        app_.shared.new_event_sender ? app_.shared.new_event_sender()
                                                     : std::function<bool(ConnEvent)>()}};
    return ViewerTask::blocking(
        [answer = app_.seams.answer, request = std::move(request)]() mutable -> ViewerMsg {
          // A missing answer function takes the same path as a failed answer: the Answered handler
          // logs it and closes the viewer.
          if (!answer) return {msg::Answered{std::unexpected(std::string("no connection task"))}};
          return {msg::Answered{answer(std::move(request))}};
        });
  }

  ViewerTask operator()(host::to_viewer::Ice& ice) {
    if (app_.connection) return add_candidates(app_, {std::move(ice.candidate)});
    // Candidates can arrive before the answer is ready. They are kept in order and handed over by
    // the Answered handler once there is a connection.
    app_.pending_candidates.push_back(std::move(ice.candidate));
    return ViewerTask::none();
  }

  ViewerTask operator()(host::to_viewer::Ended&) {
    // The window does not close at once: the notice stays until it is clicked or its wait runs out
    // in the tick.
    show_notice(app_, NOTICE_STREAM_ENDED);
    return ViewerTask::none();
  }

  ViewerTask operator()(host::to_viewer::Stop&) { return close(app_, "stop"); }

  ViewerTask operator()(msg::InputClosed&) { return close(app_, "eof"); }

  ViewerTask operator()(msg::ConnectionEvent& m) { return std::visit(*this, m.event.value); }

  ViewerTask operator()(ConnEvent::Candidate& candidate) {
    send(app_, {host::from_viewer::Ice{std::move(candidate.candidate)}});
    return ViewerTask::none();
  }
  ViewerTask operator()(ConnEvent::State& state) {
    app_.link = state.state;
    // Any other state ends the outage, so a link that recovers and drops again gets the full wait
    // anew.
    if (state.state != LinkState::Disconnected) app_.link_down_since.reset();
    switch (state.state) {
      case LinkState::Disconnected:
        // A repeated Disconnected keeps the first time, otherwise each report would put off the
        // lost-connection notice.
        if (!app_.link_down_since) app_.link_down_since = app_.seams.now();
        break;
      case LinkState::Failed:
        show_notice(app_, NOTICE_CONNECTION_LOST);
        break;
      case LinkState::Closed:
        // Our own close reports nothing: the streamer closed the link, so the stream ended.
        show_notice(app_, NOTICE_STREAM_ENDED);
        break;
      case LinkState::Connecting:
      case LinkState::Connected:
        break;
    }
    return ViewerTask::none();
  }
  ViewerTask operator()(ConnEvent::VideoTrack&) {
    // Asks as soon as the track appears instead of leaving it to the next tick, which repeats the
    // request while the viewer is waiting.
    request_first_keyframe(app_);
    return ViewerTask::none();
  }
  ViewerTask operator()(ConnEvent::AudioTrack&) {
    app_.has_sound = true;
    return ViewerTask::none();
  }
  ViewerTask operator()(ConnEvent::AudioPackets&) { return ViewerTask::unchanged(); }
  ViewerTask operator()(ConnEvent::VideoPackets& packets) {
    app_.video_bytes = packets.bytes;
    app_.recovered = packets.recovered;
    app_.gaps_given_up = packets.gaps_given_up;
    return ViewerTask::none();
  }

  ViewerTask operator()(msg::DecoderNote& m) { return std::visit(*this, m.note.value); }

  ViewerTask operator()(decode::DecoderNote::Picture& picture) {
    app_.codec = picture.av1 ? VideoCodec::Av1 : VideoCodec::H264;
    if (auto latest = app_.shared.slot->get()) app_.current_picture = std::move(latest);
    // Only the waiting phase gives way to playing; a notice already on screen stays, even if
    // pictures still come in.
    if (app_.phase.waiting()) app_.phase.value = ViewerPhase::Playing{};
    return ViewerTask::none();
  }
  ViewerTask operator()(decode::DecoderNote::KeyframeWanted&) {
    ++app_.decode_errors;
    // The handle is empty until an answer has brought a connection; the error is counted either
    // way.
    if (app_.keyframes) app_.keyframes->request();
    return ViewerTask::none();
  }
  ViewerTask operator()(decode::DecoderNote::Av1Unusable&) {
    // Keeps the last of update's effects false, although the phase may turn to playing on the next
    // line.
    app_.no_av1 = true;
    if (app_.phase.waiting()) app_.phase.value = ViewerPhase::Playing{};
    return close(app_, "no_av1");
  }

  ViewerTask operator()(msg::Answered& m) {
    if (!m.result) {
      log::error(TARGET, "could not answer the stream offer", {{"error", m.result.error()}});
      return close(app_, "failed");
    }
    Answered answered = std::move(*m.result);
    if (!answered.connection) {
      log::error(TARGET, "could not answer the stream offer", {{"error", "no connection"}});
      return close(app_, "failed");
    }
    // Too late: the viewer is going; the new connection goes with it.
    if (app_.closing) return close_connection(std::move(answered.connection));
    std::vector<ViewerTask> tasks;
    // Only one connection feeds the viewer: the one answered last.
    if (app_.connection) tasks.push_back(close_connection(std::move(app_.connection)));
    app_.connection = std::move(answered.connection);
    app_.keyframes = app_.connection->keyframes();
    // Starts the wait for the first packet; a further answer starts it again.
    app_.answered = app_.seams.now();
    app_.link_down_since.reset();  // that was the old link's
    send(app_, {host::from_viewer::Answer{std::move(answered.sdp)}});
    // The exchange empties the list as it hands it over, so a later answer does not add the same
    // candidates again.
    if (!app_.pending_candidates.empty())
      tasks.push_back(add_candidates(app_, std::exchange(app_.pending_candidates, {})));
    return ViewerTask::batch(std::move(tasks));
  }

  ViewerTask operator()(msg::Tick&) {
    // Once closing, no timer may raise a notice or produce another status line.
    if (app_.closing) return ViewerTask::unchanged();
    const Instant now = app_.seams.now();
    if (const auto* notice = app_.phase.notice()) {
      // The notice's text decides both the wait and the reason: the no-picture one closes with
      // "no_packets" after 2 s, the others with "ended" after 5 s.
      const bool no_picture = notice->text == NOTICE_NO_PICTURE;
      const auto wait = no_picture ? std::chrono::seconds(NO_PICTURE_NOTICE_WAIT) : NOTICE_WAIT;
      if (whole_seconds(notice->since, now) >= wait)
        return close(app_, no_picture ? "no_packets" : "ended");
    }
    // Down since 10.0 s, the link is given up at the first tick from 13.0 s on.
    if (app_.link_down_since && whole_seconds(*app_.link_down_since, now) >= LINK_DOWN_WAIT)
      show_notice(app_, NOTICE_CONNECTION_LOST);
    if (app_.phase.waiting() && !app_.connection &&
        whole_seconds(app_.started, now) >= CONNECT_WAIT)
      show_notice(app_, NOTICE_COULD_NOT_CONNECT);
    // The notice set here ends the waiting phase, so the warning is logged once and not on every
    // tick.
    if (app_.phase.waiting() && app_.answered &&
        whole_seconds(*app_.answered, now) >= FIRST_PACKET_WAIT &&
        app_.previous_snapshot.packets == 0) {
      log::warn(TARGET,
                "viewer: no packet since the answer; closing (the main window tries once more)",
                {{"secs", 8}});
      show_notice(app_, NOTICE_NO_PICTURE);
    }
    if (app_.phase.waiting()) request_first_keyframe(app_);
    if (app_.connection) {
      // The long hold applies before the first picture and again whenever the stream waits for a
      // new keyframe. It is worked out afresh each tick, so it falls back by itself; the
      // no_first_keyframe_hold setting rules it out.
      const bool hold_long = app_.phase.waiting() || app_.previous_snapshot.waiting_for_keyframe;
      app_.connection->set_hold(hold_long && !app_.seams.no_first_keyframe_hold ? HOLD_WAITING
                                                                                : HOLD_PLAYING);
    }
    // Done before the statistics, so the size they report is that of the newest picture.
    take_latest_picture(app_);
    if (whole_seconds(app_.last_pass, now) >= 1s) return statistics_pass(app_, now);
    return ViewerTask::none();
  }

  ViewerTask operator()(msg::Route& m) {
    // Cleared even when no route was found, or no further query would start. The last known route
    // is kept in that case.
    app_.route_query_running = false;
    if (m.route) app_.route = std::move(m.route);
    return ViewerTask::none();
  }

  ViewerTask operator()(msg::StopWatching&) { return close(app_, "user"); }
  ViewerTask operator()(msg::ToggleFullscreen&) { return toggle_fullscreen(app_); }
  ViewerTask operator()(msg::ToggleMute&) {
    auto& muted = app_.shared.playback->muted;
    // Only the flag changes; the volume is left alone, so unmuting returns to the same loudness.
    muted.store(!muted.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return ViewerTask::none();
  }
  ViewerTask operator()(msg::Volume& m) {
    // The control works in percent: 150 becomes 1.5, and anything above 200 is held at 2. The main
    // client hears of the new volume only on release, not for every step of a drag.
    set_volume(m.position / 100);
    return ViewerTask::none();
  }
  ViewerTask operator()(msg::VolumeReleased&) {
    send(app_, {host::from_viewer::Volume{app_.volume}});
    return ViewerTask::none();
  }
  ViewerTask operator()(msg::PictureClicked&) {
    if (app_.phase.notice()) return close(app_, "ended");
    const Instant now = app_.seams.now();
    // Checking the order first keeps a clock that ran backwards from counting as a quick second
    // click.
    if (app_.last_click && now >= *app_.last_click && now - *app_.last_click < DOUBLE_CLICK) {
      // Forgetting the click makes the next one start a new pair: with clicks at 0, 300 and 500
      // ms, the second toggles and the third does not.
      app_.last_click.reset();
      return toggle_fullscreen(app_);
    }
    app_.last_click = now;
    return ViewerTask::none();
  }
  ViewerTask operator()(msg::LeaveFullscreen&) {
    // Does nothing in a normal window, unlike the toggle, so a repeated request cannot switch
    // fullscreen on.
    if (!app_.fullscreen || !app_.window) return ViewerTask::none();
    app_.fullscreen = false;
    return toolkit::window::set_mode<ViewerMsg>(*app_.window, toolkit::WindowMode::Windowed);
  }
  ViewerTask operator()(msg::WindowKnown& m) {
    if (!m.id) return ViewerTask::none();
    app_.window = m.id;
    // The default size must be decided while a remembered place is still stored, since the next
    // step takes it away.
    ViewerTask size = default_size_step(app_);
    ViewerTask place = remembered_place_step(app_);
    ViewerTask mode = open_fullscreen_step(app_);
    return ViewerTask::batch({std::move(size), std::move(place), std::move(mode)});
  }
  ViewerTask operator()(msg::WindowEvent& m) { return std::visit(*this, m.event); }

  ViewerTask operator()(toolkit::WindowMoved& moved) {
    app_.position = {to_i32(moved.position.x), to_i32(moved.position.y)};
    // Only marks the change; the next statistics pass reports it, so dragging the window does not
    // flood the main client.
    app_.rect_dirty = true;
    return ViewerTask::none();
  }
  ViewerTask operator()(toolkit::WindowResized& resized) {
    app_.size = resized.size;
    app_.rect_dirty = true;
    return ViewerTask::none();
  }
  ViewerTask operator()(toolkit::WindowCloseRequested&) { return close(app_, "user"); }
  template <IgnoredWindowEvent E>
  ViewerTask operator()(E&) {
    return ViewerTask::none();
  }

 private:
  void set_volume(float volume) {
    // The clamped value goes to both places: the app's copy is what VolumeReleased sends, the
    // shared one is stored for playback.
    app_.volume = clamp_volume(volume);
    app_.shared.playback->volume.store(app_.volume, std::memory_order_relaxed);
  }

  ViewerApp& app_;
};

}  // namespace

std::string_view link_text(LinkState state) {
  switch (state) {
    case LinkState::Connecting:
      return "Connecting";
    case LinkState::Connected:
      return "Connected";
    case LinkState::Disconnected:
      return "Disconnected";
    case LinkState::Failed:
      return "Failed";
    case LinkState::Closed:
      return "Closed";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a state is added and not handled.
  return "Connecting";
}

std::string_view codec_text(std::optional<VideoCodec> codec) {
  if (!codec) return "";
  return *codec == VideoCodec::Av1 ? "AV1" : "H.264";
}

ViewerSecond second_between(const ViewerSecond& now, const ViewerSecond& before) {
  // A smaller total means the count began anew, so it is taken whole: 1200 after 1000 gives 200,
  // but 30 after 1000 gives 30.
  const auto count = [](std::uint64_t n, std::uint64_t b) { return n < b ? n : n - b; };
  // Starts as a copy, so fields not recomputed below, such as the queue length and the keyframe
  // flag, keep their present values.
  ViewerSecond s = now;
  s.packets = count(now.packets, before.packets);
  s.expected = count(now.expected, before.expected);
  s.recovered = count(now.recovered, before.recovered);
  s.lost = count(now.lost, before.lost);
  s.late = count(now.late, before.late);
  s.frames = count(now.frames, before.frames);
  s.dropped = count(now.dropped, before.dropped);
  s.keyframe_requests = count(now.keyframe_requests, before.keyframe_requests);
  s.decoded = count(now.decoded, before.decoded);
  s.errors = count(now.errors, before.errors);
  s.late_frames = count(now.late_frames, before.late_frames);
  return s;
}

host::WindowRect fit_window(const platform::desktop::Rect& work, host::WindowRect wanted,
                            FrameAllowance frame) {
  // The frame is taken off the work area first, so the result describes the window's inside with
  // room left for its borders. The sums use 64 bits, so edges near the 32-bit limits do not
  // overflow.
  const std::int64_t left = std::int64_t{work.left} + frame.left;
  const std::int64_t top = std::int64_t{work.top} + frame.top;
  const std::int64_t right = std::int64_t{work.right} - frame.right;
  const std::int64_t bottom = std::int64_t{work.bottom} - frame.bottom;
  const auto fit = [](std::uint32_t want, std::int64_t room, std::uint32_t least) {
    // Room can be smaller than the minimum or even negative; raising the upper bound to the
    // minimum keeps the bounds in the order std::clamp requires.
    const std::int64_t most = std::max<std::int64_t>(room, least);
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(want, least, most));
  };
  // The minimum is never above the wanted width, so a window asked for smaller than
  // MIN_WINDOW_WIDTH is not enlarged.
  const std::uint32_t w = fit(wanted.w, right - left, std::min(wanted.w, MIN_WINDOW_WIDTH));
  const std::uint32_t h = fit(wanted.h, bottom - top, std::min(wanted.h, MIN_WINDOW_HEIGHT));
  // Inside from the right and bottom first, so a window larger than the area keeps its
  // top-left corner (and its title bar) on the monitor.
  const std::int64_t x = std::max(std::min<std::int64_t>(wanted.x, right - w), left);
  // With no frame, an area from 0 to 1040 and a wanted y of 900 at height 500, the window moves up
  // to 540. If the height exceeded the area, bottom - h would fall below top and top would win.
  const std::int64_t y = std::max(std::min<std::int64_t>(wanted.y, bottom - h), top);
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), w, h};
}

std::int32_t to_i32(float value) {
  if (std::isnan(value)) return 0;
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  // Limits are tested before the cast, because converting a float outside the integer's range is
  // undefined. The largest int32 rounds up to 2147483648 as a float, so the test below must
  // include equality.
  if (value <= static_cast<float>(lo)) return lo;
  if (value >= static_cast<float>(hi)) return hi;
  return static_cast<std::int32_t>(value);
}

std::uint32_t to_u32(double value) {
  // Written as a negation so that NaN, which fails every comparison, gives 0 along with zero and
  // negative values.
  if (!(value > 0)) return 0;
  constexpr auto hi = std::numeric_limits<std::uint32_t>::max();
  if (value >= static_cast<double>(hi)) return hi;
  return static_cast<std::uint32_t>(value);
}

ViewerApp::ViewerApp(ViewerShared shared_records, ViewerSeams program_seams)
    : shared(std::move(shared_records)), seams(std::move(program_seams)) {
  // Stands in until Hello brings its own ICE settings and replaces the whole structure.
  ice.stun = {std::string(config::BUILT_IN_STUN)};
  started = seams.now();
  // Starting from the same instant puts the first statistics pass a full second later, with a real
  // elapsed time to divide by.
  last_pass = started;
  shared.playback->volume.store(volume, std::memory_order_relaxed);
}

std::pair<ViewerApp, ViewerTask> boot(ViewerShared shared, ViewerSeams seams) {
  ViewerApp app(std::move(shared), std::move(seams));
  // Asks the toolkit for the window's id, which comes back as WindowKnown. The callback captures
  // nothing, so moving the app out below leaves no dangling reference.
  auto task = toolkit::window::latest<ViewerMsg>(
      [](const std::optional<toolkit::WindowId>& id) { return ViewerMsg{msg::WindowKnown{id}}; });
  return {std::move(app), std::move(task)};
}

ViewerStep update(ViewerApp& app, ViewerMsg message) {
  // Remembered before the handler runs, so the second effect is true only for the message that
  // began the closing, not for those that follow.
  const bool was_closing = app.closing;
  ViewerTask task = std::visit(Update(app), message.value);
  // Built after the visit, so lines queued by the handler leave with the same step; the exchange
  // leaves an empty outbox for the next message.
  ViewerEffects effects{std::exchange(app.outbox, {}), app.closing && !was_closing,
                        app.phase.playing() && !app.no_av1 && !app.closing};
  return {std::move(task), std::move(effects)};
}

ViewerTask close(ViewerApp& app, std::string_view reason) {
  // The first reason stands: later calls add no second Closed line and no second exit.
  if (app.closing) return ViewerTask::none();
  app.closing = true;
  send(app, {host::from_viewer::Closed{std::string(reason)}});
  app.reason = std::string(reason);
  std::vector<ViewerTask> tasks;
  // The exit task joins the same batch as the connection's close. An answer that still arrives
  // afterwards has its connection closed by the Answered handler.
  if (app.connection) tasks.push_back(close_connection(std::move(app.connection)));
  app.connection.reset();
  tasks.push_back(ViewerTask::exit());
  return ViewerTask::batch(std::move(tasks));
}

}  // namespace zarnu::viewer::app
