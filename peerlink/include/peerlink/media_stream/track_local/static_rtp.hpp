// The local track the program writes outgoing RTP into: each write becomes one message
// to the adopting sender's connection driver; RTCP about the stream comes back through
// the queue the sender gave it. Three cells under their own locks, shared by copies.
#pragma once

#include <memory>

#include <peerlink/media_stream/track_local.hpp>

namespace peerlink::media_stream::track_local::static_rtp {

// Whether the program reads the RTCP about its stream (`read_rtcp`). A track that does not
// gives back the queue at each binding, so its RTCP is dropped at once instead of queued.
enum class RtcpReading : bool { Read, Ignored };

class TrackLocalStaticRTP final : public TrackLocal {
 public:
  static std::shared_ptr<TrackLocalStaticRTP> create(TrackRecord record,
                                                     RtcpReading rtcp = RtcpReading::Read);

  boost::asio::awaitable<std::string> stream_id() override;
  boost::asio::awaitable<std::string> id() override;
  boost::asio::awaitable<std::string> label() override;
  boost::asio::awaitable<MediaKind> kind() override;
  boost::asio::awaitable<std::optional<std::string>> rid(std::uint32_t ssrc) override;
  boost::asio::awaitable<std::optional<RtpCodecCapability>> codec(std::uint32_t ssrc) override;
  boost::asio::awaitable<std::vector<std::uint32_t>> ssrcs() override;
  boost::asio::awaitable<bool> enabled() override;
  boost::asio::awaitable<void> set_enabled(bool value) override;
  boost::asio::awaitable<bool> muted() override;
  boost::asio::awaitable<void> set_muted(bool value) override;
  boost::asio::awaitable<ReadyState> ready_state() override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<MediaTrackCapabilities> get_capabilities() override;
  boost::asio::awaitable<MediaTrackConstraints> get_constraints() override;
  boost::asio::awaitable<MediaTrackSettings> get_settings() override;
  boost::asio::awaitable<void> apply_constraints(MediaTrackConstraints constraints) override;
  boost::asio::awaitable<std::vector<Encoding>> encodings() override;
  boost::asio::awaitable<void> add_encoding(Encoding encoding) override;
  boost::asio::awaitable<TrackRecord> snapshot() override;
  // The earlier binding and queue are released, the binding first.
  boost::asio::awaitable<void> bind(TrackBinding binding,
                                    runtime::primitives::Receiver<RtcpBatch> rtcp) override;
  boost::asio::awaitable<void> unbind() override;
  // "track is not binding yet" while unbound; waits while the driver channel is full;
  // the SendError text once the driver has ended.
  boost::asio::awaitable<Result<void>> write_rtp(proto::rtp::Packet packet) override;
  boost::asio::awaitable<Result<void>> write_rtcp(RtcpBatch packets) override;
  // None at once while unbound; else the next batch, or none once the queue has ended.
  boost::asio::awaitable<std::optional<RtcpBatch>> read_rtcp() override;

 private:
  TrackLocalStaticRTP(TrackRecord record, RtcpReading rtcp);

  using Binding = std::optional<TrackBinding>;
  using Rtcp = std::optional<runtime::primitives::Receiver<RtcpBatch>>;
  std::shared_ptr<runtime::primitives::Mutex<TrackRecord>> track_;
  std::shared_ptr<runtime::primitives::Mutex<Binding>> binding_;
  std::shared_ptr<runtime::primitives::Mutex<Rtcp>> rtcp_;
  RtcpReading rtcp_reading_;
};

}  // namespace peerlink::media_stream::track_local::static_rtp
