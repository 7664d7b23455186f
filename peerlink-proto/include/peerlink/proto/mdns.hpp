// Multicast DNS messages (RFC 6762 over the RFC 1035 format): A/AAAA queries for ".local"
// names, answers for our own names, and a bounded reader of what arrives on port 5353.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace peerlink::proto::mdns {

inline constexpr std::uint16_t PORT = 5353;
inline constexpr std::array<std::uint8_t, 4> IPV4_GROUP = {224, 0, 0, 251};
inline constexpr std::array<std::uint8_t, 16> IPV6_GROUP = {0xff, 0x02, 0, 0, 0, 0, 0, 0,
                                                            0,    0,    0, 0, 0, 0, 0, 0xfb};

// Bounds on what is read: RFC 6762 section 17 allows 9000-byte messages.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 9000;
inline constexpr std::size_t MAX_RECORDS = 256;      // questions and records together
inline constexpr std::size_t MAX_NAME_LENGTH = 255;  // wire form, RFC 1035
inline constexpr std::size_t MAX_LABEL_LENGTH = 63;
inline constexpr std::size_t MAX_POINTER_JUMPS = 32;  // per name

// Answers for host address records live 120 s (RFC 6762 section 10).
inline constexpr std::uint32_t HOST_RECORD_TTL = 120;

namespace type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t ANY = 255;
}  // namespace type
inline constexpr std::uint16_t CLASS_IN = 1;

enum class MdnsErrorKind {
  Truncated,     // the message ends inside a field
  TooLarge,      // over MAX_MESSAGE_SIZE or MAX_RECORDS
  BadName,       // a label or name over its bound, or a reserved label type
  BadPointer,    // a compression pointer that does not point back, or too many jumps
  BadRecord,     // A/AAAA data of the wrong size
  NotLocalName,  // building for a name that does not end in ".local"
};

struct MdnsError {
  MdnsErrorKind kind = MdnsErrorKind::Truncated;
  std::string message;

  bool operator==(const MdnsError&) const = default;
};

template <class T>
using MdnsResult = std::expected<T, MdnsError>;

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

  static IpAddress v4(const std::array<std::uint8_t, 4>& b);
  static IpAddress from_v6(const std::array<std::uint8_t, 16>& b);
  // "192.168.1.20", "fe80::1"
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

struct Question {
  std::string name;  // dotted, without the final dot; "." and "\" in labels escaped with "\"
  std::uint16_t type = type::A;
  std::uint16_t qclass = CLASS_IN;
  bool unicast_response = false;  // the top bit of the class (RFC 6762 section 5.4)

  bool operator==(const Question&) const = default;
};

struct Record {
  std::string name;
  std::uint16_t type = type::A;
  std::uint16_t rclass = CLASS_IN;
  bool cache_flush = false;  // the top bit of the class (RFC 6762 section 10.2)
  std::uint32_t ttl = 0;
  // The data as received; names inside PTR/SRV data stay compressed.
  std::vector<std::uint8_t> data;

  // The address of an A or AAAA record of class IN with data of the right size.
  std::optional<IpAddress> address() const;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // 0x8400 for a response (QR and AA)
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }

  // Refuses truncated data, names over their bounds, reserved label types, compression
  // pointers that do not point before the label they stand in, and messages over the
  // size or record bounds.
  static MdnsResult<Message> parse(std::span<const std::uint8_t> bytes);
  // Names are written uncompressed. BadName for a name over its bounds.
  MdnsResult<std::vector<std::uint8_t>> encode() const;

  bool operator==(const Message&) const = default;
};

// Names compare without regard to ASCII case (RFC 6762 section 16).
bool same_name(std::string_view a, std::string_view b);
// Ends in ".local" (any case) with at least one label before it.
bool is_local_name(std::string_view name);

struct QueryOptions {
  bool a = true;
  bool aaaa = true;
  bool unicast_response = false;
};

// A query (id 0, no flags) with one question per asked type.
MdnsResult<std::vector<std::uint8_t>> build_query(std::string_view name, QueryOptions options = {});

// A response (id 0, flags 0x8400) with one A or AAAA answer per address, cache flush set.
MdnsResult<std::vector<std::uint8_t>> build_answer(std::string_view name,
                                                   std::span<const IpAddress> addresses,
                                                   std::uint32_t ttl = HOST_RECORD_TTL);

struct AddressAnswer {
  std::string name;
  IpAddress address;
  std::uint32_t ttl = 0;

  bool operator==(const AddressAnswer&) const = default;
};

// The A and AAAA records of a response's answer and additional sections.
std::vector<AddressAnswer> address_answers(const Message& message);

// Whether a query asks for this name with A, AAAA or ANY; which of the two families.
struct AskedFamilies {
  bool v4 = false;
  bool v6 = false;
  bool any() const { return v4 || v6; }
};
AskedFamilies asked_for(const Message& message, std::string_view name);

}  // namespace peerlink::proto::mdns
