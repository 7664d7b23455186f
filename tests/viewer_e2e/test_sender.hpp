// A stream sender for the viewer's tests, on the peer-connection stack the stream sender
// uses (its codecs, its interceptor chain with the NACK responder), writing RTP itself so
// that a script can drop, reorder and lose packets on the wire. Retransmissions pass the
// script, except for the packets lost for good; the viewer's NACKs and PLIs are counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <peerlink/runtime/async_runtime.hpp>

namespace peerlink::peer_connection {
class PeerConnection;
}
namespace peerlink::media_stream::track_local::static_rtp {
class TrackLocalStaticRTP;
}

namespace zarnu::viewer::e2e {

using Clock = std::chrono::steady_clock;

// What happens on the wire to the first copy of each video packet. Packets and frames are
// counted from 0 in the order they are sent.
struct Script {
  double loss = 0.0;  // share of first copies dropped at random; NACKs bring them back
  std::uint32_t seed = 1;
  std::set<std::uint64_t> drop{};      // packets whose first copy is dropped
  std::set<std::uint64_t> hold{};      // packets sent after the packet that follows them
  std::set<std::uint64_t> lose_end{};  // frames whose last packet never arrives, resent or not
};

struct Counts {
  std::uint64_t packets = 0;        // video packets written
  std::uint64_t dropped = 0;        // first copies dropped (loss and drop)
  std::uint64_t held = 0;           // packets reordered
  std::uint64_t lost_for_good = 0;  // copies of frame ends thrown away, resends included
  std::uint64_t resent = 0;         // retransmissions let through
  std::uint64_t nacks = 0;          // NACK packets read
  std::uint64_t plis = 0;           // picture-loss indications read
};

// The shared record between the sender and its wire stage.
struct Wire {
  enum class Fate : std::uint8_t { Pass, Drop, Hold, LoseForGood };
  std::mutex mutex;
  std::map<std::uint16_t, Fate> fates;  // by sequence number, for the packets not to pass
  Counts counts;
  std::vector<Clock::time_point> pli_times;
  std::uint32_t video_ssrc = 0;
  bool keyframe_asked = false;
};

class TestSender {
 public:
  // The peer connection with a video and a sound track and its offer, made on `runtime`'s
  // executor. H.264 and AV1 are offered, in that order, then Opus.
  static ::boost::asio::awaitable<std::expected<std::unique_ptr<TestSender>, std::string>> create(
      Script script);
  ~TestSender();

  const std::string& offer() const { return offer_; }
  // The local candidates (JSON texts of RTCIceCandidateInit) gathered since the last call.
  std::vector<std::string> take_candidates();
  bool connected() const { return connected_->load(); }
  bool failed() const { return failed_->load(); }

  ::boost::asio::awaitable<std::expected<void, std::string>> apply_answer(std::string sdp);
  ::boost::asio::awaitable<std::expected<void, std::string>> add_candidate(std::string text);
  ::boost::asio::awaitable<void> close();

  // Whether the answer took AV1.
  bool av1_taken() const { return av1_taken_; }

  // One frame (an Annex-B access unit, or the OBUs of one temporal unit) at `rtp_time`,
  // packetised at 1,188 bytes; false when the track refused a packet.
  bool send_frame(std::span<const std::uint8_t> data, bool av1, std::uint32_t rtp_time);
  // One Opus packet.
  bool send_sound(std::span<const std::uint8_t> payload, std::uint32_t rtp_time);

  Counts counts() const;
  std::vector<Clock::time_point> pli_times() const;
  // True once after each PLI: the caller sends a keyframe next.
  bool take_keyframe_request();

  TestSender(const TestSender&) = delete;
  TestSender& operator=(const TestSender&) = delete;

 private:
  TestSender() = default;
  Wire::Fate fate_of(std::uint64_t packet, std::uint64_t frame, bool last);

  using Track = peerlink::media_stream::track_local::static_rtp::TrackLocalStaticRTP;
  Script script_;
  std::mt19937 random_;
  std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
  std::shared_ptr<peerlink::peer_connection::PeerConnection> connection_;
  std::shared_ptr<Track> video_;
  std::shared_ptr<Track> sound_;
  std::string offer_;
  bool av1_taken_ = false;
  std::shared_ptr<std::mutex> candidates_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> candidates_ =
      std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex write_mutex_;
  std::uint16_t video_sequence_ = 0;
  std::uint16_t sound_sequence_ = 0;
  std::uint64_t packets_ = 0;
  std::uint64_t frames_ = 0;
};

}  // namespace zarnu::viewer::e2e
