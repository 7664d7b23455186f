#pragma once

// The main client's side of the viewer processes: the lines it writes to a viewer and
// reads from it, the settings a new viewer starts with, and the process with its pipe.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <platform/secret.hpp>

#include "config/stream_settings.hpp"
#include "net/proto/records.hpp"

namespace zarnu::viewer::host {

using config::WindowRect;

// The ICE settings handed to a viewer.
struct IceWire {
  std::vector<std::string> stun;
  std::optional<std::string> turn_url;
  std::optional<std::string> turn_username;
  std::optional<platform::Secret> turn_credential;
  bool force_relay = false;

  static IceWire from(const config::IceConfig& ice);
};

namespace to_viewer {
struct Hello {
  net::proto::User streamer;
  std::string title;
  IceWire ice;
  std::optional<WindowRect> window;
  bool fullscreen = false;
  bool show_stats = false;
  std::uint32_t delay_ms = 0;
  bool delay_auto = false;
  float volume = 0.8f;
};
struct Prefs {
  std::uint32_t delay_ms = 0;
  bool delay_auto = false;
  bool show_stats = false;
  float volume = 0.8f;
  bool operator==(const Prefs&) const = default;
};
struct Offer {
  std::string sdp;
  bool operator==(const Offer&) const = default;
};
struct Ice {
  std::string candidate;
  bool operator==(const Ice&) const = default;
};
struct Ended {
  bool operator==(const Ended&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
}  // namespace to_viewer

struct ToViewer {
  std::variant<to_viewer::Hello, to_viewer::Prefs, to_viewer::Offer, to_viewer::Ice,
               to_viewer::Ended, to_viewer::Stop>
      value;
  // The line's tag: "hello", "prefs", "offer", "ice", "ended", "stop".
  std::string_view tag() const;
};

namespace from_viewer {
struct Answer {
  std::string sdp;
  bool operator==(const Answer&) const = default;
};
struct Ice {
  std::string candidate;
  bool operator==(const Ice&) const = default;
};
struct Status {
  std::string link;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float fps = 0;
  std::uint32_t kbps = 0;
  std::uint64_t decode_errors = 0;
  std::uint32_t delay_ms = 0;
  std::uint32_t audio_kbps = 0;
  std::string codec;
  bool operator==(const Status&) const = default;
};
struct Volume {
  float volume = 0;
  bool operator==(const Volume&) const = default;
};
struct Window {
  WindowRect rect;
  bool operator==(const Window&) const = default;
};
struct Report {
  std::string message;
  bool operator==(const Report&) const = default;
};
struct Closed {
  std::string reason;
  bool operator==(const Closed&) const = default;
};
}  // namespace from_viewer

struct FromViewer {
  std::variant<from_viewer::Answer, from_viewer::Ice, from_viewer::Status, from_viewer::Volume,
               from_viewer::Window, from_viewer::Report, from_viewer::Closed>
      value;
  bool operator==(const FromViewer&) const = default;
};

// The settings a new viewer starts with.
struct ViewerLaunch {
  std::optional<WindowRect> window;
  std::uint32_t delay_ms = 150;
  float volume = 0.8f;
  bool fullscreen = false;
  bool show_stats = true;
  bool delay_auto = true;
  bool no_av1 = false;  // the viewer offers H.264 only
};

// The write end of a viewer's standard input; a send never fails towards the caller.
class ViewerPipe {
 public:
  virtual ~ViewerPipe() = default;
  virtual void send(const ToViewer& message) = 0;
};

// The viewer's process as the reaper takes it: its input closed, then given 2 s to end.
class ViewerChild {
 public:
  virtual ~ViewerChild() = default;
  virtual void reap() = 0;
};

// One running viewer. Letting go of it (reap, or dropping it) closes its pipe and reaps
// its process once.
class ViewerProcess {
 public:
  ViewerProcess(std::shared_ptr<ViewerPipe> pipe, std::unique_ptr<ViewerChild> child);
  ViewerProcess(ViewerProcess&&) noexcept = default;
  ViewerProcess& operator=(ViewerProcess&& other) noexcept;
  ~ViewerProcess();

  void send(const ToViewer& message) const;
  void reap();
  // From a process-wide counter: 0, 1, 2, … in order of start.
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<ViewerPipe> pipe_;
  std::unique_ptr<ViewerChild> child_;
  std::uint64_t id_ = 0;
};

// Starts a viewer process for the streamer's stream and sends its "hello". The viewer's
// program is not built yet: this fails with "the viewer is not built yet".
std::expected<ViewerProcess, std::string> spawn_viewer(const net::proto::User& streamer,
                                                       const std::string& title, const IceWire& ice,
                                                       const ViewerLaunch& launch);

// The hello line's content for the streamer, title, ICE settings and launch values.
to_viewer::Hello hello_of(const net::proto::User& streamer, const std::string& title,
                          const IceWire& ice, const ViewerLaunch& launch);

}  // namespace zarnu::viewer::host
