// What the client sends: {"t": tag, "d": content} as compact JSON, "t" first; the three
// messages without content have no "d" at all.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "json/fields.hpp"
#include "net/proto/ids.hpp"

namespace zarnu::net::proto {

namespace client {

// The equality compares the members in declaration order, so two sends with the same attachments
// in a different order are unequal.
struct MsgSend {
  ChannelId channel_id;
  std::string content;
  std::vector<AttachmentId> attachments;  // left out while empty
  bool operator==(const MsgSend&) const = default;
};
// The empty std::type_identity argument carries nothing but the type. Its template argument makes
// this namespace an associated one, so an unqualified json_schema call in another namespace still
// finds this overload, as long as it stands beside its struct.
constexpr auto json_schema(std::type_identity<MsgSend>) {
  using S = MsgSend;
  // The key texts are separate from the member names: renaming a member leaves the wire format as
  // it was, while changing a key text changes the protocol. With channel 5, content "hi" and no
  // attachments, the frame is {"t":"msg_send","d":{"channel_id":5,"content":"hi"}}.
  return json::schema<S>("struct variant ClientMsg::MsgSend", json::Form::ObjectOnly,
                         json::required("channel_id", &S::channel_id),
                         json::required("content", &S::content),
                         json::omit_empty(json::defaulted("attachments", &S::attachments)));
}

// The id is that of a message, so passing a ChannelId here does not compile although both hold a
// 64-bit integer.
struct MsgEdit {
  MessageId id;
  std::string content;
  bool operator==(const MsgEdit&) const = default;
};
constexpr auto json_schema(std::type_identity<MsgEdit>) {
  using S = MsgEdit;
  return json::schema<S>("struct variant ClientMsg::MsgEdit", json::Form::ObjectOnly,
                         json::required("id", &S::id), json::required("content", &S::content));
}

struct MsgDelete {
  MessageId id;
  bool operator==(const MsgDelete&) const = default;
};
constexpr auto json_schema(std::type_identity<MsgDelete>) {
  using S = MsgDelete;
  return json::schema<S>("struct variant ClientMsg::MsgDelete", json::Form::ObjectOnly,
                         json::required("id", &S::id));
}

struct VoiceJoin {
  // Joining channel 5 is written as {"channel_id":5}, and with resume set as
  // {"channel_id":5,"resume":true}.
  ChannelId channel_id;
  bool resume = false;  // written only when true
  bool operator==(const VoiceJoin&) const = default;
};
constexpr auto json_schema(std::type_identity<VoiceJoin>) {
  using S = VoiceJoin;
  return json::schema<S>("struct variant ClientMsg::VoiceJoin", json::Form::ObjectOnly,
                         json::required("channel_id", &S::channel_id),
                         json::omit_empty(json::defaulted("resume", &S::resume)));
}

// Has no members and so no json_schema, and two values of it compare equal. Adding a field here
// means adding a schema as well.
struct VoiceLeave {
  bool operator==(const VoiceLeave&) const = default;
};
struct EchoHeard {
  bool operator==(const EchoHeard&) const = default;
};

struct EchoBlame {
  UserId user;
  bool operator==(const EchoBlame&) const = default;
};
constexpr auto json_schema(std::type_identity<EchoBlame>) {
  using S = EchoBlame;
  return json::schema<S>("struct variant ClientMsg::EchoBlame", json::Form::ObjectOnly,
                         json::required("user", &S::user));
}

struct VoiceState {
  // Both flags go out even when false, unlike the resume flag of VoiceJoin, so a frame states the
  // full condition and not just what changed: {"muted":false,"deafened":true}.
  bool muted = false;
  bool deafened = false;
  bool operator==(const VoiceState&) const = default;
};
constexpr auto json_schema(std::type_identity<VoiceState>) {
  using S = VoiceState;
  return json::schema<S>("struct variant ClientMsg::VoiceState", json::Form::ObjectOnly,
                         json::required("muted", &S::muted),
                         json::required("deafened", &S::deafened));
}

// Signalling to a peer.
struct RtcOffer {
  UserId to;
  // Session descriptions span several lines. Inside the JSON string their line breaks must be
  // escaped, so the frame text is longer than the sdp itself.
  std::string sdp;
  bool operator==(const RtcOffer&) const = default;
};
constexpr auto json_schema(std::type_identity<RtcOffer>) {
  using S = RtcOffer;
  return json::schema<S>("struct variant ClientMsg::RtcOffer", json::Form::ObjectOnly,
                         json::required("to", &S::to), json::required("sdp", &S::sdp));
}

// Has the same shape as RtcOffer but is a type of its own, because the variant's alternative is
// what selects the tag.
struct RtcAnswer {
  UserId to;
  std::string sdp;
  bool operator==(const RtcAnswer&) const = default;
};
constexpr auto json_schema(std::type_identity<RtcAnswer>) {
  using S = RtcAnswer;
  return json::schema<S>("struct variant ClientMsg::RtcAnswer", json::Form::ObjectOnly,
                         json::required("to", &S::to), json::required("sdp", &S::sdp));
}

struct RtcIce {
  UserId to;
  // This is JSON inside a JSON string, so its quotes are escaped a second time in the frame.
  // RTCIceCandidateInit::serialize makes such text.
  std::string candidate;  // the candidate's JSON text
  bool operator==(const RtcIce&) const = default;
};
constexpr auto json_schema(std::type_identity<RtcIce>) {
  using S = RtcIce;
  return json::schema<S>("struct variant ClientMsg::RtcIce", json::Form::ObjectOnly,
                         json::required("to", &S::to), json::required("candidate", &S::candidate));
}

struct Activity {
  std::optional<std::string> name;  // null clears the activity
  bool operator==(const Activity&) const = default;
};
constexpr auto json_schema(std::type_identity<Activity>) {
  using S = Activity;
  // There is no omit_empty here, so an empty name is written as {"name":null}. Leaving the key out
  // would give {}, which no longer spells out the clearing.
  return json::schema<S>("struct variant ClientMsg::Activity", json::Form::ObjectOnly,
                         json::optional("name", &S::name));
}

struct StreamStart {
  std::string title;
  bool operator==(const StreamStart&) const = default;
};
constexpr auto json_schema(std::type_identity<StreamStart>) {
  using S = StreamStart;
  return json::schema<S>("struct variant ClientMsg::StreamStart", json::Form::ObjectOnly,
                         json::required("title", &S::title));
}

struct StreamStop {
  bool operator==(const StreamStop&) const = default;
};

// StreamWatch and StreamLeave hold the same single field. They differ by type alone, and through
// it by tag.
struct StreamWatch {
  UserId streamer;
  bool operator==(const StreamWatch&) const = default;
};
constexpr auto json_schema(std::type_identity<StreamWatch>) {
  using S = StreamWatch;
  return json::schema<S>("struct variant ClientMsg::StreamWatch", json::Form::ObjectOnly,
                         json::required("streamer", &S::streamer));
}

struct StreamLeave {
  UserId streamer;
  bool operator==(const StreamLeave&) const = default;
};
constexpr auto json_schema(std::type_identity<StreamLeave>) {
  using S = StreamLeave;
  return json::schema<S>("struct variant ClientMsg::StreamLeave", json::Form::ObjectOnly,
                         json::required("streamer", &S::streamer));
}

struct StreamOffer {
  UserId to;
  std::string sdp;
  bool operator==(const StreamOffer&) const = default;
};
constexpr auto json_schema(std::type_identity<StreamOffer>) {
  using S = StreamOffer;
  return json::schema<S>("struct variant ClientMsg::StreamOffer", json::Form::ObjectOnly,
                         json::required("to", &S::to), json::required("sdp", &S::sdp));
}

struct StreamAnswer {
  UserId to;
  std::string sdp;
  bool operator==(const StreamAnswer&) const = default;
};
constexpr auto json_schema(std::type_identity<StreamAnswer>) {
  using S = StreamAnswer;
  return json::schema<S>("struct variant ClientMsg::StreamAnswer", json::Form::ObjectOnly,
                         json::required("to", &S::to), json::required("sdp", &S::sdp));
}

struct StreamIce {
  UserId to;
  // Two user ids of the same type stand side by side, so swapping them in a positional initialiser
  // still compiles. The recipient comes first, then the user whose stream the candidate belongs
  // to.
  UserId streamer;
  std::string candidate;
  bool operator==(const StreamIce&) const = default;
};
constexpr auto json_schema(std::type_identity<StreamIce>) {
  using S = StreamIce;
  return json::schema<S>("struct variant ClientMsg::StreamIce", json::Form::ObjectOnly,
                         json::required("to", &S::to), json::required("streamer", &S::streamer),
                         json::required("candidate", &S::candidate));
}

}  // namespace client

// The 19 variants, in table order.
struct ClientMsg {
  using Variant =
      std::variant<client::MsgSend, client::MsgEdit, client::MsgDelete, client::VoiceJoin,
                   client::VoiceLeave, client::EchoHeard, client::EchoBlame, client::VoiceState,
                   client::RtcOffer, client::RtcAnswer, client::RtcIce, client::Activity,
                   client::StreamStart, client::StreamStop, client::StreamWatch,
                   client::StreamLeave, client::StreamOffer, client::StreamAnswer,
                   client::StreamIce>;

  // Looked up by the variant's index, so the order must be that of Variant: MsgDelete is
  // alternative 2 and TAGS[2] is "msg_delete". A type inserted in the middle of one list shifts
  // the later tags unless the other lists get their entry at the same place. The fixed size of 19
  // rejects an extra entry, but a forgotten one compiles and leaves an empty tag at the end.
  static constexpr std::array<std::string_view, 19> TAGS = {
      "msg_send",     "msg_edit",     "msg_delete",    "voice_join",  "voice_leave",
      "echo_heard",   "echo_blame",   "voice_state",   "rtc_offer",   "rtc_answer",
      "rtc_ice",      "activity",     "stream_start",  "stream_stop", "stream_watch",
      "stream_leave", "stream_offer", "stream_answer", "stream_ice"};
  // Runs parallel to TAGS and Variant and must change together with them. The words are the same
  // as in the schema texts, such as ClientMsg::MsgDelete.
  static constexpr std::array<std::string_view, 19> NAMES = {
      "MsgSend",     "MsgEdit",     "MsgDelete",    "VoiceJoin",  "VoiceLeave",
      "EchoHeard",   "EchoBlame",   "VoiceState",   "RtcOffer",   "RtcAnswer",
      "RtcIce",      "Activity",    "StreamStart",  "StreamStop", "StreamWatch",
      "StreamLeave", "StreamOffer", "StreamAnswer", "StreamIce"};

  // A default-constructed message holds the first alternative, a MsgSend for channel 0 with empty
  // content, and not some empty state.
  Variant value;

  // Messages are equal when they hold the same alternative and its fields are equal. An RtcOffer
  // and a StreamOffer with the same recipient and sdp therefore differ.
  bool operator==(const ClientMsg&) const = default;
  // The view points at a string literal, so it stays valid after the message is gone. The variant
  // must hold an alternative, as the index goes into the array unchecked.
  std::string_view tag() const { return TAGS[value.index()]; }

  // The compact JSON text of one frame; cannot fail.
  std::string to_json() const;
  // The variant and its fields for log lines, e.g. MsgDelete { id: MessageId(3) }.
  std::string diagnostic() const;
};

}  // namespace zarnu::net::proto

// Deriving from the string_view formatter takes over its parsing, so width, fill and alignment
// work on the diagnostic text as on any string.
template <>
struct fmt::formatter<zarnu::net::proto::ClientMsg> : fmt::formatter<std::string_view> {
  auto format(const zarnu::net::proto::ClientMsg& m, fmt::format_context& ctx) const {
    // The temporary string from diagnostic() lives until the end of this full expression, which
    // covers the whole time the view of it is in use.
    return fmt::formatter<std::string_view>::format(m.diagnostic(), ctx);
  }
};
