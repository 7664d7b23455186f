// The streams as the main window's views read them, until the stream engine exists: the
// friends' live streams the server announces; the own stream and watched streams come
// with the engine.
#pragma once

#include <map>

#include "net/proto/records.hpp"
#include "net/proto/server_msg.hpp"

namespace zarnu::app {

struct StreamModel {
  // The last "ready" carried a list of live streams; "Go live" is offered only then.
  bool supports_streams = false;
  std::map<net::proto::UserId, net::proto::LiveStream> live;

  // Keeps the live-stream records of "ready", "stream_state" and "stream_viewers"; every
  // other message changes nothing.
  void apply(const net::proto::ServerMsg& msg);
  const net::proto::LiveStream* live_stream_of(net::proto::UserId user) const;
};

}  // namespace zarnu::app
