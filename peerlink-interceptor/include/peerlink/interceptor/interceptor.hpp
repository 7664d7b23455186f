// What every RTP/RTCP stage shares: the stage interface, the packet record that travels
// through a chain, the notes stages attach, and the description of a bound stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <peerlink/interceptor/packet_queue.hpp>
#include <peerlink/proto/error.hpp>
#include <peerlink/proto/rtcp.hpp>
#include <peerlink/proto/rtp.hpp>
#include <peerlink/proto/time.hpp>
#include <peerlink/proto/transport_context.hpp>

namespace peerlink::interceptor {

using proto::Duration;
using proto::Error;
using proto::Instant;
using proto::Result;
using proto::TransportContext;

enum class NoteKind : std::uint32_t {
  Retransmission = 1,  // a resend of the NACK responder
  PictureLoss = 2,     // the compound holds picture-loss requests for the application
  TargetBitrate = 3,   // a new target, in bit/s
};

struct PacketNote {
  NoteKind kind = NoteKind::Retransmission;
  double value = 0.0;  // TargetBitrate only

  static PacketNote retransmission() { return {NoteKind::Retransmission, 0.0}; }
  static PacketNote picture_loss() { return {NoteKind::PictureLoss, 0.0}; }
  static PacketNote target_bitrate(double bps) { return {NoteKind::TargetBitrate, bps}; }
  bool operator==(const PacketNote&) const = default;
};

using RtcpCompound = std::vector<proto::rtcp::Packet>;

struct TaggedPacket {
  std::vector<PacketNote> notes;
  std::variant<proto::rtp::Packet, RtcpCompound> message;
  Instant instant{};
  TransportContext transport;

  bool is_rtp() const { return message.index() == 0; }
  bool is_rtcp() const { return message.index() == 1; }
  proto::rtp::Packet* rtp() { return std::get_if<proto::rtp::Packet>(&message); }
  const proto::rtp::Packet* rtp() const { return std::get_if<proto::rtp::Packet>(&message); }
  RtcpCompound* rtcp() { return std::get_if<RtcpCompound>(&message); }
  const RtcpCompound* rtcp() const { return std::get_if<RtcpCompound>(&message); }
  bool has_note(NoteKind kind) const {
    for (const auto& n : notes)
      if (n.kind == kind) return true;
    return false;
  }

  // A packet a stage makes: no notes, the call's instant, the default context.
  static TaggedPacket made(RtcpCompound compound, Instant now) {
    return TaggedPacket{{}, std::move(compound), now, proto::default_transport_context()};
  }
  static TaggedPacket made(proto::rtcp::Packet packet, Instant now) {
    RtcpCompound compound;
    compound.push_back(std::move(packet));
    return made(std::move(compound), now);
  }
};

struct HeaderExtension {
  std::string uri;
  std::uint8_t id = 0;
  bool operator==(const HeaderExtension&) const = default;
};

struct RtcpFeedback {
  std::string type;       // "nack", "transport-cc", ...
  std::string parameter;  // "pli", or empty
  bool operator==(const RtcpFeedback&) const = default;
};

struct StreamInfo {
  std::uint32_t ssrc = 0;
  std::optional<std::uint32_t> rtx_ssrc;
  std::optional<std::uint32_t> fec_ssrc;
  std::uint8_t payload_type = 0;
  std::optional<std::uint8_t> rtx_payload_type;
  std::optional<std::uint8_t> fec_payload_type;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string mime_type;
  std::string fmtp_line;
  std::vector<HeaderExtension> header_extensions;
  std::vector<RtcpFeedback> rtcp_feedback;

  // An entry of this type with an empty parameter.
  bool has_feedback(std::string_view type) const {
    for (const auto& f : rtcp_feedback)
      if (f.type == type && f.parameter.empty()) return true;
    return false;
  }
  // The id of the first extension with this URI, when there is one.
  std::optional<std::uint8_t> extension_id(std::string_view uri) const {
    for (const auto& e : header_extensions)
      if (e.uri == uri) return e.id;
    return std::nullopt;
  }
};

// Events carry no data in this system.
struct Event {};

// One stage. Operations 1 to 4 are the stage's own; the rest have defaults.
class Interceptor {
 public:
  virtual ~Interceptor() = default;

  virtual Result<void> handle_read(TaggedPacket packet) = 0;
  virtual std::optional<TaggedPacket> poll_read() = 0;
  virtual Result<void> handle_write(TaggedPacket packet) = 0;
  virtual std::optional<TaggedPacket> poll_write() = 0;
  virtual Result<void> handle_event(Event) { return {}; }
  virtual std::optional<Event> poll_event() { return std::nullopt; }
  virtual Result<void> handle_timeout(Instant) { return {}; }
  virtual std::optional<Instant> poll_timeout() { return std::nullopt; }
  virtual Result<void> close() { return {}; }
  virtual void bind_local_stream(const StreamInfo&) {}
  virtual void unbind_local_stream(const StreamInfo&) {}
  virtual void bind_remote_stream(const StreamInfo&) {}
  virtual void unbind_remote_stream(const StreamInfo&) {}
};

// The common shape: a read and a write queue handed out oldest first.
class QueuedInterceptor : public Interceptor {
 public:
  std::optional<TaggedPacket> poll_read() override { return read_queue_.pop(); }
  std::optional<TaggedPacket> poll_write() override { return write_queue_.pop(); }

 protected:
  RingQueue<TaggedPacket> read_queue_;
  RingQueue<TaggedPacket> write_queue_;
};

// a is after b modulo 2^16.
constexpr bool seq_after(std::uint16_t a, std::uint16_t b) {
  const std::uint16_t d = static_cast<std::uint16_t>(a - b);
  return d >= 1 && d <= 32767;
}

}  // namespace peerlink::interceptor
