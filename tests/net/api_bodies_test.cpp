/*
 * Checks how HTTP bodies are written and read, without any network. Request structs go through
 * write_body into a string that is compared byte for byte, and reply texts go through read_body,
 * which gives either the value or an error with a message and a reason. The feedback faults start
 * from the one good FEEDBACK record and change a single value through feedback_with, so a refused
 * read can be blamed on that value.
 */
#include "net/api_bodies.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zarnu::net::api {
namespace {

template <class Body>
std::string written(const Body& body) {
  std::string out;
  write_body(out, body);
  return out;
}

TEST(ApiBodies, RequestBodiesAreCompactWithKeysInOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // Two kinds of absence are pinned here: an unset avatar is written as null, while an unset
  // accent leaves its key out. An empty log is still written as []. In strings the quote, the
  // newline and the control byte 0x01 are escaped, but the slash and the two UTF-8 bytes C3 A9
  // pass through unchanged.
  const Case cases[] = {
      {"login", written(LoginRequest{"ann", platform::Secret("p\"w")}),
       R"({"username":"ann","password":"p\"w"})"},
      {"register", written(RegisterRequest{"inv", "ann", platform::Secret("pw")}),
       R"({"invite_code":"inv","username":"ann","password":"pw"})"},
      {"new channel", written(NewChannel{"General", ChannelKind::Voice}),
       R"({"name":"General","kind":"voice"})"},
      {"rename", written(RenameChannel{"x"}), R"({"name":"x"})"},
      {"profile, status only", written(ProfileUpdate{std::nullopt, "away", std::nullopt}),
       R"({"avatar":null,"status":"away"})"},
      {"profile, all", written(ProfileUpdate{"f1", "", "#ff0000"}),
       R"({"avatar":"f1","status":"","accent":"#ff0000"})"},
      {"feedback", written(NewFeedback{FeedbackKind::Feature, "a\nb \xC3\xA9", "\x01/", "0.1"}),
       "{\"kind\":\"feature\",\"title\":\"a\\nb \xC3\xA9\",\"body\":\"\\u0001/\","
       "\"client_version\":\"0.1\"}"},
      {"report without log",
       written(NewReport{ReportKind::Panic, "0.1", "os", "gpu", "ctx", "msg", {}}),
       R"({"kind":"panic","client_version":"0.1","os":"os","gpu":"gpu","context":"ctx",)"
       R"("message":"msg","log":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

TEST(ApiBodies, WritingAppendsToTheBuffer) {
  std::string out = "x";
  write_body(out, RenameChannel{"y"});
  EXPECT_EQ(out, R"(x{"name":"y"})");
  EXPECT_EQ(EMPTY_OBJECT_BODY, "{}");
}

TEST(ApiBodies, FormEncoding) {
  EXPECT_EQ(form_encode("my photo.png"), "my+photo.png");
  // Only a, *, -, . and _ survive from this input. The tilde becomes %7E, a literal plus becomes
  // %2B so that it cannot be read back as a space, and C3 A9 is encoded byte by byte.
  EXPECT_EQ(form_encode("a*-._~/&=+%\xC3\xA9"), "a*-._%7E%2F%26%3D%2B%25%C3%A9");
  EXPECT_EQ(form_encode(""), "");
}

constexpr std::string_view FEEDBACK =
    R"({"id":1,"author_id":2,"author":"ann","kind":"bug","title":"t","body":"b",)"
    R"("client_version":"0.1","status":"planned","votes":3,"voted":true,"created_at":10,)"
    R"("updated_at":11})";

std::string feedback_with(std::string_view key_value) {
  // Replaces the value of one key of FEEDBACK: key_value is "\"key\":value".
  std::string text(FEEDBACK);
  // For "votes":-1 the key is "votes": with its colon, and the text from there up to the next
  // comma or brace, "votes":3, is swapped for the argument. The key must occur in FEEDBACK, and
  // the value being replaced must hold no comma or closing brace. The leading quote keeps "id":
  // from matching inside "author_id":.
  const auto colon = key_value.find(':');
  const std::string key(key_value.substr(0, colon + 1));
  const auto at = text.find(key);
  const auto end = text.find_first_of(",}", at + key.size());
  text.replace(at, end - at, key_value);
  return text;
}

TEST(ApiBodies, FeedbackReads) {
  auto item = read_body<Feedback>(FEEDBACK);
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->status, FeedbackStatus::Planned);
  EXPECT_EQ(item->votes, 3u);
  EXPECT_TRUE(item->voted);
  EXPECT_EQ(item->updated_at, 11);
}

TEST(ApiBodies, ReplyFaultsFailTheWholeBody) {
  struct Case {
    std::string name;
    std::function<bool()> reads;
    std::string_view reason_starts;
  };
  // The text is captured by value because the returned function runs later, when the argument is
  // gone.
  auto feedback = [](std::string text) {
    return [text] { return read_body<Feedback>(text).has_value(); };
  };
  auto list = [](std::string text) {
    return [text] { return read_body<FeedbackListResponse>(text).has_value(); };
  };
  // The numbers sit just past their limits: 4294967296 is one more than 32 unsigned bits hold, and
  // 9223372036854775808 is one more than a signed 64-bit integer holds. 3.0 is refused by its
  // form, although its value is whole. In the first list the good record does not save the bad one
  // after it.
  const Case cases[] = {
      {"votes -1", feedback(feedback_with(R"("votes":-1)")), "invalid value"},
      {"votes 2^32", feedback(feedback_with(R"("votes":4294967296)")), "invalid value"},
      {"votes 3.0", feedback(feedback_with(R"("votes":3.0)")), "invalid type"},
      {"votes null", feedback(feedback_with(R"("votes":null)")), "invalid type"},
      {"id above 2^63-1", feedback(feedback_with(R"("id":9223372036854775808)")), "invalid value"},
      {"created_at above 2^63-1", feedback(feedback_with(R"("created_at":9223372036854775808)")),
       "invalid value"},
      {"unknown status in a list",
       list("{\"items\":[" + std::string(FEEDBACK) + "," + feedback_with(R"("status":"new")") +
            "]}"),
       "unknown variant"},
      {"unknown kind in a list", list("{\"items\":[" + feedback_with(R"("kind":"idea")") + "]}"),
       "unknown variant"},
      {"history without has_more",
       [] { return read_body<HistoryResponse>(R"({"messages":[]})").has_value(); },
       "missing field `has_more`"},
      {"token twice",
       [] {
         return read_body<AuthResponse>(
                    R"({"token":"a","token":"b","user":{"id":1,"username":"u"}})")
             .has_value();
       },
       "duplicate field `token`"},
      {"error null",
       [] { return read_body<ErrorBody>(R"({"error":null,"message":"m"})").has_value(); },
       "invalid type"},
      {"message null",
       [] { return read_body<ErrorBody>(R"({"error":"e","message":null})").has_value(); },
       "invalid type"},
      {"second value", [] { return read_body<ReportCreated>(R"({"id":1} {"id":2})").has_value(); },
       "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.reads()) << c.name;

  // The reasons name the fault.
  EXPECT_EQ(read_body<HistoryResponse>(R"({"messages":[]})").error().reason,
            "missing field `has_more`");
  // rfind with position 0 can match only at the very start, so a result of 0 means the reason
  // begins with this text.
  EXPECT_EQ(
      read_body<FeedbackListResponse>("{\"items\":[" + feedback_with(R"("status":"new")") + "]}")
          .error()
          .reason.rfind("unknown variant", 0),
      0u);
}

TEST(ApiBodies, UnknownKeysAndTrailingWhiteSpaceAreAccepted) {
  // Unknown keys are skipped at the top level and inside user, whatever is nested in them. White
  // space after the value is fine, unlike the second value refused above.
  auto auth = read_body<AuthResponse>(
      "{\"x\":{\"deep\":[1,{\"y\":null}]},\"token\":\"t0k\",\"user\":{\"id\":7,\"username\":"
      "\"ann\",\"z\":[[]]},\"w\":[{}]}\r\n\t ");
  ASSERT_TRUE(auth) << auth.error().message;
  EXPECT_EQ(auth->token.expose(), "t0k");
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(auth->user, (User{proto::UserId{7}, "ann"}));

  auto history = read_body<HistoryResponse>(
      R"({"has_more":true,"messages":[{"id":1,"channel_id":2,"author_id":3,"author":"a",)"
      R"("content":"c","created_at":4}]})");
  ASSERT_TRUE(history) << history.error().message;
  EXPECT_TRUE(history->has_more);
  ASSERT_EQ(history->messages.size(), 1u);
  // The message has no attachments key, which reads as an empty list and not as a missing field.
  EXPECT_TRUE(history->messages[0].attachments.empty());

  // This is 2^63-1, the largest id that still reads; the fault cases above refuse the next number.
  EXPECT_EQ(read_body<ReportCreated>("{\"id\":9223372036854775807}\n")->id, 9223372036854775807);
  EXPECT_EQ(read_body<DebugAudioSaved>(R"({"name":"d.wav"})")->name, "d.wav");
  EXPECT_EQ(*read_body<ErrorBody>(R"({"message":"m","error":"e"})"), (ErrorBody{"e", "m"}));
}

}  // namespace
}  // namespace zarnu::net::api
