// The session's picture of the server: channels, users, presence, voice rooms,
// activities and profiles as the server announced them, and the loaded chat history per
// channel with its unread count. Operations change it and return the follow-up work
// (history fetches, scrolling, the attention request) for the caller to start, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "net/api_bodies.hpp"
#include "net/proto/records.hpp"
#include "net/proto/server_msg.hpp"

namespace zarnu::app {

using net::proto::Channel;
using net::proto::ChannelId;
using net::proto::ChannelKind;
using net::proto::Message;
using net::proto::MessageId;
using net::proto::Profile;
using net::proto::ServerMsg;
using net::proto::User;
using net::proto::UserId;
using net::proto::VoiceMemberState;

using WallClock = std::chrono::system_clock;
using WallInstant = WallClock::time_point;

// The message list counts as at its newest end within this many logical pixels.
inline constexpr float BOTTOM_DISTANCE = 12.0f;
// An older page is asked for when the list is nearer than this to its oldest end.
inline constexpr float OLDER_PAGE_DISTANCE = 80.0f;

// The loaded history of one channel.
// A change to a channel's message list: the row inserted or edited, by its index then.
struct MessageChange {
  enum class Kind : std::uint8_t { Inserted, Edited } kind = Kind::Inserted;
  std::size_t index = 0;
  bool operator==(const MessageChange&) const = default;
};

struct ChannelStore {
  // By id ascending, no two with the same id. Changed through the functions below, or
  // followed by `touch()`: readers that keep what they computed from the list (the chunk
  // heights) ask what changed since they looked.
  std::vector<Message> messages;
  std::uint32_t unread = 0;
  bool has_more = false;  // older history exists on the server
  bool loaded = false;    // a history page was merged
  bool fetching = false;  // a history request is running

  // Inserts by id; false (and no change) when a message with that id is stored.
  bool insert(Message message);
  // Sets the text and the edit time of the message `id`; false when none is stored.
  bool edit(MessageId id, std::string content, std::int64_t edited_at);
  // Removes the message `id`; false when none is stored.
  bool erase(MessageId id);
  // `messages` was changed directly: readers check all of it again.
  void touch();
  const Message* find(MessageId id) const;

  // Unique in the process and new after every change.
  std::uint64_t revision() const { return revision_; }
  // The inserts and edits after `revision`, in order; none when they are not known (only
  // the last few are kept, and a removal or `touch()` forgets them).
  std::optional<std::vector<MessageChange>> changes_since(std::uint64_t revision) const;

 private:
  static constexpr std::size_t KEPT_CHANGES = 32;
  void changed(std::optional<MessageChange> change);

  std::uint64_t revision_ = next_revision();
  std::uint64_t log_base_ = revision_;  // the revision before the first kept change
  std::vector<std::pair<std::uint64_t, MessageChange>> log_;

  static std::uint64_t next_revision();
};

// The server link as the session sees it. It counts as up only while Online and a link
// sender is present.
struct LinkState {
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Online {
    bool operator==(const Online&) const = default;
  };
  struct Offline {
    std::string reason;
    std::chrono::nanoseconds retry_in{0};
    bool operator==(const Offline&) const = default;
  };

  std::variant<Connecting, Online, Offline> value;

  bool connecting() const { return std::holds_alternative<Connecting>(value); }
  bool online() const { return std::holds_alternative<Online>(value); }
  const Offline* offline() const { return std::get_if<Offline>(&value); }
  bool operator==(const LinkState&) const = default;
};

// Work a directory operation asks for; the caller turns each into a task, in order.
struct ChatFollowUp {
  // One history page: the newest one without `before`, else the page before it.
  struct FetchHistory {
    ChannelId channel;
    std::optional<MessageId> before;
    bool operator==(const FetchHistory&) const = default;
  };
  struct ScrollToNewest {
    bool operator==(const ScrollToNewest&) const = default;
  };
  // The window system's attention request (the taskbar flash).
  struct RequestAttention {
    bool operator==(const RequestAttention&) const = default;
  };
  // The avatars of the known profiles that are not fetched yet.
  struct FetchAvatars {
    bool operator==(const FetchAvatars&) const = default;
  };

  std::variant<FetchHistory, ScrollToNewest, RequestAttention, FetchAvatars> value;
  bool operator==(const ChatFollowUp&) const = default;
};

using FollowUps = std::vector<ChatFollowUp>;

class ServerDirectory {
 public:
  // Empty lists and maps, no channel open, Connecting, following the newest end.
  explicit ServerDirectory(User me);

  // Applies one server message; kinds the directory does not keep change nothing.
  // `now` stamps the start of an activity.
  FollowUps apply(ServerMsg msg, WallInstant now);
  FollowUps apply(ServerMsg msg) { return apply(std::move(msg), WallClock::now()); }

  // Moves the user out of every voice room (dropping rooms left empty) and into
  // `channel`'s; without a channel the user's voice member state goes too.
  void set_voice_channel(UserId user, std::optional<ChannelId> channel);

  // Opens a listed channel: following the newest end, its unread count 0, and its first
  // history page asked for once (afterwards just a scroll to the newest). An unlisted id
  // changes nothing.
  FollowUps select_channel(ChannelId channel);

  // Merges a history page (`older`: it was asked with a before id). True when the unread
  // count stayed (an older page, or the open channel at its newest end).
  bool merge_history(ChannelId channel, bool older, const net::api::HistoryResponse& page);
  // A history request failed: the channel may be asked again.
  void clear_fetching(ChannelId channel);
  // Follow the newest end again; the open channel's unread count becomes 0.
  FollowUps jump_to_latest();
  // At the newest end within BOTTOM_DISTANCE; there the open channel's unread count is 0.
  void set_bottom_distance(float distance);
  // With messages stored: marks the channel fetching and gives its oldest message id.
  std::optional<MessageId> begin_older_fetch(ChannelId channel);
  // Replaces the channel with the same id in place, else inserts it at its sorted place.
  void upsert_channel(const Channel& channel);

  const ChannelStore* channel_store(ChannelId channel) const;
  std::uint32_t unread_count(ChannelId channel) const;
  std::uint32_t total_unread() const;
  const Channel* find_channel(ChannelId channel) const;
  // The open channel when it is listed.
  const Channel* selected_channel() const;
  std::optional<ChannelId> voice_channel_of(UserId user) const;
  const Profile* profile_of(UserId user) const;
  bool link_online() const { return link_state.online(); }

  // The link is being made again (a new connection waits for "ready").
  void set_connecting();
  // The values of a disconnection; the reason before it is dropped.
  void set_offline(std::string reason, std::chrono::nanoseconds retry_in);

  User me;
  std::optional<ChannelId> current_channel;
  std::vector<Channel> channels;
  std::vector<User> online;  // by id ascending once changed
  std::vector<User> users;   // every known user
  LinkState link_state;
  std::map<ChannelId, ChannelStore> stores;
  std::map<ChannelId, std::vector<UserId>> voice_rooms;  // members in room order
  std::unordered_map<UserId, VoiceMemberState> voice_states;
  std::unordered_map<UserId, std::string> activities;
  std::unordered_map<UserId, WallInstant> activity_since;
  std::unordered_map<UserId, Profile> profiles;
  bool stick_to_newest = true;  // the message list shows its newest end
  bool message_edits = false;
  bool profiles_supported = false;
  // Entries a message would have added beyond the listed limits (the first is logged).
  std::size_t over_limit_dropped = 0;

 private:
  // Room for a new entry in a list of `size`: false (counted) at `limit`.
  bool room_for(std::size_t size, std::size_t limit, std::string_view what);
  FollowUps apply_ready(net::proto::server::Ready ready);
  FollowUps apply_msg_new(Message message);
  void apply_presence(const net::proto::server::Presence& presence);
  void apply_voice_roster(const net::proto::server::VoiceRoster& roster);
  void apply_activity(const net::proto::server::Activity& activity, WallInstant now);
  ChannelStore& store(ChannelId channel) { return stores[channel]; }
};

}  // namespace zarnu::app
