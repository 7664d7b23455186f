// The peer connection's socket without an impairment profile (`HoleSocket` over the default
// socket) beside the default socket alone: datagrams per second over loopback, both measured
// in the same run, their rounds interleaved. Goal: at least 0.95 of the default socket's rate.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/runtime/default_runtime.hpp>
#include <peerlink/runtime/task.hpp>

#include "voice/sockets/buffered_runtime.hpp"

namespace {

namespace prt = peerlink::runtime;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DATAGRAMS = 1000, SIZE = 1200;

prt::OwnedFd loopback_socket(bool sized) {
  prt::OwnedFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (sized) {
    // What the buffered runtime asks for, so both pairs queue alike.
    const int size = static_cast<int>(zarnu::voice::sockets::VOICE_BUFFER_BYTES);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  return fd;
}

struct Pair {
  std::shared_ptr<prt::AsyncUdpSocket> from, to;
};

// Sends DATAGRAMS datagrams from one socket of the pair to the other, draining the receiver
// as it goes; the wall time taken.
Clock::duration round(const Pair& p, std::vector<std::uint8_t>& payload,
                      std::vector<std::uint8_t>& rbuf, std::size_t& received) {
  const prt::SocketAddr dest = p.to->local_addr().value();
  const prt::Transmit t{
      .destination = dest, .ecn = {}, .contents = payload, .segment_size = {}, .src_ip = {}};
  auto cx = prt::Context::noop();
  const auto drain = [&] {
    for (;;) {
      const std::span<std::uint8_t> bufs[1] = {rbuf};
      prt::RecvMeta meta[1];
      auto r = p.to->poll_recv(cx, bufs, meta);
      if (!r || !*r) return;
      ++received;
    }
  };
  const auto start = Clock::now();
  for (std::size_t i = 0; i < DATAGRAMS; ++i) {
    while (!p.from->poll_send(cx, t)) {
    }
    drain();
  }
  drain();
  return Clock::now() - start;
}

void BM_HoleSocketBesideDefaultSocket(benchmark::State& state) {
  auto rt = prt::AsyncRuntime::build().value();
  (void)rt->start_workers(1, "bench-rt");
  Pair raw, hole;
  {
    std::promise<void> ready;
    auto h = prt::detail::spawn_task(*rt, [&]() -> prt::Future {
      prt::defaults::DefaultRuntime plain;
      zarnu::voice::sockets::BufferedRuntime buffered(zarnu::voice::sockets::VOICE_BUFFER_BYTES);
      raw.from = plain.wrap_udp_socket(loopback_socket(true)).value();
      raw.to = plain.wrap_udp_socket(loopback_socket(true)).value();
      hole.from = buffered.wrap_udp_socket(loopback_socket(false)).value();
      hole.to = buffered.wrap_udp_socket(loopback_socket(false)).value();
      ready.set_value();
      co_return;
    }());
    ready.get_future().get();
  }
  std::vector<std::uint8_t> payload(SIZE, 7), rbuf(65536);
  Clock::duration raw_time{}, hole_time{};
  std::size_t raw_received = 0, hole_received = 0;
  bool hole_first = false;
  for (auto _ : state) {
    // Alternate which goes first, so neither always runs on a warm cache.
    if (hole_first) {
      hole_time += round(hole, payload, rbuf, hole_received);
      raw_time += round(raw, payload, rbuf, raw_received);
    } else {
      raw_time += round(raw, payload, rbuf, raw_received);
      hole_time += round(hole, payload, rbuf, hole_received);
    }
    hole_first = !hole_first;
  }
  const auto per_second = [](std::size_t n, Clock::duration d) {
    return static_cast<double>(n) / std::chrono::duration<double>(d).count();
  };
  const double raw_rate = per_second(raw_received, raw_time);
  const double hole_rate = per_second(hole_received, hole_time);
  state.counters["default_socket_dgram_per_s"] = raw_rate;
  state.counters["hole_socket_dgram_per_s"] = hole_rate;
  state.counters["ratio"] = hole_rate / raw_rate;
  state.counters["received_share"] = static_cast<double>(hole_received + raw_received) /
                                     static_cast<double>(2 * DATAGRAMS * state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(raw_received + hole_received));
  rt->shutdown();
}
BENCHMARK(BM_HoleSocketBesideDefaultSocket)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace
