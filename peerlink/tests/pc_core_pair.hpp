// Two cores joined by a fake network in virtual time: datagrams go to the core that owns
// their peer address after a fixed delay; candidates travel as lines.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/peer_connection/core.hpp>

namespace peerlink::peer_connection::test {

using namespace std::chrono_literals;

inline Instant t0() {
  return Instant{} + std::chrono::hours(1000);
}

inline RtpCodecParameters opus() {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111};
}

// A core with Opus and the default stages, as the voice engine builds one.
inline Core make_core(Instant now) {
  CoreConfig config;
  EXPECT_TRUE(config.media_engine.register_codec(opus()));
  auto registry = interceptor::add_default_stages({}, config.media_engine);
  EXPECT_TRUE(registry);
  config.interceptors = std::move(*registry);
  auto core = Core::create(std::move(config), now);
  EXPECT_TRUE(core) << core.error().message();
  return std::move(*core);
}

inline ice::Candidate host(std::string ip, std::uint16_t port) {
  ice::CandidateParams p;
  p.network = "udp";
  p.address = std::move(ip);
  p.port = port;
  return ice::candidate::new_candidate_host(p).value();
}

struct Side {
  Core core;
  std::string address;
  std::uint16_t port;
  std::vector<CoreEvent> events;  // every event polled, in order

  template <class T>
  std::vector<T> connection_events() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const auto* pc = std::get_if<PeerConnectionEvent>(&e))
        if (const auto* t = std::get_if<T>(pc)) out.push_back(*t);
    return out;
  }
  template <class T>
  std::vector<T> media() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
};

class CorePair {
 public:
  CorePair()
      : sides_{Side{make_core(t0()), "10.0.0.1", 5000, {}},
               Side{make_core(t0()), "10.0.0.2", 6000, {}}} {}

  Side& a() { return sides_[0]; }
  Side& b() { return sides_[1]; }
  Instant now() const { return now_; }

  // Offer from `from`, answer from the other; each adds its host candidate once its
  // local description is set.
  // With `ice_restart` both sides gather (add their candidate) again.
  void negotiate(int from, bool ice_restart = false) {
    Side& o = sides_[from];
    Side& r = sides_[1 - from];
    if (ice_restart) candidates_added_[0] = candidates_added_[1] = false;
    auto offer = o.core.create_offer(ice_restart);
    ASSERT_TRUE(offer) << offer.error().message();
    ASSERT_TRUE(o.core.set_local_description(*offer, now_));
    auto wired = RTCSessionDescription::offer(offer->sdp);
    ASSERT_TRUE(wired);
    auto set = r.core.set_remote_description(*wired, now_);
    ASSERT_TRUE(set) << set.error().message();
    auto answer = r.core.create_answer();
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_TRUE(r.core.set_local_description(*answer, now_));
    auto wired_answer = RTCSessionDescription::answer(answer->sdp);
    ASSERT_TRUE(wired_answer);
    set = o.core.set_remote_description(*wired_answer, now_);
    ASSERT_TRUE(set) << set.error().message();
    for (auto* s : {&o, &r})
      if (!candidates_added_[s == &sides_[0] ? 0 : 1]) {
        candidates_added_[s == &sides_[0] ? 0 : 1] = true;
        ASSERT_TRUE(s->core.add_local_candidate(host(s->address, s->port)));
      }
  }

  // Runs the network and both cores until `end`.
  void run_until(Instant end) {
    while (true) {
      pump();
      std::optional<Instant> next;
      auto consider = [&](std::optional<Instant> t) {
        if (t && (!next || *t < *next)) next = t;
      };
      for (auto& s : sides_) consider(s.core.poll_timeout());
      if (!in_flight_.empty()) consider(in_flight_.front().datagram.now);
      if (!next || *next > end) break;
      now_ = std::max(now_, *next);
      while (!in_flight_.empty() && in_flight_.front().datagram.now <= now_) {
        auto f = std::move(in_flight_.front());
        in_flight_.pop_front();
        sides_[f.to].core.handle_read(std::move(f.datagram));
      }
      for (auto& s : sides_)
        if (auto t = s.core.poll_timeout(); t && *t <= now_) s.core.handle_timeout(now_);
    }
    now_ = std::max(now_, end);
  }
  void run_for(std::chrono::nanoseconds d) { run_until(now_ + d); }

  // Polls both cores: events kept, candidates signalled, datagrams put on the wire.
  void pump() {
    for (int i = 0; i < 2; ++i) {
      Side& s = sides_[i];
      while (auto e = s.core.poll_event()) {
        if (const auto* pc = std::get_if<PeerConnectionEvent>(&*e)) {
          if (const auto* c = std::get_if<OnIceCandidate>(pc); c && c->candidate) {
            EXPECT_TRUE(
                sides_[1 - i].core.add_remote_candidate("candidate:" + c->candidate->marshal()));
          }
        }
        s.events.push_back(std::move(*e));
      }
      while (auto d = s.core.poll_transmit()) {
        ++datagrams_;
        max_datagram_ = std::max(max_datagram_, d->message.size());
        const int to = d->transport.peer_addr.port == sides_[0].port ? 0 : 1;
        if (to == i) continue;
        proto::TaggedDatagram arriving = std::move(*d);
        std::swap(arriving.transport.local_addr, arriving.transport.peer_addr);
        arriving.now = now_ + 5ms;
        in_flight_.push_back({to, std::move(arriving)});
      }
    }
  }

  std::size_t max_datagram() const { return max_datagram_; }

 private:
  struct InFlight {
    int to;
    proto::TaggedDatagram datagram;
  };
  Side sides_[2];
  Instant now_ = t0();
  std::deque<InFlight> in_flight_;
  bool candidates_added_[2] = {false, false};
  std::size_t datagrams_ = 0;
  std::size_t max_datagram_ = 0;
};

// A 20 ms Opus packet of the sender's stream.
inline proto::rtp::Packet opus_packet(std::uint32_t ssrc, std::uint16_t seq) {
  proto::rtp::Packet p;
  p.header.payload_type = 111;
  p.header.sequence_number = seq;
  p.header.timestamp = 960u * seq;
  p.header.ssrc = ssrc;
  std::vector<std::uint8_t> payload(80);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(seq + i);
  p.payload = proto::SharedBytes(std::move(payload));
  return p;
}

}  // namespace peerlink::peer_connection::test
