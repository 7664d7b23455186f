#include "json/fields.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test_records {

namespace json = zarnu::json;

struct User {
  std::int64_t id = 0;
  std::string username;
  bool operator==(const User&) const = default;
};
constexpr auto json_schema(std::type_identity<User>) {
  return json::schema<User>("struct User", json::Form::Record, json::required("id", &User::id),
                            json::required("username", &User::username));
}

struct Attachment {
  std::string id;
  std::uint64_t size = 0;
  std::uint32_t width = 0;
  std::optional<std::uint32_t> duration_ms;
  bool operator==(const Attachment&) const = default;
};
constexpr auto json_schema(std::type_identity<Attachment>) {
  return json::schema<Attachment>(
      "struct Attachment", json::Form::Record, json::required("id", &Attachment::id),
      json::required("size", &Attachment::size), json::required("width", &Attachment::width),
      json::optional("duration_ms", &Attachment::duration_ms));
}

struct Message {
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> edited_at;
  std::vector<Attachment> attachments;
  bool operator==(const Message&) const = default;
};
constexpr auto json_schema(std::type_identity<Message>) {
  return json::schema<Message>("struct Message", json::Form::Record,
                               json::required("id", &Message::id),
                               json::required("created_at", &Message::created_at),
                               json::optional("edited_at", &Message::edited_at),
                               json::defaulted("attachments", &Message::attachments));
}

struct Profile {
  std::int64_t user = 0;
  std::optional<std::string> avatar;
  std::string status;
  bool operator==(const Profile&) const = default;
};
constexpr auto json_schema(std::type_identity<Profile>) {
  return json::schema<Profile>("struct Profile", json::Form::Record,
                               json::required("user", &Profile::user),
                               json::optional("avatar", &Profile::avatar),
                               json::defaulted("status", &Profile::status));
}

enum class ChannelKind { Text, Voice };
constexpr std::array<std::string_view, 2> CHANNEL_KIND_WORDS = {"text", "voice"};
template <class Src>
json::Result<ChannelKind> json_read(std::type_identity<ChannelKind>, Src& src) {
  auto index = json::read_unit_variant(src, CHANNEL_KIND_WORDS);
  if (!index) return std::unexpected(index.error());
  return static_cast<ChannelKind>(*index);
}

struct Channel {
  std::int64_t id = 0;
  ChannelKind kind = ChannelKind::Text;
  bool operator==(const Channel&) const = default;
};
constexpr auto json_schema(std::type_identity<Channel>) {
  return json::schema<Channel>("struct Channel", json::Form::Record,
                               json::required("id", &Channel::id),
                               json::required("kind", &Channel::kind));
}

// A message content: object form only.
struct Content {
  std::uint32_t proto_version = 0;
  User me;
  std::vector<User> online;
  std::vector<User> users;
  std::optional<std::vector<User>> activities;
  bool flag = false;
  std::vector<std::int64_t> members;
  bool operator==(const Content&) const = default;
};
constexpr auto json_schema(std::type_identity<Content>) {
  return json::schema<Content>(
      "struct variant ServerMsg::Ready", json::Form::ObjectOnly,
      json::required("proto_version", &Content::proto_version), json::required("me", &Content::me),
      json::required("online", &Content::online), json::defaulted("users", &Content::users),
      json::optional("activities", &Content::activities), json::defaulted("flag", &Content::flag),
      json::defaulted("members", &Content::members));
}

}  // namespace test_records

namespace zarnu::json {
namespace {

using namespace test_records;

// Reads `text` both ways: straight from the text, and through a BufferedContent.
template <class T>
struct Both {
  Result<T> text;
  Result<T> buffered;
};

template <class T>
Both<T> read_both(std::string_view text) {
  Both<T> out{from_text<T>(text), std::unexpected(Error::plain("unset"))};
  auto value = from_text<BufferedContent>(text);
  if (!value) {
    out.buffered = std::unexpected(value.error());
  } else {
    out.buffered = from_buffered<T>(*value);
  }
  return out;
}

template <class T>
struct Case {
  std::string text;
  std::optional<T> value;   // the record read, or
  std::string refusal;      // the refusal (without its position)
};

template <class T>
void check(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    auto both = read_both<T>(c.text);
    for (const auto* r : {&both.text, &both.buffered}) {
      const char* path = r == &both.text ? "text" : "buffered";
      if (c.value) {
        ASSERT_TRUE(*r) << path << " " << c.text << ": " << r->error().message;
        EXPECT_EQ(**r, *c.value) << path << " " << c.text;
      } else {
        ASSERT_FALSE(*r) << path << " " << c.text;
        EXPECT_EQ(r->error().reason, c.refusal) << path << " " << c.text;
      }
    }
  }
}

TEST(JsonFields, RecordObjectForm) {
  check<User>({
      {R"({"username": "a", "id": 7})", User{7, "a"}, ""},
      {R"({"id": 7, "username": "a", "extra": {"x": [1, 2, {}]}, "extra": null})", User{7, "a"}, ""},
      {R"({"id": 7, "id": 8, "username": "a"})", {}, "duplicate field `id`"},
      {R"({"id": 7, "id": "not even an id", "username": "a"})", {}, "duplicate field `id`"},
      {R"({"username": "a"})", {}, "missing field `id`"},
      {R"({})", {}, "missing field `id`"},
      {R"({"ID": 1, "username": "a"})", {}, "missing field `id`"},
      {R"({"\u0069d": 1, "username": "a"})", User{1, "a"}, ""},
      {R"(null)", {}, "invalid type: null, expected struct User"},
      {R"(5)", {}, "invalid type: integer `5`, expected struct User"},
      {R"("x\"y")", {}, "invalid type: string, expected struct User"},
      {R"({"id": "7", "username": "a"})", {}, R"(invalid type: string, expected i64)"},
      // A wrong value met while walking wins over an absent required field.
      {R"({"id": true})", {}, "invalid type: boolean `true`, expected i64"},
  });
}

TEST(JsonFields, RecordArrayForm) {
  check<User>({
      {R"([7, "a"])", User{7, "a"}, ""},
      {R"([7])", {}, "invalid length 1, expected struct User with 2 elements"},
      {R"([])", {}, "invalid length 0, expected struct User with 2 elements"},
      {R"(["a", 7])", {}, R"(invalid type: string, expected i64)"},
  });
  check<Message>({
      {R"([1, 2])", Message{1, 2, std::nullopt, {}}, ""},
      {R"([1, 2, null])", Message{1, 2, std::nullopt, {}}, ""},
      {R"([1, 2, 3, [["x", 4, 5]]])", Message{1, 2, 3, {Attachment{"x", 4, 5, std::nullopt}}}, ""},
  });
  // Surplus elements are worded apart on the two paths.
  auto surplus = read_both<User>(R"([7, "a", true])");
  ASSERT_FALSE(surplus.text);
  EXPECT_EQ(surplus.text.error().message, "trailing characters at line 1 column 10");
  ASSERT_FALSE(surplus.buffered);
  EXPECT_EQ(surplus.buffered.error().message, "invalid length 3, expected 2 elements in sequence");
  auto comma = from_text<User>(R"([7, "a", ])");
  ASSERT_FALSE(comma);
  EXPECT_EQ(comma.error().reason, "trailing comma");
}

TEST(JsonFields, PresenceAndValueRules) {
  check<Message>({
      {R"({"id": 1, "created_at": 2})", Message{1, 2, std::nullopt, {}}, ""},
      {R"({"id": 1, "created_at": 2, "edited_at": null})", Message{1, 2, std::nullopt, {}}, ""},
      {R"({"id": 1, "created_at": 2, "attachments": null})", {}, "invalid type: null, expected a sequence"},
      {R"({"id": 1, "created_at": 1.5})", {}, "invalid type: floating point `1.5`, expected i64"},
      {R"({"id": 7.0, "created_at": 1})", {}, "invalid type: floating point `7.0`, expected i64"},
      {R"({"id": 7e0, "created_at": 1})", {}, "invalid type: floating point `7.0`, expected i64"},
      {R"({"id": 9223372036854775807, "created_at": -9223372036854775808})",
       Message{INT64_MAX, INT64_MIN, std::nullopt, {}}, ""},
      {R"({"id": 9223372036854775808, "created_at": 1})", {},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id": 18446744073709551616, "created_at": 1})", {},
       "invalid type: floating point `18446744073709551616.0`, expected i64"},
      {R"({"id": 1, "created_at": 2, "attachments": [{"id": "a", "size": 0, "width": 4294967295}]})",
       Message{1, 2, std::nullopt, {Attachment{"a", 0, 4294967295u, std::nullopt}}}, ""},
      {R"({"id": 1, "created_at": 2, "attachments": [{"id": "a", "size": 0, "width": 4294967296}]})", {},
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id": 1, "created_at": 2, "attachments": [{"id": "a", "size": 0, "width": -1}]})", {},
       "invalid value: integer `-1`, expected u32"},
      {R"({"id": 1, "created_at": 2, "attachments": [{"id": "a", "size": -1, "width": 1}]})", {},
       "invalid value: integer `-1`, expected u64"},
      {R"({"id": 1, "created_at": 2, "attachments": [{"id": "a", "width": 1}]})", {},
       "missing field `size`"},
  });
  check<Profile>({
      {R"({"user": 1})", Profile{1, std::nullopt, ""}, ""},
      {R"({"user": 1, "avatar": null, "status": "hi"})", Profile{1, std::nullopt, "hi"}, ""},
      {R"({"user": 1, "status": null})", {}, "invalid type: null, expected a string"},
  });
}

// Each element of a list starts from the record's defaults, whatever the one before held.
TEST(JsonFields, ListsOfRecords) {
  check<std::vector<Profile>>({
      {R"([{"user": 1, "avatar": "a", "status": "s"}, {"user": 2}, [3]])",
       std::vector<Profile>{{1, "a", "s"}, {2, std::nullopt, ""}, {3, std::nullopt, ""}}, ""},
      {R"([{"user": 1, "status": "s"}, {"status": "t"}])", {}, "missing field `user`"},
      {R"([{"user": 1}, {"user": 2, "user": 3}])", {}, "duplicate field `user`"},
      {R"([{"user": 1}, 2])", {}, "invalid type: integer `2`, expected struct Profile"},
  });
}

TEST(JsonFields, UnitVariants) {
  check<Channel>({
      {R"({"id": 1, "kind": "voice"})", Channel{1, ChannelKind::Voice}, ""},
      {R"({"id": 1, "kind": {"voice": null}})", Channel{1, ChannelKind::Voice}, ""},
      {R"({"id": 1, "kind": "Voice"})", {}, "unknown variant, expected `text` or `voice`"},
      {R"({"id": 1, "kind": {"voice": 1}})",
       {},
       "invalid type: integer `1`, expected unit variant"},
      {R"({"id": 1, "kind": 3})", {}, "invalid type: integer `3`, expected enum"},
  });
  std::array<std::string_view, 3> three = {"a", "b", "c"};
  EXPECT_EQ(expected_one_of(three), "one of `a`, `b`, `c`");
}

TEST(JsonFields, ContentHasNoArrayForm) {
  const Content minimal{1, User{1, "a"}, {}, {}, std::nullopt, false, {}};
  check<Content>({
      {R"({"proto_version": 1, "me": {"id": 1, "username": "a"}, "online": []})", minimal, ""},
      {R"({"proto_version": 1, "me": [1, "a"], "online": [], "activities": []})",
       Content{1, User{1, "a"}, {}, {}, std::vector<User>{}, false, {}}, ""},
      {R"([1, {"id": 1, "username": "a"}, []])", {},
       "invalid type: sequence, expected struct variant ServerMsg::Ready"},
      {R"({"proto_version": 1, "me": {"id": 1, "username": "a"}})", {}, "missing field `online`"},
      {R"({"proto_version": 4294967296})", {}, "invalid value: integer `4294967296`, expected u32"},
      {R"({"proto_version": -1})", {}, "invalid value: integer `-1`, expected u32"},
      {R"({"proto_version": 1.0})", {}, "invalid type: floating point `1.0`, expected u32"},
      {R"({"proto_version": 1, "me": 5, "online": []})", {},
       "invalid type: integer `5`, expected struct User"},
      {R"({"proto_version": 1, "me": {"id": 1, "username": "a"}, "online": [], "users": null})", {},
       "invalid type: null, expected a sequence"},
      {R"({"proto_version": 1, "me": {"id": 1, "username": "a"}, "online": [], "flag": 1})", {},
       "invalid type: integer `1`, expected a boolean"},
      {R"({"proto_version": 1, "me": {"id": 1, "username": "a"}, "online": [], "members": [1, "x"]})", {},
       R"(invalid type: string, expected i64)"},
  });
}

TEST(JsonFields, PositionsOnTheTextPath) {
  auto missing = from_text<User>("{\n  \"username\": \"a\"\n}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `id` at line 3 column 1");  // behind the brace
  auto dup = from_text<User>(R"({"id":1,"id":2})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `id` at line 1 column 13");  // behind its colon
}

TEST(JsonFields, NestingLimitAndSkippedMembers) {
  // A skipped member may nest beyond the limit on the text path only.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string text = R"({"id": 7, "username": "a", "extra": )" + deep + "}";
  auto both = read_both<User>(text);
  ASSERT_TRUE(both.text) << both.text.error().message;
  EXPECT_EQ(*both.text, (User{7, "a"}));
  ASSERT_FALSE(both.buffered);
  EXPECT_EQ(both.buffered.error().reason, "recursion limit exceeded");
}

TEST(JsonFields, WritesRecordsInDeclaredOrder) {
  Message m{5, -2, std::nullopt, {Attachment{"a\"b", 1, 2, 3}}};
  EXPECT_EQ(to_text(m),
            R"({"id":5,"created_at":-2,"edited_at":null,"attachments":[{"id":"a\"b","size":1,"width":2,"duration_ms":3}]})");
  // What the writer gives, the reader takes back.
  auto back = from_text<Message>(to_text(m, Style::Pretty));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace zarnu::json
