// A session in a voice call on channel 10 ("lounge") with scripted friends' links.
#pragma once

#include <optional>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <toolkit/simulator.hpp>

#include "app/session.hpp"
#include "ui/theme/theme.hpp"
#include "ui/voice/inputs.hpp"
#include "ui/voice/scene.hpp"

namespace zarnu::ui::voice::testing {

using app::AppMsg;
using net::proto::ChannelId;
using net::proto::UserId;
namespace server = net::proto::server;
namespace ev = zarnu::voice::commands::event;
using zarnu::voice::commands::LinkPhase;

inline constexpr UserId ME{1};
inline constexpr UserId ANNA{2};
inline constexpr UserId ROBIN{3};
inline constexpr UserId KIM{4};
inline constexpr ChannelId LOUNGE{10};
inline const Instant T0 = Instant{} + std::chrono::hours(1);

inline app::Session make_session() {
  app::Session s = app::Session::start(config::Config{}, "http://127.0.0.1:1",
                                       platform::Secret("tok"), {ME, "me"});
  app::ServerDirectory& d = s.directory;
  d.channels = {{LOUNGE, "lounge", net::proto::ChannelKind::Voice, 0}};
  d.users = {{ME, "me"}, {ANNA, "anna"}, {ROBIN, "robin"}, {KIM, "kim"}};
  d.online = d.users;
  return s;
}

inline void ready(app::Session& s) {
  server::Ready r;
  r.proto_version = 2;
  r.me = {.id = ME, .username = "me"};
  s.call.voice.apply_server_msg({r}, T0);
}

inline void join(app::Session& s) {
  ready(s);
  s.call.voice.join(LOUNGE, T0);
}

// In call with the members in room order (the own user first calls nobody).
inline void in_call(app::Session& s, std::vector<UserId> friends) {
  join(s);
  server::VoiceRoster r;
  r.channel_id = LOUNGE;
  r.members.push_back(ME);
  r.states.push_back({.user = ME});
  for (UserId f : friends) {
    r.members.push_back(f);
    r.states.push_back({.user = f});
  }
  s.call.voice.apply_server_msg({r}, T0);
  s.directory.voice_rooms[LOUNGE] = r.members;
}

inline void phase(app::Session& s, UserId user, LinkPhase p) {
  s.call.voice.apply_event({ev::LinkState{.user = user, .phase = p}}, T0);
}

inline VoiceScene scene_at(Instant now = T0) {
  VoiceScene sc;
  sc.now = now;
  sc.wall_now = app::WallInstant{} + std::chrono::hours(1000);
  return sc;
}

// The one message, a copy (the list is often a temporary).
template <class T>
std::optional<T> only(const std::vector<AppMsg>& messages) {
  EXPECT_EQ(messages.size(), 1u);
  if (messages.size() != 1) return std::nullopt;
  const T* m = messages[0].template get_if<T>();
  EXPECT_NE(m, nullptr) << "message index " << messages[0].index();
  if (!m) return std::nullopt;
  return *m;
}

// Presses and releases at the centre of the element at `path`.
inline std::vector<AppMsg> click_at(toolkit::Simulator<AppMsg>& sim, toolkit::Rect r) {
  const toolkit::Point p{r.x + r.width / 2, r.y + r.height / 2};
  sim.press(p);
  sim.release(p);
  return sim.take_messages();
}

// A slider sends a value only when it changes: press at 80 % of its width, away from the
// middle where a default level sits.
inline std::vector<AppMsg> slide_at(toolkit::Simulator<AppMsg>& sim, toolkit::Rect r) {
  const toolkit::Point p{r.x + r.width * 0.8f, r.y + r.height / 2};
  sim.press(p);
  sim.release(p);
  return sim.take_messages();
}

}  // namespace zarnu::ui::voice::testing
