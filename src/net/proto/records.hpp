// The records the server's messages and the HTTP API carry, read by field lists from
// JSON text or from a buffered value (objects, or arrays of the fields in order).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"
#include "net/proto/ids.hpp"

namespace zarnu::net::proto {

// The readers every record offers: from the reader's position, from a buffered value
// (used up), and the position of a key in the record's fields (none: skipped).
#define ZARNU_PROTO_RECORD_READERS(R)                            \
  static json::Result<R> deserialize(json::Reader& reader);      \
  static json::Result<R> visit_map(json::BufferedContent value); \
  static std::optional<std::size_t> match_field(std::string_view key)

// The values 0 and 1 are also the positions of "text" and "voice" in CHANNEL_KIND_WORDS. Keep the
// two in the same order, and give a new kind its word at the matching place.
enum class ChannelKind : std::uint8_t { Text, Voice };
inline constexpr std::array<std::string_view, 2> CHANNEL_KIND_WORDS = {"text", "voice"};

// Returns a reference to a namespace-scope constant, so the caller may keep it.
constexpr const auto& json_words(std::type_identity<ChannelKind>) {
  return CHANNEL_KIND_WORDS;
}

struct User {
  UserId id;
  std::string username;
  bool operator==(const User&) const = default;
  // Only declares the three static readers. A new record needs this line, a json_schema and an
  // entry in the list in records.cpp. The macro leaves the last declaration without a semicolon,
  // which the use supplies.
  ZARNU_PROTO_RECORD_READERS(User);
};
constexpr auto json_schema(std::type_identity<User>) {
  // The order of the fields is part of the format, since a record may also come as an array:
  // [7,"ann"] is id 7 and username "ann". User::match_field("username") gives 1 for the same
  // reason. Reordering these calls changes both.
  return json::schema<User>("struct User", json::Form::Record, json::required("id", &User::id),
                            json::required("username", &User::username));
}

struct Channel {
  ChannelId id;
  std::string name;
  // The initial values here and on position serve a Channel built in code. Both fields are
  // required when reading, so a channel without them is refused.
  ChannelKind kind = ChannelKind::Text;
  std::int64_t position = 0;
  bool operator==(const Channel&) const = default;
  ZARNU_PROTO_RECORD_READERS(Channel);
};
constexpr auto json_schema(std::type_identity<Channel>) {
  // In array form a channel is [3,"general","voice",0], with the kind as its word and not as its
  // number.
  return json::schema<Channel>(
      "struct Channel", json::Form::Record, json::required("id", &Channel::id),
      json::required("name", &Channel::name), json::required("kind", &Channel::kind),
      json::required("position", &Channel::position));
}

struct Attachment {
  AttachmentId id;
  std::string name;
  std::string mime;
  // The byte count has 64 bits, while the dimensions and the duration have 32.
  std::uint64_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Nullopt means that no duration was given, which differs from a duration of 0.
  std::optional<std::uint32_t> duration_ms;
  bool operator==(const Attachment&) const = default;
  ZARNU_PROTO_RECORD_READERS(Attachment);
};
constexpr auto json_schema(std::type_identity<Attachment>) {
  using A = Attachment;
  return json::schema<A>("struct Attachment", json::Form::Record, json::required("id", &A::id),
                         json::required("name", &A::name), json::required("mime", &A::mime),
                         json::required("size", &A::size), json::required("width", &A::width),
                         json::required("height", &A::height),
                         json::optional("duration_ms", &A::duration_ms));
}

struct Message {
  MessageId id;
  ChannelId channel_id;
  UserId author_id;
  std::string author;
  std::string content;
  std::int64_t created_at = 0;  // ms since 1970-01-01 UTC
  // Nullopt stands for a message without an edit time. Test for presence and not for 0, which is
  // itself a valid time.
  std::optional<std::int64_t> edited_at;
  std::vector<Attachment> attachments;
  bool operator==(const Message&) const = default;
  ZARNU_PROTO_RECORD_READERS(Message);
};
constexpr auto json_schema(std::type_identity<Message>) {
  using M = Message;
  // The attachments are the one defaulted field: a message without that key is read with an empty
  // list, where a missing id or content is a refusal. New fields belong at the end, or the array
  // form shifts.
  return json::schema<M>(
      "struct Message", json::Form::Record, json::required("id", &M::id),
      json::required("channel_id", &M::channel_id), json::required("author_id", &M::author_id),
      json::required("author", &M::author), json::required("content", &M::content),
      json::required("created_at", &M::created_at), json::optional("edited_at", &M::edited_at),
      json::defaulted("attachments", &M::attachments));
}

struct Profile {
  UserId user;
  std::optional<std::string> avatar;
  // A plain string, so a profile without a status and one with an empty status look the same after
  // reading. For avatar and accent the optional keeps the two apart.
  std::string status;
  std::optional<std::string> accent;
  bool operator==(const Profile&) const = default;
  ZARNU_PROTO_RECORD_READERS(Profile);
};
constexpr auto json_schema(std::type_identity<Profile>) {
  using P = Profile;
  return json::schema<P>("struct Profile", json::Form::Record, json::required("user", &P::user),
                         json::optional("avatar", &P::avatar),
                         json::defaulted("status", &P::status),
                         json::optional("accent", &P::accent));
}

struct LiveStream {
  UserId user;
  ChannelId channel_id;
  std::string title;
  // Each stream brings its own list, but over_limits in server_msg.cpp bounds the sum over the
  // streams of a message, not the single list.
  std::vector<UserId> viewers;
  bool operator==(const LiveStream&) const = default;
  ZARNU_PROTO_RECORD_READERS(LiveStream);
};
constexpr auto json_schema(std::type_identity<LiveStream>) {
  using L = LiveStream;
  return json::schema<L>("struct LiveStream", json::Form::Record, json::required("user", &L::user),
                         json::required("channel_id", &L::channel_id),
                         json::required("title", &L::title),
                         json::defaulted("viewers", &L::viewers));
}

struct IceServer {
  // Required, but the list may still be empty, so code that takes the first url must check for
  // one.
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const IceServer&) const = default;
  ZARNU_PROTO_RECORD_READERS(IceServer);
};
constexpr auto json_schema(std::type_identity<IceServer>) {
  using I = IceServer;
  return json::schema<I>("struct IceServer", json::Form::Record, json::required("urls", &I::urls),
                         json::optional("username", &I::username),
                         json::optional("credential", &I::credential));
}

struct VoiceMemberState {
  UserId user;
  bool muted = false;
  bool deafened = false;
  // Defaulted in the schema, unlike the two flags above: a state without this key reads as false,
  // while one without "muted" is refused.
  bool unreachable = false;
  bool operator==(const VoiceMemberState&) const = default;
  ZARNU_PROTO_RECORD_READERS(VoiceMemberState);
};
constexpr auto json_schema(std::type_identity<VoiceMemberState>) {
  using V = VoiceMemberState;
  return json::schema<V>("struct VoiceMemberState", json::Form::Record,
                         json::required("user", &V::user), json::required("muted", &V::muted),
                         json::required("deafened", &V::deafened),
                         json::defaulted("unreachable", &V::unreachable));
}

struct VoiceRoom {
  ChannelId channel_id;
  std::vector<UserId> members;
  // May be missing on the wire and is then empty even if members is not. Nothing ties the two
  // lists to the same length or order, so match a state to a member by its user id and not by
  // position.
  std::vector<VoiceMemberState> states;
  bool operator==(const VoiceRoom&) const = default;
  ZARNU_PROTO_RECORD_READERS(VoiceRoom);
};
constexpr auto json_schema(std::type_identity<VoiceRoom>) {
  using V = VoiceRoom;
  return json::schema<V>(
      "struct VoiceRoom", json::Form::Record, json::required("channel_id", &V::channel_id),
      json::required("members", &V::members), json::defaulted("states", &V::states));
}

struct UserActivity {
  UserId user;
  // Required and not optional, in contrast to the name in the client's Activity message, where
  // null is a value with a meaning.
  std::string name;
  bool operator==(const UserActivity&) const = default;
  ZARNU_PROTO_RECORD_READERS(UserActivity);
};
constexpr auto json_schema(std::type_identity<UserActivity>) {
  using U = UserActivity;
  return json::schema<U>("struct UserActivity", json::Form::Record,
                         json::required("user", &U::user), json::required("name", &U::name));
}

// A trickled ICE candidate. Inside server messages and viewer lines it travels as a
// string holding its compact JSON text.
struct RTCIceCandidateInit {
  // The member names keep the camel case of the WebRTC dictionary, and the JSON keys are the same
  // words.
  std::string candidate;
  std::optional<std::string> sdpMid;
  // Index 0 is a real media section, so absence needs the optional and cannot be expressed by 0.
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
  std::optional<std::string> url;
  bool operator==(const RTCIceCandidateInit&) const = default;

  // The whole text as one candidate.
  static json::Result<RTCIceCandidateInit> deserialize(std::string_view text);
  // Compact JSON; the three optional fields as null when absent, "url" only when present.
  std::string serialize() const;
};
constexpr auto json_schema(std::type_identity<RTCIceCandidateInit>) {
  using C = RTCIceCandidateInit;
  // A candidate "c" with nothing else set becomes
  // {"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null}. The omit_empty
  // around url is what keeps a fifth null out of the text.
  return json::schema<C>(
      "struct RTCIceCandidateInit", json::Form::Record, json::required("candidate", &C::candidate),
      json::optional("sdpMid", &C::sdpMid), json::optional("sdpMLineIndex", &C::sdpMLineIndex),
      json::optional("usernameFragment", &C::usernameFragment),
      json::omit_empty(json::optional("url", &C::url)));
}

// The key's position in the schema's declared order; none for a key that names no field.
template <class T>
std::optional<std::size_t> field_position(std::string_view key) {
  // The unqualified call is resolved by argument type when the template is instantiated, so it
  // also works for a T from another namespace. The schema has to be a constant expression.
  constexpr auto sch = json_schema(std::type_identity<T>{});
  std::optional<std::size_t> found;
  json::detail::for_each_field(sch.fields, [&](const auto& f, auto index) {
    // The callback returns nothing and cannot stop the walk, so the test on found keeps the first
    // match. The comparison is exact, including case.
    if (!found && f.name == key) found = index;
  });
  return found;
}

}  // namespace zarnu::net::proto
