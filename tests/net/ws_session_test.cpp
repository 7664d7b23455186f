// The WebSocket session against the loopback test server, plain and over TLS.
#include "net/ws.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_server.hpp"
#include "support/log_capture.hpp"

namespace zarnu::net::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeServer;

// Short windows so the end-to-end runs stay quick; the rules themselves are tested in
// virtual time.
Options short_windows() {
  // With these values failed attempts wait 20, 40, 80 and again 80 ms, and 50 ms more when the
  // senders were dropped; the tests below compare against exactly these numbers.
  Options o;
  o.timing.ping_period = 300ms;
  o.timing.connect_timeout = 500ms;
  o.timing.backoff_first = 20ms;
  o.timing.backoff_max = 80ms;
  o.timing.extra_after_command_closed = 50ms;
  return o;
}

// Sends one request to the test server and returns the body of its reply. Failures throw instead
// of using ASSERT, which cannot be used in a function that returns a value.
std::string control(const FakeServer& server, api::Method method, std::string target,
                    std::string_view body = {}) {
  api::Request request;
  request.method = method;
  request.target = target;
  if (method != api::Method::Get) {
    request.body = {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
    request.has_body = true;
    request.content_type = "application/json";
  }
  auto reply = server.api().send(request);
  if (!reply || reply->status != 200)
    throw std::runtime_error(
        "test control failed: " + target + ": " +
        (reply ? std::to_string(reply->status) + " " + reply->body : std::string("no reply")));
  return reply->body;
}

std::string login_demo(const FakeServer& server) {
  const std::string body =
      control(server, api::Method::Post, "/login", R"({"username":"demo","password":"demo"})");
  const auto at = body.find(R"("token":")");
  if (at == std::string::npos) throw std::runtime_error("no token in " + body);
  // The searched text is 9 characters long, quotes and colon included, so the token starts 9
  // behind its position and runs to the next quote. A token with an escaped quote would be cut
  // short.
  const auto start = at + 9;
  return body.substr(start, body.find('"', start) - start);
}

// Runs sessions on an io_context of the test's own.
class Runtime {
 public:
  Runtime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    // Without the guard run() returns once the pending work is done, and join waits for that. A
    // session still running would keep the thread busy, so streams have to be destroyed before
    // their Runtime, as they are when declared after it.
    work_.reset();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  // The thread uses the context as soon as it starts, so it is declared, and with that
  // constructed, last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The next event; the long guard only stops a broken session from hanging the run.
std::optional<LinkEvent> next(LinkStream& stream) {
  // An empty result means that the session has ended and no event will follow.
  auto f = stream.async_next(asio::use_future);
  if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no event");
  return f.get();
}

// Takes the next event and demands that it is a T; nothing is skipped, so a test has to name the
// events in their order. Anything else throws, with the reason added when the link was lost, so
// the cause stands in the failure.
template <class T>
T expect(LinkStream& stream) {
  auto e = next(stream);
  if (!e) throw std::runtime_error("the session ended");
  if (auto* v = std::get_if<T>(&e->value)) return std::move(*v);
  std::string what = "unexpected event " + std::to_string(e->value.index());
  if (auto* d = std::get_if<LinkEvent::Disconnected>(&e->value)) what += ": " + d->reason;
  throw std::runtime_error(what);
}

template <class T>
T expect_server(LinkStream& stream) {
  auto msg = expect<LinkEvent::Server>(stream).msg;
  if (auto* v = std::get_if<T>(&msg.value)) return std::move(*v);
  throw std::runtime_error("unexpected server message " + std::string(msg.tag()));
}

// Each test here runs twice, over plain WebSocket and over TLS; the parameter is true for TLS.
class LinkSession : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  Options options() const {
    Options o = short_windows();
    if (tls()) o.root_certificates = server_.ca_pem();
    return o;
  }
  LinkStream open(const std::string& token, Options o) {
    return link_subscription(runtime_.executor(), server_.base_url(), platform::Secret(token),
                             std::move(o));
  }
  // Scripts are used up by the coming connections in the order they were posted, one each unless
  // "times" says more; after that the server behaves normally.
  void script_ws(std::string_view json) { control(server_, api::Method::Post, "/_test/ws", json); }

  // Members are destroyed in reverse order, so the session thread is joined while the server is
  // still there.
  FakeServer server_{GetParam()};
  Runtime runtime_;
};

TEST_P(LinkSession, HandshakeCarriesTokenAndVersionAndMessagesFlowBothWays) {
  test_support::LogCapture logs("trace");
  const std::string token = login_demo(server_);
  auto stream = open(token, options());
  auto connected = expect<LinkEvent::Connected>(stream);
  const auto ready = expect_server<proto::server::Ready>(stream);
  EXPECT_EQ(ready.me.username, "demo");

  bool handshake_seen = false;
  std::string paths;
  for (const auto& r : server_.requests()) {
    paths += r.method + " " + r.path + "; ";
    if (r.path != "/ws") continue;
    handshake_seen = true;
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("authorization"), "Bearer " + token);
    EXPECT_EQ(r.header("x-zarnu-version"), "0.108.0");
  }
  EXPECT_TRUE(handshake_seen) << paths;

  ASSERT_TRUE(connected.sender.try_send({proto::client::MsgSend{
      .channel_id = {1}, .content = "hello \"there\"", .attachments = {}}}));
  const auto echoed = expect_server<proto::server::MsgNew>(stream);
  EXPECT_EQ(echoed.message.content, "hello \"there\"");
  EXPECT_EQ(echoed.message.channel_id.value, 1);

  // Unreadable frames are dropped with a warning; the frame after them still arrives.
  control(server_, api::Method::Post, "/_test/ws_send",
          R"({"frames":["{\"t\":\"nope\",\"d\":{}}","{\"t\":\"error\",\"d\":{}} x",)"
          R"("{\"t\":\"error\",\"d\":{\"code\":\"c\",\"message\":\"m\"}}"]})");
  const auto error = expect_server<proto::server::Error>(stream);
  EXPECT_EQ(error.code, "c");
  // The first frame has an unknown tag and the second has text behind its end, which makes two
  // warnings. Waiting for the third frame first ensures that both have been handled before the log
  // is counted.
  EXPECT_EQ(logs.count("WARN zarnu_client::net::ws: dropping unparsable server frame error="), 2u);
  EXPECT_TRUE(logs.contains("unknown variant"));

  // Frames are logged by tag and length only; the token never appears.
  EXPECT_TRUE(logs.contains("zarnu_client::net::ws: ws frame tag=ready len="));
  EXPECT_TRUE(logs.contains("INFO zarnu_client::net::ws: ws ready"));
  // proto_version stands in the ready frame and "there" in the chat message, so a line that logged
  // either payload would be caught.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find("proto_version"), std::string::npos) << line;
    EXPECT_EQ(line.find("there"), std::string::npos) << line;
  }
}

TEST_P(LinkSession, RefusedHandshakes) {
  const std::string token = login_demo(server_);
  // 401 ends the session.
  script_ws(R"({"reject":401})");
  auto rejected = open(token, options());
  expect<LinkEvent::Rejected>(rejected);
  EXPECT_EQ(next(rejected), std::nullopt);

  // Any other status is retried with the growing backoff.
  script_ws(R"({"reject":403,"times":2})");
  auto refused = open(token, options());
  const auto first = expect<LinkEvent::Disconnected>(refused);
  EXPECT_FALSE(first.reason.empty());
  EXPECT_EQ(first.retry_in, 20ms);
  EXPECT_EQ(expect<LinkEvent::Disconnected>(refused).retry_in, 40ms);
  expect<LinkEvent::Connected>(refused);

  // An unknown token is a 401 as well.
  auto unknown = open("not-a-token", options());
  expect<LinkEvent::Rejected>(unknown);
}

TEST_P(LinkSession, CloseReasonsComeThroughAndOldSendersLeadNowhere) {
  const std::string token = login_demo(server_);
  // Two scripts for two connections: the first closes with a reason text, the second without one,
  // which gives the two different Disconnected reasons below.
  script_ws(R"({"close":{"code":4000,"reason":"going away now"}})");
  script_ws(R"({"close":{"code":1000}})");
  auto stream = open(token, options());

  auto first = expect<LinkEvent::Connected>(stream);
  expect_server<proto::server::Ready>(stream);
  const auto closed = expect<LinkEvent::Disconnected>(stream);
  EXPECT_EQ(closed.reason, "server closed: going away now");
  EXPECT_EQ(closed.retry_in, 20ms);  // "ready" restarted the sequence

  const proto::ClientMsg msg{proto::client::VoiceLeave{}};
  // A sender belongs to the connection it came with. Once that has ended, a send fails at once and
  // hands the message back, so the caller still has it for the next connection.
  auto handed_back = first.sender.try_send(msg);
  ASSERT_FALSE(handed_back);
  EXPECT_EQ(handed_back.error(), msg);

  auto second = expect<LinkEvent::Connected>(stream);  // kept: dropping it ends the link
  expect_server<proto::server::Ready>(stream);
  EXPECT_EQ(expect<LinkEvent::Disconnected>(stream).reason, "server closed the connection");
}

TEST_P(LinkSession, SilentServerIsDeclaredDead) {
  const std::string token = login_demo(server_);
  script_ws(R"({"silent":true,"times":2})");
  auto stream = open(token, options());
  // The event is kept because it holds the sender; letting it go would end the connection for
  // another reason before the silence counts.
  auto connected = expect<LinkEvent::Connected>(stream);
  const auto dead = expect<LinkEvent::Disconnected>(stream);
  // The reason counts whole seconds, and with a ping period of 300 ms the silence stays below one.
  EXPECT_EQ(dead.reason, "no answer from the server for 0s");
  EXPECT_EQ(dead.retry_in, 20ms);
  connected = expect<LinkEvent::Connected>(stream);
  // No "ready" came, so the sequence was not restarted.
  EXPECT_EQ(expect<LinkEvent::Disconnected>(stream).retry_in, 40ms);
}

// A dead server is not asked to close: the Disconnected event follows the verdict at once,
// not after a close handshake that waits for a peer that answers nothing (here a minute,
// longer than the test's wait for the event).
TEST_P(LinkSession, ADeadServerIsLeftWithoutWaitingForItsClose) {
  const std::string token = login_demo(server_);
  script_ws(R"({"deaf":true})");
  Options o = options();
  // Far longer than the 20 s guard in next(), so a session that waited this long for the close
  // would fail with "no event".
  o.timing.connect_timeout = 60s;
  auto stream = open(token, o);
  auto connected = expect<LinkEvent::Connected>(stream);
  EXPECT_EQ(expect<LinkEvent::Disconnected>(stream).reason, "no answer from the server for 0s");
  connected = expect<LinkEvent::Connected>(stream);
  expect_server<proto::server::Ready>(stream);
}

TEST_P(LinkSession, DroppingEverySenderEndsTheConnection) {
  const std::string token = login_demo(server_);
  auto stream = open(token, options());
  // Takes the sender out of the event, which is destroyed at the end of the statement, so this is
  // the one sender left.
  std::optional<Sender> sender = expect<LinkEvent::Connected>(stream).sender;
  expect_server<proto::server::Ready>(stream);
  ASSERT_TRUE(sender->try_send({proto::client::VoiceState{true, false}}));
  // The order matters: the message has to be in the queue before the last sender goes, to show
  // that the session drains the queue before it closes.
  sender.reset();
  const auto ended = expect<LinkEvent::Disconnected>(stream);
  EXPECT_EQ(ended.reason, "command channel closed");
  EXPECT_EQ(ended.retry_in, 70ms);  // first delay after "ready" plus the extra wait

  // The message queued before the last sender went was still sent.
  const std::string received = control(server_, api::Method::Get, "/_test/ws_received");
  // The server returns the frames as JSON strings, so their quotes are searched for with a
  // backslash in front.
  EXPECT_NE(received.find(R"({\"t\":\"voice_state\",\"d\":{\"muted\":true,\"deafened\":false}})"),
            std::string::npos)
      << received;
}

INSTANTIATE_TEST_SUITE_P(Link, LinkSession, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// Server messages in frames of 16 MiB: up to 64 MiB they arrive, one byte more ends the
// connection and the next attempt connects again.
TEST(LinkLimits, MessagesUpTo64MiBArriveALargerOneEndsTheConnection) {
  FakeServer server;
  Runtime runtime;
  Options o = short_windows();
  // The pong waits behind 64 MiB that count as no answer; under the sanitizers on a loaded
  // machine reading them took longer than 15 s.
  o.timing.ping_period = 60s;
  auto stream = link_subscription(runtime.executor(), server.base_url(),
                                  platform::Secret(login_demo(server)), o);
  auto connected = expect<LinkEvent::Connected>(stream);  // kept: dropping it ends the link
  expect_server<proto::server::Ready>(stream);

  constexpr std::string_view head = R"({"t":"error","d":{"code":"big","message":")";
  constexpr std::string_view tail = R"("}})";
  // 64 MiB makes four of these frames, each far below the limit, so the limit has to be applied to
  // the sum over the message.
  constexpr std::size_t frame = 16 << 20;
  ASSERT_EQ(server.ws_send_fragmented(head, tail, MAX_MESSAGE_BYTES, frame, 'x'), 1);
  const auto big = expect_server<proto::server::Error>(stream);
  EXPECT_EQ(big.code, "big");
  EXPECT_EQ(big.message.size(), MAX_MESSAGE_BYTES - head.size() - tail.size());

  ASSERT_EQ(server.ws_send_fragmented(head, tail, MAX_MESSAGE_BYTES + 1, frame, 'x'), 1);
  const auto ended = expect<LinkEvent::Disconnected>(stream);
  EXPECT_EQ(ended.reason,
            "connection error: The WebSocket message exceeded the locally configured limit");
  connected = expect<LinkEvent::Connected>(stream);
  expect_server<proto::server::Ready>(stream);
}

// A message listing more than the client takes: a roster is dropped with a line and the
// link goes on; a "ready" ends the connection with the list named as the reason.
TEST(LinkLimits, ListsBeyondTheLimitsDropARosterAndEndTheConnectionOnAReady) {
  FakeServer server;
  Runtime runtime;
  test_support::LogCapture logs;
  auto stream = link_subscription(runtime.executor(), server.base_url(),
                                  platform::Secret(login_demo(server)), short_windows());
  auto connected = expect<LinkEvent::Connected>(stream);
  expect_server<proto::server::Ready>(stream);
  auto send = [&](const std::string& text) {
    ASSERT_EQ(server.ws_send_fragmented(text, "", text.size(), 1 << 20), 1);
  };
  auto ids = [](std::size_t n) {
    std::string list;
    for (std::size_t i = 0; i < n; ++i) list += (i ? "," : "") + std::to_string(100 + i);
    return list;
  };
  const std::size_t over = proto::MAX_LISTED_USERS + 1;
  send(R"({"t":"voice_roster","d":{"channel_id":2,"members":[)" + ids(over) + "]}}");
  send(R"({"t":"error","d":{"code":"next","message":"after the roster"}})");
  // The small message is the very next event, which shows that the roster produced none and did
  // not end the link. It also means the roster has been handled before the log is counted.
  EXPECT_EQ(expect_server<proto::server::Error>(stream).code, "next");
  EXPECT_EQ(logs.count("lists 20001 members, more than the 20000 this client takes"), 1u);

  std::string users;
  for (std::size_t i = 0; i < over; ++i)
    users += fmt::format(R"({}{{"id":{},"username":"u{}"}})", i ? "," : "", 100 + i, i);
  send(R"({"t":"ready","d":{"proto_version":2,"me":{"id":1,"username":"demo"},"channels":[],)"
       R"("online":[],"users":[)" +
       users + "]}}");
  const auto ended = expect<LinkEvent::Disconnected>(stream);
  EXPECT_EQ(ended.reason, "\"ready\" lists 20001 users, more than the 20000 this client takes");
  connected = expect<LinkEvent::Connected>(stream);
  expect_server<proto::server::Ready>(stream);
}

// A "ready" refused for its size is no seen "ready": every connection that only brings such
// a one waits longer before the next try, as any failed connection does, whichever list
// is over its limit.
TEST(LinkLimits, AReadyOverTheLimitsDoesNotResetTheBackOff) {
  auto list = [](std::size_t n, auto item) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item(100 + i);
    return out;
  };
  auto channel = [](std::size_t id) {
    return fmt::format(R"({{"id":{},"name":"c","kind":"text","position":0}})", id);
  };
  auto user = [](std::size_t id) { return fmt::format(R"({{"id":{},"username":"u"}})", id); };
  struct Case {
    std::string lists;
    std::string reason;
  };
  // Each text has just one list over its limit, by a single entry, so the reason shows which check
  // refused it.
  const std::vector<Case> cases{
      {R"("channels":[)" + list(proto::MAX_LISTED_CHANNELS + 1, channel) + R"(],"online":[])",
       "\"ready\" lists 2001 channels, more than the 2000 this client takes"},
      {R"("channels":[],"online":[],"users":[)" + list(proto::MAX_LISTED_USERS + 1, user) + "]",
       "\"ready\" lists 20001 users, more than the 20000 this client takes"},
      {R"("channels":[],"online":[)" + list(proto::MAX_LISTED_USERS + 1, user) + "]",
       "\"ready\" lists 20001 online users, more than the 20000 this client takes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    FakeServer server;
    Runtime runtime;
    const std::string ready =
        R"({"t":"ready","d":{"proto_version":2,"me":{"id":1,"username":"demo"},)" + c.lists + "}}";
    // The frame travels inside the control request as a JSON string, so its quotes and backslashes
    // are escaped. The server's own ready is turned off, because it would count as a seen one and
    // restart the delays.
    std::string script = R"({"no_ready":true,"raw_frames":[")";
    for (char ch : ready) {
      if (ch == '"' || ch == '\\') script += '\\';
      script += ch;
    }
    script += "\"]}";
    for (int i = 0; i < 3; ++i) control(server, api::Method::Post, "/_test/ws", script);
    auto stream = link_subscription(runtime.executor(), server.base_url(),
                                    platform::Secret(login_demo(server)), short_windows());
    std::vector<Duration> waits;
    for (int i = 0; i < 3; ++i) {
      const auto connected = expect<LinkEvent::Connected>(stream);  // its sender kept
      const auto ended = expect<LinkEvent::Disconnected>(stream);
      EXPECT_EQ(ended.reason, c.reason);
      waits.push_back(ended.retry_in);
    }
    // A restart after any of these would show as 20 ms again instead of the doubled value.
    EXPECT_EQ(waits, (std::vector<Duration>{20ms, 40ms, 80ms})) << c.reason;
    const auto connected = expect<LinkEvent::Connected>(stream);
    expect_server<proto::server::Ready>(stream);
  }
}

TEST(LinkTls, CertificateFromAnotherCaIsRefused) {
  FakeServer server(true);
  Runtime runtime;
  Options o = short_windows();
  // The server's certificate is signed by an authority that is not in this file, so the TLS
  // handshake fails and Disconnected comes without a Connected before it.
  o.root_certificates = testing::read_file(testing::test_ca_dir() / "other-ca.pem");
  auto stream = link_subscription(runtime.executor(), server.base_url(), platform::Secret("t"), o);
  const auto first = expect<LinkEvent::Disconnected>(stream);
  EXPECT_NE(first.reason.find("certificate verify failed"), std::string::npos) << first.reason;
  EXPECT_EQ(first.retry_in, 20ms);
  EXPECT_EQ(expect<LinkEvent::Disconnected>(stream).retry_in, 40ms);
}

TEST(LinkTls, HostNameIsVerified) {
  FakeServer server(true);
  Runtime runtime;
  Options o = short_windows();
  // The right authority is given, so the host name is the one thing left to fail.
  o.root_certificates = server.ca_pem();
  // "127.1" reaches 127.0.0.1 but is a name the certificate does not carry.
  const std::string url = "https://127.1:" + std::to_string(server.port());
  auto stream = link_subscription(runtime.executor(), url, platform::Secret("t"), o);
  const auto refused = expect<LinkEvent::Disconnected>(stream);
  EXPECT_NE(refused.reason.find("certificate verify failed"), std::string::npos) << refused.reason;
}

// A listener that accepts and then says nothing: connect succeeds, TLS or the WebSocket
// handshake stalls.
TEST(LinkStall, StalledHandshakeEndsInDisconnectedAndIsRetried) {
  for (const std::string scheme : {"http", "https"}) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Accepted sockets are kept open here; destroying one would close it, and the client would see
    // an end instead of silence.
    std::vector<asio::ip::tcp::socket> held;
    // Starts the next accept from the handler of the last, so retries are accepted too. An error,
    // such as after the close below, stops the chain and lets run() return.
    std::function<void()> accept = [&] {
      acceptor.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
        if (ec) return;
        held.push_back(std::move(s));
        accept();
      });
    };
    // Has to come before the thread starts, because run() returns at once when it has no work.
    accept();
    std::thread listener([&] { io.run(); });

    {
      // The enclosing block ends the session and joins its thread before the listener is taken
      // down.
      Runtime runtime;
      Options o = short_windows();
      o.root_certificates = testing::read_file(testing::test_ca_dir() / "ca.pem");
      const std::string url =
          scheme + "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
      auto stream = link_subscription(runtime.executor(), url, platform::Secret("t"), o);
      const auto first = expect<LinkEvent::Disconnected>(stream);
      // The connect timeout of 500 ms covers the step that stalls: the WebSocket handshake for
      // http, the TLS handshake for https.
      EXPECT_EQ(first.reason, "The socket was closed due to a timeout") << scheme;
      EXPECT_EQ(first.retry_in, 20ms);
      EXPECT_EQ(expect<LinkEvent::Disconnected>(stream).retry_in, 40ms) << scheme;
    }
    // Posted, because the listener thread may be using the acceptor and the socket list; closing
    // them from here would race with it.
    asio::post(io, [&] {
      acceptor.close();
      held.clear();
    });
    listener.join();
  }
}

TEST(LinkAttempt, UnusableTokenOrAddressIsRetriedNeverRejected) {
  Runtime runtime;
  struct Case {
    std::string server;
    std::string token;
    std::string reason_start;
  };
  // A newline and the byte 0x7F are not allowed in a header value, and ftp is not a scheme the
  // link takes. These attempts fail without any answer from a server, so there is no 401 that
  // could end the session and they are retried.
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:1", "bad\ntoken", "failed to parse header value"},
           {"http://127.0.0.1:1", "bad\x7Ftoken", "failed to parse header value"},
           {"ftp://127.0.0.1", "t", "URL error: "},
       }) {
    auto stream =
        link_subscription(runtime.executor(), c.server, platform::Secret(c.token), short_windows());
    // The last 80 ms repeats because the doubled value, 160, is above the cap.
    for (Duration want : {Duration(20ms), Duration(40ms), Duration(80ms), Duration(80ms)}) {
      const auto d = expect<LinkEvent::Disconnected>(stream);
      EXPECT_TRUE(d.reason.starts_with(c.reason_start)) << d.reason;
      // Both bad tokens contain the word "token", so its absence shows that the reason does not
      // quote the value.
      EXPECT_EQ(d.reason.find("token"), std::string::npos) << d.reason;
      EXPECT_EQ(d.retry_in, want);
    }
  }
}

}  // namespace
}  // namespace zarnu::net::ws
