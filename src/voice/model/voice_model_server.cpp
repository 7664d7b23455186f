// Server messages: rejoin or resume after a reconnect, the mesh rule of the rosters, and
// the friends' signalling routed to the engine.
#include <algorithm>

#include "log/log.hpp"
#include "voice/model/voice_model.hpp"

namespace zarnu::voice::model {

namespace c = commands::cmd;
namespace client = net::proto::client;
namespace server = net::proto::server;

namespace {

constexpr std::string_view TARGET = "zarnu_client::voice::model";

bool contains(const std::vector<UserId>& ids, UserId user) {
  return std::ranges::find(ids, user) != ids.end();
}

// Lets std::visit choose a lambda by message type. Without a catch-all, a new message kind must be
// given a branch here before the code compiles.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string id_text(UserId user) {
  return fmt::format("{}", user.value);
}

}  // namespace

// At the deadline itself this is already false, and tick() expires the window at that same
// instant, so the two never disagree.
bool VoiceModel::resume_pending(Instant now) const {
  return resume_deadline_ && now < *resume_deadline_;
}

VoiceActions VoiceModel::apply_server_msg(const ServerMsg& msg, Instant now) {
  return std::visit(
      Overloaded{
          [&](const server::Ready& m) -> VoiceActions { return on_ready(m, now); },
          [&](const server::Presence& m) -> VoiceActions {
            auto* l = links();
            // Only a friend going offline while we hold a link to them matters. members_ is left
            // as it is until the next roster replaces it.
            if (m.online || !l || !l->contains(m.user.id)) return {};
            l->erase(m.user.id);
            return {cmd(c::CloseLink{m.user.id})};
          },
          [&](const server::VoiceRoster& m) -> VoiceActions { return on_roster(m, now); },
          [&](const server::RtcOffer& m) -> VoiceActions { return on_offer(m, now); },
          [&](const server::RtcAnswer& m) -> VoiceActions {
            auto* l = links();
            // An answer or candidate can arrive after its link was closed; without a link it is
            // dropped here and doesn't reach the engine.
            if (!l || !l->contains(m.from)) return {};
            return {cmd(c::RemoteAnswer{.sdp = m.sdp, .from = m.from})};
          },
          [&](const server::RtcIce& m) -> VoiceActions {
            auto* l = links();
            if (!l || !l->contains(m.from)) return {};
            return {cmd(c::RemoteCandidate{.candidate = m.candidate, .from = m.from})};
          },
          [&](const server::Error& m) -> VoiceActions {
            // These codes end an attempt to join, and only while the state is still Joining. The
            // same code during a call changes nothing.
            if (m.code != "not_in_voice" && m.code != "channel_not_found" &&
                m.code != "not_voice_channel")
              return {};
            if (!std::holds_alternative<state::Joining>(state_)) return {};
            voice_notice_ = m.message;
            state_ = state::None{};
            return close_audio_if_open();
          },
          [&](const server::EchoBlamed& m) -> VoiceActions {
            log::warn(TARGET, "a friend's client says our microphone returns the call (echo)",
                      {{"by", id_text(m.by)}});
            echo_heard_at_ = now;
            return {};
          },
          // Nothing for the call model to do.
          [](const server::MsgNew&) -> VoiceActions { return {}; },
          [](const server::ProfileUpdated&) -> VoiceActions { return {}; },
          [](const server::MsgEdited&) -> VoiceActions { return {}; },
          [](const server::MsgDeleted&) -> VoiceActions { return {}; },
          [](const server::VoiceState&) -> VoiceActions { return {}; },
          [](const server::ChannelCreated&) -> VoiceActions { return {}; },
          [](const server::ChannelRenamed&) -> VoiceActions { return {}; },
          [](const server::Activity&) -> VoiceActions { return {}; },
          [](const server::StreamState&) -> VoiceActions { return {}; },
          [](const server::DebugAudioRequest&) -> VoiceActions { return {}; },
          [](const server::StreamViewers&) -> VoiceActions { return {}; },
          [](const server::StreamWatch&) -> VoiceActions { return {}; },
          [](const server::StreamLeave&) -> VoiceActions { return {}; },
          [](const server::StreamOffer&) -> VoiceActions { return {}; },
          [](const server::StreamAnswer&) -> VoiceActions { return {}; },
          [](const server::StreamIce&) -> VoiceActions { return {}; },
      },
      msg.value);
}

// After a reconnect the call either resumes or starts over. If we are in a call and the server
// offers resume, the links stay and only the join is sent. Otherwise the state goes back to
// Joining, which discards the link table, so the engine must hang up everything before the new
// join.
VoiceActions VoiceModel::on_ready(const server::Ready& msg, Instant now) {
  proto_version_ = msg.proto_version;
  me_ = msg.me.id;
  const auto ch = channel();
  if (!ch) return {};
  VoiceActions out;
  if (in_call() && msg.voice_resume) {
    // A second reconnect inside the window keeps the members the first one remembered.
    if (!resume_pending(now)) resume_members_.clear();
    // Adds without duplicates. If the first reconnect remembered A and B and the roster since then
    // lists only A, a second one inside the window still remembers B.
    for (const UserId m : members_)
      if (!contains(resume_members_, m)) resume_members_.push_back(m);
    // Each resumed reconnect starts the window anew. Until it ends, on_roster() closes no links
    // and on_offer() also accepts the remembered members.
    resume_deadline_ = now + RESUME_WINDOW;
    out.push_back(send({client::VoiceJoin{.channel_id = *ch, .resume = true}}));
  } else {
    state_ = state::Joining{*ch};
    out.push_back(cmd(c::HangUpAll{}));
    out.push_back(send({client::VoiceJoin{.channel_id = *ch, .resume = false}}));
  }
  // Sent after the join, and only when there is something to tell: neither muted nor deafened
  // sends nothing.
  if (audio_.muted || audio_.deafened) add_voice_state(out);
  return out;
}

VoiceActions VoiceModel::on_roster(const server::VoiceRoster& msg, Instant now) {
  // Built apart from unreachable_, because the end of the function compares the old set with the
  // new one. We never put ourselves in it once our id is known.
  std::set<UserId> next_unreachable;
  for (const auto& s : msg.states)
    if (s.unreachable && s.user != me_) next_unreachable.insert(s.user);
  for (const UserId u : msg.suspended)
    if (u != me_) next_unreachable.insert(u);

  const auto ch = channel();
  // A roster for another channel changes nothing, not even the unreachable set.
  if (!ch || *ch != msg.channel_id) return {};

  const auto mine = me_ ? std::ranges::find(msg.members, *me_) : msg.members.end();
  // Our own id missing from the roster, or not known yet, ends the call. The summary is finished
  // while state_ still holds the call, and only then is the state cleared.
  if (mine == msg.members.end()) {
    voice_notice_ = std::string(TAKEN_OVER);
    finish_summary(now);
    state_ = state::None{};
    VoiceActions out{cmd(c::HangUpAll{})};
    for (auto& a : close_audio_if_open()) out.push_back(std::move(a));
    return out;
  }
  const auto k = static_cast<std::size_t>(mine - msg.members.begin());
  std::map<UserId, FriendLink> table;
  // Takes the existing links out so they carry over into the new state; when we were only joining,
  // the table starts empty.
  if (auto* l = links()) table = std::move(*l);
  members_ = msg.members;

  VoiceActions out;
  // During a resume, missing members may be reconnecting too, so their links stay. tick() closes
  // the leftovers when the window ends.
  if (!resume_pending(now)) {
    for (auto it = table.begin(); it != table.end();) {
      if (contains(msg.members, it->first)) {
        ++it;
        continue;
      }
      out.push_back(cmd(c::CloseLink{it->first}));
      it = table.erase(it);
    }
  }
  for (std::size_t i = 0; i < msg.members.size(); ++i) {
    if (i == k) continue;
    const UserId m = msg.members[i];
    // The later member in the list calls the earlier one, so each pair has one caller. With
    // members A, us, B we are at index 1: we call A at 0, and B at 2 calls us.
    const bool they_call = i > k;
    if (auto it = table.find(m); it != table.end()) {
      FriendLink& link = it->second;
      // An unchanged role leaves the link untouched, so a repeated roster doesn't disturb calls
      // under way.
      if (link.they_call == they_call) continue;
      link.they_call = they_call;  // the roles flipped
      // When the calling falls to us, a connected link is kept as it is, and a friend who can't be
      // reached is not called yet.
      if (!they_call && !link.connected() && !next_unreachable.contains(m)) {
        link.reset(now);
        link.retries = 0;
        out.push_back(cmd(c::Call{m}));
      }
    } else {
      table.emplace(m, FriendLink::fresh(they_call, now));
      if (!they_call) out.push_back(cmd(c::Call{m}));
    }
  }
  state_ = state::InCall{msg.channel_id, std::move(table)};
  auto& links_now = std::get<state::InCall>(state_).links;
  // tick() skips friends in unreachable_, so those who have just left the set get their call here,
  // provided calling is our part and the link is not up.
  for (const UserId m : unreachable_) {
    if (next_unreachable.contains(m)) continue;
    auto it = links_now.find(m);
    if (it == links_now.end() || it->second.they_call || it->second.connected()) continue;
    it->second.reset(now);
    it->second.retries = 0;
    out.push_back(cmd(c::Call{m}));
  }
  unreachable_ = std::move(next_unreachable);
  return out;
}

VoiceActions VoiceModel::on_offer(const server::RtcOffer& msg, Instant now) {
  auto* l = links();
  if (!l || msg.from == me_) return {};
  // During a resume, a friend who has not rejoined yet may already send an offer, so the
  // remembered members count as well.
  const bool in_room =
      contains(members_, msg.from) || (resume_pending(now) && contains(resume_members_, msg.from));
  if (!in_room) {
    log::info(TARGET, "offer from outside the room; ignored", {{"from", id_text(msg.from)}});
    return {};
  }
  if (me_) {
    const auto ours = std::ranges::find(members_, *me_);
    const auto theirs = std::ranges::find(members_, msg.from);
    // An earlier member is ours to call, so their offer is refused; otherwise both ends could
    // negotiate at once. A remembered friend who is not in members_ has no position and passes
    // this check.
    if (ours != members_.end() && theirs != members_.end() && theirs < ours) {
      log::info(TARGET, "offer from a member we call; ignored", {{"from", id_text(msg.from)}});
      return {};
    }
  }
  const auto it = l->find(msg.from);
  // A new link is created with the friend as caller; an existing one is renewed for the new
  // negotiation.
  FriendLink next = it == l->end() ? FriendLink::fresh(true, now) : it->second.renewed(now);
  (*l)[msg.from] = std::move(next);
  return {cmd(c::RemoteOffer{.sdp = msg.sdp, .from = msg.from})};
}

}  // namespace zarnu::voice::model
