// Runs traffic over loopback between a socket of the peer-connection runtime and a plain
// system socket, and prints what got through. Reads the impairment profile first, as the
// client does at start-up; every log line goes to standard output.
//
//   zarnu_hole_socket_probe exchange <n>   n datagrams each way; "to_hole=.. from_hole=.."
//   zarnu_hole_socket_probe rtt <n>        n echoed pings 20 ms apart; "replies=..
//   rtt_median_ms=.." zarnu_hole_socket_probe flood <ms>     2 Mbit/s out of the socket for <ms>;
//   the one-way
//                                          delays of the last half
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/runtime/task.hpp>

#include "log/log.hpp"
#include "netsim/impair.hpp"
#include "voice/sockets/buffered_runtime.hpp"

namespace {

namespace prt = peerlink::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Send stamps and arrival readings both come from this steady clock in one process, so their
// difference is a true delay that setting the wall clock cannot bend.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The port stays zero, so the system picks a free one on loopback and address_of reads it back. A
// failure ends the process with status 3, apart from the 2 that main returns for bad usage.
int bound_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(3);
  return fd;
}

sockaddr_in address_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// A plain socket with a short receive timeout, for the other end.
struct Plain {
  // Initialised before the constructor body runs, so the options below are set on a socket that is
  // already bound.
  int fd = bound_socket();
  Plain() {
    // The 50 ms limit lets reader threads leave a blocked receive and look at their stop flag
    // again. Without it a join would hang once traffic has ended.
    timeval tv{0, 50'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Asks for 8 MiB, so that a burst waits in this queue instead of being lost at the plain end.
    // The system may grant less.
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Plain() { ::close(fd); }
  prt::SocketAddr addr() const {
    const sockaddr_in a = address_of(fd);
    // The system call fills address and port in network byte order, while the Asio address type
    // takes host order.
    return {boost::asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
  }
};

template <class Make>
void run_on(prt::AsyncRuntime& rt, Make make) {
  // The calling thread blocks on this promise until the task has run to its end, so the work may
  // refer to the caller's locals.
  std::promise<void> done;
  auto finished = done.get_future();
  // The callable and the promise are parameters, not captures, so they live in the coroutine's
  // frame. The closure behind m() therefore stays alive for as long as that inner coroutine is
  // awaited.
  auto body = [](Make m, std::promise<void> p) -> prt::Future {
    co_await m();
    p.set_value();
  };
  auto handle = prt::detail::spawn_task(rt, body(std::move(make), std::move(done)));
  finished.get();
}

struct Probe {
  std::shared_ptr<prt::AsyncRuntime> rt = prt::AsyncRuntime::build().value();
  std::shared_ptr<prt::Runtime> runtime =
      zarnu::voice::sockets::runtime(zarnu::voice::sockets::VOICE_BUFFER_BYTES);
  std::shared_ptr<prt::AsyncUdpSocket> socket;
  std::vector<std::unique_ptr<prt::TaskHandle>> tasks;

  Probe() {
    (void)rt->start_workers(2, "probe-rt");
    std::printf("runtime: %s\n", std::string(runtime->name()).c_str());
    // The wrap runs as a task on the workers. run_on returns only when it is over, so the socket
    // is set before its text is printed below.
    run_on(*rt, [this]() -> prt::Future {
      socket = runtime->wrap_udp_socket(prt::OwnedFd(bound_socket())).value();
      co_return;
    });
    std::printf("socket: %s\n", socket->debug().c_str());
  }
  ~Probe() {
    // The receive loop has to end while the workers still run: the wait inside is for a promise
    // that only the loop fulfils.
    stop_receiving();
    rt->shutdown();
  }

  // Calls `on(bytes)` for every datagram the socket receives, until `stop_receiving`. It
  // polls once a millisecond, so that no wait is left parked when the runtime shuts down.
  void receive(std::function<void(std::span<const std::uint8_t>)> on) {
    // One receive per Probe: a second call would replace this promise, and the stop flag is not
    // lowered again.
    receiving = std::make_shared<std::promise<void>>();
    // The coroutine gets all it needs as parameters, because the lambda is a temporary that is
    // gone after this statement and captures would go with it.
    tasks.push_back(prt::detail::spawn_task(
        *rt,
        [](std::shared_ptr<prt::AsyncUdpSocket> s, std::shared_ptr<prt::Runtime> r,
           std::function<void(std::span<const std::uint8_t>)> f, std::atomic<bool>* stop,
           std::shared_ptr<std::promise<void>> done) -> prt::Future {
          std::vector<std::uint8_t> buf(2048);
          while (!stop->load()) {
            // Drains all that is queued before sleeping, so a burst does not cost a millisecond
            // per datagram. An error ends the pass just as an empty queue does, and the next pass
            // tries again.
            for (;;) {
              const std::span<std::uint8_t> bufs[1] = {buf};
              prt::RecvMeta metas[1];
              auto cx = prt::Context::noop();
              auto got = s->poll_recv(cx, bufs, metas);
              if (!got || !*got) break;
              f(std::span<const std::uint8_t>(buf).first(metas[0].len));
            }
            co_await r->timer(prt::Duration::from_millis(1));
          }
          // Set after the last call of f, so whoever waits on it knows that no further callback
          // will run.
          done->set_value();
        }(socket, runtime, std::move(on), &stop, receiving)));
  }
  void stop_receiving() {
    // Nothing to wait for if receive was not called, as in flood, or if an earlier call has
    // already stopped the loop.
    if (!receiving) return;
    stop = true;
    receiving->get_future().wait();
    receiving.reset();
  }

  std::atomic<bool> stop{false};
  std::shared_ptr<std::promise<void>> receiving;
};

// The two directions run one after the other, with pauses for late datagrams. With n = 100 each
// takes at least 100 x 2 ms + 400 ms, so about 1.2 s in all.
int exchange(int n) {
  Probe probe;
  Plain plain;
  std::atomic<int> to_hole{0};
  probe.receive([&](std::span<const std::uint8_t>) { ++to_hole; });
  const prt::SocketAddr hole_addr = probe.socket->local_addr().value();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(hole_addr.port);
  const std::uint8_t payload[100] = {1};
  for (int i = 0; i < n; ++i) {
    ::sendto(plain.fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(400ms);

  std::atomic<bool> stop{false};
  std::atomic<int> from_hole{0};
  std::thread reader([&] {
    std::uint8_t buf[2048];
    while (!stop)
      if (::recv(plain.fd, buf, sizeof buf, 0) > 0) ++from_hole;
  });
  run_on(*probe.rt, [&]() -> prt::Future {
    const prt::SocketAddr dest = plain.addr();
    for (int i = 0; i < n; ++i) {
      (void)co_await probe.socket->send_to(payload, dest);
      co_await probe.runtime->timer(prt::Duration::from_millis(2));
    }
  });
  std::this_thread::sleep_for(400ms);
  stop = true;
  // After the join from_hole is final. The receive loop is still running, so to_hole also counts
  // stragglers up to the print.
  reader.join();
  std::printf("to_hole=%d from_hole=%d\n", to_hole.load(), from_hole.load());
  return 0;
}

int rtt(int n) {
  Probe probe;
  Plain plain;
  std::mutex mutex;
  std::vector<double> rtts;
  probe.receive([&](std::span<const std::uint8_t> bytes) {
    // Too short to hold the eight-byte send stamp.
    if (bytes.size() < 8) return;
    std::int64_t sent = 0;
    std::memcpy(&sent, bytes.data(), 8);
    std::lock_guard lock(mutex);
    rtts.push_back(static_cast<double>(now_ns() - sent) / 1e6);
  });
  std::atomic<bool> stop{false};
  // Sends each datagram back unchanged to where it came from, so the ping's own stamp returns and
  // no table of outstanding pings is needed.
  std::thread echo([&] {
    std::uint8_t buf[2048];
    while (!stop) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t got =
          ::recvfrom(plain.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got > 0)
        ::sendto(plain.fd, buf, static_cast<std::size_t>(got), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  run_on(*probe.rt, [&]() -> prt::Future {
    const prt::SocketAddr dest = plain.addr();
    for (int i = 0; i < n; ++i) {
      std::uint8_t ping[64] = {};
      const std::int64_t t = now_ns();
      std::memcpy(ping, &t, 8);
      (void)co_await probe.socket->send_to(ping, dest);
      // The next ping does not wait for the reply, so several are under way when the round trip
      // exceeds 20 ms.
      co_await probe.runtime->timer(prt::Duration::from_millis(20));
    }
  });
  std::this_thread::sleep_for(600ms);
  stop = true;
  echo.join();
  // The receive loop still runs and may append a late reply, so sorting and reading need the lock.
  std::lock_guard lock(mutex);
  std::sort(rtts.begin(), rtts.end());
  // With an even count this is the upper of the two middle values: of four replies, index 2. No
  // reply at all prints -1.
  const double median = rtts.empty() ? -1 : rtts[rtts.size() / 2];
  std::printf("replies=%zu rtt_median_ms=%.3f\n", rtts.size(), median);
  return 0;
}

int flood(int ms) {
  Probe probe;
  Plain plain;
  constexpr std::size_t SIZE = 250;  // one per ms: 2 Mbit/s
  struct Arrival {
    std::int64_t sent_ns;
    double delay_ms;
  };
  // Only the reader thread appends, and the list is read after the join, so it needs no lock.
  std::vector<Arrival> arrivals;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::uint8_t buf[2048];
    while (!stop) {
      const ssize_t got = ::recv(plain.fd, buf, sizeof buf, 0);
      // Covers the timeout's -1 as well as datagrams too short for a stamp.
      if (got < 8) continue;
      std::int64_t sent = 0;
      std::memcpy(&sent, buf, 8);
      arrivals.push_back({sent, static_cast<double>(now_ns() - sent) / 1e6});
    }
  });
  const std::int64_t start = now_ns();
  std::int64_t sent = 0;
  run_on(*probe.rt, [&]() -> prt::Future {
    const prt::SocketAddr dest = plain.addr();
    std::uint8_t datagram[SIZE] = {};
    for (;;) {
      // Read once per pass. If one datagram has gone out and the timer wakes at 5 ms, the loop
      // below sends five more and sent becomes 6.
      const std::int64_t elapsed_ms = (now_ns() - start) / 1'000'000;
      if (elapsed_ms >= ms) break;
      // Catch up on the datagrams due by now, so the rate holds when the timer is late.
      while (sent <= elapsed_ms) {
        const std::int64_t t = now_ns();
        std::memcpy(datagram, &t, 8);
        (void)co_await probe.socket->send_to(datagram, dest);
        ++sent;
      }
      co_await probe.runtime->timer(prt::Duration::from_millis(1));
    }
  });
  std::this_thread::sleep_for(800ms);
  stop = true;
  reader.join();
  // The second half of the flood: the standing queue has built up by then.
  const std::int64_t half = start + static_cast<std::int64_t>(ms) * 500'000;
  std::vector<double> late;
  for (const auto& a : arrivals)
    if (a.sent_ns >= half) late.push_back(a.delay_ms);
  std::sort(late.begin(), late.end());
  const auto at = [&](double q) {
    // The index is cut down to a whole number: with four values q = 0.5 gives 1.5 and so index 1.
    // The empty check comes first because size() - 1 would wrap around.
    return late.empty() ? -1.0 : late[static_cast<std::size_t>(q * (late.size() - 1))];
  };
  std::printf(
      "sent=%lld received=%zu late_sent=%lld late_received=%zu "
      "late_min_ms=%.3f late_median_ms=%.3f late_max_ms=%.3f\n",
      static_cast<long long>(sent), arrivals.size(), static_cast<long long>(sent / 2), late.size(),
      at(0), at(0.5), at(1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::unique_ptr<zarnu::log::Output>> outputs;
  outputs.push_back(zarnu::log::make_stdout_output(false));
  // Installed before the profile is read, so that log lines from that step have somewhere to go.
  zarnu::log::install(zarnu::log::Filter::parse("debug").value(), std::move(outputs));
  (void)zarnu::netsim::profile(false);
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  const int n = std::atoi(argv[2]);
  // Stays 2 for an unknown mode, the same status as a wrong argument count.
  int code = 2;
  if (mode == "exchange") code = exchange(n);
  if (mode == "rtt") code = rtt(n);
  if (mode == "flood") code = flood(n);
  std::fflush(stdout);
  return code;
}
