// What the server sends: one JSON object {"t": tag, "d": content} per WebSocket text
// frame, "t" and "d" in either order.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/fields.hpp"
#include "net/proto/records.hpp"

namespace zarnu::net::proto {

namespace server {

// The one variant the link session acts on itself: once it passes `over_limits` it sets the
// session's `saw_ready`, and when it does not pass, the connection ends, while other messages over
// a limit are just dropped.
struct Ready {
  std::uint32_t proto_version = 0;
  User me;
  std::vector<Channel> channels;
  std::vector<User> online;
  std::vector<User> users;
  std::vector<VoiceRoom> voice;
  std::vector<IceServer> ice;
  // An optional list keeps "not sent" apart from "sent but empty": the first leaves no vector, the
  // second an empty one. `users`, `voice` and `ice` are plain vectors, so a consumer sees the same
  // empty list in both cases.
  std::optional<std::vector<UserActivity>> activities;
  std::optional<std::vector<LiveStream>> streams;
  std::vector<std::string> upload_types;
  // This flag, `voice_resume` and `debug_audio` are read as defaulted, so a "ready" without these
  // keys leaves them false instead of failing the read.
  bool message_edits = false;
  std::optional<std::vector<Profile>> profiles;
  bool voice_resume = false;
  bool debug_audio = false;
  bool operator==(const Ready&) const = default;
};
// std::type_identity<Ready> brings the namespace of Ready into argument-dependent lookup, so
// generic code elsewhere can call json_schema unqualified and reach this overload. That works only
// while the function stays in the same namespace as its struct.
constexpr auto json_schema(std::type_identity<Ready>) {
  using S = Ready;
  // Each entry ties a wire key to a field through a pointer to member: renaming the C++ field
  // leaves the protocol alone, while changing the string changes it. Only the first four keys are
  // required.
  return json::schema<S>(
      "struct variant ServerMsg::Ready", json::Form::ObjectOnly,
      json::required("proto_version", &S::proto_version), json::required("me", &S::me),
      json::required("channels", &S::channels), json::required("online", &S::online),
      json::defaulted("users", &S::users), json::defaulted("voice", &S::voice),
      json::defaulted("ice", &S::ice), json::optional("activities", &S::activities),
      json::optional("streams", &S::streams), json::defaulted("upload_types", &S::upload_types),
      json::defaulted("message_edits", &S::message_edits), json::optional("profiles", &S::profiles),
      json::defaulted("voice_resume", &S::voice_resume),
      json::defaulted("debug_audio", &S::debug_audio));
}

// The two variants whose whole content is a record.
struct MsgNew {
  // There is no schema for this struct, because "d" is the Message object itself and not an object
  // with a "message" key. ProfileUpdated works the same way with its Profile.
  Message message;
  bool operator==(const MsgNew&) const = default;
};
struct ProfileUpdated {
  Profile profile;
  bool operator==(const ProfileUpdated&) const = default;
};

struct MsgEdited {
  MessageId id;
  ChannelId channel_id;
  std::string content;
  // The 0 is only the value before reading: the key is required, so a frame without it is refused
  // and does not arrive with a zero time.
  std::int64_t edited_at = 0;
  bool operator==(const MsgEdited&) const = default;
};
constexpr auto json_schema(std::type_identity<MsgEdited>) {
  using S = MsgEdited;
  return json::schema<S>("struct variant ServerMsg::MsgEdited", json::Form::ObjectOnly,
                         json::required("id", &S::id), json::required("channel_id", &S::channel_id),
                         json::required("content", &S::content),
                         json::required("edited_at", &S::edited_at));
}

struct MsgDeleted {
  MessageId id;
  ChannelId channel_id;
  bool operator==(const MsgDeleted&) const = default;
};
constexpr auto json_schema(std::type_identity<MsgDeleted>) {
  using S = MsgDeleted;
  return json::schema<S>("struct variant ServerMsg::MsgDeleted", json::Form::ObjectOnly,
                         json::required("id", &S::id),
                         json::required("channel_id", &S::channel_id));
}

struct Presence {
  User user;
  bool online = false;
  // Nothing in this type ties the channel to `online`, so a consumer has to cope with a channel
  // while `online` is false and with no channel while it is true.
  std::optional<ChannelId> voice_channel;
  bool operator==(const Presence&) const = default;
};
constexpr auto json_schema(std::type_identity<Presence>) {
  using S = Presence;
  return json::schema<S>("struct variant ServerMsg::Presence", json::Form::ObjectOnly,
                         json::required("user", &S::user), json::required("online", &S::online),
                         json::optional("voice_channel", &S::voice_channel));
}

struct VoiceRoster {
  ChannelId channel_id;
  std::vector<UserId> members;
  // The length of this list is not tied to that of `members`: it is defaulted, so it can be empty
  // beside a full member list. Do not index one with a position from the other.
  std::vector<VoiceMemberState> states;
  // Nothing here checks that these ids also occur in `members`.
  std::vector<UserId> suspended;
  bool operator==(const VoiceRoster&) const = default;
};
constexpr auto json_schema(std::type_identity<VoiceRoster>) {
  using S = VoiceRoster;
  return json::schema<S>(
      "struct variant ServerMsg::VoiceRoster", json::Form::ObjectOnly,
      json::required("channel_id", &S::channel_id), json::required("members", &S::members),
      json::defaulted("states", &S::states), json::defaulted("suspended", &S::suspended));
}

// Carries one user's two flags, where VoiceRoster covers a whole channel. It names no channel, so
// code that needs one has to take it from another message.
struct VoiceState {
  UserId user;
  bool muted = false;
  bool deafened = false;
  bool operator==(const VoiceState&) const = default;
};
constexpr auto json_schema(std::type_identity<VoiceState>) {
  using S = VoiceState;
  return json::schema<S>("struct variant ServerMsg::VoiceState", json::Form::ObjectOnly,
                         json::required("user", &S::user), json::required("muted", &S::muted),
                         json::required("deafened", &S::deafened));
}

// Signalling from a peer: an SDP text, or one candidate's JSON text.
struct RtcOffer {
  UserId from;
  std::string sdp;
  bool operator==(const RtcOffer&) const = default;
};
constexpr auto json_schema(std::type_identity<RtcOffer>) {
  using S = RtcOffer;
  return json::schema<S>("struct variant ServerMsg::RtcOffer", json::Form::ObjectOnly,
                         json::required("from", &S::from), json::required("sdp", &S::sdp));
}

// Has the fields of RtcOffer but stays a type of its own. If two alternatives of
// ServerMsg::Variant shared a type, std::get and std::holds_alternative by type would no longer
// compile for it.
struct RtcAnswer {
  UserId from;
  std::string sdp;
  bool operator==(const RtcAnswer&) const = default;
};
constexpr auto json_schema(std::type_identity<RtcAnswer>) {
  using S = RtcAnswer;
  return json::schema<S>("struct variant ServerMsg::RtcAnswer", json::Form::ObjectOnly,
                         json::required("from", &S::from), json::required("sdp", &S::sdp));
}

struct RtcIce {
  UserId from;
  // JSON text inside a JSON string: reading the frame removes only the outer escaping, and whoever
  // uses the candidate parses this text in a second step. A malformed candidate therefore does not
  // make the frame itself unreadable.
  std::string candidate;
  bool operator==(const RtcIce&) const = default;
};
constexpr auto json_schema(std::type_identity<RtcIce>) {
  using S = RtcIce;
  return json::schema<S>("struct variant ServerMsg::RtcIce", json::Form::ObjectOnly,
                         json::required("from", &S::from),
                         json::required("candidate", &S::candidate));
}

// An error the server reports as an ordinary message. It is not how a failed read shows up, which
// is the error side of json::Result, and the session passes it on like other messages without
// ending the connection.
struct Error {
  std::string code;
  std::string message;
  bool operator==(const Error&) const = default;
};
constexpr auto json_schema(std::type_identity<Error>) {
  using S = Error;
  return json::schema<S>("struct variant ServerMsg::Error", json::Form::ObjectOnly,
                         json::required("code", &S::code), json::required("message", &S::message));
}

// Here the record sits one level deeper than in MsgNew, under its own key:
// {"t":"channel_created","d":{"channel":{...}}}.
struct ChannelCreated {
  Channel channel;
  bool operator==(const ChannelCreated&) const = default;
};
constexpr auto json_schema(std::type_identity<ChannelCreated>) {
  using S = ChannelCreated;
  return json::schema<S>("struct variant ServerMsg::ChannelCreated", json::Form::ObjectOnly,
                         json::required("channel", &S::channel));
}

struct ChannelRenamed {
  ChannelId id;
  std::string name;
  bool operator==(const ChannelRenamed&) const = default;
};
constexpr auto json_schema(std::type_identity<ChannelRenamed>) {
  using S = ChannelRenamed;
  return json::schema<S>("struct variant ServerMsg::ChannelRenamed", json::Form::ObjectOnly,
                         json::required("id", &S::id), json::required("name", &S::name));
}

struct Activity {
  UserId user;
  // No name and an empty name are different values here, so test the optional itself and not just
  // the length of the text.
  std::optional<std::string> name;
  bool operator==(const Activity&) const = default;
};
constexpr auto json_schema(std::type_identity<Activity>) {
  using S = Activity;
  return json::schema<S>("struct variant ServerMsg::Activity", json::Form::ObjectOnly,
                         json::required("user", &S::user), json::optional("name", &S::name));
}

// Only `user` and `live` are required. The type allows `live` to be true without a channel or a
// title, so neither may be dereferenced on the strength of `live` alone.
struct StreamState {
  UserId user;
  std::optional<ChannelId> channel_id;
  bool live = false;
  std::optional<std::string> title;
  bool operator==(const StreamState&) const = default;
};
constexpr auto json_schema(std::type_identity<StreamState>) {
  using S = StreamState;
  return json::schema<S>("struct variant ServerMsg::StreamState", json::Form::ObjectOnly,
                         json::required("user", &S::user),
                         json::optional("channel_id", &S::channel_id),
                         json::required("live", &S::live), json::optional("title", &S::title));
}

struct DebugAudioRequest {
  UserId by;
  bool operator==(const DebugAudioRequest&) const = default;
};
constexpr auto json_schema(std::type_identity<DebugAudioRequest>) {
  using S = DebugAudioRequest;
  return json::schema<S>("struct variant ServerMsg::DebugAudioRequest", json::Form::ObjectOnly,
                         json::required("by", &S::by));
}

// Same single field as DebugAudioRequest; the tag, and with it the C++ type, is all that tells the
// two apart.
struct EchoBlamed {
  UserId by;
  bool operator==(const EchoBlamed&) const = default;
};
constexpr auto json_schema(std::type_identity<EchoBlamed>) {
  using S = EchoBlamed;
  return json::schema<S>("struct variant ServerMsg::EchoBlamed", json::Form::ObjectOnly,
                         json::required("by", &S::by));
}

struct StreamViewers {
  UserId streamer;
  // Required, unlike VoiceRoster::states: a stream without viewers has to come as an empty array,
  // and a missing key refuses the message.
  std::vector<UserId> viewers;
  bool operator==(const StreamViewers&) const = default;
};
constexpr auto json_schema(std::type_identity<StreamViewers>) {
  using S = StreamViewers;
  return json::schema<S>("struct variant ServerMsg::StreamViewers", json::Form::ObjectOnly,
                         json::required("streamer", &S::streamer),
                         json::required("viewers", &S::viewers));
}

// Names the viewer alone, so the content does not tell which stream is meant. StreamLeave has the
// same shape and the same limit.
struct StreamWatch {
  UserId viewer;
  bool operator==(const StreamWatch&) const = default;
};
constexpr auto json_schema(std::type_identity<StreamWatch>) {
  using S = StreamWatch;
  return json::schema<S>("struct variant ServerMsg::StreamWatch", json::Form::ObjectOnly,
                         json::required("viewer", &S::viewer));
}

struct StreamLeave {
  UserId viewer;
  bool operator==(const StreamLeave&) const = default;
};
constexpr auto json_schema(std::type_identity<StreamLeave>) {
  using S = StreamLeave;
  return json::schema<S>("struct variant ServerMsg::StreamLeave", json::Form::ObjectOnly,
                         json::required("viewer", &S::viewer));
}

// Holds the same fields as RtcOffer. Code that handles both must dispatch on the alternative,
// since nothing in the content tells the two kinds of signalling apart.
struct StreamOffer {
  UserId from;
  std::string sdp;
  bool operator==(const StreamOffer&) const = default;
};
constexpr auto json_schema(std::type_identity<StreamOffer>) {
  using S = StreamOffer;
  return json::schema<S>("struct variant ServerMsg::StreamOffer", json::Form::ObjectOnly,
                         json::required("from", &S::from), json::required("sdp", &S::sdp));
}

struct StreamAnswer {
  UserId from;
  std::string sdp;
  bool operator==(const StreamAnswer&) const = default;
};
constexpr auto json_schema(std::type_identity<StreamAnswer>) {
  using S = StreamAnswer;
  return json::schema<S>("struct variant ServerMsg::StreamAnswer", json::Form::ObjectOnly,
                         json::required("from", &S::from), json::required("sdp", &S::sdp));
}

struct StreamIce {
  UserId from;
  // StreamOffer and StreamAnswer do without this field. It settles which stream a candidate
  // belongs to: if two users watch each other, a candidate from one of them could concern either
  // stream, and `from` would not say which.
  UserId streamer;
  std::string candidate;
  bool operator==(const StreamIce&) const = default;
};
constexpr auto json_schema(std::type_identity<StreamIce>) {
  using S = StreamIce;
  return json::schema<S>("struct variant ServerMsg::StreamIce", json::Form::ObjectOnly,
                         json::required("from", &S::from), json::required("streamer", &S::streamer),
                         json::required("candidate", &S::candidate));
}

}  // namespace server

// The 24 variants, in tag order.
struct ServerMsg {
  using Variant =
      std::variant<server::Ready, server::MsgNew, server::ProfileUpdated, server::MsgEdited,
                   server::MsgDeleted, server::Presence, server::VoiceRoster, server::VoiceState,
                   server::RtcOffer, server::RtcAnswer, server::RtcIce, server::Error,
                   server::ChannelCreated, server::ChannelRenamed, server::Activity,
                   server::StreamState, server::DebugAudioRequest, server::EchoBlamed,
                   server::StreamViewers, server::StreamWatch, server::StreamLeave,
                   server::StreamOffer, server::StreamAnswer, server::StreamIce>;

  // Runs parallel to Variant: TAGS[i] names alternative i, so index 3 is both MsgEdited and
  // "msg_edited", and index 23 is StreamIce and "stream_ice". A new variant needs an entry at the
  // same position in both lists and a larger array size. Two swapped tags still compile, and so
  // does a missing last one, which leaves an empty string view at the end.
  static constexpr std::array<std::string_view, 24> TAGS = {"ready",
                                                            "msg_new",
                                                            "profile_updated",
                                                            "msg_edited",
                                                            "msg_deleted",
                                                            "presence",
                                                            "voice_roster",
                                                            "voice_state",
                                                            "rtc_offer",
                                                            "rtc_answer",
                                                            "rtc_ice",
                                                            "error",
                                                            "channel_created",
                                                            "channel_renamed",
                                                            "activity",
                                                            "stream_state",
                                                            "debug_audio_request",
                                                            "echo_blamed",
                                                            "stream_viewers",
                                                            "stream_watch",
                                                            "stream_leave",
                                                            "stream_offer",
                                                            "stream_answer",
                                                            "stream_ice"};

  // Like any std::variant, this starts at its first alternative when default-constructed, so a
  // fresh ServerMsg reports the tag "ready" and cannot stand for "no message yet".
  Variant value;

  // Compares the alternative first and then its fields. It relies on every alternative having its
  // own operator==; one without it would leave ServerMsg without a usable comparison.
  bool operator==(const ServerMsg&) const = default;
  // The view points at a string literal and so outlives the message. The variant must hold a
  // value: after an assignment that threw, index() can be variant_npos, which is far outside the
  // array.
  std::string_view tag() const { return TAGS[value.index()]; }

  // One text frame as a message; the refusal ends with " at line L column C".
  static json::Result<ServerMsg> deserialize(std::string_view frame);
  // The variant index of a tag (exact comparison); the refusal lists the 24 tags.
  static json::Result<std::size_t> match_tag(std::string_view tag);
};

// The most one message may list: a message over them is refused whole, by
// `over_limits`, before anything takes it (what the server sends is bounded).
inline constexpr std::size_t MAX_LISTED_USERS = 20'000;
// These limits count list entries, while the frame size is bounded separately when the socket is
// read. The session applies them after parsing and before the message reaches the event queue.
inline constexpr std::size_t MAX_LISTED_CHANNELS = 2'000;
inline constexpr std::size_t MAX_LISTED_STREAMS = 1'000;
inline constexpr std::size_t MAX_LISTED_TYPES = 100;

// Why `msg` lists more than the client takes, e.g. "\"ready\" lists 100000 users, more
// than the 20000 this client takes"; none when it keeps within the limits.
std::optional<std::string> over_limits(const ServerMsg& msg);

// The content readers, one per variant with named fields, from a buffered value (used
// up). The refusal carries no position: the envelope reader adds it.
json::Result<ServerMsg> read_ready_content(json::BufferedContent content);
// The content is buffered because "d" may come before "t": in {"d":{...},"t":"echo_blamed"} the
// type to read is unknown until the content has gone by. All these readers share one signature and
// return a whole ServerMsg, so callers can treat them alike. There are 22 of them for 24 tags, as
// "msg_new" and "profile_updated" have none here. A reader's place in this list is therefore not
// its tag index: "msg_edited" is second here but has index 3.
json::Result<ServerMsg> read_msg_edited_content(json::BufferedContent content);
json::Result<ServerMsg> read_msg_deleted_content(json::BufferedContent content);
json::Result<ServerMsg> read_presence_content(json::BufferedContent content);
json::Result<ServerMsg> read_voice_roster_content(json::BufferedContent content);
json::Result<ServerMsg> read_voice_state_content(json::BufferedContent content);
json::Result<ServerMsg> read_rtc_offer_content(json::BufferedContent content);
json::Result<ServerMsg> read_rtc_answer_content(json::BufferedContent content);
json::Result<ServerMsg> read_rtc_ice_content(json::BufferedContent content);
json::Result<ServerMsg> read_error_content(json::BufferedContent content);
json::Result<ServerMsg> read_channel_created_content(json::BufferedContent content);
json::Result<ServerMsg> read_channel_renamed_content(json::BufferedContent content);
json::Result<ServerMsg> read_activity_content(json::BufferedContent content);
json::Result<ServerMsg> read_stream_state_content(json::BufferedContent content);
json::Result<ServerMsg> read_debug_audio_request_content(json::BufferedContent content);
json::Result<ServerMsg> read_echo_blamed_content(json::BufferedContent content);
json::Result<ServerMsg> read_stream_viewers_content(json::BufferedContent content);
json::Result<ServerMsg> read_stream_watch_content(json::BufferedContent content);
json::Result<ServerMsg> read_stream_leave_content(json::BufferedContent content);
json::Result<ServerMsg> read_stream_offer_content(json::BufferedContent content);
json::Result<ServerMsg> read_stream_answer_content(json::BufferedContent content);
json::Result<ServerMsg> read_stream_ice_content(json::BufferedContent content);

}  // namespace zarnu::net::proto
