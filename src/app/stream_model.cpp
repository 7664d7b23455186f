#include "app/stream_model.hpp"

#include <type_traits>
#include <variant>

namespace zarnu::app {

namespace server = net::proto::server;

void StreamModel::apply(const net::proto::ServerMsg& msg) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, server::Ready>) {
          supports_streams = m.streams.has_value();
          live.clear();
          if (m.streams) {
            for (const auto& s : *m.streams) live.insert_or_assign(s.user, s);
          }
        } else if constexpr (std::is_same_v<M, server::StreamState>) {
          if (!m.live) {
            live.erase(m.user);
          } else if (m.channel_id && m.title) {
            live.insert_or_assign(m.user,
                                  net::proto::LiveStream{m.user, *m.channel_id, *m.title, {}});
          }
        } else if constexpr (std::is_same_v<M, server::StreamViewers>) {
          if (auto it = live.find(m.streamer); it != live.end()) it->second.viewers = m.viewers;
        }
      },
      msg.value);
}

const net::proto::LiveStream* StreamModel::live_stream_of(net::proto::UserId user) const {
  auto it = live.find(user);
  return it != live.end() ? &it->second : nullptr;
}

}  // namespace zarnu::app
