// Two connections built with their real drivers on 127.0.0.1: offer and answer,
// trickled candidates, DTLS-SRTP, Opus from a local track to the other's remote track,
// a data channel both ways, the nominated pair in the stats, and close.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include <peerlink/media_stream/track_local/static_rtp.hpp>
#include <peerlink/peer_connection/peer_connection.hpp>
#include <peerlink/runtime/default_runtime.hpp>

#include "pc_core_pair.hpp"
#include "test_support.hpp"

namespace peerlink::peer_connection {
namespace {

using boost::asio::awaitable;
using media_stream::track_local::static_rtp::TrackLocalStaticRTP;
using media_stream::track_remote::TrackRemote;
namespace te = media_stream::track_remote::track_event;

// Keeps what the driver tells; the test thread takes it from there.
class LinkRecorder final : public PeerConnectionEventHandler {
 public:
  std::mutex mutex;
  std::vector<std::string> candidates;
  std::vector<RTCPeerConnectionState> states;
  std::vector<std::shared_ptr<TrackRemote>> tracks;
  std::vector<std::shared_ptr<DataChannelHandle>> channels;

  awaitable<void> on_ice_candidate(std::optional<ice::Candidate> c) override {
    std::lock_guard lock(mutex);
    if (c) candidates.push_back("candidate:" + c->marshal());
    co_return;
  }
  awaitable<void> on_connection_state_change(RTCPeerConnectionState s) override {
    std::lock_guard lock(mutex);
    states.push_back(s);
    co_return;
  }
  awaitable<void> on_track(std::shared_ptr<TrackRemote> t) override {
    std::lock_guard lock(mutex);
    tracks.push_back(std::move(t));
    co_return;
  }
  awaitable<void> on_data_channel(std::shared_ptr<DataChannelHandle> dc) override {
    std::lock_guard lock(mutex);
    channels.push_back(std::move(dc));
    co_return;
  }
  bool connected() {
    std::lock_guard lock(mutex);
    return std::ranges::find(states, RTCPeerConnectionState::Connected) != states.end();
  }
  template <class T>
  std::size_t count(const std::vector<T>& v) {
    std::lock_guard lock(mutex);
    return v.size();
  }
};

PeerConnectionBuilder loopback(
    std::shared_ptr<LinkRecorder> handler,
    std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::defaults::DefaultRuntime>()) {
  MediaEngine engine;
  EXPECT_TRUE(engine.register_codec(test::opus()));
  auto registry = interceptor::add_default_stages({}, engine);
  EXPECT_TRUE(registry);
  return PeerConnectionBuilder{}
      .with_codecs(std::move(engine))
      .with_interceptor_registry(std::move(*registry))
      .with_bind_addresses({"127.0.0.1:0"})
      .with_runtime(std::move(rt))
      .with_event_handler(std::move(handler));
}

// The default runtime, except that a name under ".slow.test" is not answered while `hold`
// is set, as when the resolver is not answering, and then fails.
class SlowLookupRuntime final : public runtime::Runtime {
 public:
  std::atomic<bool> hold{true};
  std::atomic<int> lookups_started{0};
  std::atomic<int> lookups_done{0};

  std::string debug() const override { return "SlowLookupRuntime"; }
  std::unique_ptr<runtime::TaskHandle> spawn(runtime::Future f) override {
    return inner_.spawn(std::move(f));
  }
  std::unique_ptr<runtime::TaskHandle> spawn_reactor(std::size_t n, runtime::Future f) override {
    return inner_.spawn_reactor(n, std::move(f));
  }
  runtime::IoResult<std::shared_ptr<runtime::AsyncUdpSocket>> wrap_udp_socket(
      runtime::OwnedFd s) override {
    return inner_.wrap_udp_socket(std::move(s));
  }
  runtime::IoResult<std::shared_ptr<runtime::AsyncTcpListener>> wrap_tcp_listener(
      runtime::OwnedFd s) override {
    return inner_.wrap_tcp_listener(std::move(s));
  }
  awaitable<runtime::IoResult<std::shared_ptr<runtime::AsyncTcpStream>>> connect_tcp(
      runtime::SocketAddr a) override {
    return inner_.connect_tcp(a);
  }
  awaitable<runtime::IoResult<std::vector<runtime::SocketAddr>>> resolve_host(
      std::string_view host) override {
    if (host.find(".slow.test:") == std::string_view::npos) {
      auto addrs = co_await inner_.resolve_host(host);
      co_return addrs;
    }
    ++lookups_started;
    while (hold.load()) co_await inner_.timer(runtime::Duration::from_millis(10));
    ++lookups_done;
    co_return std::unexpected(
        runtime::IoError::custom(runtime::IoErrorKind::TimedOut, "resolver not answering"));
  }
  runtime::Instant now() const override { return inner_.now(); }
  awaitable<void> timer(runtime::Duration d) override { return inner_.timer(d); }
  runtime::Interval interval(runtime::Duration p) override { return inner_.interval(p); }
  void block_on(runtime::Future f) override { inner_.block_on(std::move(f)); }
  awaitable<void> yield_now() override { return inner_.yield_now(); }
  std::string_view name() const override { return "slow-lookup"; }

 private:
  runtime::defaults::DefaultRuntime inner_;
};

// A offers, B answers; both hold their local descriptions, so both gather.
awaitable<void> negotiate(PeerConnection& a, PeerConnection& b, bool ice_restart = false) {
  auto offer = co_await a.create_offer(RTCOfferOptions{ice_restart});
  CO_ASSERT_TRUE(offer);
  CO_ASSERT_TRUE(co_await a.set_local_description(*offer));
  auto wired = RTCSessionDescription::offer(offer->sdp);
  CO_ASSERT_TRUE(wired);
  CO_ASSERT_TRUE(co_await b.set_remote_description(*wired));
  auto answer = co_await b.create_answer();
  CO_ASSERT_TRUE(answer);
  CO_ASSERT_TRUE(co_await b.set_local_description(*answer));
  auto wired_answer = RTCSessionDescription::answer(answer->sdp);
  CO_ASSERT_TRUE(wired_answer);
  CO_ASSERT_TRUE(co_await a.set_remote_description(*wired_answer));
}

// Trickles each side's new candidates to the other until both are connected.
bool trickle_until_connected(runtime::AsyncRuntime& rt, LinkRecorder& ha, PeerConnection& a,
                             LinkRecorder& hb, PeerConnection& b) {
  std::size_t sent_a = 0, sent_b = 0;
  auto forward = [&](LinkRecorder& from, std::size_t& done, PeerConnection& to) {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(from.mutex);
      lines.assign(from.candidates.begin() + static_cast<std::ptrdiff_t>(done),
                   from.candidates.end());
      done = from.candidates.size();
    }
    for (const auto& line : lines)
      runtime::testing::run(rt, [&]() -> awaitable<void> {
        RTCIceCandidateInit init;
        init.candidate = line;
        EXPECT_TRUE(co_await to.add_ice_candidate(init));
      });
  };
  return runtime::testing::eventually([&] {
    forward(ha, sent_a, b);
    forward(hb, sent_b, a);
    return ha.connected() && hb.connected();
  });
}

media_stream::track_local::TrackRecord mic() {
  media_stream::track_local::TrackRecord r;
  r.stream_id = "zarnu";
  r.id = "mic-for-b";
  r.label = "microphone";
  r.encodings = {{"", 1111, test::opus().capability}};
  return r;
}

TEST(PcLink, TwoConnectionsOnLoopbackCarryOpusAndDataBothWays) {
  auto rt = runtime::testing::make_runtime(2, "pc-link");
  auto ha = std::make_shared<LinkRecorder>();
  auto hb = std::make_shared<LinkRecorder>();
  std::shared_ptr<PeerConnection> a, b;
  auto track = TrackLocalStaticRTP::create(mic());
  std::shared_ptr<data_channel::DataChannel> chat;

  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    auto built_a = co_await build(loopback(ha));
    auto built_b = co_await build(loopback(hb));
    CO_ASSERT_TRUE(built_a && built_b);
    a = *built_a;
    b = *built_b;
    CO_ASSERT_TRUE(co_await a->add_track(track));
    auto created = co_await a->create_data_channel("chat");
    CO_ASSERT_TRUE(created);
    chat = *created;
    co_await negotiate(*a, *b);
  });
  ASSERT_TRUE(a && b && chat);
  ASSERT_TRUE(trickle_until_connected(*rt, *ha, *a, *hb, *b));

  // Opus from A's track reaches B's remote track in order.
  for (std::uint16_t seq = 0; seq < 20; ++seq)
    runtime::testing::run(*rt, [&]() -> awaitable<void> {
      auto packet = test::opus_packet(1111, seq);
      EXPECT_TRUE(co_await track->write_rtp(std::move(packet)));
    });
  ASSERT_TRUE(runtime::testing::eventually([&] { return hb->count(hb->tracks) == 1; }));
  std::shared_ptr<TrackRemote> remote = hb->tracks[0];
  std::vector<std::uint16_t> got;
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await remote->id(), "mic-for-b");
    while (got.size() < 20) {
      auto e = co_await remote->read();
      CO_ASSERT_TRUE(e);
      if (auto* rtp = std::get_if<te::OnRtpPacket>(&*e))
        got.push_back(rtp->packet.header.sequence_number);
    }
  });
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);

  // The data channel opens on both sides and carries a message each way.
  ASSERT_TRUE(runtime::testing::eventually([&] {
    bool open = false;
    runtime::testing::run(*rt, [&]() -> awaitable<void> {
      auto state = co_await chat->ready_state();
      open = state && *state == sctp::DataChannelState::Open;
    });
    return open && hb->count(hb->channels) == 1;
  }));
  auto far = hb->channels[0];
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    CO_ASSERT_TRUE(co_await chat->send_text("hello"));
    auto m = co_await far->recv();
    CO_ASSERT_TRUE(m);
    EXPECT_TRUE(m->is_string);
    EXPECT_EQ(std::string(m->data.begin(), m->data.end()), "hello");
    std::vector<std::uint8_t> back{1, 2, 3};
    CO_ASSERT_TRUE(co_await far->send(back));
    auto r = co_await chat->recv();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->data, back);
    EXPECT_EQ(*(co_await far->label()), "chat");

    const auto stats = co_await a->get_stats(a->shared()->runtime->now());
    EXPECT_NE(stats.nominated_pair(), nullptr);
    EXPECT_TRUE(co_await a->close());
    EXPECT_TRUE(co_await b->close());
  });
  // The closed connection ended the remote track's queue.
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    while (auto e = co_await remote->read()) {
    }
  });
  // A channel holds its connection's shared record, which holds the handler that kept
  // the channel: the handler lets go of it.
  for (auto* h : {ha.get(), hb.get()}) {
    std::lock_guard lock(h->mutex);
    h->channels.clear();
    h->tracks.clear();
  }
}

// A STUN server whose name is not answered holds neither the first connect nor an ICE
// restart: the lookups run beside the connection's loop.
TEST(PcLink, ASlowStunLookupHoldsNeitherTheConnectNorARestart) {
  auto rt = runtime::testing::make_runtime(2, "pc-slow-stun");
  auto slow = std::make_shared<SlowLookupRuntime>();
  auto ha = std::make_shared<LinkRecorder>();
  auto hb = std::make_shared<LinkRecorder>();
  std::shared_ptr<PeerConnection> a, b;
  RTCConfiguration config;
  config.ice_servers = {{{"stun:stun.slow.test:3478"}, "", ""}};
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    auto built_a = co_await build(loopback(ha, slow).with_configuration(config));
    auto built_b = co_await build(loopback(hb, slow).with_configuration(config));
    CO_ASSERT_TRUE(built_a && built_b);
    a = *built_a;
    b = *built_b;
    CO_ASSERT_TRUE(co_await a->create_data_channel("chat"));
    co_await negotiate(*a, *b);
  });
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(trickle_until_connected(*rt, *ha, *a, *hb, *b));
  EXPECT_EQ(slow->lookups_started.load(), 2);
  EXPECT_EQ(slow->lookups_done.load(), 0) << "connected while both lookups were out";

  // The lookups fail, which ends both gatherings; the restart's own lookup hangs again.
  slow->hold = false;
  ASSERT_TRUE(runtime::testing::eventually([&] { return slow->lookups_done.load() == 2; }));
  slow->hold = true;
  // The restart's offer and answer are set while its own gathering's lookups are out (a
  // loop held by them would hold these steps too).
  runtime::testing::run(*rt, [&]() -> awaitable<void> { co_await negotiate(*a, *b, true); });
  ASSERT_TRUE(runtime::testing::eventually([&] { return slow->lookups_started.load() >= 3; }));
  EXPECT_EQ(slow->lookups_done.load(), 2);

  slow->hold = false;
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await a->close());
    EXPECT_TRUE(co_await b->close());
  });
  for (auto* h : {ha.get(), hb.get()}) {
    std::lock_guard lock(h->mutex);
    h->channels.clear();
  }
}

}  // namespace
}  // namespace peerlink::peer_connection
