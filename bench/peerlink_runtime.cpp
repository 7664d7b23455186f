// The peer-link runtime: spawn cost, channel throughput beside Asio's channel (wall
// time), UDP datagrams per second and system calls per 1,000 datagrams with and without
// segmentation offload.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <peerlink/runtime/default_runtime.hpp>
#include <peerlink/runtime/primitives.hpp>

namespace {

namespace asio = boost::asio;
using namespace peerlink::runtime;
using defaults::DefaultRuntime;

std::shared_ptr<AsyncRuntime> runtime_with(std::size_t workers) {
  auto rt = AsyncRuntime::build().value();
  (void)rt->start_workers(workers, "bench-rt");
  return rt;
}

void BM_Spawn(benchmark::State& state) {
  auto rt = runtime_with(1);
  auto done = std::make_shared<std::atomic<std::int64_t>>(0);
  std::int64_t spawned = 0;
  for (auto _ : state) {
    auto h = detail::spawn_task(*rt, [](std::shared_ptr<std::atomic<std::int64_t>> d) -> Future {
      d->fetch_add(1, std::memory_order_relaxed);
      co_return;
    }(done));
    ++spawned;
  }
  while (done->load() < spawned) std::this_thread::yield();
  state.SetItemsProcessed(spawned);
  rt->shutdown();
}
BENCHMARK(BM_Spawn);

// Channel throughput in wall time: a producer task sends 10,000 ints through a channel
// of capacity 256 to the consumer, on a runtime of `block_on` (one worker per
// processor), with our channel and with Asio's concurrent channel doing the same work.
constexpr int MESSAGES = 10'000;
constexpr std::size_t CAPACITY = 256;

Future through_ours() {
  auto [tx, rx] = primitives::channel<int>(CAPACITY);
  DefaultRuntime d;
  auto producer = d.spawn([](primitives::Sender<int> s) -> Future {
    for (int i = 0; i < MESSAGES; ++i) (void)co_await s.send(i);
  }(std::move(tx)));
  for (int i = 0; i < MESSAGES; ++i) benchmark::DoNotOptimize(co_await rx.recv());
}

using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

Future through_asio() {
  auto channel = std::make_shared<AsioChannel>(AsyncRuntime::current()->io(), CAPACITY);
  DefaultRuntime d;
  auto producer = d.spawn([](std::shared_ptr<AsioChannel> c) -> Future {
    for (int i = 0; i < MESSAGES; ++i)
      co_await c->async_send(boost::system::error_code{}, i, asio::use_awaitable);
  }(channel));
  for (int i = 0; i < MESSAGES; ++i)
    benchmark::DoNotOptimize(co_await channel->async_receive(asio::use_awaitable));
}

void BM_ChannelThroughput(benchmark::State& state, Future (*through)()) {
  DefaultRuntime d;
  for (auto _ : state) d.block_on(through());
  state.SetItemsProcessed(state.iterations() * MESSAGES);
}
BENCHMARK_CAPTURE(BM_ChannelThroughput, peerlink, through_ours)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChannelThroughput, asio_concurrent_channel, through_asio)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

OwnedFd loopback_socket() {
  OwnedFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  int size = 8 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

// Sends 1,000 datagrams of 1,200 bytes per iteration, in batches of range(0) (1 = no
// segmentation offload), and drains them at the receiver.
void BM_UdpDatagrams(benchmark::State& state) {
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t DATAGRAMS = 1000, SIZE = 1200;
  auto rt = runtime_with(1);
  std::shared_ptr<AsyncUdpSocket> a, b;
  {
    std::promise<void> ready;
    auto h = detail::spawn_task(
        *rt,
        [](std::shared_ptr<AsyncUdpSocket>* pa, std::shared_ptr<AsyncUdpSocket>* pb,
           std::promise<void>* p) -> Future {
          DefaultRuntime d;
          *pa = d.wrap_udp_socket(loopback_socket()).value();
          *pb = d.wrap_udp_socket(loopback_socket()).value();
          p->set_value();
          co_return;
        }(&a, &b, &ready));
    ready.get_future().get();
  }
  if (batch > a->max_gso_segments()) {
    state.SkipWithError("no segmentation offload");
    return;
  }
  std::vector<std::uint8_t> payload(SIZE * batch, 7);
  std::vector<std::uint8_t> rbuf(65536);
  const SocketAddr to = b->local_addr().value();
  std::uint64_t sendmsg_calls = 0, recvmsg_calls = 0;
  for (auto _ : state) {
    const auto s0 = defaults::udp_call_counts().sendmsg.load();
    const auto r0 = defaults::udp_call_counts().recvmsg.load();
    std::size_t received = 0;
    for (std::size_t sent = 0; sent < DATAGRAMS; sent += batch) {
      Transmit t{.destination = to,
                 .ecn = EcnCodepoint::Ect0,
                 .contents = payload,
                 .segment_size = batch > 1 ? std::optional<std::size_t>(SIZE) : std::nullopt,
                 .src_ip = {}};
      auto cx = Context::noop();
      while (!a->poll_send(cx, t)) {
      }
      // Drain what has arrived so the receive buffer never overflows.
      for (;;) {
        const std::span<std::uint8_t> bufs[1] = {rbuf};
        RecvMeta meta[1];
        auto r = b->poll_recv(cx, bufs, meta);
        if (!r || !*r) break;
        ++received;
      }
    }
    while (received < DATAGRAMS) {
      const std::span<std::uint8_t> bufs[1] = {rbuf};
      RecvMeta meta[1];
      auto cx = Context::noop();
      auto r = b->poll_recv(cx, bufs, meta);
      if (r && *r) ++received;
    }
    sendmsg_calls += defaults::udp_call_counts().sendmsg.load() - s0;
    recvmsg_calls += defaults::udp_call_counts().recvmsg.load() - r0;
  }
  state.SetItemsProcessed(state.iterations() * DATAGRAMS);
  state.counters["sendmsg_per_1000"] =
      benchmark::Counter(static_cast<double>(sendmsg_calls) / state.iterations());
  state.counters["recvmsg_per_1000"] =
      benchmark::Counter(static_cast<double>(recvmsg_calls) / state.iterations());
  a.reset();
  b.reset();
  rt->shutdown();
}
BENCHMARK(BM_UdpDatagrams)->Arg(1)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
