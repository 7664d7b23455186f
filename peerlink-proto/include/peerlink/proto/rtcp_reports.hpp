// RTCP sender and receiver reports, source descriptions and goodbyes (RFC 3550 section 6).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <peerlink/proto/error.hpp>

namespace peerlink::proto::rtcp {

inline constexpr std::size_t RECEPTION_REPORT_SIZE = 24;
inline constexpr std::uint32_t MAX_TOTAL_LOST = 0xFFFFFF;

struct ReceptionReport {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;          // in 1/256
  std::uint32_t total_lost = 0;            // 24 bits
  std::uint32_t last_sequence_number = 0;  // extended highest sequence number received
  std::uint32_t jitter = 0;
  std::uint32_t last_sender_report = 0;  // middle 32 bits of the last SR's NTP time
  std::uint32_t delay = 0;               // since the last SR, in 1/65536 s
  bool operator==(const ReceptionReport&) const = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;          // at most 31
  std::vector<std::uint8_t> profile_extensions;  // a multiple of 4 bytes

  static Result<SenderReport> parse(std::span<const std::uint8_t> packet);
  Result<void> marshal_to(std::vector<std::uint8_t>& out) const;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;          // at most 31
  std::vector<std::uint8_t> profile_extensions;  // a multiple of 4 bytes

  static Result<ReceiverReport> parse(std::span<const std::uint8_t> packet);
  Result<void> marshal_to(std::vector<std::uint8_t>& out) const;
  bool operator==(const ReceiverReport&) const = default;
};

namespace sdes {
inline constexpr std::uint8_t CNAME = 1;
inline constexpr std::uint8_t NAME = 2;
inline constexpr std::uint8_t EMAIL = 3;
inline constexpr std::uint8_t PHONE = 4;
inline constexpr std::uint8_t LOCATION = 5;
inline constexpr std::uint8_t TOOL = 6;
inline constexpr std::uint8_t NOTE = 7;
inline constexpr std::uint8_t PRIV = 8;
}  // namespace sdes

struct SdesItem {
  std::uint8_t type = sdes::CNAME;  // never 0, which ends a chunk's items
  std::string text;                 // up to 255 bytes, not checked for UTF-8
  bool operator==(const SdesItem&) const = default;
};

struct SdesChunk {
  std::uint32_t source = 0;
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};

struct SourceDescription {
  std::vector<SdesChunk> chunks;  // at most 31

  // A description with one chunk holding one CNAME item.
  static SourceDescription cname(std::uint32_t source, std::string text);

  static Result<SourceDescription> parse(std::span<const std::uint8_t> packet);
  Result<void> marshal_to(std::vector<std::uint8_t>& out) const;
  bool operator==(const SourceDescription&) const = default;
};

struct Goodbye {
  std::vector<std::uint32_t> sources;  // at most 31
  std::string reason;                  // up to 255 bytes; none when empty

  static Result<Goodbye> parse(std::span<const std::uint8_t> packet);
  Result<void> marshal_to(std::vector<std::uint8_t>& out) const;
  bool operator==(const Goodbye&) const = default;
};

}  // namespace peerlink::proto::rtcp
