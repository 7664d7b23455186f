// The driver's flush of 1,200-byte datagrams to one peer over a loopback socket, with
// segmentation offload (batches of up to 64), beside a plain C sendmsg loop with the
// same offload (UDP_SEGMENT, batches of 50), in the same run, both run on the same
// runtime thread. Each side is timed in wall time from its first send until a receiver
// (the same plain recvmmsg loop with UDP_GRO for both) holds every datagram. Counters: datagrams
// per sendmsg and datagrams per second of each, and `rate_ratio` = ours ÷ the C loop. A datagram
// missing for a second stops the benchmark with an error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include <peerlink/peer_connection/driver/outbound.hpp>
#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/runtime/default_runtime.hpp>
#include <peerlink/runtime/task.hpp>

#ifndef UDP_SEGMENT
// Fallback for headers that lack the constant; 103 is the option's number on Linux.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

using namespace peerlink;
using peer_connection::driver::OutboundSockets;
using runtime::SocketAddr;

// A round carries 1024 × 1200 = 1,228,800 bytes per side. SIZE has to fit 16 bits, because
// plain_send passes it to the kernel as a uint16_t segment size.
constexpr std::size_t DATAGRAMS = 1024, SIZE = 1200;

// The port stays zero, so the kernel picks a free one and several sockets can coexist.
// Non-blocking mode is what lets plain_send see EAGAIN.
runtime::OwnedFd loopback_socket() {
  runtime::OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  // wait_for starts reading only after run_on has returned, so what a round sends has to queue in
  // this buffer. Linux may cap the requested 8 MiB at net.core.rmem_max.
  const int big = 8 << 20;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

// Runs `body` as a task of `rt` and waits for it.
template <class F>
void run_on(runtime::AsyncRuntime& rt, F body) {
  std::promise<void> done;
  // The callable is a coroutine parameter, so its captures live in the task's frame until
  // `co_await f()` has finished. A coroutine lambda reaches its captures through the closure
  // object, which must therefore outlive it.
  auto task = [](F f, std::promise<void>* p) -> runtime::Future {
    co_await f();
    p->set_value();
  };
  auto h = runtime::detail::spawn_task(rt, task(std::move(body), &done));
  // Blocking here keeps `done` and whatever `body` captured by reference alive while the task uses
  // them. Called from the runtime's only worker, this would wait for itself.
  done.get_future().get();
}

// Running totals of one side over all iterations. The final rates divide sum by sum, so longer
// rounds weigh more than they would in a mean of per-round rates.
struct Mode {
  double seconds = 0;
  std::uint64_t sendmsg = 0;
  std::uint64_t datagrams = 0;
};

// The receiving end for both sides: recvmmsg into 32 buffers of 64 KiB, coalescing on.
struct Receiver {
  runtime::OwnedFd fd = loopback_socket();
  std::vector<std::vector<std::uint8_t>> bufs =
      std::vector<std::vector<std::uint8_t>>(32, std::vector<std::uint8_t>(65536));
  // These arrays are sized once and never grow, so the pointers that receive() stores in the
  // headers stay valid during the call.
  std::vector<iovec> iovs = std::vector<iovec>(32);
  std::vector<mmsghdr> headers = std::vector<mmsghdr>(32);
  std::vector<std::array<unsigned char, 64>> controls =
      std::vector<std::array<unsigned char, 64>>(32);

  Receiver() {
    // If the option is not accepted, no segment size arrives and each message counts as one
    // datagram, so the totals remain right.
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_UDP, UDP_GRO, &on, sizeof on);
  }
  SocketAddr addr() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    (void)::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return {boost::asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
  }
  // Makes one non-blocking pass and returns datagrams, not messages. With nothing queued, recvmmsg
  // gives -1, the counting loop is skipped and the result is 0.
  std::size_t receive() {
    for (std::size_t i = 0; i < bufs.size(); ++i) {
      iovs[i] = {bufs[i].data(), bufs[i].size()};
      // The kernel overwrites the header's lengths on return. Without a fresh header, a shrunken
      // msg_controllen could leave no room for the segment size in the next pass.
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_iov = &iovs[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_control = controls[i].data();
      headers[i].msg_hdr.msg_controllen = controls[i].size();
    }
    const int n = ::recvmmsg(fd.get(), headers.data(), static_cast<unsigned>(bufs.size()),
                             MSG_DONTWAIT, nullptr);
    std::size_t datagrams = 0;
    for (int i = 0; i < n; ++i) {
      // Without a UDP_GRO control message the stride stays the whole length, which counts as one
      // datagram.
      std::size_t stride = headers[i].msg_len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&headers[i].msg_hdr); c;
           c = CMSG_NXTHDR(&headers[i].msg_hdr, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
          stride = static_cast<std::size_t>(seg);
        }
      // Rounds up, because the last segment may be short: 60,000 bytes at stride 1200 give 50, and
      // 3,000 bytes give 3. The zero case covers an empty datagram and avoids a division by zero.
      datagrams += stride == 0 ? 1 : (headers[i].msg_len + stride - 1) / stride;
    }
    return datagrams;
  }
  // False when a datagram is still missing after a second.
  bool wait_for(std::size_t count) {
    // One deadline covers the whole call and is not extended when datagrams arrive. It is checked
    // after a read, so a final batch found late still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::size_t got = 0;
    while (got < count) {
      got += receive();
      if (got < count && std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }
};

// The reference sender: batches of 50 segments per sendmsg.
std::uint64_t plain_send(int fd, const SocketAddr& to, std::span<const std::uint8_t> all) {
  // 50 × 1200 = 60,000 bytes stays below the 65,507-byte payload limit of UDP over IPv4; 55
  // segments would exceed it.
  constexpr std::size_t BATCH = 50;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(to.port);
  dst.sin_addr.s_addr = htonl(to.ip.to_v4().to_uint());
  std::uint64_t calls = 0;
  // The 1,228,800 bytes make 20 full batches and one of 28,800 bytes (24 datagrams), so 21 calls
  // per round.
  for (std::size_t off = 0; off < all.size(); off += BATCH * SIZE) {
    const std::size_t n = std::min(BATCH * SIZE, all.size() - off);
    iovec iov{const_cast<std::uint8_t*>(all.data() + off), n};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &dst;
    msg.msg_namelen = sizeof dst;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(SIZE);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    // Spins while the send buffer is full. The counter sits outside the loop, so retries do not
    // lower the datagrams per call.
    while (::sendmsg(fd, &msg, 0) < 0 && errno == EAGAIN) {
    }
    ++calls;
  }
  return calls;
}

void BM_DriverFlush(benchmark::State& state) {
  auto rt = runtime::AsyncRuntime::build().value();
  (void)rt->start_workers(1, "bench-gso");
  std::shared_ptr<runtime::AsyncUdpSocket> a;
  run_on(*rt, [&]() -> boost::asio::awaitable<void> {
    runtime::defaults::DefaultRuntime d;
    a = d.wrap_udp_socket(loopback_socket()).value();
    co_return;
  });
  Receiver receiver;
  const SocketAddr from = a->local_addr().value(), to = receiver.addr();
  if (a->max_gso_segments() < 16) {
    state.SkipWithError("no segmentation offload on this system");
    return;
  }
  OutboundSockets out;
  out.udp_sockets[from] = a;
  runtime::OwnedFd plain = loopback_socket();
  const std::vector<std::uint8_t> contiguous(DATAGRAMS * SIZE, 7);
  Mode ours, reference;
  bool lost = false;
  for (auto _ : state) {
    // The list is moved into the sender, so each round needs a new one. It is built before t0 and
    // stays out of the rate counters, though the benchmark's own iteration time includes it.
    std::vector<proto::TaggedDatagram> list;
    list.reserve(DATAGRAMS);
    for (std::size_t i = 0; i < DATAGRAMS; ++i)
      list.push_back({proto::Instant{},
                      {from, to, proto::TransportProtocol::Udp, std::nullopt},
                      std::vector<std::uint8_t>(SIZE, 7)});
    // The counter keeps running across rounds, so only the difference over our half of the round
    // is added.
    const auto s0 = runtime::defaults::udp_call_counts().sendmsg.load();
    auto t0 = std::chrono::steady_clock::now();
    run_on(*rt, [&]() -> boost::asio::awaitable<void> {
      // Both callbacks are stubs: the first answers false for any datagram, the second returns a
      // default result without sending.
      co_await out.send_core_datagrams(
          std::move(list), [](const proto::TaggedDatagram&) { return false; },
          [](proto::TaggedDatagram) -> boost::asio::awaitable<peer_connection::driver::SendResult> {
            co_return peer_connection::driver::SendResult{};
          });
    });
    lost |= !receiver.wait_for(DATAGRAMS);
    ours.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ours.sendmsg += runtime::defaults::udp_call_counts().sendmsg.load() - s0;
    ours.datagrams += DATAGRAMS;

    // On the same runtime thread, so that both sides pay the same hand-over.
    t0 = std::chrono::steady_clock::now();
    run_on(*rt, [&]() -> boost::asio::awaitable<void> {
      reference.sendmsg += plain_send(plain.get(), to, contiguous);
      co_return;
    });
    lost |= !receiver.wait_for(DATAGRAMS);
    reference.seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    reference.datagrams += DATAGRAMS;
    // Stragglers from this round would be counted as part of the next one, so a loss ends the
    // whole run.
    if (lost) break;
  }
  a.reset();
  rt->shutdown();
  if (lost) {
    state.SkipWithError("a datagram did not arrive within a second");
    return;
  }
  const double rate_ours = static_cast<double>(ours.datagrams) / ours.seconds;
  const double rate_reference = static_cast<double>(reference.datagrams) / reference.seconds;
  state.counters["offload_dgrams_per_sendmsg"] =
      static_cast<double>(ours.datagrams) / static_cast<double>(ours.sendmsg);
  // With 21 calls for 1024 datagrams this comes to about 48.8, slightly under the batch size
  // because of the short last batch.
  state.counters["c_dgrams_per_sendmsg"] =
      static_cast<double>(reference.datagrams) / static_cast<double>(reference.sendmsg);
  state.counters["offload_dgrams_per_s"] = rate_ours;
  state.counters["c_sendmsg_dgrams_per_s"] = rate_reference;
  state.counters["rate_ratio"] = rate_ours / rate_reference;
}
// Real time is used because the sending happens on the runtime's thread, which the CPU time of the
// benchmark thread would not include.
BENCHMARK(BM_DriverFlush)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
