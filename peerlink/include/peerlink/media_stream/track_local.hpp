// The local track interface: the stack's track record (ids, kind, encodings, flags), the
// binding a sender gives the track when it adopts it, and the queue of RTCP about the
// outgoing stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <peerlink/peer_connection/driver_message.hpp>
#include <peerlink/peer_connection/error.hpp>
#include <peerlink/peer_connection/media_engine.hpp>
#include <peerlink/runtime/primitives.hpp>

namespace peerlink::media_stream::track_local {

using peer_connection::Result;
using peer_connection::RtpCodecCapability;

// Batches an RTCP queue holds.
inline constexpr std::size_t RTCP_QUEUE_CAPACITY = 256;

enum class MediaKind : std::uint8_t { Unspecified = 0, Audio = 1, Video = 2 };
enum class ReadyState : std::uint8_t { Unspecified = 0, Live = 1, Ended = 2 };

struct Encoding {
  std::string rid;
  std::optional<std::uint32_t> ssrc;
  RtpCodecCapability codec;
  bool operator==(const Encoding&) const = default;
};

// The stack keeps no capabilities, constraints or settings of its own yet.
struct MediaTrackCapabilities {
  bool operator==(const MediaTrackCapabilities&) const = default;
};
struct MediaTrackConstraints {
  bool operator==(const MediaTrackConstraints&) const = default;
};
struct MediaTrackSettings {
  bool operator==(const MediaTrackSettings&) const = default;
};

struct TrackRecord {
  std::string stream_id;
  std::string id;
  std::string label;
  MediaKind kind = MediaKind::Audio;
  std::vector<Encoding> encodings;
  bool enabled = true;
  bool muted = false;
  ReadyState ready_state = ReadyState::Live;
  MediaTrackCapabilities capabilities;
  MediaTrackConstraints constraints;
  MediaTrackSettings settings;

  std::optional<std::string> rid(std::uint32_t ssrc) const;
  std::optional<RtpCodecCapability> codec(std::uint32_t ssrc) const;
  std::vector<std::uint32_t> ssrcs() const;
};

struct RtpParameters {
  std::vector<peer_connection::RtpHeaderExtensionParameters> header_extensions;
  std::vector<peer_connection::RtpCodecParameters> codecs;
};

struct TrackBinding {
  RtpParameters parameters;  // kept, never read
  runtime::primitives::Sender<peer_connection::DriverMessage> driver;
  peer_connection::RTCRtpSenderId sender_id;
};

using RtcpBatch = interceptor::RtcpCompound;

class TrackLocal {
 public:
  virtual ~TrackLocal() = default;
  virtual boost::asio::awaitable<std::string> stream_id() = 0;
  virtual boost::asio::awaitable<std::string> id() = 0;
  virtual boost::asio::awaitable<std::string> label() = 0;
  virtual boost::asio::awaitable<MediaKind> kind() = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> rid(std::uint32_t ssrc) = 0;
  virtual boost::asio::awaitable<std::optional<RtpCodecCapability>> codec(std::uint32_t ssrc) = 0;
  virtual boost::asio::awaitable<std::vector<std::uint32_t>> ssrcs() = 0;
  virtual boost::asio::awaitable<bool> enabled() = 0;
  virtual boost::asio::awaitable<void> set_enabled(bool value) = 0;
  virtual boost::asio::awaitable<bool> muted() = 0;
  virtual boost::asio::awaitable<void> set_muted(bool value) = 0;
  virtual boost::asio::awaitable<ReadyState> ready_state() = 0;
  virtual boost::asio::awaitable<void> stop() = 0;
  virtual boost::asio::awaitable<MediaTrackCapabilities> get_capabilities() = 0;
  virtual boost::asio::awaitable<MediaTrackConstraints> get_constraints() = 0;
  virtual boost::asio::awaitable<MediaTrackSettings> get_settings() = 0;
  virtual boost::asio::awaitable<void> apply_constraints(MediaTrackConstraints constraints) = 0;
  virtual boost::asio::awaitable<std::vector<Encoding>> encodings() = 0;
  virtual boost::asio::awaitable<void> add_encoding(Encoding encoding) = 0;
  virtual boost::asio::awaitable<TrackRecord> snapshot() = 0;
  virtual boost::asio::awaitable<void> bind(TrackBinding binding,
                                            runtime::primitives::Receiver<RtcpBatch> rtcp) = 0;
  virtual boost::asio::awaitable<void> unbind() = 0;
  virtual boost::asio::awaitable<Result<void>> write_rtp(proto::rtp::Packet packet) = 0;
  virtual boost::asio::awaitable<Result<void>> write_rtcp(RtcpBatch packets) = 0;
  virtual boost::asio::awaitable<std::optional<RtcpBatch>> read_rtcp() = 0;
};

}  // namespace peerlink::media_stream::track_local
