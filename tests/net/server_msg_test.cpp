/*
 * Reads server messages from JSON frames and checks the values, the refusal reasons and their
 * positions. A frame holds a tag "t" and a content "d" in either order; with the content first its
 * type is not yet known when it is met, so several tests run the same content through t_first and
 * d_first and compare the outcomes. Further tests cover ICE candidates, single records and the
 * caps on list lengths, which over_limits checks on a message that is already built.
 */
#include "net/proto/server_msg.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace proto = zarnu::net::proto;
namespace server = zarnu::net::proto::server;
namespace json = zarnu::json;
using proto::ChannelId;
using proto::MessageId;
using proto::ServerMsg;
using proto::UserId;
using ::testing::HasSubstr;

namespace {

// The server's side of the wire, for the tests: {"t":…,"d":…} in either order.
std::string content_text(const ServerMsg& m) {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // The content of these two messages is the record itself: msg_new carries its id and the
        // other fields directly under "d", not wrapped in a "message" member. The other variants
        // are written as objects of their own fields.
        if constexpr (std::is_same_v<T, server::MsgNew>)
          return json::to_text(c.message);
        else if constexpr (std::is_same_v<T, server::ProfileUpdated>)
          return json::to_text(c.profile);
        else
          return json::to_text(c);
      },
      m.value);
}
std::string t_first(std::string_view tag, std::string_view content) {
  // The content is pasted in as it stands, so callers can pass malformed or deeply nested JSON;
  // the tag is not escaped and has to be plain text.
  return "{\"t\":\"" + std::string(tag) + "\",\"d\":" + std::string(content) + "}";
}
std::string d_first(std::string_view tag, std::string_view content) {
  return "{\"d\":" + std::string(content) + ",\"t\":\"" + std::string(tag) + "\"}";
}

// Holds one message for each variant, in the order of the variant's alternatives, because the test
// below compares each position with the variant index. A new message type needs its entry at the
// matching place.
std::vector<ServerMsg> one_of_each() {
  const proto::User ann{UserId{1}, "ann"};
  const proto::Message msg{MessageId{10},
                           ChannelId{2},
                           UserId{1},
                           "ann",
                           "hi \"there\"\n",
                           1700,
                           1800,
                           {proto::Attachment{{"a1"}, "p.png", "image/png", 5, 6, 7, 8}}};
  const proto::Profile prof{UserId{1}, "av", "busy", std::nullopt};
  return {
      {server::Ready{
          2,
          ann,
          {proto::Channel{ChannelId{3}, "general", proto::ChannelKind::Voice, -1}},
          {ann},
          {ann, {UserId{2}, "bob"}},
          {proto::VoiceRoom{ChannelId{3}, {UserId{1}}, {{UserId{1}, true, false, true}}}},
          {proto::IceServer{{"turn:x"}, "u", "c"}},
          std::vector<proto::UserActivity>{{UserId{2}, "Game"}},
          std::vector<proto::LiveStream>{{UserId{2}, ChannelId{3}, "live", {UserId{1}}}},
          {"audio/ogg"},
          true,
          std::vector<proto::Profile>{prof},
          true,
          true}},
      {server::MsgNew{msg}},
      {server::ProfileUpdated{prof}},
      {server::MsgEdited{MessageId{10}, ChannelId{2}, "new", 1900}},
      {server::MsgDeleted{MessageId{9}, ChannelId{3}}},
      {server::Presence{ann, true, ChannelId{3}}},
      {server::VoiceRoster{
          ChannelId{3}, {UserId{1}, UserId{2}}, {{UserId{2}, false, true, false}}, {UserId{2}}}},
      {server::VoiceState{UserId{2}, true, false}},
      {server::RtcOffer{UserId{2}, "v=0\r\n"}},
      {server::RtcAnswer{UserId{2}, "v=0\r\n"}},
      {server::RtcIce{UserId{2}, R"({"candidate":"c"})"}},
      {server::Error{"bad_message", "no"}},
      {server::ChannelCreated{proto::Channel{ChannelId{4}, "new", proto::ChannelKind::Text, 2}}},
      {server::ChannelRenamed{ChannelId{4}, "renamed"}},
      {server::Activity{UserId{2}, "Game"}},
      {server::StreamState{UserId{2}, ChannelId{3}, true, "title"}},
      {server::DebugAudioRequest{UserId{2}}},
      {server::EchoBlamed{UserId{2}}},
      {server::StreamViewers{UserId{2}, {UserId{1}}}},
      {server::StreamWatch{UserId{1}}},
      {server::StreamLeave{UserId{1}}},
      {server::StreamOffer{UserId{1}, "sdp"}},
      {server::StreamAnswer{UserId{1}, "sdp"}},
      {server::StreamIce{UserId{1}, UserId{2}, "cand"}},
  };
}

TEST(ServerMsg, EveryVariantReadsInBothOrders) {
  const auto all = one_of_each();
  ASSERT_EQ(all.size(), 24u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& m = all[i];
    // Together with the size check this proves that the alternatives 0 to 23 each occur once; a
    // misplaced entry stops the test before its frames are read.
    ASSERT_EQ(m.value.index(), i);
    const std::string content = content_text(m);
    for (const auto& frame : {t_first(m.tag(), content), d_first(m.tag(), content)}) {
      auto read = ServerMsg::deserialize(frame);
      ASSERT_TRUE(read) << frame << ": " << read.error().message;
      EXPECT_EQ(*read, m) << frame;
    }
  }
}

TEST(ServerMsg, MatchTag) {
  for (std::size_t i = 0; i < ServerMsg::TAGS.size(); ++i)
    EXPECT_EQ(ServerMsg::match_tag(ServerMsg::TAGS[i]), i);
  auto unknown = ServerMsg::match_tag("Ready");
  ASSERT_FALSE(unknown);
  std::string all;
  // Rebuilds the list from TAGS, each tag in backquotes with a comma between them, so the check
  // follows the table when a tag is added.
  for (auto t : ServerMsg::TAGS) all += (all.empty() ? "`" : ", `") + std::string(t) + "`";
  EXPECT_EQ(unknown.error().reason, "unknown variant `Ready`, expected one of " + all);
}

// The content is raw JSON placed under "d". The refusal is the reason without a position, since
// the position depends on which member came first.
struct ContentCase {
  std::string tag;
  std::string content;
  std::string refusal;  // empty: the content reads
};

// One content, both orders of "t" and "d": the same refusal, or the same value.
void check_both_orders(const std::vector<ContentCase>& cases) {
  // ASSERT macros return from this function only, so a failed case skips the cases after it while
  // the calling test goes on.
  for (const auto& c : cases) {
    auto a = ServerMsg::deserialize(t_first(c.tag, c.content));
    auto b = ServerMsg::deserialize(d_first(c.tag, c.content));
    if (c.refusal.empty()) {
      ASSERT_TRUE(a) << c.content << ": " << a.error().message;
      ASSERT_TRUE(b) << c.content << ": " << b.error().message;
      EXPECT_EQ(*a, *b) << c.content;
    } else {
      ASSERT_FALSE(a) << c.content;
      ASSERT_FALSE(b) << c.content;
      EXPECT_EQ(a.error().reason, c.refusal) << "t first: " << c.content;
      EXPECT_EQ(b.error().reason, c.refusal) << "d first: " << c.content;
      EXPECT_THAT(a.error().message, HasSubstr(" at line 1 column "));
      EXPECT_THAT(b.error().message, HasSubstr(" at line 1 column "));
    }
  }
}

TEST(ServerMsg, ContentRulesAgreeOnBothOrders) {
  const std::string me = R"("me":{"id":1,"username":"a"})";
  // The numeric cases sit on the edges: 4294967296 is 2^32, one above the largest u32, and
  // 9223372036854775808 is 2^63, one above the largest i64. A 2 followed by 308 zeros exceeds the
  // largest double, about 1.8e308, and is refused although its member is unknown, while a 1 with
  // 308 zeros fits. Records such as User and Message also read from an array of their fields, but
  // the content of msg_deleted must be an object. A null is taken for voice_channel, yet refused
  // for lists and flags that may be absent.
  check_both_orders({
      {"msg_deleted", R"({"channel_id":3,"id":9})", ""},
      {"msg_deleted", R"({"channel_id":3,"x":[[{"a":null}],null],"id":9,"x":1})", ""},
      {"msg_deleted", R"({"id":9,"id":9,"channel_id":3})", "duplicate field `id`"},
      {"msg_deleted", R"({"id":null,"id":9,"channel_id":3})", "invalid type: null, expected i64"},
      {"msg_deleted", "[9,3]",
       "invalid type: sequence, expected struct variant ServerMsg::MsgDeleted"},
      {"msg_deleted", "null", "invalid type: null, expected struct variant ServerMsg::MsgDeleted"},
      {"msg_deleted", R"({"ID":9,"channel_id":3})", "missing field `id`"},
      {"msg_deleted", R"({"\u0069d":9,"channel_id":3})", ""},
      {"msg_deleted", R"({"id":9,"channel_id":3,"x":2)" + std::string(308, '0') + "}",
       "number out of range"},
      {"msg_deleted", R"({"id":9,"channel_id":3,"x":1)" + std::string(308, '0') + "}", ""},
      {"ready", "{\"proto_version\":1," + me + ",\"channels\":[],\"online\":[]}", ""},
      {"ready", "{\"proto_version\":1," + me + ",\"channels\":[]}", "missing field `online`"},
      {"ready", "{\"proto_version\":1," + me + ",\"channels\":[],\"online\":[],\"users\":null}",
       "invalid type: null, expected a sequence"},
      {"ready",
       "{\"proto_version\":1," + me + ",\"channels\":[],\"online\":[],\"message_edits\":null}",
       "invalid type: null, expected a boolean"},
      {"ready",
       "{\"proto_version\":1," + me + ",\"channels\":[],\"online\":[],\"message_edits\":1}",
       "invalid type: integer `1`, expected a boolean"},
      {"ready", "{\"proto_version\":4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"ready", "{\"proto_version\":-1}", "invalid value: integer `-1`, expected u32"},
      {"ready", "{\"proto_version\":1.0}", "invalid type: floating point `1.0`, expected u32"},
      {"voice_state", R"({"user":9223372036854775808,"muted":true,"deafened":false})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"voice_state", R"({"user":"5","muted":true,"deafened":false})",
       R"(invalid type: string, expected i64)"},
      {"voice_state", R"({"user":{},"muted":true,"deafened":false})",
       "invalid type: map, expected i64"},
      {"presence", R"({"user":5,"online":true})",
       "invalid type: integer `5`, expected struct User"},
      {"presence", R"({"user":[5,"a"],"online":true,"voice_channel":null})", ""},
      {"stream_state", R"({"user":1,"channel_id":null,"title":null})", "missing field `live`"},
      {"voice_roster", R"({"channel_id":1})", "missing field `members`"},
      {"voice_roster", R"({"channel_id":1,"members":[1,"x"]})",
       R"(invalid type: string, expected i64)"},
      {"stream_ice", "{}", "missing field `from`"},
      {"rtc_offer", R"({"from":"x"})", R"(invalid type: string, expected i64)"},
      {"msg_new",
       R"({"id":1,"channel_id":2,"author_id":3,"author":"a","content":"c","created_at":4,"attachments":null})",
       "invalid type: null, expected a sequence"},
      {"msg_new", R"([1,2,3,"a","c",4])", ""},
      {"profile_updated", R"({"user":1,"status":null})", "invalid type: null, expected a string"},
      {"channel_created", R"({"channel":{"id":1,"name":"n","kind":"Voice","position":0}})",
       "unknown variant, expected `text` or `voice`"},
      {"channel_created", R"({"channel":{"id":1,"name":"n","kind":{"voice":null},"position":0}})",
       ""},
  });
}

TEST(ServerMsg, DefaultsOfReady) {
  auto m = ServerMsg::deserialize(
      R"({"t":"ready","d":{"proto_version":1,"me":{"id":1,"username":"a"},"channels":[],"online":[]}})");
  ASSERT_TRUE(m);
  const auto& r = std::get<server::Ready>(m->value);
  EXPECT_TRUE(r.users.empty() && r.voice.empty() && r.ice.empty() && r.upload_types.empty());
  // These three are optionals, so an absent list stays distinct from an empty one; the second
  // frame below sends an empty activities list and finds it set.
  EXPECT_FALSE(r.activities || r.streams || r.profiles);
  EXPECT_FALSE(r.message_edits || r.voice_resume || r.debug_audio);
  auto with_empty = ServerMsg::deserialize(
      R"({"t":"ready","d":{"proto_version":1,"me":{"id":1,"username":"a"},"channels":[],"online":[],"activities":[]}})");
  ASSERT_TRUE(with_empty);
  EXPECT_TRUE(std::get<server::Ready>(with_empty->value).activities.has_value());
}

TEST(ServerMsg, Envelope) {
  // An empty object is refused for its missing tag, not its missing content. Behind a complete
  // frame, a second object and a lone comma are refused alike.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"t":"voice_state","d":{"user":1,"muted":true,"deafened":false},"t":"voice_state"})",
       "duplicate field `t`"},
      {R"({"d":{},"d":{},"t":"echo_blamed"})", "duplicate field `d`"},
      {R"({"t":"msg_deleted"})", "missing field `d`"},
      {R"({"d":{}})", "missing field `t`"},
      {R"({})", "missing field `t`"},
      {R"({"t":5,"d":{}})", "invalid type: integer `5`, expected variant identifier"},
      {R"("ready")", R"(invalid type: string, expected adjacently tagged enum ServerMsg)"},
      {R"({"t":"echo_blamed","d":{"by":7}} {})", "trailing characters"},
      {R"({"t":"echo_blamed","d":{"by":7}},)", "trailing characters"},
  };
  for (const auto& [frame, reason] : refusals) {
    auto m = ServerMsg::deserialize(frame);
    ASSERT_FALSE(m) << frame;
    EXPECT_EQ(m.error().reason, reason) << frame;
  }
  // Three accepted forms: an unknown envelope member between content and tag, white space behind
  // the frame, and an array holding tag and content in that order.
  for (const char* frame :
       {R"({"d":{"by":7},"x":[1,{"y":null}],"t":"echo_blamed"})",
        "{\"t\":\"echo_blamed\",\"d\":{\"by\":7}} \r\n\t", R"(["echo_blamed",{"by":7}])"}) {
    auto m = ServerMsg::deserialize(frame);
    ASSERT_TRUE(m) << frame << ": " << m.error().message;
    EXPECT_EQ(*m, ServerMsg{server::EchoBlamed{UserId{7}}}) << frame;
  }
}

TEST(ServerMsg, RefusalPositions) {
  // Tag first: where the reader stood, for an absent field just behind the content.
  auto a = ServerMsg::deserialize(R"({"t":"msg_deleted","d":{"id":9}})");
  ASSERT_FALSE(a);
  // Column 31 is the closing brace of the content, where the reader learns that no channel_id will
  // come.
  EXPECT_EQ(a.error().message, "missing field `channel_id` at line 1 column 31");
  // Content first: just behind the tag's value, wherever the fault lies.
  auto b = ServerMsg::deserialize("{\"d\":{\"id\":9},\n\"t\":\"msg_deleted\"}");
  ASSERT_FALSE(b);
  // On the second line the key and its colon take columns 1 to 4 and the quoted tag fills columns
  // 5 to 17, which gives column 17.
  EXPECT_EQ(b.error().message, "missing field `channel_id` at line 2 column 17");
}

// With the content first, the frame's end names the tag to read it as; whether that holds
// or not, what is read and what is refused, with its position, is as if the content had
// been held as a value until its tag.
TEST(ServerMsg, ContentFirstReadsAsIfHeld) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Holds a two-byte character, a surrogate pair and escaped quotes, and an unknown member "more"
  // whose own nested values must be stepped over without losing the place.
  const std::string escaped =
      R"({"user":1,"avatar":"a\u00e9\"\\","status":"\ud83d\ude00 \n\"x\"","accent":null,)"
      R"("more":{"a":[1,{"b":"\u0000"}],"c":-1.5e3}})";
  struct Case {
    std::string_view name;
    std::string frame;
    std::string message;  // empty: reads
  };
  // In the case with two tags the content would also read as echo_blamed, which is named last, but
  // the first tag decides and the second is refused at its colon, column 58. The stray bracket
  // stands in column 27 and wins over the mistyped proto_version before it, because a held content
  // is scanned to its end before it is read as a type. Column 143 is the 126th bracket of the deep
  // member, whose first stands in column 18; with the two objects around it that makes 128 open
  // levels.
  const std::vector<Case> cases = {
      {"spaces around the tag", "{\"d\":{\"by\":7} ,\n \"t\" : \"echo_blamed\" }\n", ""},
      {"escapes and nested members", d_first("profile_updated", escaped), ""},
      {"an envelope member deeper than the limit",
       R"({"d":{"by":7},"x":)" + deep + R"(,"t":"echo_blamed"})", ""},
      {"the end's tag is not the first: read as the first",
       R"({"d":{"by":7,"id":9,"channel_id":3},"t":"msg_deleted","t":"echo_blamed"})",
       "duplicate field `t` at line 1 column 58"},
      {"the end names no tag", R"({"d":{"id":9,"channel_id":3},"t":"msg_deleted","x":1})", ""},
      {"a type fault before a syntax fault: the syntax fault",
       R"({"d":{"proto_version":"x",]},"t":"ready"})", "key must be a string at line 1 column 27"},
      {"a type fault: behind the tag", "{\"d\":{\"proto_version\":\"x\"},\n\"t\":\"ready\"}",
       "invalid type: string, expected u32 at line 2 column 11"},
      {"a skipped member deeper than the limit",
       R"({"d":{"by":7,"x":)" + deep + R"(},"t":"echo_blamed"})",
       "recursion limit exceeded at line 1 column 143"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ServerMsg::deserialize(c.frame);
    if (c.message.empty()) {
      EXPECT_TRUE(m) << m.error().message;
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, c.message);
  }
  auto escaped_read = ServerMsg::deserialize(d_first("profile_updated", escaped));
  auto tag_first = ServerMsg::deserialize(t_first("profile_updated", escaped));
  ASSERT_TRUE(escaped_read && tag_first);
  EXPECT_EQ(*escaped_read, *tag_first);
  const auto& p = std::get<server::ProfileUpdated>(escaped_read->value).profile;
  EXPECT_EQ(p.avatar, "a\xc3\xa9\"\\");
  EXPECT_EQ(p.status, "\xf0\x9f\x98\x80 \n\"x\"");
}

TEST(ServerMsg, NestingLimitDiffersForSkippedMembers) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string content = R"({"by":7,"extra":)" + deep + "}";
  EXPECT_TRUE(ServerMsg::deserialize(t_first("echo_blamed", content)));
  // With the content first, the unknown member that was just skipped without a depth count falls
  // under the limit, so a message that reads in one order can be refused in the other.
  auto buffered = ServerMsg::deserialize(d_first("echo_blamed", content));
  ASSERT_FALSE(buffered);
  EXPECT_EQ(buffered.error().reason, "recursion limit exceeded");
  // Fields are read under the limit on both paths.
  const std::string deep_field = R"({"by":)" + deep + "}";
  EXPECT_FALSE(ServerMsg::deserialize(t_first("echo_blamed", deep_field)));
}

TEST(RTCIceCandidateInit, ReadsAndWritesItsText) {
  auto c = proto::RTCIceCandidateInit::deserialize(
      R"({"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0","sdpMLineIndex":0})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sdpMid, "0");
  EXPECT_EQ(c->sdpMLineIndex, 0);
  // Absent members stay unset, but they are written differently: usernameFragment as null, url not
  // at all.
  EXPECT_FALSE(c->usernameFragment);
  EXPECT_FALSE(c->url);
  EXPECT_EQ(
      c->serialize(),
      R"({"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})");
  // 65535 is the largest u16 and must be taken; 65536 in the refusals below is one too many.
  proto::RTCIceCandidateInit with_url{"c", std::nullopt, 65535, "uf", "turn:x"};
  EXPECT_EQ(
      with_url.serialize(),
      R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":65535,"usernameFragment":"uf","url":"turn:x"})");
  EXPECT_EQ(proto::RTCIceCandidateInit::deserialize(with_url.serialize()), with_url);

  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"sdpMid":"0"})", "missing field `candidate`"},
      {R"({"candidate":"c","sdpMLineIndex":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"candidate":"c"} x)", "trailing characters"},
  };
  for (const auto& [text, reason] : refusals) {
    auto r = proto::RTCIceCandidateInit::deserialize(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().reason, reason);
  }
}

TEST(ProtoRecords, MatchFieldAndBufferedReaders) {
  // Fields are numbered from 0 in declaration order, so the eighth field of Message is 7; names
  // match by exact case.
  EXPECT_EQ(proto::Message::match_field("attachments"), 7u);
  EXPECT_EQ(proto::Message::match_field("Attachments"), std::nullopt);
  EXPECT_EQ(proto::Attachment::match_field("duration_ms"), 6u);
  EXPECT_EQ(proto::VoiceMemberState::match_field("unreachable"), 3u);
  auto v = json::from_text<json::BufferedContent>(R"([7, "a", true])");
  // A buffered array is taken here as well, with the values matched to fields by position. User
  // has two fields, so the third value is refused, and the length named is that of the whole
  // array.
  auto surplus = proto::User::visit_map(std::move(*v));
  ASSERT_FALSE(surplus);
  EXPECT_EQ(surplus.error().reason, "invalid length 3, expected 2 elements in sequence");
  // Two spaces and the 23 characters of the object make offset 25; the space and comma behind it
  // are left unread, as a record inside a larger text needs.
  json::Reader r(R"(  {"username":"a","id":7} ,)");
  auto u = proto::User::deserialize(r);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (proto::User{UserId{7}, "a"}));
  EXPECT_EQ(r.offset(), 25u);  // just behind the value
  EXPECT_EQ(fmt::format("{}", UserId{7}), "UserId(7)");
  EXPECT_EQ(fmt::format("{}", proto::AttachmentId{"a\"b"}), R"(AttachmentId("a\"b"))");
}

}  // namespace

namespace {

// Each list at its limit is taken; one more is refused with the list named.
TEST(ServerMsgLimits, EachListIsTakenUpToItsLimitAndRefusedBeyond) {
  using Grow = void (*)(ServerMsg&, std::size_t);
  // The texts carry the count and the limit as plain numbers, so changing a limit constant means
  // changing its text here. Each grow function makes one list n entries long; the entries are
  // value-initialised, so it is entries that count and not different ids.
  const struct {
    const char* what;
    std::size_t limit;
    Grow grow;
  } cases[] = {
      {"\"ready\" lists 20001 users, more than the 20000 this client takes",
       proto::MAX_LISTED_USERS,
       [](ServerMsg& m, std::size_t n) { std::get<server::Ready>(m.value).users.resize(n); }},
      {"\"ready\" lists 2001 channels, more than the 2000 this client takes",
       proto::MAX_LISTED_CHANNELS,
       [](ServerMsg& m, std::size_t n) { std::get<server::Ready>(m.value).channels.resize(n); }},
      // Members count over all rooms.
      {"\"ready\" lists 20001 voice room members, more than the 20000 this client takes",
       proto::MAX_LISTED_USERS,
       [](ServerMsg& m, std::size_t n) {
         // 20001 is split into 10000 and 10001, so neither room is over the limit alone and just
         // the sum is refused.
         auto& voice = std::get<server::Ready>(m.value).voice;
         voice.resize(2);
         voice[0].members.resize(n / 2);
         voice[1].members.resize(n - n / 2);
       }},
      {"\"ready\" lists 20001 profiles, more than the 20000 this client takes",
       proto::MAX_LISTED_USERS,
       [](ServerMsg& m, std::size_t n) { std::get<server::Ready>(m.value).profiles.emplace(n); }},
      {"\"voice_roster\" lists 20001 members, more than the 20000 this client takes",
       proto::MAX_LISTED_USERS,
       [](ServerMsg& m, std::size_t n) {
         m.value = server::VoiceRoster{};
         std::get<server::VoiceRoster>(m.value).members.resize(n);
       }},
      {"\"stream_viewers\" lists 20001 viewers, more than the 20000 this client takes",
       proto::MAX_LISTED_USERS,
       [](ServerMsg& m, std::size_t n) {
         m.value = server::StreamViewers{};
         std::get<server::StreamViewers>(m.value).viewers.resize(n);
       }},
  };
  for (const auto& c : cases) {
    ServerMsg at{server::Ready{}};
    c.grow(at, c.limit);
    EXPECT_EQ(proto::over_limits(at), std::nullopt) << c.what;
    ServerMsg over{server::Ready{}};
    c.grow(over, c.limit + 1);
    EXPECT_EQ(proto::over_limits(over), std::optional<std::string>(c.what));
  }
}

}  // namespace
