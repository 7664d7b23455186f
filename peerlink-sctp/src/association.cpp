#include <peerlink/sctp/association.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include <usrsctp.h>

#include <peerlink/dtls/log.hpp>
#include <peerlink/sctp/dcep.hpp>

namespace peerlink::sctp {

namespace log = dtls::log;

namespace {

constexpr std::string_view TARGET = "peerlink::sctp";
constexpr std::size_t RECV_CHUNK = 65536;

// Packets usrsctp produced for one association, taken by its owner.
struct Outbox {
  std::mutex mutex;
  std::deque<std::vector<std::uint8_t>> packets;
  std::function<void()> wake;
};

// Live outboxes by usrsctp address token. A token is a number never reused, so a packet
// usrsctp produces for a gone association finds nothing and is dropped.
std::mutex g_registry_mutex;
std::unordered_map<std::uintptr_t, std::shared_ptr<Outbox>> g_registry;
std::atomic<std::uintptr_t> g_next_token{1};

int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  std::shared_ptr<Outbox> box;
  {
    std::lock_guard lock(g_registry_mutex);
    auto it = g_registry.find(reinterpret_cast<std::uintptr_t>(addr));
    if (it == g_registry.end()) return 0;
    box = it->second;
  }
  std::function<void()> wake;
  {
    std::lock_guard lock(box->mutex);
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    box->packets.emplace_back(p, p + length);
    wake = box->wake;
  }
  if (wake) wake();
  return 0;
}

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { usrsctp_init_nothreads(0, conn_output, nullptr); });
}

// The process-wide clock of usrsctp's timers: each call advances them by the whole
// milliseconds since the last, so no span of time counts twice, whoever calls.
class TimerClock {
 public:
  void advance(Instant now) {
    std::uint32_t ms = 0;
    {
      std::lock_guard lock(mutex_);
      if (!last_) {
        last_ = now;
        return;
      }
      if (now <= *last_) return;
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_);
      if (elapsed.count() <= 0) return;
      ms = static_cast<std::uint32_t>(std::min<std::int64_t>(elapsed.count(), 1'000'000));
      *last_ += std::chrono::milliseconds(ms);
    }
    usrsctp_handle_timers(ms);
  }

 private:
  std::mutex mutex_;
  std::optional<Instant> last_;
};

TimerClock& timer_clock() {
  static TimerClock clock;
  return clock;
}

struct Outgoing {
  std::vector<std::uint8_t> data;
  std::uint32_t ppid = 0;
  bool user = true;  // counts in the buffered amount
};

struct Channel {
  ChannelOptions options;
  ChannelState state = ChannelState::Connecting;
  bool local_opener = true;
  bool acked = false;  // until the peer's ACK, our messages go ordered
  std::deque<Outgoing> queue;
  std::uint64_t buffered = 0;
  bool reset_requested = false;
  bool outgoing_reset = false;
  bool incoming_reset = false;
};

// A message being received in pieces.
struct Partial {
  std::vector<std::uint8_t> data;
  bool discarding = false;
};

std::uint32_t user_ppid(bool is_string, bool empty) {
  if (is_string) return empty ? dcep::PPID_STRING_EMPTY : dcep::PPID_STRING;
  return empty ? dcep::PPID_BINARY_EMPTY : dcep::PPID_BINARY;
}

}  // namespace

struct Association::Impl {
  AssociationConfig config;
  std::uintptr_t token = 0;
  std::shared_ptr<Outbox> outbox;
  struct socket* sock = nullptr;
  AssociationState state = AssociationState::Connecting;
  std::optional<std::uint16_t> max_channels;
  std::map<std::uint16_t, Channel> channels;
  std::map<std::uint16_t, Partial> partials;
  std::vector<std::uint8_t> notification;
  std::size_t held = 0;           // delivered, not released
  std::size_t partial_bytes = 0;  // received pieces of unfinished messages
  std::deque<AssociationEvent> events;
  Instant last_now{};
  std::vector<std::uint8_t> recv_buffer;  // one piece from usrsctp at a time

  ~Impl() {
    if (sock) {
      // Abort at once: nothing of this association may run after its outbox is gone.
      linger l{1, 0};
      usrsctp_setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      usrsctp_close(sock);
    }
    if (token) {
      usrsctp_deregister_address(reinterpret_cast<void*>(token));
      std::lock_guard lock(g_registry_mutex);
      g_registry.erase(token);
    }
  }

  std::uint64_t remote_limit() const {
    const std::uint64_t peer =
        config.remote_max_message_size.value_or(DEFAULT_REMOTE_MAX_MESSAGE_SIZE);
    return peer == 0 ? SEND_BUFFER : std::min<std::uint64_t>(peer, SEND_BUFFER);
  }

  bool ours(std::uint16_t sid) const { return (sid % 2 == 0) == config.dtls_client; }

  Result<void> setopt(int level, int name, const void* value, socklen_t len) {
    if (usrsctp_setsockopt(sock, level, name, value, len) != 0) {
      return fail(ErrorKind::Usrsctp, fmt::format("setsockopt {}: {}", name, std::strerror(errno)));
    }
    return {};
  }

  // A channel of ours becomes usable once the association is up.
  void attach(std::uint16_t sid, Channel& ch) {
    if (!ch.options.negotiated_id) {
      dcep::Open open;
      std::uint8_t type = 0;
      std::uint32_t param = 0;
      if (ch.options.max_retransmits) {
        type = 0x01;
        param = *ch.options.max_retransmits;
      } else if (ch.options.max_packet_life_time) {
        type = 0x02;
        param = *ch.options.max_packet_life_time;
      }
      if (!ch.options.ordered) type |= 0x80;
      open.channel_type = static_cast<dcep::ChannelType>(type);
      open.reliability_parameter = param;
      open.priority = ch.options.priority;
      open.label = ch.options.label;
      open.protocol = ch.options.protocol;
      ch.queue.push_front({dcep::encode(open), dcep::PPID_DCEP, false});
    } else {
      ch.acked = true;
    }
    ch.state = ChannelState::Open;
    events.emplace_back(ChannelOpen{sid});
  }

  void end_association() {
    if (state == AssociationState::Closed) return;
    state = AssociationState::Closed;
    for (auto& [sid, ch] : channels) {
      if (ch.state != ChannelState::Closed) events.emplace_back(ChannelClosed{sid});
    }
    channels.clear();
    events.emplace_back(AssociationEnded{});
  }

  void maybe_closed(std::uint16_t sid) {
    auto it = channels.find(sid);
    if (it == channels.end()) return;
    if (it->second.outgoing_reset && it->second.incoming_reset) {
      log::emit(log::Level::Debug, TARGET, "data channel on stream {} closed", sid);
      channels.erase(it);
      events.emplace_back(ChannelClosed{sid});
    }
  }

  void close_for_size(std::uint16_t sid) {
    auto it = channels.find(sid);
    if (it == channels.end() || it->second.state != ChannelState::Open) return;
    log::emit(log::Level::Warn, TARGET,
              "data channel message larger than {} bytes; the channel closes", MAX_MESSAGE_SIZE);
    it->second.state = ChannelState::Closing;
  }

  void on_notification(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < sizeof(sctp_notification::sctp_tlv)) return;
    sctp_notification::sctp_tlv header;
    std::memcpy(&header, bytes.data(), sizeof header);
    switch (header.sn_type) {
      case SCTP_ASSOC_CHANGE: {
        if (bytes.size() < sizeof(sctp_assoc_change)) return;
        sctp_assoc_change ac;
        std::memcpy(&ac, bytes.data(), sizeof ac);
        if (ac.sac_state == SCTP_COMM_UP && state == AssociationState::Connecting) {
          state = AssociationState::Connected;
          max_channels = std::min(ac.sac_outbound_streams, ac.sac_inbound_streams);
          log::emit(log::Level::Debug, TARGET, "sctp association up, {} streams", *max_channels);
          events.emplace_back(Established{*max_channels});
          for (auto& [sid, ch] : channels) {
            if (ch.state == ChannelState::Connecting) attach(sid, ch);
          }
        } else if (ac.sac_state == SCTP_COMM_LOST || ac.sac_state == SCTP_SHUTDOWN_COMP ||
                   ac.sac_state == SCTP_CANT_STR_ASSOC) {
          end_association();
        }
        return;
      }
      case SCTP_SHUTDOWN_EVENT:
        end_association();
        return;
      case SCTP_STREAM_RESET_EVENT: {
        if (bytes.size() < sizeof(sctp_stream_reset_event)) return;
        sctp_stream_reset_event ev;
        std::memcpy(&ev, bytes.data(), sizeof ev);
        const std::size_t n = (std::min<std::size_t>(ev.strreset_length, bytes.size()) -
                               sizeof(sctp_stream_reset_event)) /
                              sizeof(std::uint16_t);
        for (std::size_t i = 0; i < n; ++i) {
          std::uint16_t sid;
          std::memcpy(&sid, bytes.data() + sizeof(sctp_stream_reset_event) + 2 * i, 2);
          auto it = channels.find(sid);
          if (it == channels.end()) continue;
          Channel& ch = it->second;
          if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
            ch.reset_requested = false;  // asked again on the next pass
            continue;
          }
          if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
            // The peer closed: answer with our own reset.
            ch.incoming_reset = true;
            if (ch.state != ChannelState::Closed) ch.state = ChannelState::Closing;
          }
          if (ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) ch.outgoing_reset = true;
          maybe_closed(sid);
        }
        return;
      }
      default:
        return;
    }
  }

  void on_open(std::uint16_t sid, const dcep::Open& open) {
    if (ours(sid)) {
      log::emit(log::Level::Debug, TARGET, "dcep open on our stream {} ignored", sid);
      return;
    }
    if (channels.contains(sid)) {
      log::emit(log::Level::Debug, TARGET, "dcep open on busy stream {} ignored", sid);
      return;
    }
    Channel ch;
    ch.local_opener = false;
    ch.acked = true;
    ch.state = ChannelState::Open;
    ch.options = ChannelOptions{.label = open.label,
                                .protocol = open.protocol,
                                .ordered = open.ordered(),
                                .max_packet_life_time = open.max_packet_life_time(),
                                .max_retransmits = open.max_retransmits(),
                                .negotiated_id = std::nullopt,
                                .priority = open.priority};
    auto [it, _] = channels.emplace(sid, std::move(ch));
    it->second.queue.push_front({dcep::encode(dcep::Ack{}), dcep::PPID_DCEP, false});
    events.emplace_back(ChannelOpened{sid, it->second.options});
  }

  void on_message(std::uint16_t sid, std::uint32_t ppid, std::vector<std::uint8_t> data) {
    if (ppid == dcep::PPID_DCEP) {
      auto m = dcep::decode(data);
      if (!m) {
        log::emit(log::Level::Debug, TARGET, "dcep message on stream {} dropped: {}", sid,
                  m.error().message());
        return;
      }
      if (auto* open = std::get_if<dcep::Open>(&*m)) return on_open(sid, *open);
      if (auto it = channels.find(sid); it != channels.end()) it->second.acked = true;
      return;
    }
    const bool is_string = ppid == dcep::PPID_STRING || ppid == dcep::PPID_STRING_EMPTY;
    const bool empty = ppid == dcep::PPID_STRING_EMPTY || ppid == dcep::PPID_BINARY_EMPTY;
    if (!is_string && !empty && ppid != dcep::PPID_BINARY) {
      log::emit(log::Level::Debug, TARGET, "message with ppid {} on stream {} dropped", ppid, sid);
      return;
    }
    auto it = channels.find(sid);
    if (it == channels.end() || it->second.state != ChannelState::Open) return;
    if (empty) data.clear();
    held += data.size();
    events.emplace_back(ChannelMessage{sid, is_string, std::move(data)});
  }

  // Reads what usrsctp holds while the application's share stays under the cap.
  void read_pending() {
    if (recv_buffer.empty()) recv_buffer.resize(RECV_CHUNK);
    auto& buf = recv_buffer;
    while (sock && held + partial_bytes < MAX_INBOUND_HELD) {
      sctp_rcvinfo info{};
      socklen_t info_len = sizeof info;
      unsigned int info_type = 0;
      int flags = 0;
      const ssize_t n = usrsctp_recvv(sock, buf.data(), buf.size(), nullptr, nullptr, &info,
                                      &info_len, &info_type, &flags);
      if (n <= 0) return;
      const auto got = std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n));
      const bool eor = flags & MSG_EOR;
      if (flags & MSG_NOTIFICATION) {
        if (notification.size() + got.size() <= RECV_CHUNK) {
          notification.insert(notification.end(), got.begin(), got.end());
        }
        if (eor) {
          auto note = std::move(notification);
          notification.clear();
          on_notification(note);
        }
        continue;
      }
      if (info_type != SCTP_RECVV_RCVINFO) continue;
      const std::uint16_t sid = info.rcv_sid;
      Partial& p = partials[sid];
      if (!p.discarding) {
        if (p.data.size() + got.size() > MAX_MESSAGE_SIZE) {
          close_for_size(sid);
          partial_bytes -= p.data.size();
          p.data.clear();
          p.data.shrink_to_fit();
          p.discarding = true;
        } else {
          p.data.insert(p.data.end(), got.begin(), got.end());
          partial_bytes += got.size();
        }
      }
      if (!eor) continue;
      auto node = partials.extract(sid);
      if (node.mapped().discarding) continue;
      partial_bytes -= node.mapped().data.size();
      on_message(sid, ntohl(info.rcv_ppid), std::move(node.mapped().data));
    }
  }

  // Hands queued messages to usrsctp until its buffer is full, then asks for the resets
  // of closing channels whose queues are empty.
  void flush() {
    if (!sock || state != AssociationState::Connected) return;
    bool full = false;
    for (auto& [sid, ch] : channels) {
      while (!full && !ch.queue.empty()) {
        const Outgoing& m = ch.queue.front();
        sctp_sendv_spa spa{};
        spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
        spa.sendv_sndinfo.snd_sid = sid;
        spa.sendv_sndinfo.snd_ppid = htonl(m.ppid);
        if (m.user && ch.acked) {
          if (!ch.options.ordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
          if (ch.options.max_retransmits) {
            spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
            spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
            spa.sendv_prinfo.pr_value = *ch.options.max_retransmits;
          } else if (ch.options.max_packet_life_time) {
            spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
            spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
            spa.sendv_prinfo.pr_value = *ch.options.max_packet_life_time;
          }
        }
        static const std::uint8_t ZERO = 0;
        const bool empty = m.data.empty();
        const ssize_t n =
            usrsctp_sendv(sock, empty ? &ZERO : m.data.data(), empty ? 1 : m.data.size(), nullptr,
                          0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
        if (n < 0) {
          if (errno == EWOULDBLOCK || errno == EAGAIN) {
            full = true;
            break;
          }
          log::emit(log::Level::Debug, TARGET, "send on stream {} dropped: {}", sid,
                    std::strerror(errno));
        }
        if (m.user) ch.buffered -= m.data.size();
        ch.queue.pop_front();
      }
      if (ch.state == ChannelState::Closing && ch.queue.empty() && !ch.reset_requested &&
          !ch.outgoing_reset) {
        request_reset(sid, ch);
      }
    }
  }

  void request_reset(std::uint16_t sid, Channel& ch) {
    std::vector<std::uint8_t> raw(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
    auto* srs = reinterpret_cast<sctp_reset_streams*>(raw.data());
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = 1;
    std::memcpy(raw.data() + sizeof(sctp_reset_streams), &sid, sizeof sid);
    if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, raw.data(),
                           static_cast<socklen_t>(raw.size())) == 0) {
      ch.reset_requested = true;
    }  // else a reset is in flight: asked again on a later pass
  }

  void after_input(Instant now) {
    last_now = now;
    timer_clock().advance(now);
    read_pending();
    flush();
  }
};

Association::Association(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Association::Association(Association&&) noexcept = default;
Association& Association::operator=(Association&&) noexcept = default;
Association::~Association() = default;

Result<Association> Association::create(AssociationConfig config, Instant now) {
  init_library();
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->last_now = now;
  impl->outbox = std::make_shared<Outbox>();
  impl->token = g_next_token.fetch_add(1);
  {
    std::lock_guard lock(g_registry_mutex);
    g_registry.emplace(impl->token, impl->outbox);
  }
  void* addr = reinterpret_cast<void*>(impl->token);
  usrsctp_register_address(addr);

  impl->sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!impl->sock) return fail(ErrorKind::Usrsctp, fmt::format("socket: {}", std::strerror(errno)));
  if (usrsctp_set_non_blocking(impl->sock, 1) != 0) {
    return fail(ErrorKind::Usrsctp, "non-blocking");
  }
  const int on = 1;
  const int sndbuf = static_cast<int>(SEND_BUFFER);
  const int rcvbuf = static_cast<int>(MAX_INBOUND_HELD);
  sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  sctp_initmsg init{MAX_STREAMS, MAX_STREAMS, 0, 0};
  for (auto r : {impl->setopt(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on),
                 impl->setopt(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on),
                 impl->setopt(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset),
                 impl->setopt(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init),
                 impl->setopt(SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf),
                 impl->setopt(SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf)}) {
    if (!r) return std::unexpected(r.error());
  }
  sctp_paddrparams paddr{};
  paddr.spp_assoc_id = SCTP_FUTURE_ASSOC;
  paddr.spp_flags = SPP_PMTUD_DISABLE;
  paddr.spp_pathmtu = SCTP_MTU;
  if (auto r = impl->setopt(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &paddr, sizeof paddr); !r) {
    return std::unexpected(r.error());
  }
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT}) {
    sctp_event ev{SCTP_ALL_ASSOC, type, 1};
    if (auto r = impl->setopt(IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev); !r) {
      return std::unexpected(r.error());
    }
  }
  sockaddr_conn sconn{};
  sconn.sconn_family = AF_CONN;
  sconn.sconn_port = htons(PORT);
  sconn.sconn_addr = addr;
  if (usrsctp_bind(impl->sock, reinterpret_cast<sockaddr*>(&sconn), sizeof sconn) != 0) {
    return fail(ErrorKind::Usrsctp, fmt::format("bind: {}", std::strerror(errno)));
  }
  if (usrsctp_connect(impl->sock, reinterpret_cast<sockaddr*>(&sconn), sizeof sconn) != 0 &&
      errno != EINPROGRESS) {
    return fail(ErrorKind::Usrsctp, fmt::format("connect: {}", std::strerror(errno)));
  }
  timer_clock().advance(now);
  return Association(std::move(impl));
}

void Association::set_remote_max_message_size(std::optional<std::uint64_t> size) {
  impl_->config.remote_max_message_size = size;
}

void Association::set_wake(std::function<void()> wake) {
  std::lock_guard lock(impl_->outbox->mutex);
  impl_->outbox->wake = std::move(wake);
}

void Association::handle_read(std::span<const std::uint8_t> packet, Instant now) {
  if (impl_->sock && !packet.empty()) {
    usrsctp_conninput(reinterpret_cast<void*>(impl_->token), packet.data(), packet.size(), 0);
  }
  impl_->after_input(now);
}

void Association::handle_timeout(Instant now) {
  impl_->after_input(now);
}

std::optional<std::vector<std::uint8_t>> Association::poll_transmit() {
  std::lock_guard lock(impl_->outbox->mutex);
  if (impl_->outbox->packets.empty()) return std::nullopt;
  auto out = std::move(impl_->outbox->packets.front());
  impl_->outbox->packets.pop_front();
  return out;
}

std::optional<AssociationEvent> Association::poll_event() {
  if (impl_->events.empty()) return std::nullopt;
  auto out = std::move(impl_->events.front());
  impl_->events.pop_front();
  return out;
}

std::optional<Instant> Association::poll_timeout() const {
  if (!impl_->sock) return std::nullopt;
  return proto::saturating_after(impl_->last_now, TIMER_TICK);
}

Result<std::uint16_t> Association::open_channel(ChannelOptions options, Instant now) {
  impl_->last_now = now;
  if (impl_->state == AssociationState::Closed) return fail(ErrorKind::AssociationClosed);
  if (options.max_retransmits && options.max_packet_life_time) {
    return fail(ErrorKind::InvalidOptions, "both max retransmits and max packet life time");
  }
  if (options.label.size() > 0xffff || options.protocol.size() > 0xffff) {
    return fail(ErrorKind::InvalidOptions, "label or protocol longer than 65535 bytes");
  }
  const std::uint16_t limit = impl_->max_channels.value_or(MAX_STREAMS);
  std::uint16_t sid = 0;
  if (options.negotiated_id) {
    sid = *options.negotiated_id;
    if (sid >= limit) return fail(ErrorKind::InvalidOptions, "stream id beyond the stream count");
    if (impl_->channels.contains(sid)) return fail(ErrorKind::StreamInUse);
  } else {
    bool found = false;
    for (std::uint32_t s = impl_->config.dtls_client ? 0 : 1; s < limit; s += 2) {
      if (!impl_->channels.contains(static_cast<std::uint16_t>(s))) {
        sid = static_cast<std::uint16_t>(s);
        found = true;
        break;
      }
    }
    if (!found) return fail(ErrorKind::StreamsExhausted);
  }
  Channel& ch = impl_->channels[sid];
  ch.options = std::move(options);
  if (impl_->state == AssociationState::Connected) {
    impl_->attach(sid, ch);
    impl_->flush();
  }
  return sid;
}

Result<void> Association::send(std::uint16_t stream_id, bool is_string,
                               std::span<const std::uint8_t> data, Instant now) {
  impl_->last_now = now;
  auto it = impl_->channels.find(stream_id);
  if (it == impl_->channels.end()) return fail(ErrorKind::ChannelClosed);
  Channel& ch = it->second;
  if (ch.state == ChannelState::Connecting) return fail(ErrorKind::NotOpenYet);
  if (ch.state != ChannelState::Open) return fail(ErrorKind::ChannelClosed);
  if (data.size() > impl_->remote_limit()) return fail(ErrorKind::MessageTooLarge);
  ch.queue.push_back({std::vector<std::uint8_t>(data.begin(), data.end()),
                      user_ppid(is_string, data.empty()), true});
  ch.buffered += data.size();
  impl_->flush();
  return {};
}

Result<void> Association::close_channel(std::uint16_t stream_id) {
  auto it = impl_->channels.find(stream_id);
  if (it == impl_->channels.end()) return {};  // already closed and gone
  Channel& ch = it->second;
  if (ch.state == ChannelState::Connecting) {
    impl_->channels.erase(it);
    impl_->events.emplace_back(ChannelClosed{stream_id});
    return {};
  }
  if (ch.state == ChannelState::Open) ch.state = ChannelState::Closing;
  impl_->flush();
  return {};
}

void Association::close(Instant now) {
  impl_->last_now = now;
  if (impl_->sock && impl_->state != AssociationState::Closed) {
    usrsctp_shutdown(impl_->sock, SHUT_WR);
  }
}

void Association::release_inbound(std::size_t bytes, Instant now) {
  impl_->held -= std::min(bytes, impl_->held);
  impl_->after_input(now);
}

std::size_t Association::inbound_held() const {
  return impl_->held + impl_->partial_bytes;
}

AssociationState Association::state() const {
  return impl_->state;
}

std::optional<ChannelState> Association::channel_state(std::uint16_t stream_id) const {
  auto it = impl_->channels.find(stream_id);
  if (it == impl_->channels.end()) return std::nullopt;
  return it->second.state;
}

std::uint64_t Association::buffered_amount(std::uint16_t stream_id) const {
  auto it = impl_->channels.find(stream_id);
  return it == impl_->channels.end() ? 0 : it->second.buffered;
}

std::uint64_t Association::max_message_size() const {
  return impl_->remote_limit();
}

std::optional<std::uint16_t> Association::max_channels() const {
  if (impl_->state != AssociationState::Connected) return std::nullopt;
  return impl_->max_channels;
}

}  // namespace peerlink::sctp
