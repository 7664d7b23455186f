// A local track's RTP write to its SRTP datagram, per packet: the track posts SenderRtp
// on its sender's driver channel, the driver's step takes it and hands it to a connected
// core (sender checks, the default interceptor chain, marshal, protect) until the
// datagram is out. Reference: SRTP protect alone of the same packet under the profile
// the two cores negotiated. Ratio = BM_TrackWriteToDatagram / BM_SrtpProtectReference.
//
// Second pair: write_rtp into driver messages per second (each write posted and taken),
// beside the bare channel carrying the same message. Ratio = BM_TrackWriteMessages /
// BM_ChannelMessagesReference (in items per second). BM_WriterMessages is the same with a
// writer that never waits (the voice send thread's way), beside the same reference;
// BM_SpawnedWriteMessages is the hand-off it replaces, from a thread outside the runtime:
// write_rtp spawned on a runtime thread and waited for, per packet.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/media_stream/track_local/static_rtp.hpp>
#include <peerlink/peer_connection/core.hpp>

namespace {

namespace pc = peerlink::peer_connection;
namespace pm = peerlink::runtime::primitives;
namespace proto = peerlink::proto;
namespace tl = peerlink::media_stream::track_local;
using boost::asio::awaitable;
using namespace std::chrono_literals;

constexpr std::uint32_t SSRC = 1111;
constexpr std::size_t PAYLOAD = 160;

pc::RtpCodecParameters opus_codec() {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111};
}

// The codec is registered before the stages are added, since those are set up against
// config.media_engine, and both come before config is moved into the core.
pc::Core make_core(proto::Instant now) {
  pc::CoreConfig config;
  if (!config.media_engine.register_codec(opus_codec())) throw std::runtime_error("codec");
  auto registry = peerlink::interceptor::add_default_stages({}, config.media_engine);
  if (!registry) throw std::runtime_error("stages");
  config.interceptors = std::move(*registry);
  auto core = pc::Core::create(std::move(config), now);
  if (!core) throw std::runtime_error(core.error().message());
  return std::move(*core);
}

peerlink::ice::Candidate host(const char* ip, std::uint16_t port) {
  peerlink::ice::CandidateParams p;
  p.network = "udp";
  p.address = ip;
  p.port = port;
  return peerlink::ice::candidate::new_candidate_host(p).value();
}

// Two cores negotiated and connected over an instant network.
struct Pair {
  // The pair's own clock, moved by hand and not by waiting. It stands before the cores because
  // members are initialised in order and both initialisers read it.
  proto::Instant now = proto::Instant{} + std::chrono::hours(1000);
  pc::Core a = make_core(now);
  pc::Core b = make_core(now);
  std::size_t index = 0;

  Pair() {
    index = a.add_track({"voice", "mic", pc::CodecKind::Audio, SSRC}).value();
    auto offer = a.create_offer().value();
    if (!a.set_local_description(offer, now)) throw std::runtime_error("local offer");
    if (!b.set_remote_description(pc::RTCSessionDescription::offer(offer.sdp).value(), now))
      throw std::runtime_error("remote offer");
    auto answer = b.create_answer().value();
    if (!b.set_local_description(answer, now)) throw std::runtime_error("local answer");
    if (!a.set_remote_description(pc::RTCSessionDescription::answer(answer.sdp).value(), now))
      throw std::runtime_error("remote answer");
    (void)a.add_local_candidate(host("10.0.0.1", 5000));
    (void)b.add_local_candidate(host("10.0.0.2", 6000));
    // Three seconds of the pair's clock, not of real time. The loop runs to that end even when the
    // cores connect sooner; the state is checked after it.
    const auto end = now + 3s;
    while (now < end) {
      pump();
      std::optional<proto::Instant> next = a.poll_timeout();
      if (auto t = b.poll_timeout(); t && (!next || *t < *next)) next = t;
      // Jumps to the earlier of the two timeouts: with one due in 20 ms and one in 50 ms, it moves
      // 20. A timeout already past still moves it 1 ms, so the loop cannot stall, and with no
      // timeout on either side it goes straight to the end.
      now = std::max(now + 1ms, next.value_or(end));
      a.handle_timeout(now);
      b.handle_timeout(now);
    }
    if (a.connection_state() != pc::RTCPeerConnectionState::Connected)
      throw std::runtime_error("not connected");
    pump();
    // The write benchmark takes one datagram after each packet, so anything left from connecting
    // would be taken in place of the first packet's.
    while (a.poll_transmit()) {
    }
  }

  void pump() {
    // A delivery can cause a reply, which goes out in this or a later round at the same instant.
    // Each round empties a's queues, then b's; what is left after eight waits for the next pump.
    for (int round = 0; round < 8; ++round) {
      for (auto* from : {&a, &b}) {
        auto* to = from == &a ? &b : &a;
        while (auto e = from->poll_event())
          if (auto* ev = std::get_if<pc::PeerConnectionEvent>(&*e))
            if (auto* c = std::get_if<pc::OnIceCandidate>(ev); c && c->candidate)
              (void)to->add_remote_candidate(c->candidate->marshal());
        while (auto d = from->poll_transmit()) {
          // What the sender calls local is the peer to the receiver, so the two addresses change
          // places before the datagram is read at the other end.
          std::swap(d->transport.local_addr, d->transport.peer_addr);
          d->now = now;
          to->handle_read(std::move(*d));
        }
      }
    }
  }
};

proto::rtp::Packet opus(std::uint16_t seq, const proto::SharedBytes& payload) {
  proto::rtp::Packet p;
  p.header.payload_type = 111;
  p.header.sequence_number = seq;
  // 960 ticks of the 48,000 Hz clock are 20 ms a packet: packet 3 is stamped 2,880, 60 ms after
  // packet 0.
  p.header.timestamp = 960u * seq;
  p.header.ssrc = SSRC;
  p.payload = payload;
  return p;
}

// A track bound as a sender binds it, with the driver channel's receiving end.
struct BoundTrack {
  std::shared_ptr<tl::static_rtp::TrackLocalStaticRTP> track;
  pm::Receiver<pc::DriverMessage> driver;
  pm::Sender<tl::RtcpBatch> rtcp;
};

awaitable<BoundTrack> bound_track() {
  tl::TrackRecord record;
  record.stream_id = "zarnu";
  record.id = "mic-for-1";
  record.label = "microphone";
  record.encodings = {{"", SSRC, opus_codec().capability}};
  auto track = tl::static_rtp::TrackLocalStaticRTP::create(record);
  // Room for 256 messages, while the benchmarks take each one out before the next write, so a
  // write does not meet a full channel.
  auto [tx, rx] = pm::channel<pc::DriverMessage>(256);
  auto [rtcp_tx, rtcp_rx] = pm::channel<tl::RtcpBatch>(tl::RTCP_QUEUE_CAPACITY);
  tl::TrackBinding binding{{}, tx, pc::RTCRtpSenderId{0}};
  co_await track->bind(std::move(binding), std::move(rtcp_rx));
  co_return BoundTrack{track, std::move(rx), std::move(rtcp_tx)};
}

// Runs `body` to completion on this thread.
template <class F>
void run_here(F body) {
  boost::asio::io_context ctx;
  std::exception_ptr failure;
  // The body is passed as a callable, not as its awaitable, so that co_spawn keeps the lambda,
  // whose captures the coroutine uses until it ends. An exception inside it arrives in the handler
  // and is kept until run() has returned, when it can be rethrown to the caller.
  boost::asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

void BM_TrackWriteToDatagram(benchmark::State& state) {
  Pair pair;
  std::size_t bytes = 0;
  run_here([&]() -> awaitable<void> {
    auto bound = co_await bound_track();
    const proto::SharedBytes payload(std::vector<std::uint8_t>(PAYLOAD, 0x5a));
    std::uint16_t seq = 0;
    for (auto _ : state) {
      auto packet = opus(seq++, payload);
      if (!co_await bound.track->write_rtp(std::move(packet))) throw std::runtime_error("write");
      // The driver's step for SenderRtp.
      auto message = bound.driver.try_recv();
      auto* rtp = message ? std::get_if<pc::driver_message::SenderRtp>(&*message) : nullptr;
      if (!rtp) throw std::runtime_error("no message");
      // The binding gave sender index 0, and adding pair.index turns it into the index the core
      // returned from add_track. pair.now stands still and handle_timeout is not called in the
      // loop, so no timer work is timed.
      if (!pair.a.write_rtp(rtp->sender_id.index + pair.index, std::move(rtp->packet), pair.now))
        throw std::runtime_error("core write");
      auto d = pair.a.poll_transmit();
      if (!d) throw std::runtime_error("no datagram");
      bytes = d->message.size();
      benchmark::DoNotOptimize(d->message.data());
    }
  });
  state.SetLabel(std::string(peerlink::srtp::profile_name(*pair.a.srtp_profile())) + ", " +
                 std::to_string(bytes) + " B datagram");
}
BENCHMARK(BM_TrackWriteToDatagram);

void BM_SrtpProtectReference(benchmark::State& state) {
  Pair pair;  // only for the negotiated profile
  const auto profile = *pair.a.srtp_profile();
  // The lengths follow from the negotiated profile; the content is a fixed fill, as nothing here
  // decrypts the result.
  std::vector<std::uint8_t> key(
      peerlink::srtp::key_length(profile) + peerlink::srtp::salt_length(profile), 0x42);
  const peerlink::srtp::MasterKey master{profile, peerlink::srtp::SecretBytes(key)};
  auto tx = peerlink::srtp::Session::create(master, master).value();
  const proto::SharedBytes payload(std::vector<std::uint8_t>(PAYLOAD, 0x5a));
  std::uint16_t seq = 0;
  std::vector<std::uint8_t> packet;
  for (auto _ : state) {
    // The packet is rebuilt each round because protect_rtp works on the marshalled bytes in place,
    // so building and marshalling are part of this time. clear() keeps the capacity, which saves
    // later rounds the allocation.
    packet.clear();
    if (!opus(seq++, payload).marshal_to(packet) || !tx.protect_rtp(packet))
      throw std::runtime_error("protect");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetLabel(std::string(peerlink::srtp::profile_name(profile)));
}
BENCHMARK(BM_SrtpProtectReference);

void BM_TrackWriteMessages(benchmark::State& state) {
  run_here([&]() -> awaitable<void> {
    auto bound = co_await bound_track();
    const proto::SharedBytes payload(std::vector<std::uint8_t>(PAYLOAD, 0x5a));
    std::uint16_t seq = 0;
    for (auto _ : state) {
      auto packet = opus(seq++, payload);
      if (!co_await bound.track->write_rtp(std::move(packet))) throw std::runtime_error("write");
      auto message = bound.driver.try_recv();
      benchmark::DoNotOptimize(message);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackWriteMessages);

void BM_WriterMessages(benchmark::State& state) {
  run_here([&]() -> awaitable<void> {
    auto bound = co_await bound_track();
    auto writer = bound.track->writer();
    const proto::SharedBytes payload(std::vector<std::uint8_t>(PAYLOAD, 0x5a));
    std::uint16_t seq = 0;
    for (auto _ : state) {
      if (!writer.try_write_rtp(opus(seq++, payload))) throw std::runtime_error("write");
      auto message = bound.driver.try_recv();
      benchmark::DoNotOptimize(message);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriterMessages);

void BM_SpawnedWriteMessages(benchmark::State& state) {
  boost::asio::io_context ctx;
  // Without the guard run() would return as soon as it found no work, possibly before the first
  // spawn, and the thread would be gone.
  auto work = boost::asio::make_work_guard(ctx);
  std::thread runtime([&] { ctx.run(); });
  std::optional<BoundTrack> made;
  run_here([&]() -> awaitable<void> { made.emplace(co_await bound_track()); });
  BoundTrack& bound = *made;
  const proto::SharedBytes payload(std::vector<std::uint8_t>(PAYLOAD, 0x5a));
  std::uint16_t seq = 0;
  for (auto _ : state) {
    // The coroutine runs on the runtime thread while get() blocks this one until it ends, so each
    // packet pays for a hand-over there and back. The message is posted by then, and try_recv
    // needs no wait.
    auto written = boost::asio::co_spawn(ctx, bound.track->write_rtp(opus(seq++, payload)),
                                         boost::asio::use_future)
                       .get();
    if (!written) throw std::runtime_error("write");
    auto message = bound.driver.try_recv();
    benchmark::DoNotOptimize(message);
  }
  // The guard goes first: join() waits for run() to return, which it does not do while the guard
  // holds it.
  work.reset();
  runtime.join();
  state.SetItemsProcessed(state.iterations());
}
// This thread sleeps in get() while the other one works, so its CPU time alone would leave out
// part of the cost.
BENCHMARK(BM_SpawnedWriteMessages)->UseRealTime();

void BM_ChannelMessagesReference(benchmark::State& state) {
  run_here([&]() -> awaitable<void> {
    auto [tx, rx] = pm::channel<pc::DriverMessage>(256);
    const proto::SharedBytes payload(std::vector<std::uint8_t>(PAYLOAD, 0x5a));
    std::uint16_t seq = 0;
    for (auto _ : state) {
      // The same kind of message the track posts, made by hand with sender index 0, so the
      // difference from BM_TrackWriteMessages is the track's own work.
      pc::DriverMessage message = pc::driver_message::SenderRtp{{0}, opus(seq++, payload)};
      if (!co_await tx.send(std::move(message))) throw std::runtime_error("send");
      auto taken = rx.try_recv();
      benchmark::DoNotOptimize(taken);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelMessagesReference);

}  // namespace
