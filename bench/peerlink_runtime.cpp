// The peer-link runtime beside plain references, each pair interleaved in one run and
// timed in wall time:
//   BM_Spawn             1,000 tasks spawned and finished on one worker, beside Asio's
//                        co_spawn of the same coroutine on an io_context run by one thread;
//   BM_ChannelThroughput 10,000 ints through a channel of capacity 256, ours and Asio's
//                        concurrent channel (two benchmarks, wall time);
//   BM_UdpReceive        1,000 datagrams of 1,200 bytes over loopback, sent in batches of
//                        range(0) and all received, beside a plain C loop (sendmsg with
//                        UDP_SEGMENT, recvmmsg with UDP_GRO) with the same offloads.
// Counters: each side's rate, `ratio` = ours ÷ reference (above 1: ours is faster), and
// receive system calls per 1,000 datagrams. A round that misses a datagram for a second
// stops the benchmark with an error instead of waiting.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <peerlink/runtime/default_runtime.hpp>
#include <peerlink/runtime/primitives.hpp>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

namespace asio = boost::asio;
using namespace peerlink::runtime;
using defaults::DefaultRuntime;
using SteadyClock = std::chrono::steady_clock;

constexpr auto ROUND_DEADLINE = std::chrono::seconds(1);

std::shared_ptr<AsyncRuntime> runtime_with(std::size_t workers) {
  auto rt = AsyncRuntime::build().value();
  (void)rt->start_workers(workers, "bench-rt");
  return rt;
}

double seconds_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// Waits until `done` reaches `target`; false after the round's deadline.
bool wait_for(const std::atomic<std::int64_t>& done, std::int64_t target) {
  const auto deadline = SteadyClock::now() + ROUND_DEADLINE;
  while (done.load(std::memory_order_acquire) < target) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void put_ratio(benchmark::State& state, const char* ours_name, double ours,
               const char* reference_name, double reference) {
  state.counters[ours_name] = ours;
  state.counters[reference_name] = reference;
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
}

// ---- Spawn ---------------------------------------------------------------------------

constexpr std::int64_t SPAWNS = 1000;

Future count_up(std::shared_ptr<std::atomic<std::int64_t>> done) {
  done->fetch_add(1, std::memory_order_release);
  co_return;
}

void BM_Spawn(benchmark::State& state) {
  auto rt = runtime_with(1);
  asio::io_context reference_io(1);
  auto guard = asio::make_work_guard(reference_io);
  std::thread reference_thread([&] { reference_io.run(); });
  auto ours_done = std::make_shared<std::atomic<std::int64_t>>(0);
  auto reference_done = std::make_shared<std::atomic<std::int64_t>>(0);
  double ours_s = 0, reference_s = 0;
  std::int64_t rounds = 0;
  bool lost = false;
  for (auto _ : state) {
    auto t0 = SteadyClock::now();
    for (std::int64_t i = 0; i < SPAWNS; ++i) auto h = detail::spawn_task(*rt, count_up(ours_done));
    lost |= !wait_for(*ours_done, (rounds + 1) * SPAWNS);
    ours_s += seconds_since(t0);
    t0 = SteadyClock::now();
    for (std::int64_t i = 0; i < SPAWNS; ++i)
      asio::co_spawn(reference_io, count_up(reference_done), asio::detached);
    lost |= !wait_for(*reference_done, (rounds + 1) * SPAWNS);
    reference_s += seconds_since(t0);
    ++rounds;
    if (lost) break;
  }
  guard.reset();
  reference_io.stop();
  reference_thread.join();
  rt->shutdown();
  if (lost) {
    state.SkipWithError("a spawned task did not finish within a second");
    return;
  }
  const double n = static_cast<double>(rounds * SPAWNS);
  put_ratio(state, "spawns_per_s", n / ours_s, "asio_co_spawn_per_s", n / reference_s);
}
BENCHMARK(BM_Spawn)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Channel -------------------------------------------------------------------------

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

// ---- UDP -----------------------------------------------------------------------------

constexpr std::size_t DATAGRAMS = 1000, SIZE = 1200;
// Receive buffers per call, each large enough for one coalesced message.
constexpr std::size_t RECV_SLOTS = 32, SLOT_BYTES = 65536;

int loopback_fd() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int size = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

// The reference: non-blocking sendmsg with a segment size, recvmmsg with coalescing.
struct PlainPair {
  int tx = -1, rx = -1;
  sockaddr_in to{};
  std::vector<std::vector<std::uint8_t>> bufs;
  std::vector<iovec> iovs;
  std::vector<mmsghdr> headers;
  std::vector<std::array<unsigned char, 64>> controls;
  std::uint64_t recv_calls = 0;

  PlainPair() : tx(loopback_fd()), rx(loopback_fd()) {
    int on = 1;
    (void)::setsockopt(rx, SOL_UDP, UDP_GRO, &on, sizeof on);
    socklen_t len = sizeof to;
    (void)::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
    bufs.assign(RECV_SLOTS, std::vector<std::uint8_t>(SLOT_BYTES));
    iovs.resize(RECV_SLOTS);
    headers.resize(RECV_SLOTS);
    controls.resize(RECV_SLOTS);
  }
  ~PlainPair() {
    ::close(tx);
    ::close(rx);
  }

  bool send(std::span<const std::uint8_t> contents, std::size_t segment) {
    iovec iov{const_cast<std::uint8_t*>(contents.data()), contents.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (segment < contents.size()) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
    return ::sendmsg(tx, &msg, 0) >= 0;
  }

  // Datagrams read by one recvmmsg; 0 when none is waiting.
  std::size_t receive() {
    for (std::size_t i = 0; i < RECV_SLOTS; ++i) {
      iovs[i] = {bufs[i].data(), bufs[i].size()};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_iov = &iovs[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_control = controls[i].data();
      headers[i].msg_hdr.msg_controllen = controls[i].size();
    }
    ++recv_calls;
    const int n = ::recvmmsg(rx, headers.data(), RECV_SLOTS, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    std::size_t datagrams = 0;
    for (int i = 0; i < n; ++i) {
      std::size_t stride = headers[i].msg_len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&headers[i].msg_hdr); c;
           c = CMSG_NXTHDR(&headers[i].msg_hdr, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
          stride = static_cast<std::size_t>(seg);
        }
      datagrams += stride == 0 ? 1 : (headers[i].msg_len + stride - 1) / stride;
    }
    return datagrams;
  }
};

// Ours, through the runtime's socket layer.
struct OurPair {
  std::shared_ptr<AsyncUdpSocket> tx, rx;
  SocketAddr to;
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<std::span<std::uint8_t>> bufs;
  std::vector<RecvMeta> metas;

  explicit OurPair(AsyncRuntime& rt) {
    std::promise<void> ready;
    auto h = detail::spawn_task(rt, [](OurPair* self, std::promise<void>* p) -> Future {
      DefaultRuntime d;
      self->tx = d.wrap_udp_socket(OwnedFd(loopback_fd())).value();
      self->rx = d.wrap_udp_socket(OwnedFd(loopback_fd())).value();
      p->set_value();
      co_return;
    }(this, &ready));
    ready.get_future().get();
    to = rx->local_addr().value();
    storage.assign(RECV_SLOTS, std::vector<std::uint8_t>(SLOT_BYTES));
    for (auto& s : storage) bufs.emplace_back(s);
    metas.resize(RECV_SLOTS);
  }

  bool send(std::span<const std::uint8_t> contents, std::size_t segment) {
    Transmit t{.destination = to,
               .ecn = {},
               .contents = contents,
               .segment_size =
                   segment < contents.size() ? std::optional<std::size_t>(segment) : std::nullopt,
               .src_ip = {}};
    auto cx = Context::noop();
    for (;;) {
      auto r = tx->poll_send(cx, t);
      if (r) return r->has_value();
    }
  }

  std::size_t receive() {
    auto cx = Context::noop();
    auto r = rx->poll_recv(cx, bufs, metas);
    if (!r || !*r) return 0;
    std::size_t datagrams = 0;
    for (std::size_t i = 0; i < **r; ++i) {
      const std::size_t stride = metas[i].stride == 0 ? 1 : metas[i].stride;
      datagrams += metas[i].len == 0 ? 1 : (metas[i].len + stride - 1) / stride;
    }
    return datagrams;
  }
};

// One round: every datagram sent in batches and received, what has arrived drained after
// each send so the receive buffer never fills. Seconds taken, or a negative value when a
// datagram did not come within the deadline.
template <class Pair>
double round_trip(Pair& pair, std::span<const std::uint8_t> payload, std::size_t batch) {
  const auto t0 = SteadyClock::now();
  std::size_t received = 0;
  for (std::size_t sent = 0; sent < DATAGRAMS; sent += batch) {
    const std::size_t n = std::min(batch, DATAGRAMS - sent);
    if (!pair.send(payload.first(n * SIZE), SIZE)) return -1;
    while (std::size_t got = pair.receive()) received += got;
  }
  const auto deadline = t0 + ROUND_DEADLINE;
  while (received < DATAGRAMS) {
    received += pair.receive();
    if (SteadyClock::now() > deadline) return -1;
  }
  return seconds_since(t0);
}

void BM_UdpReceive(benchmark::State& state) {
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  auto rt = runtime_with(1);
  {
    OurPair ours(*rt);
    PlainPair plain;
    if (batch > ours.tx->max_gso_segments()) {
      state.SkipWithError("no segmentation offload");
    } else {
      std::vector<std::uint8_t> payload(SIZE * batch, 7);
      double ours_s = 0, plain_s = 0;
      std::uint64_t ours_calls = 0;
      bool lost = false;
      for (auto _ : state) {
        const auto r0 = defaults::udp_call_counts().recvmsg.load();
        const double a = round_trip(ours, payload, batch);
        ours_calls += defaults::udp_call_counts().recvmsg.load() - r0;
        const double b = round_trip(plain, payload, batch);
        if (a < 0 || b < 0) {
          lost = true;
          break;
        }
        ours_s += a;
        plain_s += b;
      }
      if (lost) {
        state.SkipWithError("a datagram did not arrive within a second");
      } else {
        const double n = static_cast<double>(state.iterations() * DATAGRAMS);
        put_ratio(state, "ours_dgrams_per_s", n / ours_s, "c_recvmmsg_dgrams_per_s", n / plain_s);
        state.counters["ours_recv_calls_per_1000"] =
            static_cast<double>(ours_calls) / static_cast<double>(state.iterations());
        state.counters["c_recv_calls_per_1000"] =
            static_cast<double>(plain.recv_calls) / static_cast<double>(state.iterations());
        state.counters["gro_segments"] = static_cast<double>(ours.rx->gro_segments());
      }
    }
  }
  rt->shutdown();
}
BENCHMARK(BM_UdpReceive)->Arg(1)->Arg(20)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
