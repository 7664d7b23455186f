// The driver's flush of 1,200-byte datagrams to one peer over a loopback socket: with
// segmentation offload (batches of up to 64) beside the same flush with offload off on
// that socket, in the same run. Counters: datagrams per sendmsg and datagrams per second
// of each, and the ratio of the two rates.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>

#include <peerlink/peer_connection/driver/outbound.hpp>
#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/runtime/default_runtime.hpp>
#include <peerlink/runtime/task.hpp>

namespace {

using namespace peerlink;
using peer_connection::driver::OutboundSockets;
using runtime::SocketAddr;

constexpr std::size_t DATAGRAMS = 1024, SIZE = 1200;

runtime::OwnedFd loopback_socket() {
  runtime::OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int big = 8 << 20;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

// Runs `body` as a task of `rt` and waits for it.
template <class F>
void run_on(runtime::AsyncRuntime& rt, F body) {
  std::promise<void> done;
  auto task = [](F f, std::promise<void>* p) -> runtime::Future {
    co_await f();
    p->set_value();
  };
  auto h = runtime::detail::spawn_task(rt, task(std::move(body), &done));
  done.get_future().get();
}

struct Mode {
  double seconds = 0;
  std::uint64_t sendmsg = 0;
  std::uint64_t datagrams = 0;
};

void BM_DriverFlush(benchmark::State& state) {
  auto rt = runtime::AsyncRuntime::build().value();
  (void)rt->start_workers(1, "bench-gso");
  std::shared_ptr<runtime::AsyncUdpSocket> a, b;
  run_on(*rt, [&]() -> boost::asio::awaitable<void> {
    runtime::defaults::DefaultRuntime d;
    a = d.wrap_udp_socket(loopback_socket()).value();
    b = d.wrap_udp_socket(loopback_socket()).value();
    co_return;
  });
  const SocketAddr from = a->local_addr().value(), to = b->local_addr().value();
  if (a->max_gso_segments() < 16) {
    state.SkipWithError("no segmentation offload on this system");
    return;
  }
  OutboundSockets out;
  out.udp_sockets[from] = a;
  std::vector<std::uint8_t> rbuf(65536);
  auto drain = [&] {
    for (;;) {
      const std::span<std::uint8_t> bufs[1] = {rbuf};
      runtime::RecvMeta meta[1];
      auto cx = runtime::Context::noop();
      auto r = b->poll_recv(cx, bufs, meta);
      if (!r || !*r) break;
    }
  };
  auto flush = [&](bool offload, Mode& mode) {
    if (offload) {
      out.reset();
    } else {
      out.gso_disabled.insert(from);
    }
    std::vector<proto::TaggedDatagram> list;
    list.reserve(DATAGRAMS);
    for (std::size_t i = 0; i < DATAGRAMS; ++i)
      list.push_back({proto::Instant{},
                      {from, to, proto::TransportProtocol::Udp, std::nullopt},
                      std::vector<std::uint8_t>(SIZE, 7)});
    const auto s0 = runtime::defaults::udp_call_counts().sendmsg.load();
    const auto t0 = std::chrono::steady_clock::now();
    run_on(*rt, [&]() -> boost::asio::awaitable<void> {
      co_await out.send_core_datagrams(
          std::move(list), [](const proto::TaggedDatagram&) { return false; },
          [](proto::TaggedDatagram) -> boost::asio::awaitable<peer_connection::driver::SendResult> {
            co_return peer_connection::driver::SendResult{};
          });
    });
    mode.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    mode.sendmsg += runtime::defaults::udp_call_counts().sendmsg.load() - s0;
    mode.datagrams += DATAGRAMS;
    drain();
  };
  Mode with, without;
  for (auto _ : state) {
    flush(true, with);
    flush(false, without);
  }
  const double rate_with = static_cast<double>(with.datagrams) / with.seconds;
  const double rate_without = static_cast<double>(without.datagrams) / without.seconds;
  state.counters["offload_dgrams_per_sendmsg"] =
      static_cast<double>(with.datagrams) / static_cast<double>(with.sendmsg);
  state.counters["reference_dgrams_per_sendmsg"] =
      static_cast<double>(without.datagrams) / static_cast<double>(without.sendmsg);
  state.counters["offload_dgrams_per_s"] = rate_with;
  state.counters["reference_dgrams_per_s"] = rate_without;
  state.counters["rate_ratio"] = rate_with / rate_without;
  a.reset();
  b.reset();
  rt->shutdown();
}
BENCHMARK(BM_DriverFlush)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
