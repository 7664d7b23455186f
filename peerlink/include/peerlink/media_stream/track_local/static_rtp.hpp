// The local track the program writes outgoing RTP into: each write becomes one message
// to the adopting sender's connection driver; RTCP about the stream comes back through
// the queue the sender gave it. Three cells under their own locks, shared by copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <peerlink/media_stream/track_local.hpp>

namespace peerlink::media_stream::track_local::static_rtp {

// Whether the program reads the RTCP about its stream (`read_rtcp`). A track that does not
// gives back the queue at each binding, so its RTCP is dropped at once instead of queued.
enum class RtcpReading : bool { Read, Ignored };

namespace detail {
// Where a write goes: the binding's driver queue and sender id.
struct WriteTarget {
  runtime::primitives::Sender<peer_connection::DriverMessage> driver;
  peer_connection::RTCRtpSenderId sender_id;
};
// The binding as writers that never wait see it: changed under the mutex, the generation
// stepped with each change so that a writer reads it again only then.
struct WriteCell {
  std::mutex mutex;
  std::optional<WriteTarget> target;
  std::atomic<std::uint64_t> generation{0};
};
}  // namespace detail

// Hands packets to the track's connection without waiting, for one thread at a time: the
// binding is read again only after it changed, so a write takes only the driver queue's
// own lock. Packets of one writer reach the driver in the order written.
class RtpWriter {
 public:
  // Never waits: "track is not binding yet" while unbound, "driver queue is full" when the
  // queue has no room (the packet is dropped), the SendError text once the driver has ended.
  Result<void> try_write_rtp(proto::rtp::Packet packet);

 private:
  friend class TrackLocalStaticRTP;
  explicit RtpWriter(std::shared_ptr<detail::WriteCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<detail::WriteCell> cell_;
  std::optional<std::uint64_t> seen_;
  std::optional<detail::WriteTarget> target_;
};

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
  // A writer of this track that never waits.
  RtpWriter writer() const { return RtpWriter(write_cell_); }
  // None at once while unbound; else the next batch, or none once the queue has ended.
  boost::asio::awaitable<std::optional<RtcpBatch>> read_rtcp() override;

 private:
  TrackLocalStaticRTP(TrackRecord record, RtcpReading rtcp);

  using Binding = std::optional<TrackBinding>;
  using Rtcp = std::optional<runtime::primitives::Receiver<RtcpBatch>>;
  std::shared_ptr<runtime::primitives::Mutex<TrackRecord>> track_;
  std::shared_ptr<runtime::primitives::Mutex<Binding>> binding_;
  std::shared_ptr<runtime::primitives::Mutex<Rtcp>> rtcp_;
  std::shared_ptr<detail::WriteCell> write_cell_;
  RtcpReading rtcp_reading_;
};

}  // namespace peerlink::media_stream::track_local::static_rtp
