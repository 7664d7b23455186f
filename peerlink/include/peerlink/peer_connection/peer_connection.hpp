// What an owner holds for one media link: negotiation, trickled candidates, tracks and
// transceivers, data channels, statistics and close. Each operation takes the core's
// lock, calls the core, releases the lock and then tells the driver what changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <peerlink/data_channel/data_channel.hpp>
#include <peerlink/peer_connection/builder.hpp>
#include <peerlink/peer_connection/driver/driver.hpp>
#include <peerlink/peer_connection/sctp_transport.hpp>
#include <peerlink/peer_connection/transport/candidate_init.hpp>
#include <peerlink/peer_connection/types.hpp>
#include <peerlink/rtp_transceiver/rtp_receiver.hpp>
#include <peerlink/rtp_transceiver/rtp_sender.hpp>

namespace peerlink::peer_connection {

using transport::RTCIceCandidateInit;

// A driver that has not ended this long after close is aborted.
inline constexpr proto::Duration CLOSE_WAIT = proto::Duration::from_millis(100);

struct RTCOfferOptions {
  bool ice_restart = false;
};
struct RTCAnswerOptions {};

struct RTCRtpTransceiverInit {
  rtp_transceiver::RtpTransceiverDirection direction =
      rtp_transceiver::RtpTransceiverDirection::Sendrecv;
  std::vector<RtpEncodingParameters> send_encodings;
};

// Statistics of one sender or receiver (by index) instead of everything.
struct StatsSelector {
  enum class Kind : std::uint8_t { Sender, Receiver } kind = Kind::Sender;
  std::size_t index = 0;
};

// Passes every notification on to the owner's handler and remembers the executor of the
// task that calls it: the driver's, so that close can tell when it runs inside it.
class HandlerRelay final : public PeerConnectionEventHandler {
 public:
  explicit HandlerRelay(std::shared_ptr<PeerConnectionEventHandler> inner)
      : inner_(std::move(inner)) {}

  boost::asio::awaitable<void> on_negotiation_needed() override;
  boost::asio::awaitable<void> on_ice_candidate(std::optional<ice::Candidate> c) override;
  boost::asio::awaitable<void> on_ice_candidate_error(OnIceCandidateError e) override;
  boost::asio::awaitable<void> on_signaling_state_change(RTCSignalingState s) override;
  boost::asio::awaitable<void> on_ice_connection_state_change(RTCIceConnectionState s) override;
  boost::asio::awaitable<void> on_ice_gathering_state_change(RTCIceGatheringState s) override;
  boost::asio::awaitable<void> on_connection_state_change(RTCPeerConnectionState s) override;
  boost::asio::awaitable<void> on_data_channel(std::shared_ptr<DataChannelHandle> dc) override;
  boost::asio::awaitable<void> on_track(
      std::shared_ptr<media_stream::track_remote::TrackRemote> track) override;

  // True when `executor` is the one the notifications came from.
  bool is_caller(const boost::asio::any_io_executor& executor) const;

 private:
  boost::asio::awaitable<void> note();

  std::shared_ptr<PeerConnectionEventHandler> inner_;
  mutable std::mutex mutex_;
  std::optional<boost::asio::any_io_executor> caller_;
};

class PeerConnection {
 public:
  using TaskSlot = runtime::primitives::Mutex<std::unique_ptr<runtime::TaskHandle>>;
  using ExitSlot =
      runtime::primitives::Mutex<std::optional<runtime::primitives::Receiver<driver::DriverDone>>>;

  PeerConnection(std::shared_ptr<PeerConnectionShared> shared, std::shared_ptr<TaskSlot> task,
                 std::shared_ptr<ExitSlot> exit, bool on_reactor);
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  // Marks the connection closed: `closed` set, progress woken, Close offered.
  ~PeerConnection();

  boost::asio::awaitable<Result<void>> close();
  boost::asio::awaitable<Result<RTCSessionDescription>> create_offer(
      std::optional<RTCOfferOptions> options = std::nullopt);
  boost::asio::awaitable<Result<RTCSessionDescription>> create_answer(
      std::optional<RTCAnswerOptions> options = std::nullopt);
  boost::asio::awaitable<Result<void>> set_local_description(RTCSessionDescription description);
  boost::asio::awaitable<std::optional<RTCSessionDescription>> local_description();
  boost::asio::awaitable<std::optional<RTCSessionDescription>> current_local_description();
  boost::asio::awaitable<std::optional<RTCSessionDescription>> pending_local_description();
  boost::asio::awaitable<std::uint8_t> can_trickle_ice_candidates();
  boost::asio::awaitable<Result<void>> set_remote_description(RTCSessionDescription description);
  boost::asio::awaitable<std::optional<RTCSessionDescription>> remote_description();
  boost::asio::awaitable<std::optional<RTCSessionDescription>> current_remote_description();
  boost::asio::awaitable<std::optional<RTCSessionDescription>> pending_remote_description();
  boost::asio::awaitable<Result<void>> add_ice_candidate(RTCIceCandidateInit candidate);
  boost::asio::awaitable<Result<void>> restart_ice();
  boost::asio::awaitable<RTCConfiguration> get_configuration();
  boost::asio::awaitable<Result<void>> set_configuration(RTCConfiguration configuration);
  boost::asio::awaitable<Result<std::shared_ptr<data_channel::DataChannel>>> create_data_channel(
      std::string label, RTCDataChannelInit init = {});
  boost::asio::awaitable<std::vector<std::shared_ptr<rtp_transceiver::RtpSender>>> get_senders();
  boost::asio::awaitable<std::vector<std::shared_ptr<rtp_transceiver::RtpReceiver>>>
  get_receivers();
  boost::asio::awaitable<std::vector<std::shared_ptr<rtp_transceiver::RtpTransceiver>>>
  get_transceivers();
  boost::asio::awaitable<Result<std::shared_ptr<rtp_transceiver::RtpSender>>> add_track(
      std::shared_ptr<media_stream::track_local::TrackLocal> track);
  boost::asio::awaitable<Result<void>> remove_track(
      std::shared_ptr<rtp_transceiver::RtpSender> sender);
  boost::asio::awaitable<Result<std::shared_ptr<rtp_transceiver::RtpTransceiver>>>
  add_transceiver_from_track(std::shared_ptr<media_stream::track_local::TrackLocal> track,
                             RTCRtpTransceiverInit init = {});
  boost::asio::awaitable<Result<std::shared_ptr<rtp_transceiver::RtpTransceiver>>>
  add_transceiver_from_kind(CodecKind kind, RTCRtpTransceiverInit init = {});
  boost::asio::awaitable<StatsReport> get_stats(proto::Instant now,
                                                std::optional<StatsSelector> selector = {});
  boost::asio::awaitable<std::shared_ptr<SctpTransport>> sctp();

  const std::shared_ptr<PeerConnectionShared>& shared() const { return shared_; }

 private:
  boost::asio::awaitable<Result<void>> post(DriverMessage message);
  boost::asio::awaitable<std::shared_ptr<rtp_transceiver::RtpTransceiver>> transceiver_object(
      std::size_t index);
  boost::asio::awaitable<Result<std::shared_ptr<rtp_transceiver::RtpSender>>> attach_sender(
      std::size_t index, std::shared_ptr<media_stream::track_local::TrackLocal> track);

  std::shared_ptr<PeerConnectionShared> shared_;
  std::shared_ptr<TaskSlot> task_;
  std::shared_ptr<ExitSlot> exit_;
  bool on_reactor_ = false;
};

// What starts a driver task: the shared record, the receiving end of the driver channel
// and the driver's settings (start report and driver-done senders filled in).
using DriverLauncher = std::function<runtime::Future(std::shared_ptr<PeerConnectionShared>,
                                                     runtime::primitives::Receiver<DriverMessage>,
                                                     driver::DriverSettings)>;

// Consumes the builder: the core, the shared record, the driver task, and its start
// report. Fails with the core's error, "no event handler found", the driver's start-up
// error, or "peer connection driver stopped before initialization".
boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> build(
    PeerConnectionBuilder builder);
// The same with another driver (tests run stand-ins); none starts no driver.
boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> build_with(
    PeerConnectionBuilder builder, DriverLauncher launch);

}  // namespace peerlink::peer_connection
