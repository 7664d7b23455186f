// One viewer's send link: every encoded frame cut into RTP packets, admitted or refused by
// the link's pacer and queued for its thread; game sound written to the sound track at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <peerlink/media_stream/track_local/static_rtp.hpp>
#include <peerlink/peer_connection/peer_connection.hpp>
#include <peerlink/proto/payloaders.hpp>
#include <peerlink/rtp_transceiver/rtp_sender.hpp>

#include "stream/transport/link_event.hpp"
#include "stream/transport/pacer.hpp"
#include "stream/transport/rtp_out.hpp"
#include "stream/transport/viewer_step.hpp"
#include "stream/tx/fanout_msg.hpp"

namespace zarnu::stream::transport {

// The payload types the viewer's answer gave; 0: the codec was not taken.
struct PayloadTypes {
  std::uint8_t h264 = 0;
  std::uint8_t av1 = 0;
  std::uint8_t opus = 0;
};

// The viewer's peer connection around the link, as the engine built it; none in tests.
struct LinkPeer {
  std::shared_ptr<peerlink::peer_connection::PeerConnection> connection;
  std::shared_ptr<peerlink::rtp_transceiver::RtpSender> video_sender;
  std::shared_ptr<peerlink::rtp_transceiver::RtpSender> sound_sender;
  std::shared_ptr<peerlink::media_stream::track_local::static_rtp::TrackLocalStaticRTP> video_track;
  std::shared_ptr<peerlink::media_stream::track_local::static_rtp::TrackLocalStaticRTP> sound_track;
};

// What the writes of a link need; the engine makes one per viewer.
struct StreamLinkParts {
  UserId viewer;
  std::uint32_t video_ssrc = 0;
  std::uint32_t sound_ssrc = 0;
  std::shared_ptr<RtpOut> video;  // the pacer thread's
  std::shared_ptr<RtpOut> sound;  // written by the fan-out thread
  LinkEventSender events;
  // Written by the link's bandwidth estimator, its NACK gate and its connection's handler;
  // none: a cell of its own (estimate 0, no loss, alive).
  std::shared_ptr<std::atomic<double>> estimate;  // bit/s
  std::shared_ptr<std::atomic<float>> loss;
  std::shared_ptr<std::atomic<bool>> dead;
  LinkPeer peer;
  PacerOptions pacer;
  // ZARNU_NO_SPIRAL is "1"; none: the process's switch, read once.
  std::optional<bool> no_spiral;
};

class StreamLink final : public tx::FanoutLink {
 public:
  using TrackLocalStaticRTP = peerlink::media_stream::track_local::static_rtp::TrackLocalStaticRTP;

  // Starts the link's pacer; "pacer thread: {}" when its thread does not start.
  static std::expected<std::shared_ptr<StreamLink>, std::string> create(StreamLinkParts parts);

  UserId viewer() const override { return viewer_; }
  // The writes come from the fan-out thread only.
  // Taken when the frame was queued for the viewer; NotTaken when the viewer did not take
  // its codec or the pacer refused it (a Dropped frame also asks for a keyframe). Errors:
  // the payloader's text, "the link failed", "the pacer stopped".
  std::expected<tx::VideoWrite, std::string> write_video(
      const encode::EncodedFrame& frame) override;
  // Unpaced, straight to the sound track; Ok without writing while Opus was not taken.
  std::expected<void, std::string> write_audio(const game_audio::GameAudioPacket& packet) override;
  std::optional<bool> accepts_av1() const override;

  // The keyframe-need step check for this viewer at the pacer clock's current instant.
  void note_keyframe_need();
  // 30 s after the last need the share steps back up; the step state after it.
  StepView step_up(Instant now) { return step_->step_up(now); }
  StepView step() const { return step_->view(); }

  // Set by the engine as the viewer's answer is applied, then `mark_answered`.
  void set_payload_types(PayloadTypes types);
  PayloadTypes payload_types() const;
  void mark_answered() { answered_.store(true, std::memory_order_release); }

  // The connection failed or closed.
  bool dead() const { return dead_->load(); }
  void mark_dead() { dead_->store(true); }
  double estimate() const { return estimate_->load(); }  // bit/s
  float loss() const { return loss_->load(); }

  const Pacer& pacer() const { return *pacer_; }
  const LinkPeer& peer() const { return peer_; }

 private:
  StreamLink(StreamLinkParts& parts, std::shared_ptr<StepCell> step, std::unique_ptr<Pacer> pacer);

  const std::shared_ptr<std::atomic<bool>> dead_;
  const std::shared_ptr<std::atomic<double>> estimate_;
  const std::shared_ptr<std::atomic<float>> loss_;
  const std::shared_ptr<StepCell> step_;  // shared with the pacer's stale-frame check
  const LinkPeer peer_;
  std::atomic<std::uint8_t> h264_payload_type_{0};
  std::atomic<std::uint8_t> av1_payload_type_{0};
  std::atomic<std::uint8_t> opus_payload_type_{0};
  std::atomic<bool> answered_{false};
  UserId viewer_;
  std::uint32_t video_ssrc_;
  std::uint32_t sound_ssrc_;
  std::shared_ptr<RtpOut> sound_;
  LinkEventSender events_;
  bool no_spiral_;
  std::unique_ptr<Pacer> pacer_;
  // The fan-out thread's alone: it is the only writer of the link.
  peerlink::proto::payloaders::H264Payloader h264_;
  peerlink::proto::payloaders::Av1Payloader av1_;
  std::uint16_t video_sequence_ = 0;
  std::uint16_t sound_sequence_ = 0;
};

}  // namespace zarnu::stream::transport
