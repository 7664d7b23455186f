// Helpers of the call model's tests: instants in virtual time, server messages, and the
// actions in a short readable form ("Call(2)", "voice_join(10)", "open").
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <concepts>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "voice/model/voice_model.hpp"

namespace zarnu::voice::model::testing {

namespace server = net::proto::server;
namespace c = commands::cmd;
namespace ev = commands::event;

// Lies 1000 hours after Instant{}, so it never equals a default-constructed instant and earlier
// times can still be formed from it.
inline const Instant T0 = Instant{} + std::chrono::hours(1000);

inline Instant at(double seconds) {
  // duration_cast cuts off what is finer than one tick of Duration. Equal arguments give equal
  // instants, so tests may compare stored times with at(11.5) exactly.
  return T0 + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

inline UserId uid(std::int64_t v) {
  return UserId{v};
}
inline ChannelId chan(std::int64_t v) {
  return ChannelId{v};
}

// The two audio actions come first, then sent messages, and what is left must be an engine
// command. Fields missing from the text, such as an offer's sdp, are not compared by tests that
// use it.
inline std::string describe(const VoiceAction& a) {
  if (std::holds_alternative<action::OpenCallAudio>(a.value)) return "open";
  if (std::holds_alternative<action::CloseCallAudio>(a.value)) return "close";
  if (const auto* s = std::get_if<action::Send>(&a.value)) {
    const auto& v = s->msg.value;
    if (const auto* j = std::get_if<net::proto::client::VoiceJoin>(&v))
      return j->resume ? fmt::format("voice_join({},resume)", j->channel_id.value)
                       : fmt::format("voice_join({})", j->channel_id.value);
    if (std::holds_alternative<net::proto::client::VoiceLeave>(v)) return "voice_leave";
    // The flags print as numbers in the order muted, deafened: voice_state(1,0) is muted but not
    // deafened.
    if (const auto* st = std::get_if<net::proto::client::VoiceState>(&v))
      return fmt::format("voice_state({},{})", int(st->muted), int(st->deafened));
    if (const auto* b = std::get_if<net::proto::client::EchoBlame>(&v))
      return fmt::format("echo_blame({})", b->user.value);
    return std::string(s->msg.tag());
  }
  // std::get throws std::bad_variant_access if an action is none of the kinds handled above, so a
  // new kind needs its own branch first.
  const VoiceCmd& cmd = std::get<action::Cmd>(a.value).cmd;
  return std::visit(
      [&](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        // The order of the branches matters. A command with a user and also a gain or mode must
        // fall through to its own branch below, or its value would be lost: SetFriendGain(3,4)
        // would read SetFriendGain(3). Gains print with four significant digits, so expected texts
        // hold rounded values.
        if constexpr (
            requires { k.user; } && !requires { k.gain; } && !requires { k.mode; })
          return fmt::format("{}({})", cmd.name(), k.user.value);
        else if constexpr (requires { k.from; })
          return fmt::format("{}({})", cmd.name(), k.from.value);
        else if constexpr (std::is_same_v<T, c::SetFriendGain>)
          return fmt::format("SetFriendGain({},{:.4g})", k.user.value, k.gain);
        else if constexpr (std::is_same_v<T, c::SetFriendLeveling>)
          return fmt::format("SetFriendLeveling({},{})", k.user.value, k.mode);
        else if constexpr (std::is_same_v<T, c::SetVad>)
          return fmt::format("SetVad({},{:.4g},{})", k.on, k.sensitivity, k.hold_frames);
        else if constexpr (std::is_same_v<T, c::SetJitter>)
          return fmt::format("SetJitter({},{})", int(k.fixed), k.frames);
        else if constexpr (requires {
                             { k.on } -> std::same_as<const bool&>;
                           })
          return fmt::format("{}({})", cmd.name(), int(k.on));
        else if constexpr (requires { k.gain; })
          return fmt::format("{}({:.4g})", cmd.name(), k.gain);
        else if constexpr (requires { k.volume; })
          return fmt::format("{}({:.4g})", cmd.name(), k.volume);
        else if constexpr (requires { k.mode; })
          return fmt::format("{}({})", cmd.name(), k.mode);
        else
          return std::string(cmd.name());
      },
      cmd.value);
}

// Keeps the order of the actions, so comparing with a Texts list checks their sequence as well as
// their content.
inline std::vector<std::string> describe(const VoiceActions& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(describe(a));
  return out;
}

using Texts = std::vector<std::string>;

inline ServerMsg ready(std::int64_t me, std::uint32_t proto = 2, bool resume = false) {
  server::Ready r;
  r.proto_version = proto;
  r.me = {.id = uid(me), .username = fmt::format("user{}", me)};
  r.voice_resume = resume;
  return {r};
}

// The order of `members` is the room order, which decides who calls whom. An id in `unreachable`
// has an effect only if it is also in `members`, because the flag is set on the member's state;
// `suspended` ids are added whether or not they are members.
inline ServerMsg roster(std::int64_t channel, std::vector<std::int64_t> members,
                        std::vector<std::int64_t> unreachable = {},
                        std::vector<std::int64_t> suspended = {}) {
  server::VoiceRoster r;
  r.channel_id = chan(channel);
  for (auto m : members) {
    r.members.push_back(uid(m));
    r.states.push_back(
        {.user = uid(m), .unreachable = std::ranges::find(unreachable, m) != unreachable.end()});
  }
  for (auto s : suspended) r.suspended.push_back(uid(s));
  return {r};
}

inline ServerMsg offer(std::int64_t from) {
  return {server::RtcOffer{.from = uid(from), .sdp = "v=0 offer"}};
}

inline VoiceEvent link_state(std::int64_t user, LinkPhase phase) {
  return {ev::LinkState{.user = uid(user), .phase = phase}};
}

// The model of user `me` in channel 10 with the roster's members in that order, every
// link the roster opened at phase 0.
struct Call {
  VoiceModel model;
  VoiceActions joined;
  VoiceActions rostered;

  // Ready comes first because it tells the model its own id, and the join must precede the roster,
  // since a roster that arrives outside a call changes nothing. The actions of both steps are kept
  // for tests to check.
  Call(std::int64_t me, std::vector<std::int64_t> members, Instant now = T0,
       std::uint32_t proto = 2) {
    model.apply_server_msg(ready(me, proto), now);
    joined = model.join(chan(10), now);
    rostered = model.apply_server_msg(roster(10, std::move(members)), now);
  }
  const FriendLink& link(std::int64_t user) const {
    const FriendLink* l = model.link(uid(user));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The test is marked failed and goes on with an empty record
    // instead of dereferencing null.
    EXPECT_NE(l, nullptr) << "no link for " << user;
    static const FriendLink none;
    return l ? *l : none;
  }
  // Hands nothing back; tests see the effect in the link's fields, the summary, the link notes or
  // the next tick.
  void phase(std::int64_t user, LinkPhase p, Instant now) {
    model.apply_event(link_state(user, p), now);
  }
};

}  // namespace zarnu::voice::model::testing
