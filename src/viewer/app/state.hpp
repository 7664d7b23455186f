// The viewer window's program: its state `ViewerApp`, its message `ViewerMsg`, and the
// update that is the state's only writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <platform/desktop.hpp>
#include <toolkit/event.hpp>
#include <toolkit/geometry.hpp>
#include <toolkit/task.hpp>

#include "viewer/app/seams.hpp"
#include "viewer/decode/decode.hpp"
#include "viewer/decoded_frame.hpp"
#include "viewer/health/history.hpp"
#include "viewer/health/struggling.hpp"
#include "viewer/media/pli_clock.hpp"

namespace zarnu::viewer::app {

inline constexpr std::string_view TARGET = "zarnu_client::viewer::app";

// ---- shared records --------------------------------------------------------------------

// Read by the game-sound thread and the output device's callback.
using PlaybackRecord = sound::PlaybackRecord;

// Written by the game-sound thread and the output device's callback.
using SoundCounters = sound::SoundCounters;

// The channel ends and records the entry makes for the window program.
struct ViewerShared {
  std::function<bool(media::AssembledFrame)> frames;
  std::function<bool(SoundPacket)> sounds;
  // A new sending end of the connection-event channel.
  std::function<std::function<bool(ConnEvent)>()> new_event_sender;
  std::shared_ptr<decode::LatestPicture> slot = std::make_shared<decode::LatestPicture>();
  std::shared_ptr<decode::DelaySetting> delay = std::make_shared<decode::DelaySetting>();
  std::shared_ptr<decode::DecoderCounters> counters = std::make_shared<decode::DecoderCounters>();
  std::shared_ptr<PlaybackRecord> playback = std::make_shared<PlaybackRecord>();
  std::shared_ptr<SoundCounters> sound = std::make_shared<SoundCounters>();
  // The pictures the window has drawn (the renderer counts them).
  std::shared_ptr<ShownPictures> shown = std::make_shared<ShownPictures>();
};

// One monitor and the part of it windows may take.
struct MonitorArea {
  platform::desktop::Rect monitor;
  platform::desktop::Rect work;  // the monitor less the panels and docks on it
  bool primary = false;
};

// The desktop's monitors with their work areas, the primary first.
std::vector<MonitorArea> desktop_monitor_areas();

// What the program stands on besides its records.
struct ViewerSeams {
  std::function<Instant()> now = [] { return Clock::now(); };
  Answerer answer;
  // The desktop's monitors.
  std::function<std::vector<platform::desktop::Rect>()> monitors;
  // The monitors' work areas, which the window is fitted into.
  std::function<std::vector<MonitorArea>()> monitor_areas = desktop_monitor_areas;
  bool no_first_keyframe_hold = false;  // ZARNU_NO_FIRST_KEYFRAME_HOLD
};

// ---- messages --------------------------------------------------------------------------

namespace msg {
struct Inbox {
  host::ToViewer message;
};
struct InputClosed {};
struct ConnectionEvent {
  ConnEvent event;
};
struct DecoderNote {
  decode::DecoderNote note;
};
struct Answered {
  std::expected<app::Answered, std::string> result;
};
struct Tick {};
struct Route {
  std::optional<std::string> route;
};
struct StopWatching {};
struct ToggleFullscreen {};
struct ToggleMute {};
struct Volume {
  float position = 0;  // percent, 0..200
};
struct VolumeReleased {};
struct PictureClicked {};
struct LeaveFullscreen {};
struct WindowKnown {
  std::optional<toolkit::WindowId> id;
};
struct WindowEvent {
  toolkit::Event event;
  toolkit::WindowId id;
};
}  // namespace msg

struct ViewerMsg {
  std::variant<msg::Inbox, msg::InputClosed, msg::ConnectionEvent, msg::DecoderNote, msg::Answered,
               msg::Tick, msg::Route, msg::StopWatching, msg::ToggleFullscreen, msg::ToggleMute,
               msg::Volume, msg::VolumeReleased, msg::PictureClicked, msg::LeaveFullscreen,
               msg::WindowKnown, msg::WindowEvent>
      value;
};

// ---- state -----------------------------------------------------------------------------

inline constexpr std::string_view NOTICE_STREAM_ENDED = "stream ended";
inline constexpr std::string_view NOTICE_CONNECTION_LOST = "connection lost";
inline constexpr std::string_view NOTICE_COULD_NOT_CONNECT = "could not connect";
inline constexpr std::string_view NOTICE_NO_PICTURE = "no picture arrived";

struct ViewerPhase {
  struct Waiting {};
  struct Playing {};
  struct Notice {
    std::string text;
    Instant since;
  };
  std::variant<Waiting, Playing, Notice> value;

  bool waiting() const { return std::holds_alternative<Waiting>(value); }
  bool playing() const { return std::holds_alternative<Playing>(value); }
  const Notice* notice() const { return std::get_if<Notice>(&value); }
};

enum class VideoCodec : std::uint8_t { H264, Av1 };

// "H.264", "AV1", or empty before the first picture.
std::string_view codec_text(std::optional<VideoCodec> codec);

// One second of the stream's health (the history's record); a snapshot holds the running
// totals.
using ViewerSecond = health::ViewerSecond;
using health::is_struggling;

// The record of this second from two snapshots: each count the growth, or the count itself
// when it is below the previous one (a new connection counts from 0).
ViewerSecond second_between(const ViewerSecond& now, const ViewerSecond& before);

struct ViewerApp {
  ViewerApp(ViewerShared shared, ViewerSeams seams);

  ViewerShared shared;
  ViewerSeams seams;

  // window
  std::optional<toolkit::WindowId> window;
  bool fullscreen = false;
  bool open_fullscreen = false;
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  toolkit::Size size{1120, 700};
  bool rect_dirty = false;
  std::optional<host::WindowRect> remembered_place;

  // hello
  std::optional<net::proto::User> streamer;
  std::string title;
  host::IceWire ice;
  bool show_stats = false;
  float volume = 0.8f;

  // connection
  std::shared_ptr<Connection> connection;
  std::shared_ptr<media::PliClock> keyframes;
  std::vector<std::string> pending_candidates;
  LinkState link = LinkState::Connecting;
  // Since when the link has been Disconnected; none while it is not.
  std::optional<Instant> link_down_since;
  bool has_sound = false;
  std::uint64_t video_bytes = 0;
  std::uint64_t recovered = 0;
  std::uint64_t gaps_given_up = 0;

  ViewerPhase phase;

  // timers
  Instant started;
  std::optional<Instant> answered;
  std::optional<Instant> last_first_keyframe_request;
  std::optional<Instant> last_click;
  std::optional<Instant> struggling_since;

  // statistics
  Instant last_pass;
  std::uint64_t shown_at_pass = 0;
  std::uint64_t bytes_at_pass = 0;
  std::uint64_t sound_bytes_at_pass = 0;
  float fps = 0;  // pictures drawn a second
  std::uint32_t kbps = 0;
  std::uint32_t sound_kbps = 0;
  std::uint64_t decode_errors = 0;
  std::optional<VideoCodec> codec;
  ViewerSecond previous_snapshot;
  ViewerSecond last_second;  // the record of the last pass with a connection
  health::HealthHistory health_history;
  bool struggling = false;  // the amber line is shown
  std::uint32_t passes = 0;
  bool route_query_running = false;
  std::optional<std::string> route;
  std::shared_ptr<const DecodedFrame> current_picture;

  // closing
  bool closing = false;
  std::optional<std::string> reason;
  bool no_av1 = false;

  // The lines this update writes, in order; the update hands them out with its effects.
  std::vector<host::FromViewer> outbox;
};

using ViewerTask = toolkit::Task<ViewerMsg>;

// What an update leaves to the run loop besides its task, in the order it is done: the lines
// for the main client, the start of the exit watcher once the viewer closes, and whether the
// keep-awake request is wanted.
struct ViewerEffects {
  std::vector<host::FromViewer> lines;
  bool start_exit_watcher = false;
  bool keep_awake = false;
};

struct ViewerStep {
  ViewerTask task;
  ViewerEffects effects;
};

// The start function's state and its task, which asks for the window's id.
std::pair<ViewerApp, ViewerTask> boot(ViewerShared shared, ViewerSeams seams);

// The update: changes the state and says what should happen; it writes nothing itself.
ViewerStep update(ViewerApp& app, ViewerMsg message);

// Puts "closed" with the reason in the outbox once (the exit watcher starts after it is
// written), lets the connection go and exits the toolkit; none when already closing.
ViewerTask close(ViewerApp& app, std::string_view reason);

// Room kept around the window's own area for the frame the window manager draws.
struct FrameAllowance {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};
inline constexpr FrameAllowance FRAME_ALLOWANCE{4, 32, 4, 8};
inline constexpr std::uint32_t WINDOW_WIDTH = 1120;
inline constexpr std::uint32_t WINDOW_HEIGHT = 700;
inline constexpr std::uint32_t MIN_WINDOW_WIDTH = 480;
inline constexpr std::uint32_t MIN_WINDOW_HEIGHT = 300;

// The window's own area (x, y, w, h) moved and shrunk so that it and its frame lie in
// `work`: the size no larger than the area leaves (but not below the window's minimum), the
// place pushed inside from whichever edge it crosses.
host::WindowRect fit_window(const platform::desktop::Rect& work, host::WindowRect wanted,
                            FrameAllowance frame = FRAME_ALLOWANCE);

// Window positions: NaN gives 0, out of range the nearest limit.
std::int32_t to_i32(float value);
// Fraction dropped, negative (and NaN) gives 0, above the range the largest value.
std::uint32_t to_u32(double value);

}  // namespace zarnu::viewer::app
