// The UDP socket layer on Linux: sendmsg and batched recvmmsg with packet information,
// ECN and segmentation offload control data (send segmentation, receive coalescing),
// over a socket that joins Asio's reactor when a caller first waits on it.
// ICMP errors about earlier sends are read from the socket's error queue and come back
// as receive errors (a closed port: connection refused).
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <peerlink/runtime/default_runtime.hpp>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace peerlink::runtime {

namespace asio = boost::asio;
using asio::ip::udp;

// ---- The interface's own operations --------------------------------------------------

asio::awaitable<IoResult<std::size_t>> AsyncUdpSocket::send_to(std::span<const std::uint8_t> buf,
                                                               SocketAddr destination) {
  Transmit t{
      .destination = destination, .ecn = {}, .contents = buf, .segment_size = {}, .src_ip = {}};
  // Named: g++ 12 may destroy a temporary of an awaiting expression twice.
  auto poll = [this, t](Context& cx) { return poll_send(cx, t); };
  co_return co_await poll_fn(std::move(poll));
}

asio::awaitable<IoResult<std::pair<std::size_t, SocketAddr>>> AsyncUdpSocket::recv_from(
    std::span<std::uint8_t> buf) {
  if (buf.size() > 0xFFFF'FFFFull) detail::fatal("recv_from: a buffer holds at most 4 GiB - 1");
  using Out = IoResult<std::pair<std::size_t, SocketAddr>>;
  auto poll = [this, buf](Context& cx) -> Poll<Out> {
    const std::span<std::uint8_t> bufs[1] = {buf};
    RecvMeta metas[1];
    auto r = poll_recv(cx, bufs, metas);
    if (!r) return std::nullopt;
    if (!*r) return Out(std::unexpected(r->error()));
    return Out(std::pair{metas[0].len, metas[0].addr});
  };
  co_return co_await poll_fn(std::move(poll));
}

namespace defaults {

UdpCallCounts& udp_call_counts() {
  static UdpCallCounts counts;
  return counts;
}

namespace {

IoError last_error() {
  return IoError::from_errno(errno);
}

// One direction's readiness wait: at most one Asio wait in flight, waking the latest
// registered waker.
struct Readiness {
  std::mutex mutex;
  bool armed = false;
  Waker waker;
  std::atomic<bool> fired{false};  // a wait completed since the last attempt
};

SocketAddr from_sockaddr(const sockaddr_storage& ss) {
  SocketAddr out;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a.sin_addr, 4);
    out.ip = asio::ip::address_v4(b);
    out.port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &a.sin6_addr, 16);
    out.ip = asio::ip::address_v6(b, a.sin6_scope_id);
    out.port = ntohs(a.sin6_port);
  }
  return out;
}

// The destination in the socket's family (IPv4 as mapped IPv6 on an IPv6 socket).
socklen_t to_sockaddr(const SocketAddr& addr, int family, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(addr.port);
    const auto v6 = addr.ip.is_v4()
                        ? asio::ip::make_address_v6(asio::ip::v4_mapped, addr.ip.to_v4())
                        : addr.ip.to_v6();
    const auto b = v6.to_bytes();
    std::memcpy(&a.sin6_addr, b.data(), 16);
    a.sin6_scope_id = v6.scope_id();
    return sizeof(sockaddr_in6);
  }
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_port = htons(addr.port);
  if (addr.ip.is_v4()) {
    const auto b = addr.ip.to_v4().to_bytes();
    std::memcpy(&a.sin_addr, b.data(), 4);
  } else if (addr.ip.to_v6().is_v4_mapped()) {
    const auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.ip.to_v6()).to_bytes();
    std::memcpy(&a.sin_addr, b.data(), 4);
  } else {
    return 0;  // an IPv6 destination on an IPv4 socket
  }
  return sizeof(sockaddr_in);
}

bool is_v4_address(const asio::ip::address& ip) {
  return ip.is_v4() || ip.to_v6().is_v4_mapped();
}

bool is_v4_target(const SocketAddr& a) {
  return is_v4_address(a.ip);
}

int set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value);
}

// One message's place in a recvmmsg call.
struct RecvSlot {
  iovec iov{};
  sockaddr_storage src{};
  alignas(cmsghdr) unsigned char control[128];
};

// A coalesced message read into the socket's own buffer, handed out a few whole
// datagrams at a time to callers whose buffers are too small to take it at once.
struct Spill {
  std::vector<std::uint8_t> data;
  RecvMeta meta;
  std::size_t offset = 0;
  bool holding = false;

  bool pending() const { return holding; }
  void start() {
    offset = 0;
    holding = true;
  }

  // Fills the buffers in turn, each with as many whole datagrams as it takes (a
  // datagram longer than the buffer is cut, as the kernel cuts it); the count filled.
  std::size_t hand_out(std::span<const std::span<std::uint8_t>> bufs, std::span<RecvMeta> metas) {
    const std::size_t len = std::min(meta.len, data.size());
    const std::size_t stride = meta.stride;
    std::size_t filled = 0;
    while (holding && filled < bufs.size() && filled < metas.size()) {
      const std::span<std::uint8_t> out = bufs[filled];
      const std::size_t left = len - offset;
      const std::size_t whole = stride == 0 ? 1 : std::max<std::size_t>(1, out.size() / stride);
      const std::size_t consumed = std::min(left, whole * stride);
      const std::size_t copied = std::min(consumed, out.size());
      if (copied > 0) std::memcpy(out.data(), data.data() + offset, copied);
      RecvMeta& m = metas[filled];
      m = meta;
      m.len = copied;
      m.stride = std::min(stride, copied);
      offset += consumed;
      if (offset >= len) holding = false;
      ++filled;
    }
    return filled;
  }
};

class UdpSocket final : public AsyncUdpSocket, public std::enable_shared_from_this<UdpSocket> {
 public:
  // `fd` is non-blocking; the socket owns it from here on.
  UdpSocket(std::shared_ptr<AsyncRuntime> rt, int fd, int family, bool ecn_v4, bool ecn_v6,
            std::size_t gso, std::size_t gro)
      : runtime_(std::move(rt)),
        io_(runtime_->io().get_executor()),
        fd_(fd),
        family_(family),
        ecn_v4_(ecn_v4),
        ecn_v6_(ecn_v6),
        max_gso_(gso),
        gro_(gro) {}
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() override {
    if (!registered_) ::close(fd_);  // else the registered socket closes it
  }

  std::string debug() const override {
    return fmt::format("UdpSocket {{ io: {}, max_gso_segments: {}, gro_segments: {} }}", fd_,
                       max_gso_, gro_);
  }

  IoResult<SocketAddr> local_addr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      return std::unexpected(last_error());
    return from_sockaddr(ss);
  }

  std::size_t max_gso_segments() const override { return max_gso_; }
  std::size_t gro_segments() const override { return gro_; }

  Poll<IoResult<std::size_t>> poll_send(Context& cx, const Transmit& t) override {
    for (;;) {
      if (runtime_->is_shut_down())
        return IoResult<std::size_t>(std::unexpected(IoError::runtime_shut_down()));
      auto r = try_send(t);
      if (r || r.error().kind != IoErrorKind::WouldBlock) return r;
      if (auto e = arm(write_, asio::socket_base::wait_write, cx.waker))
        return IoResult<std::size_t>(std::unexpected(*e));
      return std::nullopt;
    }
  }

  Poll<IoResult<std::size_t>> poll_recv(Context& cx, std::span<const std::span<std::uint8_t>> bufs,
                                        std::span<RecvMeta> metas) override {
    for (;;) {
      if (runtime_->is_shut_down())
        return IoResult<std::size_t>(std::unexpected(IoError::runtime_shut_down()));
      // A wait for this waker is in flight: nothing has come since the last read found
      // the socket empty, and the wait wakes the caller when something does.
      if (!cx.waker.is_noop()) {
        std::lock_guard lock(read_->mutex);
        if (read_->armed && read_->waker.same_as(cx.waker)) return std::nullopt;
      }
      const bool woken = read_->fired.exchange(false, std::memory_order_relaxed);
      IoResult<std::size_t> r;
      {
        std::lock_guard lock(recv_mutex_);
        r = try_recv(bufs, metas);
      }
      if (r) {
        for (std::size_t i = 0; i < *r; ++i)
          if (metas[i].stride == 0) metas[i].stride = metas[i].len == 0 ? 1 : metas[i].len;
        return r;
      }
      // A failure may be the pending ICMP error; a wake-up that finds nothing to read may
      // be one queued alone (a send took the pending error). The queue is read in step,
      // so each ICMP error is reported once and a queued one never keeps the wait firing.
      const bool would_block = r.error().kind == IoErrorKind::WouldBlock;
      if (!would_block || woken) {
        if (auto icmp = take_icmp_error()) return IoResult<std::size_t>(std::unexpected(*icmp));
      }
      if (!would_block) return r;
      if (auto e = arm(read_, asio::socket_base::wait_read, cx.waker))
        return IoResult<std::size_t>(std::unexpected(*e));
      return std::nullopt;
    }
  }

 private:
  int fd() const { return fd_; }

  // The socket joins the reactor at its first wait: until a caller waits, arrivals wake
  // no reactor thread.
  std::optional<IoError> register_once() {
    std::call_once(register_flag_, [this] {
      boost::system::error_code ec;
      io_.assign(family_ == AF_INET ? udp::v4() : udp::v6(), fd_, ec);
      if (ec) {
        register_error_ = IoError::from_error_code(ec);
      } else {
        registered_ = true;
      }
    });
    return register_error_;
  }

  // Registers the waker for the next readiness of one direction: the poll is pending
  // unless the socket could not join the reactor. A waker that wakes nothing needs no
  // wait, and leaves a registered one in place.
  std::optional<IoError> arm(const std::shared_ptr<Readiness>& r, asio::socket_base::wait_type what,
                             const Waker& waker) {
    if (waker.is_noop()) return std::nullopt;
    if (auto e = register_once()) return e;
    std::lock_guard lock(r->mutex);
    r->waker = waker;
    if (r->armed) return std::nullopt;
    r->armed = true;
    // The reactor re-reads readiness when the wait is registered, so a datagram
    // that arrived after the failed attempt still completes it.
    io_.async_wait(what, [r](const boost::system::error_code&) {
      Waker w;
      {
        std::lock_guard lock(r->mutex);
        r->armed = false;
        r->fired.store(true, std::memory_order_relaxed);
        w = std::move(r->waker);
        r->waker = Waker();
      }
      w.wake();
    });
    return std::nullopt;
  }

  IoResult<std::size_t> try_send(const Transmit& t) {
    sockaddr_storage dst{};
    const socklen_t dst_len = to_sockaddr(t.destination, family_, dst);
    if (dst_len == 0) return std::unexpected(IoError::from_errno(EAFNOSUPPORT));
    iovec iov{const_cast<std::uint8_t*>(t.contents.data()), t.contents.size()};
    alignas(
        cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int)) +
                                       CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &dst;
    msg.msg_namelen = dst_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    std::size_t used = 0;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    auto next = [&](int level, int type, const void* data, std::size_t n) {
      c->cmsg_level = level;
      c->cmsg_type = type;
      c->cmsg_len = CMSG_LEN(n);
      std::memcpy(CMSG_DATA(c), data, n);
      used += CMSG_SPACE(n);
      c = reinterpret_cast<cmsghdr*>(reinterpret_cast<unsigned char*>(c) + CMSG_SPACE(n));
    };
    const bool v4_target = is_v4_target(t.destination);
    if (t.src_ip) {
      if (family_ == AF_INET) {
        if (!is_v4_address(*t.src_ip)) return std::unexpected(IoError::from_errno(EAFNOSUPPORT));
        in_pktinfo info{};
        const auto ip = t.src_ip->is_v4()
                            ? t.src_ip->to_v4()
                            : asio::ip::make_address_v4(asio::ip::v4_mapped, t.src_ip->to_v6());
        const auto b = ip.to_bytes();
        std::memcpy(&info.ipi_spec_dst, b.data(), 4);
        next(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
      } else {
        in6_pktinfo info{};
        const auto ip = t.src_ip->is_v4()
                            ? asio::ip::make_address_v6(asio::ip::v4_mapped, t.src_ip->to_v4())
                            : t.src_ip->to_v6();
        const auto b = ip.to_bytes();
        std::memcpy(&info.ipi6_addr, b.data(), 16);
        next(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
      }
    }
    const int ecn = t.ecn ? static_cast<int>(*t.ecn) : 0;
    if (v4_target && ecn_v4_) next(IPPROTO_IP, IP_TOS, &ecn, sizeof ecn);
    if (!v4_target && ecn_v6_) next(IPPROTO_IPV6, IPV6_TCLASS, &ecn, sizeof ecn);
    if (t.segment_size && *t.segment_size < t.contents.size()) {
      const std::uint16_t seg = static_cast<std::uint16_t>(*t.segment_size);
      next(SOL_UDP, UDP_SEGMENT, &seg, sizeof seg);
    }
    msg.msg_controllen = used;
    if (used == 0) msg.msg_control = nullptr;
    udp_call_counts().sendmsg.fetch_add(1, std::memory_order_relaxed);
    ssize_t n;
    do {
      n = ::sendmsg(fd(), &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(last_error());
    return t.contents.size();
  }

  // Reads up to `bufs.size()` messages with one recvmmsg. With coalescing on, a buffer
  // smaller than a coalesced message could cut datagrams off, so such a read goes
  // through the socket's own buffer and is handed out whole datagrams at a time.
  IoResult<std::size_t> try_recv(std::span<const std::span<std::uint8_t>> bufs,
                                 std::span<RecvMeta> metas) {
    const std::size_t slots = std::min({bufs.size(), metas.size(), RECV_BATCH});
    if (slots == 0) return std::unexpected(IoError::from_errno(EINVAL));
    if (spill_.pending()) return std::size_t{spill_.hand_out(bufs.first(slots), metas)};
    std::size_t direct = slots;
    if (gro_ > 1) {
      direct = 0;
      while (direct < slots && bufs[direct].size() >= GRO_BUFFER_SIZE) ++direct;
    }
    if (direct == 0) {
      if (spill_.data.empty()) spill_.data.resize(GRO_BUFFER_SIZE);
      const std::span<std::uint8_t> own[1] = {spill_.data};
      auto r = read_messages(own, std::span<RecvMeta>(&spill_.meta, 1));
      if (!r) return r;
      spill_.start();
      return std::size_t{spill_.hand_out(bufs.first(slots), metas)};
    }
    return read_messages(bufs.first(direct), metas);
  }

  IoResult<std::size_t> read_messages(std::span<const std::span<std::uint8_t>> bufs,
                                      std::span<RecvMeta> metas) {
    const std::size_t n = bufs.size();
    for (std::size_t i = 0; i < n; ++i) {
      RecvSlot& s = recv_slots_[i];
      s.iov = {bufs[i].data(), bufs[i].size()};
      msghdr& msg = recv_headers_[i].msg_hdr;
      msg = msghdr{};
      msg.msg_name = &s.src;
      msg.msg_namelen = sizeof s.src;
      msg.msg_iov = &s.iov;
      msg.msg_iovlen = 1;
      msg.msg_control = s.control;
      msg.msg_controllen = sizeof s.control;
      recv_headers_[i].msg_len = 0;
    }
    udp_call_counts().recvmsg.fetch_add(1, std::memory_order_relaxed);
    int got;
    do {
      got = ::recvmmsg(fd(), recv_headers_.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(last_error());
    for (int i = 0; i < got; ++i) read_meta(recv_headers_[i], recv_slots_[i], metas[i]);
    return static_cast<std::size_t>(got);
  }

  static void read_meta(mmsghdr& header, const RecvSlot& s, RecvMeta& m) {
    msghdr& msg = header.msg_hdr;
    m = RecvMeta{};
    m.addr = from_sockaddr(s.src);
    m.len = header.msg_len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TOS || c->cmsg_type == IP_RECVTOS)) {
        std::uint8_t tos = 0;
        std::memcpy(&tos, CMSG_DATA(c), 1);
        if (tos & 3) m.ecn = static_cast<EcnCodepoint>(tos & 3);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        int tclass = 0;
        std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
        if (tclass & 3) m.ecn = static_cast<EcnCodepoint>(tclass & 3);
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &info.ipi_addr, 4);
        m.dst_ip = asio::ip::address_v4(b);
        m.interface_index = static_cast<std::uint32_t>(info.ipi_ifindex);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &info.ipi6_addr, 16);
        m.dst_ip = asio::ip::address_v6(b);
        m.interface_index = info.ipi6_ifindex;
      } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        // The kernel writes the segment size as an int (a u16 on some older kernels,
        // always the low bytes on little-endian machines).
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c),
                    std::min<std::size_t>(sizeof seg, c->cmsg_len - CMSG_LEN(0)));
        if (seg > 0) m.stride = static_cast<std::size_t>(seg);
      }
    }
    if (m.stride == 0 || m.stride > m.len) m.stride = m.len;
  }

  // The oldest ICMP error of the socket's error queue; local errors queued beside them
  // (the sender already saw those) are dropped.
  std::optional<IoError> take_icmp_error() {
    for (;;) {
      alignas(cmsghdr) unsigned char control[256];
      msghdr msg{};
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      udp_call_counts().recvmsg.fetch_add(1, std::memory_order_relaxed);
      ssize_t n;
      do {
        n = ::recvmsg(fd(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return std::nullopt;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
        const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
        if (!v4 && !v6) continue;
        sock_extended_err err;
        std::memcpy(&err, CMSG_DATA(c), sizeof err);
        if (err.ee_origin == SO_EE_ORIGIN_ICMP || err.ee_origin == SO_EE_ORIGIN_ICMP6)
          return IoError::from_errno(static_cast<int>(err.ee_errno));
      }
    }
  }

  std::shared_ptr<AsyncRuntime> runtime_;  // outlives the registered socket
  udp::socket io_;                         // takes the descriptor at the first wait
  const int fd_;
  std::once_flag register_flag_;
  bool registered_ = false;
  std::optional<IoError> register_error_;
  const int family_;
  const bool ecn_v4_, ecn_v6_;
  const std::size_t max_gso_;
  const std::size_t gro_;
  // The receive side's state, one reader at a time.
  std::mutex recv_mutex_;
  std::array<mmsghdr, RECV_BATCH> recv_headers_{};
  std::array<RecvSlot, RECV_BATCH> recv_slots_{};
  Spill spill_;
  std::shared_ptr<Readiness> read_ = std::make_shared<Readiness>();
  std::shared_ptr<Readiness> write_ = std::make_shared<Readiness>();
};

bool ecn_refused(int err) {
  return err == ENOPROTOOPT || err == EOPNOTSUPP;
}

}  // namespace

IoResult<std::shared_ptr<AsyncUdpSocket>> wrap_udp_socket_with(OwnedFd socket,
                                                               UdpLayerOptions options) {
  AsyncRuntime* rt = AsyncRuntime::current();
  if (!rt) detail::fatal("wrap_udp_socket must be called from a thread that drives a runtime");
  const int fd = socket.get();
  int on = 1;
  if (::ioctl(fd, FIONBIO, &on) != 0) return std::unexpected(last_error());

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(last_error());
  const int family = ss.ss_family;
  if (family != AF_INET && family != AF_INET6)
    return std::unexpected(IoError::from_errno(EAFNOSUPPORT));
  bool v6_only = false;
  if (family == AF_INET6) {
    int value = 0;
    socklen_t n = sizeof value;
    if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, &n) != 0)
      return std::unexpected(last_error());
    v6_only = value != 0;
  }

  bool ecn_v4 = false, ecn_v6 = false;
  if (family == AF_INET || !v6_only) {
    if (set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE) != 0 ||
        set_int(fd, IPPROTO_IP, IP_PKTINFO, 1) != 0 || set_int(fd, IPPROTO_IP, IP_RECVERR, 1) != 0)
      return std::unexpected(last_error());
    if (options.refuse_ecn) {
    } else if (set_int(fd, IPPROTO_IP, IP_RECVTOS, 1) == 0) {
      ecn_v4 = true;
    } else if (!ecn_refused(errno)) {
      return std::unexpected(last_error());
    }
  }
  if (family == AF_INET6) {
    if (set_int(fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1) != 0 ||
        set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) != 0 ||
        set_int(fd, IPPROTO_IPV6, IPV6_RECVERR, 1) != 0)
      return std::unexpected(last_error());
    if (options.refuse_ecn) {
    } else if (set_int(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1) == 0) {
      ecn_v6 = true;
    } else if (!ecn_refused(errno)) {
      return std::unexpected(last_error());
    }
  }

  // Send segmentation: accepted once, then turned back off for plain sends.
  std::size_t gso = 1;
  if (!options.refuse_gso && set_int(fd, SOL_UDP, UDP_SEGMENT, 1500) == 0) {
    set_int(fd, SOL_UDP, UDP_SEGMENT, 0);
    gso = GSO_SEGMENT_LIMIT;
  }

  // Receive coalescing: datagrams of one flow may arrive as one message with their size.
  std::size_t gro = 1;
  if (!options.refuse_gro && set_int(fd, SOL_UDP, UDP_GRO, 1) == 0) gro = GRO_SEGMENTS;

  return std::make_shared<UdpSocket>(rt->shared_from_this(), socket.release(), family, ecn_v4,
                                     ecn_v6, gso, gro);
}

IoResult<std::shared_ptr<AsyncUdpSocket>> DefaultRuntime::wrap_udp_socket(OwnedFd socket) {
  return wrap_udp_socket_with(std::move(socket), {});
}

}  // namespace defaults

}  // namespace peerlink::runtime
