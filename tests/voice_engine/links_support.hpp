// Two voice engines in one process: each record driven on one loop thread, their peer
// connections on a shared runtime, their signals relayed by the test.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <peerlink/runtime/async_runtime.hpp>

#include "voice/engine/engine.hpp"
#include "voice/engine/notes.hpp"

namespace zarnu::voice::engine::test {

namespace asio = boost::asio;
namespace ev = commands::event;
namespace client = net::proto::client;
using namespace std::chrono_literals;

// Assertions inside coroutines.
#define LINKS_CO_ASSERT(c)                    \
  if (!(c)) {                                 \
    ADD_FAILURE() << "assertion failed: " #c; \
    co_return;                                \
  }

// One engine: its record, the events it emitted and what of them waits to be relayed.
struct Side {
  Side(uint64_t self_id, asio::any_io_executor runtime)
      : channel(make_queue<VoiceEvent>(1 << 20)),
        id(self_id),
        engine(config::IceConfig{}, channel.first, Hooks{}, std::move(runtime)) {}

  std::pair<Tx<VoiceEvent>, Rx<VoiceEvent>> channel;
  uint64_t id;
  VoiceEngine engine;
  std::vector<VoiceEvent> seen;
  std::deque<net::proto::ClientMsg> outbox;  // signals not yet relayed

  PeerLink* link(uint64_t friend_id) {
    auto it = engine.links.links.find(friend_id);
    return it == engine.links.links.end() ? nullptr : &it->second;
  }
  template <class E>
  std::vector<E> events() const {
    std::vector<E> out;
    for (const auto& e : seen)
      if (auto* x = std::get_if<E>(&e.value)) out.push_back(*x);
    return out;
  }
  bool saw(const VoiceEvent& event) const { return std::ranges::find(seen, event) != seen.end(); }
  bool saw_signal(std::size_t kind) const {
    for (const auto& s : events<ev::Signal>())
      if (s.msg.value.index() == kind) return true;
    return false;
  }
  std::size_t count_signals(std::size_t kind) const {
    std::size_t n = 0;
    for (const auto& s : events<ev::Signal>()) n += s.msg.value.index() == kind;
    return n;
  }
};

inline constexpr std::size_t OFFER = 8, ANSWER = 9, ICE = 10;  // ClientMsg variants

// The peer connections' runtime, entered on the test thread, and the loop.
class Pair {
 public:
  Pair() : runtime_(peerlink::runtime::AsyncRuntime::build().value()), enter_(*runtime_) {
    (void)runtime_->start_workers(2, "links-test-rt");
    a = std::make_unique<Side>(1, runtime_->io().get_executor());
    b = std::make_unique<Side>(2, runtime_->io().get_executor());
  }
  ~Pair() {
    a.reset();
    b.reset();
    runtime_->shutdown();
  }

  // Runs the coroutine on the loop thread (this one) to its end.
  void run(std::function<asio::awaitable<void>(Pair&)> body) {
    auto whole = [](Pair& pair,
                    std::function<asio::awaitable<void>(Pair&)> body) -> asio::awaitable<void> {
      co_await body(pair);
      co_await hang_up_all(pair.a->engine);
      co_await hang_up_all(pair.b->engine);
    };
    auto done = asio::co_spawn(loop_, whole(*this, std::move(body)), asio::use_future);
    loop_.run();
    done.get();
  }

  Side& other(Side& side) { return &side == a.get() ? *b : *a; }

  // One round: each side's notes handled, its events taken, and, with `relay`, its
  // signals handed to the other side as the server would.
  asio::awaitable<void> step(bool relay = true) {
    for (Side* side : std::array{a.get(), b.get()}) {
      while (auto n = side->engine.links.notes->try_take()) co_await on_note(side->engine, *n);
      while (auto e = side->channel.second.try_receive()) {
        if (auto* s = std::get_if<ev::Signal>(&e->value)) side->outbox.push_back(s->msg);
        side->seen.push_back(std::move(*e));
      }
      if (relay) co_await flush(*side);
    }
  }

  // Hands every waiting signal of `side` to the other side.
  asio::awaitable<void> flush(Side& side, std::size_t limit = SIZE_MAX) {
    Side& to = other(side);
    for (std::size_t i = 0; i < limit && !side.outbox.empty(); ++i) {
      auto msg = std::move(side.outbox.front());
      side.outbox.pop_front();
      co_await deliver(side, to, std::move(msg));
    }
  }

  static asio::awaitable<void> deliver(Side& from, Side& to, net::proto::ClientMsg msg) {
    if (auto* o = std::get_if<client::RtcOffer>(&msg.value))
      co_await remote_offer(to.engine, from.id, std::move(o->sdp));
    else if (auto* a = std::get_if<client::RtcAnswer>(&msg.value))
      co_await remote_answer(to.engine, from.id, std::move(a->sdp));
    else if (auto* c = std::get_if<client::RtcIce>(&msg.value))
      co_await remote_candidate(to.engine, from.id, std::move(c->candidate));
  }

  // Steps until `done` holds; false after `limit`.
  asio::awaitable<bool> until(std::function<bool()> done, bool relay = true,
                              std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(loop_);
    for (;;) {
      co_await step(relay);
      if (done()) co_return true;
      if (std::chrono::steady_clock::now() > end) co_return false;
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  std::unique_ptr<Side> a, b;

 private:
  std::shared_ptr<peerlink::runtime::AsyncRuntime> runtime_;
  peerlink::runtime::AsyncRuntime::Enter enter_;
  asio::io_context loop_;
};

inline bool connected(Side& side, uint64_t friend_id) {
  auto* link = side.link(friend_id);
  return link && link->state == commands::LinkPhase::Connected;
}

}  // namespace zarnu::voice::engine::test
