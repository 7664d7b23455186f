// mDNS names of host candidates (RFC 6762): the agent's own random name and a service
// without I/O that asks for remote ".local" names and answers for the local one.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <peerlink/proto/error.hpp>
#include <peerlink/proto/time.hpp>
#include <peerlink/proto/transport.hpp>

namespace peerlink::ice {

enum class MdnsMode : std::uint8_t { Off = 0, Resolve = 1, ResolveAndPublish = 2 };

namespace mdns {

using proto::Duration;
using proto::Instant;
using proto::TaggedDatagram;

// A version-4 UUID in lower-case hexadecimal, 8-4-4-4-12, followed by ".local".
std::string random_local_name();

inline constexpr Duration QUERY_INTERVAL = Duration::from_secs(1);
// Names asked for at once; the agent's own bound on remote candidates stays below it.
inline constexpr std::size_t MAX_QUERIES = 256;

struct MdnsConfig {
  std::vector<std::string> local_names;  // names to answer for
  std::optional<boost::asio::ip::address> local_ip;
  Duration query_interval = QUERY_INTERVAL;
  std::optional<Duration> query_timeout;
};

struct QueryAnswered {
  std::uint64_t query_id = 0;
  boost::asio::ip::address address;
};
struct QueryTimeout {
  std::uint64_t query_id = 0;
};
using MdnsEvent = std::variant<QueryAnswered, QueryTimeout>;

// Datagrams go to and come from the IPv4 group 224.0.0.251 on port 5353; their local
// address is 0.0.0.0:5353 and the owner's socket sends them.
class MdnsService {
 public:
  MdnsService(Instant now, MdnsConfig config);

  // Asks for `name` now and every query interval until it is answered or times out.
  std::uint64_t query(std::string_view name);
  // A datagram received on port 5353. Responses from another source port are ignored
  // (RFC 6762 section 11).
  proto::Result<void> handle_read(const TaggedDatagram& datagram);
  void handle_timeout(Instant now);
  std::optional<TaggedDatagram> poll_transmit();
  std::optional<MdnsEvent> poll_event();
  std::optional<Instant> poll_timeout() const;
  // Drops every query and the deadline.
  void close();

  std::size_t pending_queries() const { return queries_.size(); }

 private:
  struct Query {
    std::uint64_t id = 0;
    std::string name;
    Instant started_at{};
    Instant next_send{};
  };
  void send_query(Query& query, Instant now);
  void send(std::vector<std::uint8_t> bytes, Instant now);

  MdnsConfig config_;
  Instant now_{};
  std::uint64_t next_id_ = 1;
  std::vector<Query> queries_;
  std::deque<TaggedDatagram> transmit_;
  std::deque<MdnsEvent> events_;
  bool closed_ = false;
};

// None for Off. In ResolveAndPublish the service answers for `name` with `address`, or
// with 127.0.0.1 when none is given.
proto::Result<std::unique_ptr<MdnsService>> start_service(
    Instant now, MdnsMode mode, const std::string& name,
    std::optional<boost::asio::ip::address> address, std::optional<Duration> timeout);

}  // namespace mdns

}  // namespace peerlink::ice
