// One SCTP association over DTLS with its data channels, without I/O: SCTP packets
// (DTLS application data) and instants in; SCTP packets to write into DTLS, events and
// the next deadline out. usrsctp runs in AF_CONN mode on local and remote port 5000;
// its timers are process-wide and advanced by whichever association is handed the time.
//
// usrsctp may produce a packet for any association on any thread; it lands in that
// association's locked outbox and wakes the owner, which takes it with poll_transmit.
// Everything else is one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <peerlink/proto/time.hpp>
#include <peerlink/sctp/error.hpp>

namespace peerlink::sctp {

using proto::Duration;
using proto::Instant;

inline constexpr std::uint16_t PORT = 5000;
// Our a=max-message-size.
inline constexpr std::uint64_t MAX_MESSAGE_SIZE = 262144;
// The peer's limit when its description names none.
inline constexpr std::uint64_t DEFAULT_REMOTE_MAX_MESSAGE_SIZE = 65536;
// Streams we offer each way.
inline constexpr std::uint16_t MAX_STREAMS = 1024;
// Received bytes held for the application, at most; beyond it the association is not read.
inline constexpr std::size_t MAX_INBOUND_HELD = 1 << 20;
// usrsctp's send buffer; a message larger than this is refused even when the peer sets
// no limit.
inline constexpr std::size_t SEND_BUFFER = 2 << 20;
// The path MTU we give usrsctp, so that an SCTP packet in a DTLS record (AEAD: 37 bytes
// of header, nonce and tag) stays within the 1200-byte datagram. usrsctp fills its
// AF_CONN packets to this size plus the 12-byte common header.
inline constexpr std::uint32_t SCTP_MTU = 1200 - 37 - 12;
// usrsctp has no next-deadline query: its timers are advanced at this step.
inline constexpr Duration TIMER_TICK = Duration::from_millis(10);

enum class ChannelState : std::uint8_t { Unspecified, Connecting, Open, Closing, Closed };

struct ChannelOptions {
  std::string label{};
  std::string protocol{};
  bool ordered = true;
  std::optional<std::uint16_t> max_packet_life_time{};  // milliseconds
  std::optional<std::uint16_t> max_retransmits{};
  // A stream id agreed out of band: no DCEP handshake.
  std::optional<std::uint16_t> negotiated_id{};
  std::uint16_t priority = 0;

  bool operator==(const ChannelOptions&) const = default;
};

struct AssociationConfig {
  // The DTLS client opens even stream ids, the server odd ones.
  bool dtls_client = true;
  // The peer's a=max-message-size: none when absent (65536), 0 for no limit.
  std::optional<std::uint64_t> remote_max_message_size{};
};

enum class AssociationState : std::uint8_t { Connecting, Connected, Closed };

struct Established {
  std::uint16_t max_channels = 0;
};
// The peer opened a channel.
struct ChannelOpened {
  std::uint16_t stream_id = 0;
  ChannelOptions options{};
};
// A channel we opened is usable.
struct ChannelOpen {
  std::uint16_t stream_id = 0;
};
struct ChannelMessage {
  std::uint16_t stream_id = 0;
  bool is_string = false;
  std::vector<std::uint8_t> data;
};
// Both directions of the channel's stream are reset; its id is free again.
struct ChannelClosed {
  std::uint16_t stream_id = 0;
};
struct AssociationEnded {};
using AssociationEvent = std::variant<Established, ChannelOpened, ChannelOpen, ChannelMessage,
                                      ChannelClosed, AssociationEnded>;

class Association {
 public:
  // Starts the association: the INIT goes out at once.
  static Result<Association> create(AssociationConfig config, Instant now);

  Association(Association&&) noexcept;
  Association& operator=(Association&&) noexcept;
  // Aborts an association that is still up.
  ~Association();

  void set_remote_max_message_size(std::optional<std::uint64_t> size);
  // Called (on any thread) when usrsctp queues a packet; it must not call back in.
  void set_wake(std::function<void()> wake);

  void handle_read(std::span<const std::uint8_t> packet, Instant now);
  void handle_timeout(Instant now);
  std::optional<std::vector<std::uint8_t>> poll_transmit();
  std::optional<AssociationEvent> poll_event();
  std::optional<Instant> poll_timeout() const;

  Result<std::uint16_t> open_channel(ChannelOptions options, Instant now);
  Result<void> send(std::uint16_t stream_id, bool is_string, std::span<const std::uint8_t> data,
                    Instant now);
  Result<void> close_channel(std::uint16_t stream_id);
  // Graceful shutdown of the whole association.
  void close(Instant now);

  // The application has taken `bytes` of delivered messages; reading resumes below the cap.
  void release_inbound(std::size_t bytes, Instant now);
  // Delivered and partly received bytes not yet released.
  std::size_t inbound_held() const;

  AssociationState state() const;
  std::optional<ChannelState> channel_state(std::uint16_t stream_id) const;
  // Bytes accepted by send and not yet handed to usrsctp.
  std::uint64_t buffered_amount(std::uint16_t stream_id) const;
  // The largest message we send: the peer's limit, bounded by our send buffer.
  std::uint64_t max_message_size() const;
  std::optional<std::uint16_t> max_channels() const;

  // Opaque; reached by usrsctp's callback.
  struct Impl;

 private:
  explicit Association(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace peerlink::sctp
