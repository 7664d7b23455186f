#include "viewer/host/host.hpp"

#include <utility>

namespace zarnu::viewer::host {

namespace {

std::atomic<std::uint64_t> NEXT_ID{0};

}  // namespace

IceWire IceWire::from(const config::IceConfig& ice) {
  IceWire wire;
  wire.stun = ice.stun;
  if (ice.turn) {
    wire.turn_url = ice.turn->url;
    wire.turn_username = ice.turn->username;
    wire.turn_credential = ice.turn->credential;
  }
  wire.force_relay = ice.force_relay;
  return wire;
}

std::string_view ToViewer::tag() const {
  static constexpr std::string_view TAGS[] = {"hello", "prefs", "offer", "ice", "ended", "stop"};
  return TAGS[value.index()];
}

ViewerProcess::ViewerProcess(std::shared_ptr<ViewerPipe> pipe, std::unique_ptr<ViewerChild> child)
    : pipe_(std::move(pipe)), child_(std::move(child)), id_(NEXT_ID.fetch_add(1)) {}

ViewerProcess& ViewerProcess::operator=(ViewerProcess&& other) noexcept {
  if (this != &other) {
    reap();
    pipe_ = std::move(other.pipe_);
    child_ = std::move(other.child_);
    id_ = other.id_;
  }
  return *this;
}

ViewerProcess::~ViewerProcess() {
  reap();
}

void ViewerProcess::send(const ToViewer& message) const {
  if (pipe_) pipe_->send(message);
}

void ViewerProcess::reap() {
  pipe_.reset();
  if (auto child = std::move(child_)) child->reap();
}

to_viewer::Hello hello_of(const net::proto::User& streamer, const std::string& title,
                          const IceWire& ice, const ViewerLaunch& launch) {
  return {streamer,
          title,
          ice,
          launch.window,
          launch.fullscreen,
          launch.show_stats,
          launch.delay_ms,
          launch.delay_auto,
          launch.volume};
}

std::expected<ViewerProcess, std::string> spawn_viewer(const net::proto::User&, const std::string&,
                                                       const IceWire&, const ViewerLaunch&) {
  return std::unexpected(std::string("the viewer is not built yet"));
}

}  // namespace zarnu::viewer::host
