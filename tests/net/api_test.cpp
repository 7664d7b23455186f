/*
 * Tests the HTTP client from pure helpers up to real exchanges. The first tests feed status codes
 * and bodies straight to the reply readers and compare the resulting ApiError, which holds either
 * a Server refusal with code and message or a Network text. The later ones run calls such as login
 * or list_feedback against a FakeServer, which records requests and can be scripted to answer a
 * route with a chosen status, body, header or delay. A script has to be set before the call it is
 * meant for, and the recorded requests are read after it.
 */
#include "net/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "net/tls_roots.hpp"
#include "support/fake_server.hpp"

namespace zarnu::net::api {
namespace {

using testing::FakeServer;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using ::testing::StartsWith;

ApiError server_error(std::string code, std::string message) {
  return ApiError{ApiError::Server{std::move(code), std::move(message)}};
}
ApiError network_error(std::string text) {
  return ApiError{ApiError::Network{std::move(text)}};
}

// ---- without a server ----

TEST(Api, BaseLosesEveryTrailingSlash) {
  // All slashes at the end go, not just one, while a path such as /x stays part of the base.
  EXPECT_EQ(Api("https://chat.example//").base(), "https://chat.example");
  EXPECT_EQ(Api("https://chat.example/x/").base(), "https://chat.example/x");
  EXPECT_EQ(Api("http://h").base(), "http://h");
}

TEST(Api, StatusLines) {
  EXPECT_EQ(status_line(404), "404 Not Found");
  EXPECT_EQ(status_line(405), "405 Method Not Allowed");
  // A number without a known reason phrase still gives a readable line.
  EXPECT_EQ(status_line(599), "599 <unknown status code>");
}

TEST(Api, RepliesAndRefusals) {
  struct Case {
    std::string name;
    long status;
    std::string body;
    bool may_be_unsupported;
    ApiError expected;
  };
  // The server's own code and message win whenever the body is its JSON error; otherwise the code
  // is http_error and the text is the status line plus the trimmed body. Only a 404 or 405 without
  // such JSON turns into unsupported, and only on a marked endpoint. The cut counts the body
  // alone: 20,000 x become NOTICE_CHARS of them and an ellipsis after the full status line. The
  // last case fails at column 12, the closing brace of {"name":"x"}, where id is found missing.
  const Case cases[] = {
      {"404 plain text on a marked endpoint", 404, "Not Found", true,
       server_error("unsupported", "the server does not support this yet (it needs an update)")},
      {"405 on a marked endpoint", 405, "", true,
       server_error("unsupported", "the server does not support this yet (it needs an update)")},
      {"404 with the server's code keeps it", 404, R"({"error":"not_found","message":"gone"})",
       true, server_error("not_found", "gone")},
      {"405 html on an unmarked endpoint", 405, "\n <html>no</html> \n", false,
       server_error("http_error", "405 Method Not Allowed: <html>no</html>")},
      {"500 empty", 500, "", true, server_error("http_error", "500 Internal Server Error: ")},
      {"403 is no unsupported", 403, "nope", true,
       server_error("http_error", "403 Forbidden: nope")},
      {"401 is an ordinary refusal", 401, R"({"error":"unauthorized","message":"m"})", false,
       server_error("unauthorized", "m")},
      {"invalid UTF-8 replaced", 400, "a\xFF", false,
       server_error("http_error", "400 Bad Request: a\xEF\xBF\xBD")},
      {"a long page is cut to a notice", 500, std::string(20'000, 'x'), false,
       server_error("http_error",
                    "500 Internal Server Error: " + std::string(NOTICE_CHARS, 'x') + "\u2026")},
      {"only the first line is shown", 502, "Bad gateway\nupstream said: ...", false,
       server_error("http_error", "502 Bad Gateway: Bad gateway\u2026")},
      {"the server's long message is cut too", 400,
       R"({"error":"bad","message":")" + std::string(5'000, 'y') + R"("})", false,
       server_error("bad", std::string(NOTICE_CHARS, 'y') + "\u2026")},
      {"2xx that is no record", 200, R"({"name":"x"})", true,
       network_error("bad response body: missing field `id` at line 1 column 12")},
  };
  for (const auto& c : cases) {
    auto result = read_channel_reply(c.status, c.body);
    ASSERT_FALSE(result) << c.name;
    // The verdict is a second step on top of the read error, so the same reply can give http_error
    // on one endpoint and unsupported on another.
    const ApiError error =
        c.may_be_unsupported ? unsupported_verdict(c.status, result.error()) : result.error();
    EXPECT_EQ(error, c.expected) << c.name;
  }
  // A network error passes through untouched even when the status is 404.
  EXPECT_EQ(unsupported_verdict(404, network_error("x")), network_error("x"));

  auto channel = read_channel_reply(201, R"({"id":5,"name":"g","kind":"text","position":0})");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->id, ChannelId{5});
  EXPECT_TRUE(read_auth_reply(200, R"({"token":"t","user":{"id":1,"username":"u"}})"));
  // An empty object is valid JSON but lacks the required fields, so a 2xx status alone does not
  // make a success.
  EXPECT_FALSE(read_feedback_reply(200, "{}"));
}

TEST(Api, ErrorTexts) {
  EXPECT_EQ(error_text(server_error("bad_request", "no name")), "no name (bad_request)");
  // A 2xx reply that cannot be parsed counts as a Network error, hence the "cannot reach server"
  // prefix.
  auto bad = read_reply<Profile>(200, "[]");
  ASSERT_FALSE(bad);
  EXPECT_THAT(error_text(bad.error()), StartsWith("cannot reach server: bad response body: "));

  struct Case {
    ApiError error;
    std::string text;
  };
  // Known codes bring their own sentence, so the message "x" is ignored there. name_too_long shows
  // the server's message when there is one and a fixed sentence when it is empty. The first letter
  // is raised as a Unicode character, not as a byte: the two bytes of é become those of É, and ß
  // becomes SS. The ß literal is split because the following e would otherwise be read as another
  // hex digit.
  const Case cases[] = {
      {network_error("timed out"), "Cannot reach the server: timed out"},
      {server_error("not_found", "x"), "That channel is gone."},
      {server_error("unauthorized", "x"), "Your session expired. Log in again."},
      {server_error("unsupported", "x"),
       "The server needs an update before channels can be added or renamed."},
      {server_error("too_many_channels", "x"), "This server has as many channels as it can take."},
      {server_error("channel_name_taken", "x"), "Another channel already has that name."},
      {server_error("name_too_long", ""), "The server refused that name."},
      {server_error("name_too_long", "name is too long"), "Name is too long"},
      {server_error("x",
                    "\xC3\x9F"
                    "e"),
       "SSe"},  // one character raised to two
      {server_error("x", "\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_error_text(c.error), c.text) << c.text;
}

TEST(Api, PathSegmentsCannotLeaveTheirSegment) {
  EXPECT_EQ(path_segment("abc-._~09"), "abc-._~09");
  // Here a space becomes %20, whereas form_encode writes a plus: in a path a plus is just a plus.
  EXPECT_EQ(path_segment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  // Dots are normally kept, but a segment made of nothing else is encoded, since . and .. would be
  // resolved as steps in the path.
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("."), "%2E");
  EXPECT_EQ(path_segment("\r\n"), "%0D%0A");
}

// ---- against the test server ----

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// GoogleTest builds a fresh fixture for each test, so scripts and recorded requests do not carry
// over. The leading :: is needed because plain testing means the project's own namespace here.
// server_ must stay declared before api_, which is initialised from it.
class ApiServer : public ::testing::Test {
 protected:
  // Gives the token of the demo account. ASSERT macros cannot be used in a function that returns a
  // value, so a failed login is recorded by EXPECT and a dummy token lets the test run on.
  platform::Secret login_demo() {
    auto auth = login(api_, LoginRequest{"demo", platform::Secret("demo")});
    EXPECT_TRUE(auth) << (auth ? "" : error_text(auth.error()));
    return auth ? auth->token : platform::Secret("none");
  }

  RecordedRequest last_request() {
    auto all = server_.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? RecordedRequest{} : all.back();
  }

  FakeServer server_;
  Api api_ = server_.api();
};

TEST_F(ApiServer, EveryEndpointSendsItsRequest) {
  const platform::Secret token = login_demo();
  const std::string bearer = "Bearer " + std::string(token.expose());
  auto channel = create_channel(api_, token, NewChannel{"api-test", ChannelKind::Text});
  ASSERT_TRUE(channel) << error_text(channel.error());
  const std::string cid = std::to_string(channel->id.value);
  // The length 8 is given explicitly for the signature, and sixteen zero bytes follow. The zeros
  // also check that an upload is sent by its size and does not stop at a NUL.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0');
  const std::string wav = "RIFF....WAVE";

  struct Case {
    std::string name;
    std::function<bool()> call;  // true when the call succeeded
    std::string method;
    std::string path;
    bool with_token;
    std::optional<std::string> content_type;
    std::string body;
  };
  const NewReport report{ReportKind::Error, "0.1", "os", "gpu", "ctx", "msg", {"l1"}};
  // The calls are wrapped in lambdas so that they run inside the loop, after the reset. They
  // capture the token, channel and byte strings by reference, which therefore have to outlive the
  // table.
  const Case cases[] = {
      {"login",
       [&] {
         return login(api_, {"demo", platform::Secret("demo")}).has_value();
       },
       "POST", "/login", false, "application/json", R"({"username":"demo","password":"demo"})"},
      {"register",
       [&] {
         return register_account(api_, {"inv", "zed", platform::Secret("pw")}).has_value();
       },
       "POST", "/register", false, "application/json",
       R"({"invite_code":"inv","username":"zed","password":"pw"})"},
      {"history, newest", [&] { return history(api_, token, channel->id).has_value(); }, "GET",
       "/channels/" + cid + "/messages?limit=50", true, std::nullopt, ""},
      {"history, older",
       [&] { return history(api_, token, channel->id, MessageId{77}).has_value(); }, "GET",
       "/channels/" + cid + "/messages?limit=50&before=77", true, std::nullopt, ""},
      {"create channel",
       [&] {
         return create_channel(api_, token, {"voice room", ChannelKind::Voice}).has_value();
       },
       "POST", "/channels", true, "application/json", R"({"name":"voice room","kind":"voice"})"},
      {"rename channel",
       [&] { return rename_channel(api_, token, channel->id, {"renamed"}).has_value(); }, "PATCH",
       "/channels/" + cid, true, "application/json", R"({"name":"renamed"})"},
      {"update profile",
       [&] {
         return update_profile(api_, token, {std::nullopt, "hi", std::nullopt}).has_value();
       },
       "PUT", "/profile", true, "application/json", R"({"avatar":null,"status":"hi"})"},
      {"post feedback",
       [&] {
         return post_feedback(api_, token, {FeedbackKind::Bug, "t", "b", "0.1"}).has_value();
       },
       "POST", "/feedback", true, "application/json",
       R"({"kind":"bug","title":"t","body":"b","client_version":"0.1"})"},
      {"list feedback", [&] { return list_feedback(api_, token).has_value(); }, "GET", "/feedback",
       true, std::nullopt, ""},
      {"vote feedback", [&] { return vote_feedback(api_, token, 1).has_value(); }, "POST",
       "/feedback/1/vote", true, "application/json", "{}"},
      {"send report", [&] { return send_report(api_, token, report).has_value(); }, "POST",
       "/reports", true, "application/json", NewReport::serialize(report)},
      {"upload",
       [&] { return upload(api_, token, "my pic.png", bytes(png), "image/png").has_value(); },
       "POST", "/upload?name=my+pic.png", true, "image/png", png},
      {"upload without a name",
       [&] { return upload(api_, token, std::nullopt, bytes(png), "image/png").has_value(); },
       "POST", "/upload", true, "image/png", png},
      {"debug audio",
       [&] { return upload_debug_audio(api_, token, "echo test", bytes(wav)).has_value(); }, "POST",
       "/debug/audio?reason=echo+test", true, "audio/wav", wav},
  };
  for (const auto& c : cases) {
    // Clears the recorded requests so that the count of one below covers this call alone. The
    // token and channel made above have to survive it, because the following cases still use them.
    server_.reset();
    EXPECT_TRUE(c.call()) << c.name;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const auto& r = requests[0];
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
    // login and register must send no Authorization header at all, not an empty one.
    EXPECT_EQ(r.header("authorization"), c.with_token ? std::optional(bearer) : std::nullopt)
        << c.name;
    // The GET requests expect no content type, while the vote has no data of its own and still
    // sends {} as JSON.
    EXPECT_EQ(r.header("content-type"), c.content_type) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST_F(ApiServer, RepliesAreRead) {
  const platform::Secret token = login_demo();
  auto channel = create_channel(api_, token, NewChannel{"news", ChannelKind::Voice});
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->name, "news");
  EXPECT_EQ(channel->kind, ChannelKind::Voice);

  auto report = send_report(api_, token, NewReport{});
  ASSERT_TRUE(report);
  EXPECT_GT(report->id, 0);

  // The explicit length 24 keeps the zero bytes, at which a plain C string would end. After the
  // 8-byte signature come a 4-byte length and IHDR, then the big-endian width at offset 16 and
  // height at offset 20. That is where the 5 and 3 expected below come from.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x05\0\0\0\x03", 24);
  auto attachment = upload(api_, token, "a.png", bytes(png), "image/png");
  ASSERT_TRUE(attachment) << error_text(attachment.error());
  EXPECT_EQ(attachment->name, "a.png");
  EXPECT_EQ(attachment->width, 5u);
  EXPECT_EQ(attachment->height, 3u);
  auto file = download_file(api_, attachment->id, DOWNLOAD_LIMIT);
  ASSERT_TRUE(file) << error_text(file.error());
  EXPECT_EQ(std::string(file->begin(), file->end()), png);

  auto refused = login(api_, LoginRequest{"demo", platform::Secret("wrong")});
  ASSERT_FALSE(refused);
  // std::get throws if the error is a Network one, so a lost connection cannot pass for refused
  // credentials.
  EXPECT_EQ(std::get<ApiError::Server>(refused.error().reason).code, "invalid_credentials");
}

// Replies read whole are capped by what their endpoint needs; a refusal keeps only what its
// notice shows.
TEST_F(ApiServer, LargeRepliesAndRefusalsAreCut) {
  const platform::Secret token("t");
  // This is 9 MiB, more than a history page may take. The route in the script has no query,
  // although history asks with one.
  const std::string big(9u << 20, 'a');
  server_.script(R"({"route":"GET /channels/1/messages","status":200,"body_text":")" + big +
                 R"("})");
  auto page = history(api_, token, ChannelId{1}, std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), network_error("reply larger than expected"));

  // The same size in a refusal gives no "larger than expected" error. The status still decides,
  // and the notice keeps the first NOTICE_CHARS characters.
  server_.script(R"({"route":"POST /feedback","status":500,"body_text":")" + big + R"("})");
  auto posted = post_feedback(api_, token, NewFeedback{});
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(),
            server_error("http_error", "500 Internal Server Error: " +
                                           std::string(NOTICE_CHARS, 'a') + "\u2026"));
}

TEST_F(ApiServer, ScriptedRefusalsMapToErrors) {
  const platform::Secret token("t");
  // Plain text instead of the server's JSON error means the route itself is unknown, so this 404
  // becomes unsupported.
  server_.script(R"({"route":"POST /channels","status":404,"body_text":"Not Found"})");
  auto created = create_channel(api_, token, NewChannel{"x", ChannelKind::Text});
  ASSERT_FALSE(created);
  EXPECT_EQ(channel_error_text(created.error()),
            "The server needs an update before channels can be added or renamed.");

  // The same status with the server's own code is about the channel and stays not_found.
  server_.script(
      R"({"route":"PATCH /channels/7","status":404,"body":{"error":"not_found","message":"m"}})");
  auto renamed = rename_channel(api_, token, ChannelId{7}, RenameChannel{"y"});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(channel_error_text(renamed.error()), "That channel is gone.");

  // list_feedback is not a marked endpoint, so its 405 stays http_error. The \n is a JSON escape
  // inside the raw string; the server sends a real newline, which is trimmed along with the
  // leading space.
  server_.script(R"({"route":"GET /feedback","status":405,"body_text":" <p>no</p>\n"})");
  auto listed = list_feedback(api_, token);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), server_error("http_error", "405 Method Not Allowed: <p>no</p>"));

  server_.script(R"({"route":"POST /reports","status":404,"body_text":""})");
  auto report = send_report(api_, token, NewReport{});
  ASSERT_FALSE(report);
  EXPECT_EQ(std::get<ApiError::Server>(report.error().reason).code, "unsupported");

  // The status is a success, but the profile lacks user, so the call must fail instead of
  // returning a half-filled record.
  server_.script(R"({"route":"PUT /profile","status":200,"body":{"status":"s"}})");
  auto profile = update_profile(api_, token, ProfileUpdate{});
  ASSERT_FALSE(profile);
  EXPECT_THAT(error_text(profile.error()),
              StartsWith("cannot reach server: bad response body: missing field `user`"));
}

TEST_F(ApiServer, DownloadsAreCapped) {
  struct Case {
    std::string name;
    std::size_t size;
    bool chunked;  // no announced length
    bool passes;
  };
  // The cap is inclusive: 1000 bytes pass and 1001 fail. A chunked reply announces no length, so
  // there the bytes have to be counted as they arrive.
  const Case cases[] = {
      {"exactly the cap, announced", 1000, false, true},
      {"one byte more, announced", 1001, false, false},
      {"exactly the cap, unannounced", 1000, true, true},
      {"one byte more, unannounced", 1001, true, false},
      {"far beyond, unannounced", 300'000, true, false},
  };
  for (const auto& c : cases) {
    const std::string body(c.size, 'z');
    // The raw string ends inside the open body_text value, and the added quote closes it. With
    // chunked set, a headers object follows before the final brace.
    server_.script(R"({"route":"GET /files/f1","status":200,"body_text":")" + body + "\"" +
                   (c.chunked ? R"(,"headers":{"Transfer-Encoding":"chunked"})" : "") + "}");
    auto file = download_file(api_, AttachmentId{"f1"}, 1000);
    if (c.passes) {
      ASSERT_TRUE(file) << c.name << ": " << error_text(file.error());
      EXPECT_EQ(file->size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(file) << c.name;
      EXPECT_EQ(file.error(), network_error("file larger than expected")) << c.name;
    }
  }

  auto missing = download_file(api_, AttachmentId{"nothing"}, 1000);
  ASSERT_FALSE(missing);
  // A failed download reports the status line alone, without the colon and body text that other
  // calls add.
  EXPECT_EQ(missing.error(), server_error("http_error", "404 Not Found"));
}

TEST_F(ApiServer, IdsStayInTheirPathSegment) {
  server_.reset();
  (void)download_file(api_, AttachmentId{"../login?x=1#y"}, 1000);
  // The slash, question mark, equals sign and hash are encoded, so the id can neither reach /login
  // nor start a query. The two dots may stay because they are not the whole segment. Only the
  // recorded path matters, so the download's result is dropped.
  EXPECT_EQ(last_request().path, "/files/..%2Flogin%3Fx%3D1%23y");
  (void)download_file(api_, AttachmentId{".."}, 1000);
  EXPECT_EQ(last_request().path, "/files/%2E%2E");
}

// A server that cannot be reached is named in a few words, not in the library's sentence.
TEST(ApiDown, AnUnreachableServerGivesAShortReason) {
  // Nothing is expected to listen on the first port, so the connection is refused. Names under
  // .invalid are reserved and do not resolve.
  const struct {
    const char* base;
    const char* text;
  } cases[] = {
      {"http://127.0.0.1:1", "cannot reach server: no connection to the server"},
      {"http://zarnu-no-such-host.invalid", "cannot reach server: the server's name is not known"},
  };
  for (const auto& c : cases) {
    auto answer = login(Api(c.base), LoginRequest{"demo", platform::Secret("pw")});
    ASSERT_FALSE(answer) << c.base;
    EXPECT_EQ(error_text(answer.error()), c.text) << c.base;
  }
}

TEST_F(ApiServer, SlowReplyHitsTheTimeLimit) {
  const Api hasty = server_.api(std::chrono::milliseconds(200));
  // The reply is held back for 3000 ms against a limit of 200 ms, which leaves ample room on a
  // slow machine.
  server_.script(R"({"route":"POST /reports","status":200,"body":{"id":1},"delay_ms":3000})");
  auto report = send_report(hasty, platform::Secret("t"), NewReport{});
  ASSERT_FALSE(report);
  const auto* network = std::get_if<ApiError::Network>(&report.error().reason);
  // get_if gives null when the error is a Server refusal, so this has to stop the test before the
  // pointer is used.
  ASSERT_NE(network, nullptr);
  EXPECT_THAT(network->text, HasSubstr("timed out"));
}

TEST_F(ApiServer, RedirectsKeepTheTokenAtHome) {
  FakeServer elsewhere;
  const platform::Secret token("s3cret-token");
  // Same origin: followed with the token.
  server_.script(R"({"route":"GET /feedback","status":302,"headers":{"Location":"/moved"}})");
  server_.script(R"({"route":"GET /moved","status":200,"body":{"items":[]}})");
  ASSERT_TRUE(list_feedback(api_, token));
  auto here = server_.requests();
  // Both requests reach this server: the original /feedback first, then /moved.
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[1].path, "/moved");
  EXPECT_EQ(here[1].header("authorization"), "Bearer s3cret-token");

  // Another origin (another port): followed without the token.
  server_.script(R"({"route":"GET /feedback","status":307,"headers":{"Location":")" +
                 elsewhere.base_url() + R"(/away"}})");
  elsewhere.script(R"({"route":"GET /away","status":200,"body":{"items":[]}})");
  ASSERT_TRUE(list_feedback(api_, token));
  auto there = elsewhere.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].path, "/away");
  // The header must be missing altogether, because a different port makes a different origin and
  // the token belongs to the first one.
  EXPECT_EQ(there[0].header("authorization"), std::nullopt);

  // An endless loop ends.
  server_.script(
      R"({"route":"GET /feedback","status":302,"headers":{"Location":"/feedback"},"times":20})");
  auto looped = list_feedback(api_, token);
  ASSERT_FALSE(looped);
  // The route redirects to itself, so the client has to give up on its own and say why.
  EXPECT_EQ(looped.error(), network_error("too many redirects"));
}

TEST(ApiTls, TrustsOnlyTheGivenRoots) {
  FakeServer server(true);
  const platform::Secret token("s3cret-token");
  auto trusted = list_feedback(server.api(), token);
  ASSERT_FALSE(trusted);  // reached: refused for the unknown token
  // Being refused by code proves that the TLS handshake succeeded and the request was answered.
  EXPECT_EQ(std::get<ApiError::Server>(trusted.error().reason).code, "unauthorized");

  const std::string other = testing::read_file(testing::test_ca_dir() / "other-ca.pem");
  // One client trusts only an unrelated root, the other uses the default options. Both must fail
  // at the certificate, before any HTTP reply.
  for (const Api& api :
       {Api(server.base_url(), ApiOptions{.roots_pem = other}), Api(server.base_url())}) {
    auto refused = list_feedback(api, token);
    ASSERT_FALSE(refused);
    const auto* network = std::get_if<ApiError::Network>(&refused.error().reason);
    ASSERT_NE(network, nullptr);
    // The error text may be shown to the user, so the token must not appear in it.
    EXPECT_THAT(network->text, Not(HasSubstr("s3cret")));
    EXPECT_THAT(network->text, HasSubstr("certificate"));
  }
}

TEST(ApiTls, NeverFallsBackFromHttpsToHttp) {
  FakeServer secure(true);
  FakeServer plain;
  secure.script(R"({"route":"GET /feedback","status":302,"headers":{"Location":")" +
                plain.base_url() + R"(/feedback"}})");
  // This client trusts the secure server's root, so the redirect is the only thing left that can
  // fail.
  auto result = list_feedback(secure.api(), platform::Secret("t"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), network_error("redirect from https to http refused"));
  // The refusal has to come before anything is sent in clear text, not after a reply.
  EXPECT_TRUE(plain.requests().empty());
}

TEST(ApiTls, BuiltInRootsAreABundle) {
  const std::string_view roots = tls::builtin_roots();
  // 27 is the length of the PEM header line: five dashes, 17 characters and five dashes.
  EXPECT_THAT(std::string(roots.substr(0, 27)), "-----BEGIN CERTIFICATE-----");
  EXPECT_GT(roots.size(), 10'000u);
}

}  // namespace
}  // namespace zarnu::net::api
