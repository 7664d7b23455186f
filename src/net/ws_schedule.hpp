// The timing rules of the server link, kept apart from any socket or clock: the retry
// delays between connection attempts and the ping rule that declares a link dead.
#pragma once

#include <chrono>
#include <optional>

namespace zarnu::net::ws {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

struct Timing {
  Duration ping_period = std::chrono::seconds(15);
  // Limit on resolving, connecting, TLS and the WebSocket handshake together, and on the
  // close handshake.
  Duration connect_timeout = std::chrono::seconds(15);
  Duration backoff_first = std::chrono::seconds(1);
  Duration backoff_max = std::chrono::seconds(30);
  // Added before reconnecting after every sender of a connection was dropped.
  Duration extra_after_command_closed = std::chrono::seconds(10);
};

// The wait before each new attempt: the first delay, doubling after each wait up to the
// cap; a connection that received "ready" starts the sequence again.
class Backoff {
 public:
  explicit Backoff(const Timing& timing);

  // The whole wait after a failed attempt or an ended connection; advances the sequence.
  Duration next_wait(bool saw_ready, bool command_channel_closed);
  Duration current() const { return current_; }

 private:
  Duration first_, max_, extra_, current_;
};

// The ping rule of one connection. A tick falls due one period after the connection was
// made and one period after each tick taken (a late tick does not bring the next one
// forward). At a tick a ping goes out, unless nothing has arrived since the last ping:
// then the link is dead.
class Liveness {
 public:
  enum class Tick { Ping, Dead };

  Liveness(Duration period, Instant connected_at);

  // Any frame from the server, control frames included.
  void handle_frame() { awaiting_answer_ = false; }
  // None before the tick is due.
  std::optional<Tick> handle_timeout(Instant now);
  Instant poll_timeout() const { return next_tick_; }
  Duration period() const { return period_; }

 private:
  Duration period_;
  Instant next_tick_;
  bool awaiting_answer_ = false;
};

}  // namespace zarnu::net::ws
