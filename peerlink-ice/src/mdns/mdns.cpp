/*
 * Asks and answers mDNS questions without touching a socket or reading a clock. The caller hands
 * in datagrams and instants through handle_read and handle_timeout, and takes results out with
 * poll_transmit, poll_event and poll_timeout. A query stays in queries_ and is sent again at
 * intervals until an answer, its timeout or close removes it. now_ holds the latest instant seen
 * and does not run backwards; query stamps new questions with it.
 */
#include <peerlink/ice/mdns.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <peerlink/ice/log.hpp>
#include <peerlink/proto/mdns.hpp>

namespace peerlink::ice::mdns {

namespace {

constexpr std::string_view TARGET = "peerlink_ice::mdns";

namespace wire = proto::mdns;

proto::SocketAddr group_addr() {
  return {boost::asio::ip::address_v4(wire::IPV4_GROUP), wire::PORT};
}
proto::SocketAddr local_addr() {
  return {boost::asio::ip::address_v4::any(), wire::PORT};
}

boost::asio::ip::address to_asio(const wire::IpAddress& ip) {
  if (!ip.v6) {
    return boost::asio::ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
  }
  return boost::asio::ip::address_v6(ip.bytes);
}

wire::IpAddress to_wire(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return wire::IpAddress::v4(ip.to_v4().to_bytes());
  return wire::IpAddress::from_v6(ip.to_v6().to_bytes());
}

}  // namespace

// Formats 16 random bytes as a version 4 UUID and adds ".local": 36 + 6 = 42 characters.
std::string random_local_name() {
  std::uint8_t b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, hence the
    // loop. Other errors end the process, since there would be no random name to give.
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: could not retrieve random bytes for uuid: %s\n",
                   std::strerror(errno));
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  // Sets the version and variant bits: 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) name += '-';
    name += DIGITS[b[i] >> 4];
    name += DIGITS[b[i] & 0x0F];
  }
  return name + ".local";
}

MdnsService::MdnsService(Instant now, MdnsConfig config) : config_(std::move(config)), now_(now) {}

// Only queues the datagram, addressed to the multicast group; it leaves when the caller takes it
// from poll_transmit.
void MdnsService::send(std::vector<std::uint8_t> bytes, Instant now) {
  transmit_.push_back(TaggedDatagram{
      now, proto::TransportContext{local_addr(), group_addr(), proto::TransportProtocol::Udp, {}},
      std::move(bytes)});
}

void MdnsService::send_query(Query& query, Instant now) {
  // Set before the query is built, so a name that cannot be encoded waits a full interval too.
  // Otherwise poll_timeout would keep naming an instant already past.
  query.next_send = proto::saturating_after(now, config_.query_interval);
  auto bytes = wire::build_query(query.name, {.a = true, .aaaa = true});
  if (!bytes) {
    log::emit(log::Level::Debug, TARGET, "mDNS query for {} not sent: {}", query.name,
              bytes.error().message);
    return;
  }
  send(std::move(*bytes), now);
}

std::uint64_t MdnsService::query(std::string_view name) {
  const std::uint64_t id = next_id_++;
  // A closed service still hands out a fresh id, but no event will follow for it.
  if (closed_) return id;
  if (queries_.size() >= MAX_QUERIES) {
    log::emit(log::Level::Warn, TARGET, "mDNS query for {} refused: {} queries pending", name,
              queries_.size());
    // Over the cap, the timeout is reported at once, so a caller waiting on this id gets its end
    // like any other.
    events_.push_back(QueryTimeout{id});
    return id;
  }
  queries_.push_back(Query{id, std::string(name), now_, now_});
  send_query(queries_.back(), now_);
  return id;
}

proto::Result<void> MdnsService::handle_read(const TaggedDatagram& datagram) {
  if (datagram.now > now_) now_ = datagram.now;
  if (closed_) return {};
  auto message = wire::Message::parse(datagram.message);
  if (!message) return proto::fail(proto::ErrorKind::Other, "mdns: " + message.error().message);

  if (message->is_response()) {
    // Responses must come from the mDNS port; others are dropped without an error.
    if (datagram.transport.peer_addr.port != wire::PORT) return {};
    for (const auto& answer : wire::address_answers(*message)) {
      for (std::size_t i = 0; i < queries_.size();) {
        // One answer settles each query for that name, with an event for each id. Since the
        // queries are then gone, a second address for the same name in the message finds none
        // left.
        if (wire::same_name(queries_[i].name, answer.name)) {
          events_.push_back(QueryAnswered{queries_[i].id, to_asio(answer.address)});
          // The next query moves into slot i, so the index stays.
          queries_.erase(queries_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
    return {};
  }

  if (!config_.local_ip) return {};
  for (const auto& name : config_.local_names) {
    const auto asked = wire::asked_for(*message, name);
    const bool v4 = config_.local_ip->is_v4();
    // A single address is published, so a question for the other family gets no answer.
    if ((v4 && asked.v4) || (!v4 && asked.v6)) {
      const wire::IpAddress addresses[] = {to_wire(*config_.local_ip)};
      if (auto answer = wire::build_answer(name, addresses)) send(std::move(*answer), now_);
    }
  }
  return {};
}

void MdnsService::handle_timeout(Instant now) {
  if (now > now_) now_ = now;
  if (closed_) return;
  for (std::size_t i = 0; i < queries_.size();) {
    Query& q = queries_[i];
    // Tested before the resend, so an expired query is not sent once more. The comparison is
    // strict: a query exactly as old as the timeout stays.
    if (config_.query_timeout &&
        proto::saturating_since(now, q.started_at) > *config_.query_timeout) {
      events_.push_back(QueryTimeout{q.id});
      queries_.erase(queries_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (now >= q.next_send) send_query(q, now);
    ++i;
  }
}

std::optional<TaggedDatagram> MdnsService::poll_transmit() {
  if (transmit_.empty()) return std::nullopt;
  auto datagram = std::move(transmit_.front());
  transmit_.pop_front();
  return datagram;
}

std::optional<MdnsEvent> MdnsService::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<Instant> MdnsService::poll_timeout() const {
  if (closed_) return std::nullopt;
  std::optional<Instant> earliest;
  auto consider = [&](Instant at) {
    if (!earliest || at < *earliest) earliest = at;
  };
  for (const auto& q : queries_) {
    consider(q.next_send);
    // handle_timeout expires a query only when its age exceeds the timeout. Waking at exactly that
    // age would do nothing, hence the extra nanosecond.
    if (config_.query_timeout) {
      // The first instant past the timeout.
      consider(proto::saturating_after(
          q.started_at, proto::saturating_sum(*config_.query_timeout, Duration::from_nanos(1))));
    }
  }
  return earliest;
}

// Pending queries end without a QueryTimeout event. Datagrams and events already queued can still
// be polled.
void MdnsService::close() {
  closed_ = true;
  queries_.clear();
}

proto::Result<std::unique_ptr<MdnsService>> start_service(
    Instant now, MdnsMode mode, const std::string& name,
    std::optional<boost::asio::ip::address> address, std::optional<Duration> timeout) {
  switch (mode) {
    case MdnsMode::Off:
      // Off is a success that holds a null pointer, so a caller has to test the pointer as well as
      // the result.
      return std::unique_ptr<MdnsService>();
    case MdnsMode::Resolve:
      // Without names and a local address, handle_read leaves questions unanswered.
      return std::make_unique<MdnsService>(now,
                                           MdnsConfig{{}, std::nullopt, QUERY_INTERVAL, timeout});
    case MdnsMode::ResolveAndPublish: {
      // Without a given address the name is published for 127.0.0.1.
      const auto ip = address.value_or(boost::asio::ip::address_v4::loopback());
      log::emit(log::Level::Info, TARGET, "mDNS is using {} as local ip", ip.to_string());
      return std::make_unique<MdnsService>(now, MdnsConfig{{name}, ip, QUERY_INTERVAL, timeout});
    }
  }
  return std::unique_ptr<MdnsService>();
}

}  // namespace peerlink::ice::mdns
