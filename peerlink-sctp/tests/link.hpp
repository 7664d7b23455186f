// A DTLS client and server in one process with an SCTP association over each, in
// virtual time. usrsctp's timer clock is process-wide, so every link continues one
// virtual clock that only moves forward.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/dtls/log.hpp>
#include <peerlink/sctp/association.hpp>

#include "pair.hpp"

namespace peerlink::sctp::test {

using namespace std::chrono_literals;

// Shared by every link of the process, also across threads; it only moves forward.
inline std::atomic<Instant::rep>& virtual_ticks() {
  static std::atomic<Instant::rep> ticks{
      (Instant{} + std::chrono::hours(2000)).time_since_epoch().count()};
  return ticks;
}
inline Instant virtual_now() {
  return Instant(Instant::duration(virtual_ticks().load()));
}
inline void advance_virtual(std::chrono::nanoseconds by) {
  virtual_ticks().fetch_add(by.count());
}
inline void raise_virtual(Instant to) {
  auto& t = virtual_ticks();
  Instant::rep seen = t.load();
  while (seen < to.time_since_epoch().count() &&
         !t.compare_exchange_weak(seen, to.time_since_epoch().count())) {
  }
}

struct Side {
  dtls::Session* dtls = nullptr;
  Association assoc;
  std::vector<AssociationEvent> events{};
  bool auto_release = true;  // release delivered bytes at once, as a reading application does

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
  }
};

struct Link {
  dtls::test::Pair pair;
  Side client;
  Side server;

  // Each DTLS datagram as it crosses, from the client or from the server.
  std::function<void(bool from_client, const std::vector<std::uint8_t>&)> tap;
  // Each association event as it comes out, before it is kept in the side's list.
  std::function<void(bool client, const AssociationEvent&)> on_event;
  // Whether to lose a DTLS datagram, asked for each one after the handshake.
  std::function<bool(bool from_client)> drop;
  // Each SCTP packet as an association hands it to DTLS.
  std::function<void(bool from_client, const std::vector<std::uint8_t>&)> sctp_tap;

  explicit Link(AssociationConfig client_config = {.dtls_client = true},
                AssociationConfig server_config = {.dtls_client = false},
                std::function<void(std::string_view)> keylog = {}, decltype(tap) tap_ = {})
      : client{nullptr, Association::create(client_config, virtual_now()).value()},
        server{nullptr, Association::create(server_config, virtual_now()).value()},
        tap(std::move(tap_)) {
    pair.now = virtual_now();
    if (keylog || tap) {
      auto make = [&](dtls::Role role, std::shared_ptr<const dtls::Certificate> cert) {
        return dtls::Session::create(
                   {.role = role, .certificate = std::move(cert), .keylog_for_tests = keylog},
                   pair.now)
            .value();
      };
      pair.client = make(dtls::Role::Client, pair.client_cert);
      pair.server = make(dtls::Role::Server, pair.server_cert);
      pair.exchange_fingerprints();
      for (int i = 0; i < 10; ++i) {
        while (auto d = pair.client.poll_transmit()) {
          if (tap) tap(true, *d);
          pair.server.handle_read(*d, pair.now);
        }
        while (auto d = pair.server.poll_transmit()) {
          if (tap) tap(false, *d);
          pair.client.handle_read(*d, pair.now);
        }
      }
      while (pair.client.poll_event()) {
      }
      while (pair.server.poll_event()) {
      }
    }
    client.dtls = &pair.client;
    server.dtls = &pair.server;
    pair.exchange_fingerprints();
    pair.pump();
    raise_virtual(pair.now);
  }

  Instant now() const { return virtual_now(); }

  // One pass: SCTP packets through DTLS both ways; true when anything moved.
  bool step() {
    bool moved = false;
    for (auto [from, to] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
      while (auto pkt = from->assoc.poll_transmit()) {
        if (sctp_tap) sctp_tap(from == &client, *pkt);
        EXPECT_TRUE(from->dtls->write(*pkt));
        moved = true;
      }
      while (auto d = from->dtls->poll_transmit()) {
        EXPECT_LE(d->size(), dtls::MTU);
        if (tap) tap(from == &client, *d);
        if (drop && drop(from == &client)) continue;
        to->dtls->handle_read(*d, now());
        moved = true;
      }
    }
    for (Side* s : {&client, &server}) {
      while (auto e = s->dtls->poll_event()) {
        if (auto* data = std::get_if<dtls::ApplicationData>(&*e)) {
          s->assoc.handle_read(data->bytes, now());
        }
      }
      while (auto e = s->assoc.poll_event()) {
        if (auto* m = std::get_if<ChannelMessage>(&*e); m && s->auto_release) {
          s->assoc.release_inbound(m->data.size(), now());
        }
        if (on_event) on_event(s == &client, *e);
        s->events.push_back(std::move(*e));
        moved = true;
      }
    }
    return moved;
  }

  // Runs until `done` holds or `limit` of virtual time passes; the clock steps 10 ms
  // whenever nothing moves.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds limit = 5000ms) {
    const Instant end = now() + limit;
    while (!done()) {
      if (now() >= end) return false;
      if (!step()) {
        advance_virtual(10ms);
        client.assoc.handle_timeout(now());
        server.assoc.handle_timeout(now());
      }
    }
    return true;
  }

  // Runs for `span` of virtual time.
  void run_for(std::chrono::milliseconds span) {
    const Instant end = now() + span;
    run_until([&] { return now() >= end; }, span + 10ms);
  }

  bool establish() {
    return run_until([&] {
      return client.assoc.state() == AssociationState::Connected &&
             server.assoc.state() == AssociationState::Connected;
    });
  }
};

// Every log line of the DTLS/SCTP libraries while it lives.
class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    dtls::log::set_sink(&sink, dtls::log::Level::Debug);
  }
  ~LogCapture() { dtls::log::set_sink(nullptr); }
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex());
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(dtls::log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex());
    lines().push_back((level == dtls::log::Level::Warn ? "WARN " : "") + std::string(target) +
                      ": " + std::string(message));
  }
};

}  // namespace peerlink::sctp::test
