// Streams of a session: the stream model, the engine's sender and the commands waiting for
// it, the viewers open, and the share picker.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/engine_seams.hpp"
#include "app/stream_model.hpp"
#include "config/config.hpp"
#include "net/proto/ids.hpp"
#include "net/proto/records.hpp"
#include "viewer/host/host.hpp"

namespace zarnu::app::streams {

// The share picker while open: its sources once listed, the selection, and whether the
// stream shortcut opened it to go live as soon as the list is there.
struct SharePicker {
  std::optional<std::vector<CaptureSource>> sources;
  std::size_t selected = 0;
  bool listing = true;
  bool go_live_when_listed = false;
};

// Starts a viewer process (viewer::host::spawn_viewer; tests script their own).
using ViewerSpawner = std::function<std::expected<viewer::host::ViewerProcess, std::string>(
    const net::proto::User&, const std::string&, const viewer::host::IceWire&,
    const viewer::host::ViewerLaunch&)>;

struct State {
  StreamModel stream;
  std::shared_ptr<StreamCmdSender> stream_cmd_tx;                     // once the engine runs
  std::vector<StreamCmd> stream_cmd_queue;                            // until then, in order
  std::map<net::proto::UserId, viewer::host::ViewerProcess> viewers;  // one per streamer
  std::optional<config::WindowRect> viewer_rect;  // the viewer window's last place
  std::optional<SharePicker> share_picker;
  ViewerSpawner spawn_viewer = viewer::host::spawn_viewer;
  config::ViewerSettings viewer_prefs_sent;  // what open viewers were last told
};

}  // namespace zarnu::app::streams
