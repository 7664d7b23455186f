#include "app/directory.hpp"
#include "app/overloaded.hpp"

#include <atomic>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "log/log.hpp"

namespace zarnu::app {

namespace server = net::proto::server;
using net::proto::MAX_LISTED_CHANNELS;
using net::proto::MAX_LISTED_USERS;

namespace {

constexpr std::string_view TARGET = "zarnu_client::app::directory";

bool sorts_before(const Channel& a, const Channel& b) {
  return std::pair(a.position, a.id) < std::pair(b.position, b.id);
}

void sort_by_id(std::vector<User>& users) {
  std::ranges::stable_sort(users, {}, &User::id);
}

bool holds_user(const std::vector<User>& users, UserId id) {
  return std::ranges::any_of(users, [&](const User& u) { return u.id == id; });
}

bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

}  // namespace

// ---- ChannelStore ----

std::uint64_t ChannelStore::next_revision() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

void ChannelStore::changed(std::optional<MessageChange> change) {
  revision_ = next_revision();
  if (!change) {
    log_.clear();
    log_base_ = revision_;
    return;
  }
  if (log_.size() == KEPT_CHANGES) {
    log_base_ = log_.front().first;
    log_.erase(log_.begin());
  }
  log_.emplace_back(revision_, *change);
}

bool ChannelStore::insert(Message message) {
  auto at = std::ranges::lower_bound(messages, message.id, {}, &Message::id);
  if (at != messages.end() && at->id == message.id) return false;
  const auto index = static_cast<std::size_t>(at - messages.begin());
  messages.insert(at, std::move(message));
  changed(MessageChange{MessageChange::Kind::Inserted, index});
  return true;
}

bool ChannelStore::edit(MessageId id, std::string content, std::int64_t edited_at) {
  auto at = std::ranges::lower_bound(messages, id, {}, &Message::id);
  if (at == messages.end() || at->id != id) return false;
  at->content = std::move(content);
  at->edited_at = edited_at;
  changed(
      MessageChange{MessageChange::Kind::Edited, static_cast<std::size_t>(at - messages.begin())});
  return true;
}

bool ChannelStore::erase(MessageId id) {
  auto at = std::ranges::lower_bound(messages, id, {}, &Message::id);
  if (at == messages.end() || at->id != id) return false;
  messages.erase(at);
  changed(std::nullopt);
  return true;
}

void ChannelStore::touch() {
  changed(std::nullopt);
}

std::optional<std::vector<MessageChange>> ChannelStore::changes_since(
    std::uint64_t revision) const {
  std::vector<MessageChange> out;
  if (revision == revision_) return out;
  std::size_t from = 0;
  if (revision != log_base_) {
    auto seen = std::ranges::find(log_, revision, &std::pair<std::uint64_t, MessageChange>::first);
    if (seen == log_.end()) return std::nullopt;
    from = static_cast<std::size_t>(seen - log_.begin()) + 1;
  }
  for (std::size_t i = from; i < log_.size(); ++i) out.push_back(log_[i].second);
  return out;
}

const Message* ChannelStore::find(MessageId id) const {
  auto at = std::ranges::lower_bound(messages, id, {}, &Message::id);
  return at != messages.end() && at->id == id ? &*at : nullptr;
}

// ---- ServerDirectory ----

ServerDirectory::ServerDirectory(User me) : me(std::move(me)) {}

FollowUps ServerDirectory::apply(ServerMsg msg, WallInstant now) {
  return std::visit(
      Overloaded{
          [&](server::Ready& m) -> FollowUps { return apply_ready(std::move(m)); },
          [&](server::MsgNew& m) -> FollowUps { return apply_msg_new(std::move(m.message)); },
          [&](server::ProfileUpdated& m) -> FollowUps {
            const UserId user = m.profile.user;
            if (!profiles.contains(user) &&
                !room_for(profiles.size(), MAX_LISTED_USERS, "profiles"))
              return {};
            profiles.insert_or_assign(user, std::move(m.profile));
            return {ChatFollowUp{ChatFollowUp::FetchAvatars{}}};
          },
          [&](server::MsgEdited& m) -> FollowUps {
            if (auto it = stores.find(m.channel_id); it != stores.end())
              it->second.edit(m.id, std::move(m.content), m.edited_at);
            return {};
          },
          [&](server::MsgDeleted& m) -> FollowUps {
            if (auto it = stores.find(m.channel_id); it != stores.end()) it->second.erase(m.id);
            return {};
          },
          [&](server::Presence& m) -> FollowUps {
            apply_presence(m);
            return {};
          },
          [&](server::VoiceRoster& m) -> FollowUps {
            apply_voice_roster(m);
            return {};
          },
          [&](server::VoiceState& m) -> FollowUps {
            const auto previous = voice_states.find(m.user);
            if (previous == voice_states.end() &&
                !room_for(voice_states.size(), MAX_LISTED_USERS, "voice states"))
              return {};
            const bool unreachable = previous != voice_states.end() && previous->second.unreachable;
            voice_states.insert_or_assign(
                m.user, VoiceMemberState{m.user, m.muted, m.deafened, unreachable});
            return {};
          },
          [&](server::ChannelCreated& m) -> FollowUps {
            if (find_channel(m.channel.id) == nullptr &&
                !room_for(channels.size(), MAX_LISTED_CHANNELS, "channels"))
              return {};
            upsert_channel(m.channel);
            return {};
          },
          [&](server::ChannelRenamed& m) -> FollowUps {
            auto it = std::ranges::find(channels, m.id, &Channel::id);
            if (it != channels.end()) it->name = std::move(m.name);
            return {};
          },
          [&](server::Activity& m) -> FollowUps {
            apply_activity(m, now);
            return {};
          },
          // The call and stream models and the window take these.
          [&](server::RtcOffer&) -> FollowUps { return {}; },
          [&](server::RtcAnswer&) -> FollowUps { return {}; },
          [&](server::RtcIce&) -> FollowUps { return {}; },
          [&](server::Error&) -> FollowUps { return {}; },
          [&](server::StreamState&) -> FollowUps { return {}; },
          [&](server::DebugAudioRequest&) -> FollowUps { return {}; },
          [&](server::EchoBlamed&) -> FollowUps { return {}; },
          [&](server::StreamViewers&) -> FollowUps { return {}; },
          [&](server::StreamWatch&) -> FollowUps { return {}; },
          [&](server::StreamLeave&) -> FollowUps { return {}; },
          [&](server::StreamOffer&) -> FollowUps { return {}; },
          [&](server::StreamAnswer&) -> FollowUps { return {}; },
          [&](server::StreamIce&) -> FollowUps { return {}; },
      },
      msg.value);
}

FollowUps ServerDirectory::apply_ready(server::Ready ready) {
  me = std::move(ready.me);
  message_edits = ready.message_edits;
  profiles_supported = ready.profiles.has_value();

  profiles.clear();
  if (ready.profiles) {
    for (auto& p : *ready.profiles) {
      const UserId user = p.user;
      profiles.insert_or_assign(user, std::move(p));
    }
  }

  std::unordered_map<UserId, std::string> next_activities;
  if (ready.activities) {
    for (auto& a : *ready.activities) next_activities.insert_or_assign(a.user, std::move(a.name));
  }
  std::erase_if(activity_since, [&](const auto& entry) {
    const auto before = activities.find(entry.first);
    const auto after = next_activities.find(entry.first);
    return before == activities.end() || after == next_activities.end() ||
           before->second != after->second;
  });
  activities = std::move(next_activities);

  channels = std::move(ready.channels);
  users = ready.users.empty() ? ready.online : std::move(ready.users);
  online = std::move(ready.online);

  voice_rooms.clear();
  voice_states.clear();
  for (auto& room : ready.voice) {
    for (const auto& state : room.states) voice_states.insert_or_assign(state.user, state);
    voice_rooms.insert_or_assign(room.channel_id, std::move(room.members));
  }

  link_state = LinkState{LinkState::Online{}};

  if (!current_channel || !find_channel(*current_channel)) {
    auto text = std::ranges::find(channels, ChannelKind::Text, &Channel::kind);
    current_channel = text != channels.end() ? std::optional<ChannelId>(text->id) : std::nullopt;
  }

  // The newest page of the open channel first, then of every other channel seen before,
  // to be merged with what is stored.
  FollowUps out;
  if (current_channel) {
    store(*current_channel).fetching = true;
    out.push_back(ChatFollowUp{ChatFollowUp::FetchHistory{*current_channel, std::nullopt}});
  }
  for (auto& [id, s] : stores) {  // by id ascending
    if (id == current_channel || !s.loaded || s.fetching) continue;
    s.fetching = true;
    out.push_back(ChatFollowUp{ChatFollowUp::FetchHistory{id, std::nullopt}});
  }
  if (!profiles.empty()) out.push_back(ChatFollowUp{ChatFollowUp::FetchAvatars{}});
  return out;
}

FollowUps ServerDirectory::apply_msg_new(Message message) {
  const ChannelId channel = message.channel_id;
  const bool own = message.author_id == me.id;
  ChannelStore& s = store(channel);
  if (!s.insert(std::move(message))) return {};

  const bool on_screen = current_channel == channel;
  if (!own) {
    if (on_screen && stick_to_newest)
      return {ChatFollowUp{ChatFollowUp::ScrollToNewest{}},
              ChatFollowUp{ChatFollowUp::RequestAttention{}}};
    ++s.unread;
    return {ChatFollowUp{ChatFollowUp::RequestAttention{}}};
  }
  if (!on_screen) return {};
  stick_to_newest = true;
  return {ChatFollowUp{ChatFollowUp::ScrollToNewest{}}};
}

bool ServerDirectory::room_for(std::size_t size, std::size_t limit, std::string_view what) {
  if (size < limit) return true;
  if (++over_limit_dropped == 1)
    log::warn(TARGET, "the server names more than this client takes; the rest is not shown",
              {{"list", std::string(what)}, {"limit", std::to_string(limit)}});
  return false;
}

void ServerDirectory::apply_presence(const server::Presence& presence) {
  const UserId id = presence.user.id;
  if (!holds_user(users, id) && !room_for(users.size(), MAX_LISTED_USERS, "users")) return;
  set_voice_channel(id, presence.online ? presence.voice_channel : std::nullopt);
  std::erase_if(online, [&](const User& u) { return u.id == id; });
  if (!holds_user(users, id)) {
    users.push_back(presence.user);
    sort_by_id(users);
  }
  if (presence.online) {
    online.push_back(presence.user);
    sort_by_id(online);
  } else {
    activities.erase(id);
    activity_since.erase(id);
  }
}

void ServerDirectory::apply_voice_roster(const server::VoiceRoster& roster) {
  // The members leave every other room in one pass: a room can hold thousands.
  const std::unordered_set<UserId> members(roster.members.begin(), roster.members.end());
  for (auto it = voice_rooms.begin(); it != voice_rooms.end();) {
    if (it->first != roster.channel_id)
      std::erase_if(it->second, [&](UserId u) { return members.contains(u); });
    it = it->second.empty() ? voice_rooms.erase(it) : std::next(it);
  }
  if (roster.members.empty())
    voice_rooms.erase(roster.channel_id);
  else
    voice_rooms.insert_or_assign(roster.channel_id, roster.members);
  for (const auto& state : roster.states)
    if (voice_states.contains(state.user) ||
        room_for(voice_states.size(), MAX_LISTED_USERS, "voice states"))
      voice_states.insert_or_assign(state.user, state);
}

void ServerDirectory::apply_activity(const server::Activity& activity, WallInstant now) {
  if (activity.name && !blank(*activity.name)) {
    auto current = activities.find(activity.user);
    if (current == activities.end() && !room_for(activities.size(), MAX_LISTED_USERS, "activities"))
      return;
    if (current == activities.end() || current->second != *activity.name)
      activity_since.insert_or_assign(activity.user, now);
    activities.insert_or_assign(activity.user, *activity.name);
  } else {
    activities.erase(activity.user);
    activity_since.erase(activity.user);
  }
}

void ServerDirectory::set_voice_channel(UserId user, std::optional<ChannelId> channel) {
  for (auto it = voice_rooms.begin(); it != voice_rooms.end();) {
    std::erase(it->second, user);
    it = it->second.empty() ? voice_rooms.erase(it) : std::next(it);
  }
  if (channel)
    voice_rooms[*channel].push_back(user);
  else
    voice_states.erase(user);
}

FollowUps ServerDirectory::select_channel(ChannelId channel) {
  if (!find_channel(channel)) return {};
  current_channel = channel;
  stick_to_newest = true;
  ChannelStore& s = store(channel);
  s.unread = 0;
  if (s.loaded || s.fetching) return {ChatFollowUp{ChatFollowUp::ScrollToNewest{}}};
  s.fetching = true;
  return {ChatFollowUp{ChatFollowUp::FetchHistory{channel, std::nullopt}}};
}

bool ServerDirectory::merge_history(ChannelId channel, bool older,
                                    const net::api::HistoryResponse& page) {
  const bool on_screen_at_bottom = current_channel == channel && stick_to_newest;
  ChannelStore& s = store(channel);
  s.loaded = true;
  s.fetching = false;

  // The page's has_more speaks for the history before the stored messages when the page
  // reaches back to them (or nothing is stored, or it was asked as an older page).
  if (s.messages.empty() || older ||
      (!page.messages.empty() &&
       std::ranges::min(page.messages, {}, &Message::id).id <= s.messages.front().id))
    s.has_more = page.has_more;

  std::vector<const Message*> in_order;
  in_order.reserve(page.messages.size());
  for (const auto& m : page.messages) in_order.push_back(&m);
  std::ranges::stable_sort(in_order, {}, [](const Message* m) { return m->id; });

  std::uint32_t from_others = 0;
  for (const Message* m : in_order) {
    if (s.insert(*m) && m->author_id != me.id) ++from_others;
  }

  if (older || on_screen_at_bottom) return true;
  s.unread += from_others;
  return false;
}

void ServerDirectory::clear_fetching(ChannelId channel) {
  if (auto it = stores.find(channel); it != stores.end()) it->second.fetching = false;
}

FollowUps ServerDirectory::jump_to_latest() {
  stick_to_newest = true;
  if (current_channel) {
    if (auto it = stores.find(*current_channel); it != stores.end()) it->second.unread = 0;
  }
  return {ChatFollowUp{ChatFollowUp::ScrollToNewest{}}};
}

void ServerDirectory::set_bottom_distance(float distance) {
  stick_to_newest = distance <= BOTTOM_DISTANCE;
  if (stick_to_newest && current_channel) {
    if (auto it = stores.find(*current_channel); it != stores.end()) it->second.unread = 0;
  }
}

std::optional<MessageId> ServerDirectory::begin_older_fetch(ChannelId channel) {
  auto it = stores.find(channel);
  if (it == stores.end() || it->second.messages.empty()) return std::nullopt;
  it->second.fetching = true;
  return it->second.messages.front().id;
}

void ServerDirectory::upsert_channel(const Channel& channel) {
  if (auto it = std::ranges::find(channels, channel.id, &Channel::id); it != channels.end()) {
    *it = channel;
    return;
  }
  auto at =
      std::ranges::find_if(channels, [&](const Channel& c) { return sorts_before(channel, c); });
  channels.insert(at, channel);
}

const ChannelStore* ServerDirectory::channel_store(ChannelId channel) const {
  auto it = stores.find(channel);
  return it != stores.end() ? &it->second : nullptr;
}

std::uint32_t ServerDirectory::unread_count(ChannelId channel) const {
  const ChannelStore* s = channel_store(channel);
  return s ? s->unread : 0;
}

std::uint32_t ServerDirectory::total_unread() const {
  return std::accumulate(
      stores.begin(), stores.end(), std::uint32_t{0},
      [](std::uint32_t sum, const auto& entry) { return sum + entry.second.unread; });
}

const Channel* ServerDirectory::find_channel(ChannelId channel) const {
  auto it = std::ranges::find(channels, channel, &Channel::id);
  return it != channels.end() ? &*it : nullptr;
}

const Channel* ServerDirectory::selected_channel() const {
  return current_channel ? find_channel(*current_channel) : nullptr;
}

std::optional<ChannelId> ServerDirectory::voice_channel_of(UserId user) const {
  for (const auto& [channel, members] : voice_rooms) {
    if (std::ranges::find(members, user) != members.end()) return channel;
  }
  return std::nullopt;
}

const Profile* ServerDirectory::profile_of(UserId user) const {
  auto it = profiles.find(user);
  return it != profiles.end() ? &it->second : nullptr;
}

void ServerDirectory::set_connecting() {
  link_state = LinkState{LinkState::Connecting{}};
}

void ServerDirectory::set_offline(std::string reason, std::chrono::nanoseconds retry_in) {
  link_state = LinkState{LinkState::Offline{std::move(reason), retry_in}};
}

}  // namespace zarnu::app
