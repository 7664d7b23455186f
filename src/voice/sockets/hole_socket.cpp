/*
 * Puts a simulated network between a UDP socket and its user: a datagram can pass untouched,
 * vanish, or be held back and delivered later, perhaps in several copies. Received datagrams wait
 * in a queue that recv_delayed() empties, with a HoldTimer waking the reader for the next release.
 * Sent ones go into an outbox, and a detached task sends them when due. The two queues have
 * separate mutexes, and a direction that is not judged goes straight to the inner socket.
 */
#include "voice/sockets/hole_socket.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <peerlink/runtime/task.hpp>
#include <peerlink/runtime/waker.hpp>

#include "log/log.hpp"

namespace zarnu::voice::sockets {

namespace asio = boost::asio;
using netsim::DatagramFate;
using netsim::Direction;

// ---- HoldTimer ---------------------------------------------------------------------

struct HoldTimer::State {
  // Guards both fields below, which the timer's handler and poll() may touch from different
  // threads.
  std::mutex mutex;
  bool fired = false;
  rt::Waker waker;
};

struct HoldTimer::Wait {
  Wait(std::shared_ptr<rt::AsyncRuntime> r, rt::Instant at)
      : runtime(std::move(r)), timer(runtime->io().get_executor(), at) {}
  std::shared_ptr<rt::AsyncRuntime> runtime;  // outlives the timer
  asio::steady_timer timer;
};

HoldTimer::HoldTimer(std::shared_ptr<rt::AsyncRuntime> runtime, rt::Instant at)
    : state_(std::make_shared<State>()), at_(at) {
  if (!runtime) return;  // nothing to wait on: never fires
  wait_ = std::make_unique<Wait>(std::move(runtime), at);
  // The handler holds the shared state and not the HoldTimer, so it can still run after the
  // HoldTimer is gone. Destroying the timer cancels the wait, which arrives here as
  // operation_aborted and wakes nobody.
  wait_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    rt::Waker w;
    {
      std::lock_guard lock(state->mutex);
      state->fired = true;
      // The waker is taken out under the lock but called after it is released, so a task that
      // polls again straight away doesn't run into a held mutex.
      w = std::move(state->waker);
      state->waker = rt::Waker();
    }
    w.wake();
  });
}

HoldTimer::~HoldTimer() = default;

// Checking fired and storing the waker under one lock means a timer that fires in between can't be
// missed. Only the waker of the latest poll is kept.
bool HoldTimer::poll(rt::Context& cx) {
  std::lock_guard lock(state_->mutex);
  if (state_->fired) return true;
  state_->waker = cx.waker;
  return false;
}

// ---- Receive side --------------------------------------------------------------------

rt::Poll<rt::IoResult<std::size_t>> recv_delayed(std::mutex& lock, Hold& hold,
                                                 const std::shared_ptr<rt::AsyncRuntime>& runtime,
                                                 rt::Context& cx,
                                                 std::span<const std::span<std::uint8_t>> bufs,
                                                 std::span<rt::RecvMeta> metas) {
  // Hands out the datagrams that are due, up to the number of buffers. An empty result means
  // pending. It takes the lock itself, so the caller must not hold it.
  std::lock_guard guard(lock);
  const std::size_t slots = std::min(bufs.size(), metas.size());
  std::size_t filled = 0;
  while (!hold.queue.empty() && filled < slots) {
    const Held& first = hold.queue.top();
    if (first.release <= rt::Clock::now()) {
      // top() gives only a const reference, and the cast avoids copying the payload. The element
      // is popped right after, and the move leaves its release time, a time point, unchanged.
      Held held = std::move(const_cast<Held&>(first));
      hold.queue.pop();
      // A datagram longer than the buffer is cut: 1200 bytes into a 1000-byte buffer deliver 1000.
      const std::size_t n = std::min(held.data.size(), bufs[filled].size());
      if (n > 0) std::memcpy(bufs[filled].data(), held.data.data(), n);
      metas[filled] = std::move(held.meta);
      metas[filled].len = n;
      // Each held entry is a single datagram, so the stride equals its length; an empty one gets 1
      // to keep the stride above zero.
      metas[filled].stride = n == 0 ? 1 : n;
      ++filled;
      continue;
    }
    // What is already due goes up now and does not wait for later releases.
    if (filled > 0) break;
    // The timer is kept as long as it matches the head of the queue. If a datagram due in 20 ms
    // arrives behind one due in 50 ms, the head changes and a new timer is set.
    if (!hold.timer || hold.timer->at() != first.release) {
      hold.timer.reset();
      hold.timer.emplace(runtime, first.release);
    }
    if (!hold.timer->poll(cx)) return std::nullopt;
    hold.timer.reset();
  }
  if (filled > 0) return rt::IoResult<std::size_t>(filled);
  // With nothing held there is no release to wait for. The next wake-up has to come from the inner
  // socket, which poll_recv() has polled before.
  hold.timer.reset();
  return std::nullopt;
}

namespace {

void push_held(Hold& hold, rt::Instant release, std::span<const std::uint8_t> bytes,
               const rt::RecvMeta& meta, std::uint8_t copies) {
  // A copy count of 0 still queues one. Each copy has its own bytes and its own sequence number.
  for (std::uint8_t i = 0; i < std::max<std::uint8_t>(copies, 1); ++i)
    hold.queue.push(Held{.release = release,
                         .seq = ++hold.seq,
                         .data = std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                         .meta = meta});
}

rt::Instant after_ms(rt::Instant now, std::uint32_t ms) {
  return now + std::chrono::milliseconds(ms);
}

}  // namespace

HoleSocket::HoleSocket(std::shared_ptr<rt::AsyncUdpSocket> inner, std::uint64_t id,
                       std::shared_ptr<FateSource> fates, std::shared_ptr<rt::AsyncRuntime> runtime)
    : inner_(std::move(inner)),
      id_(id),
      outbox_(std::make_shared<SharedOutbox>()),
      fates_(std::move(fates)),
      runtime_(runtime ? std::move(runtime) : rt::AsyncRuntime::current_shared()) {}

// The runtime of the current caller wins; the one stored at construction serves calls made outside
// any runtime.
std::shared_ptr<rt::AsyncRuntime> HoleSocket::runtime() const {
  if (auto current = rt::AsyncRuntime::current_shared()) return current;
  return runtime_;
}

std::string HoleSocket::debug() const {
  std::string hold;
  {
    std::lock_guard lock(hold_mutex_);
    hold = fmt::format("Hold {{ queue: {}, seq: {}, timer: {} }}", hold_.queue.size(), hold_.seq,
                       hold_.timer ? "armed" : "none");
  }
  std::string outbox;
  {
    std::lock_guard lock(outbox_->mutex);
    const Outbox& o = outbox_->outbox;
    outbox = fmt::format("Outbox {{ queue: {}, seq: {}, draining: {} }}", o.queue.size(), o.seq,
                         o.draining);
  }
  return fmt::format("HoleSocket {{ inner: {}, id: {}, hold: {}, outbox: {} }}", inner_->debug(),
                     id_, hold, outbox);
}

rt::Poll<rt::IoResult<std::size_t>> HoleSocket::poll_recv(
    rt::Context& cx, std::span<const std::span<std::uint8_t>> bufs, std::span<rt::RecvMeta> metas) {
  if (!judges(Direction::Received)) return inner_->poll_recv(cx, bufs, metas);
  const auto rt = runtime();
  // Goes on reading until the inner socket is pending, because only then will it wake this task
  // for new data. An error from it is returned at once, even with datagrams still held.
  for (;;) {
    auto r = inner_->poll_recv(cx, bufs, metas);
    if (!r) break;
    if (!*r) return r;
    const std::size_t groups = std::min({**r, bufs.size(), metas.size()});
    {
      // The lock must end with this block, since recv_delayed() locks the same mutex and a second
      // lock on one thread would deadlock.
      std::unique_lock lock(hold_mutex_);
      const rt::Instant now = rt::Clock::now();
      // Each datagram of each message judged once, in order; the read goes up as it is
      // when none is touched and nothing is held before it.
      auto each_datagram = [&](auto&& visit) {
        for (std::size_t g = 0; g < groups; ++g) {
          const rt::RecvMeta& meta = metas[g];
          const std::size_t total = std::min(meta.len, bufs[g].size());
          // One message may carry several datagrams: 3000 bytes with a stride of 1200 are visited
          // as 1200, 1200 and 600. A stride of 0 becomes 1, or the loop would never advance. An
          // empty message is still visited once.
          const std::size_t stride = meta.stride == 0 ? 1 : meta.stride;
          if (total == 0) visit(g, std::size_t{0}, std::size_t{0});
          for (std::size_t at = 0; at < total; at += stride)
            visit(g, at, std::min(stride, total - at));
        }
      };
      read_fates_.clear();
      bool untouched = hold_.queue.empty();
      each_datagram([&](std::size_t, std::size_t, std::size_t n) {
        read_fates_.push_back(fate(Direction::Received, n));
        untouched &= read_fates_.back().untouched();
      });
      // The read is passed on whole or not at all. If one of three datagrams is dropped, the other
      // two go through the queue as well.
      if (untouched) return r;
      std::size_t i = 0;
      each_datagram([&](std::size_t g, std::size_t at, std::size_t n) {
        // The second pass visits in the same order as the first, so the index finds the fate
        // already decided for this datagram.
        const DatagramFate f = read_fates_[i++];
        if (f.kind == DatagramFate::Kind::Drop) return;
        push_held(hold_, after_ms(now, f.delay), bufs[g].subspan(at, n), metas[g], f.copies);
      });
    }
    // Writes into the same buffers the read came in, which is why the datagrams were copied into
    // the queue first.
    if (auto held = recv_delayed(hold_mutex_, hold_, rt, cx, bufs, metas)) return held;
  }
  return recv_delayed(hold_mutex_, hold_, rt, cx, bufs, metas);
}

// ---- Send side -----------------------------------------------------------------------

namespace {

// Sends the outbox's datagrams at their release, then ends; one per socket at a time.
rt::Future drain(std::shared_ptr<SharedOutbox> shared, std::shared_ptr<rt::AsyncUdpSocket> inner,
                 std::shared_ptr<rt::AsyncRuntime> runtime) {
  for (;;) {
    std::optional<Pending> due;
    rt::Instant wake_at;
    {
      std::lock_guard lock(shared->mutex);
      Outbox& o = shared->outbox;
      if (o.queue.empty()) {
        // Cleared under the lock that try_send() pushes under. A new datagram is therefore either
        // seen by this round or finds the flag false and starts another task.
        o.draining = false;
        co_return;
      }
      const Pending& first = o.queue.top();
      if (first.release > rt::Clock::now()) {
        // Only the time is noted here; the wait happens after the lock is released, so senders
        // aren't blocked meanwhile.
        wake_at = first.release;
      } else {
        due.emplace(std::move(const_cast<Pending&>(first)));
        o.queue.pop();
      }
    }
    if (!due) {
      asio::steady_timer timer(runtime->io().get_executor(), wake_at);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    const rt::Transmit t{.destination = due->destination,
                         .ecn = due->ecn,
                         .contents = due->contents,
                         .segment_size = due->segment_size,
                         .src_ip = due->src_ip};
    // The results are ignored, since try_send() has already reported these datagrams as sent.
    for (std::uint8_t i = 0; i < due->copies; ++i) {
      // Named: g++ 12 may destroy a temporary of an awaiting expression twice.
      auto poll = [&inner, &t](rt::Context& cx) { return inner->poll_send(cx, t); };
      (void)co_await rt::poll_fn(std::move(poll));
    }
  }
}

}  // namespace

rt::Poll<rt::IoResult<std::size_t>> HoleSocket::try_send(rt::Context& cx,
                                                         const rt::Transmit& transmit) {
  if (log::enabled(log::Level::Trace, TARGET))
    log::trace(TARGET, "peer socket send",
               {{"id", id_},
                {"dead", id_ == 0 ? "true" : "false"},
                {"to", transmit.destination.to_string()},
                {"len", transmit.contents.size()}});
  if (!judges(Direction::Sent)) return inner_->poll_send(cx, transmit);
  // The whole transmit gets one fate, even if its segment size would split it into several
  // datagrams.
  const DatagramFate f = fate(Direction::Sent, transmit.contents.size());
  if (f.untouched()) return inner_->poll_send(cx, transmit);
  const std::size_t sent = transmit.contents.size();
  // A dropped datagram reports its full length, so the sender can't tell it from one that went
  // out.
  if (f.kind == DatagramFate::Kind::Drop) return rt::IoResult<std::size_t>(sent);

  auto rt = runtime();
  if (!rt) return inner_->poll_send(cx, transmit);  // no runtime to hold it on
  bool was_draining = false;
  {
    std::lock_guard lock(outbox_->mutex);
    Outbox& o = outbox_->outbox;
    // The bytes are copied because the send happens after this call has returned.
    o.queue.push(Pending{
        .release = after_ms(rt::Clock::now(), f.delay),
        .seq = ++o.seq,
        .destination = transmit.destination,
        .ecn = transmit.ecn,
        .segment_size = transmit.segment_size,
        .src_ip = transmit.src_ip,
        .contents = std::vector<std::uint8_t>(transmit.contents.begin(), transmit.contents.end()),
        .copies = std::max<std::uint8_t>(f.copies, 1)});
    // Sets the flag and returns its old value in one step under the lock, so only the sender that
    // found it false starts a drain task.
    was_draining = std::exchange(o.draining, true);
  }
  if (!was_draining) {
    // The task gets its own shared pointers to the outbox, the inner socket and the runtime, so it
    // can finish sending after this HoleSocket is destroyed.
    auto task = rt::detail::spawn_task(*rt, drain(outbox_, inner_, rt));
    task->detach();
  }
  return rt::IoResult<std::size_t>(sent);
}

}  // namespace zarnu::voice::sockets
