// Two in-process DTLS endpoints in virtual time, and the helpers the DTLS tests share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/dtls/certificate.hpp>
#include <peerlink/dtls/session.hpp>

namespace peerlink::dtls::test {

using namespace std::chrono_literals;

inline Instant t0() {
  return Instant{} + std::chrono::hours(1000);
}

inline std::shared_ptr<const Certificate> new_certificate() {
  auto c = Certificate::generate();
  if (!c) ADD_FAILURE() << c.error().message();
  return c ? *c : nullptr;
}

inline Session new_session(Role role, std::shared_ptr<const Certificate> cert, Instant now) {
  auto s = Session::create(SessionConfig{.role = role, .certificate = std::move(cert)}, now);
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(*s);
}

// Every event a session has queued.
inline std::vector<SessionEvent> drain_events(Session& s) {
  std::vector<SessionEvent> out;
  while (auto e = s.poll_event()) out.push_back(std::move(*e));
  return out;
}

// A client and a server; datagrams cross until neither has more to send.
struct Pair {
  std::shared_ptr<const Certificate> client_cert = new_certificate();
  std::shared_ptr<const Certificate> server_cert = new_certificate();
  Instant now = t0();
  Session client = new_session(Role::Client, client_cert, now);
  Session server = new_session(Role::Server, server_cert, now);
  std::vector<SessionEvent> client_events;
  std::vector<SessionEvent> server_events;

  // Each side learns the other's true fingerprint.
  void exchange_fingerprints() {
    client.set_remote_fingerprints({server_cert->fingerprint()}, now);
    server.set_remote_fingerprints({client_cert->fingerprint()}, now);
  }

  // Returns the number of datagrams that crossed.
  int pump() {
    int moved = 0;
    for (bool any = true; any;) {
      any = false;
      while (auto d = client.poll_transmit()) {
        server.handle_read(*d, now);
        any = true;
        ++moved;
      }
      while (auto d = server.poll_transmit()) {
        client.handle_read(*d, now);
        any = true;
        ++moved;
      }
      now += 1ms;
    }
    for (auto& e : drain_events(client)) client_events.push_back(std::move(e));
    for (auto& e : drain_events(server)) server_events.push_back(std::move(e));
    return moved;
  }
};

template <class T>
inline int count_of(const std::vector<SessionEvent>& events) {
  int n = 0;
  for (const auto& e : events) n += std::holds_alternative<T>(e);
  return n;
}

}  // namespace peerlink::dtls::test
