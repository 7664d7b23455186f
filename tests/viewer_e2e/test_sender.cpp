/*
 * Builds a peer connection that offers one video and one sound track, cuts encoded frames into RTP
 * packets and plays a scripted loss on the way out. send_frame picks each video packet's fate and
 * files it by sequence number in the shared Wire before writing the packet; the interceptor stage
 * looks it up there as the packet comes through, and keeps its counts and the viewer's keyframe
 * requests in the same record under the same mutex. create has to finish first, then the answer
 * and candidates go in, then frames and sound can flow, and close is awaited last.
 */
#include "viewer_e2e/test_sender.hpp"

#include <thread>
#include <utility>

#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/interceptor/nack/responder.hpp>
#include <peerlink/media_stream/track_local/static_rtp.hpp>
#include <peerlink/peer_connection/peer_connection.hpp>
#include <peerlink/peer_connection/transport/candidate_init.hpp>
#include <peerlink/proto/payloaders.hpp>
#include <peerlink/proto/rtcp.hpp>

#include "net/proto/records.hpp"
#include "rtc_setup/rtc_setup.hpp"
#include "stream/chain/transport.hpp"
#include "voice/sockets/buffered_runtime.hpp"

namespace zarnu::viewer::e2e {

namespace asio = ::boost::asio;
namespace pc = peerlink::peer_connection;
namespace pi = peerlink::interceptor;
namespace tl = peerlink::media_stream::track_local;
namespace rtcp = peerlink::proto::rtcp;

namespace {

// The two must differ: WireStage knows video by its SSRC alone and lets sound through untouched.
constexpr std::uint32_t VIDEO_SSRC = 0x51ee0001;
constexpr std::uint32_t SOUND_SSRC = 0x51ee0002;
// Each payload type stands both in its codec's parameters and in the headers of the packets sent;
// the two must agree for the viewer to match packets to a codec.
constexpr std::uint8_t H264_PT = 102;
constexpr std::uint8_t AV1_PT = 45;
constexpr std::uint8_t OPUS_PT = 111;
constexpr std::size_t MTU = peerlink::proto::payloaders::DEFAULT_MTU;
constexpr std::uint16_t NACK_SEND_BUFFER = 4096;

// packetization-mode=1 allows fragmentation units, which a NAL unit larger than one packet needs.
pc::RtpCodecParameters h264_codec() {
  return {{"video/H264",
           90000,
           0,
           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
           {}},
          H264_PT};
}
pc::RtpCodecParameters av1_codec() {
  return {{"video/AV1", 90000, 0, "profile=0;level-idx=8;tier=0", {}}, AV1_PT};
}
// The clock runs at 48,000 a second, so 20 ms of sound moves the RTP time by 960.
pc::RtpCodecParameters opus_codec() {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=0", {}}, OPUS_PT};
}

std::string text_of(const auto& error) {
  // Decided at compile time, since the branch not taken would not compile for the other kind of
  // error.
  if constexpr (requires { error.message(); })
    return std::string(error.message());
  else
    return std::string(error);
}

// Nearest the network: the script's fate for each first copy of a video packet, and the
// viewer's feedback counted on its way in.
class WireStage final : public pi::QueuedInterceptor {
 public:
  explicit WireStage(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  static std::string type_name() { return "zarnu_tests::viewer_e2e::WireStage"; }

  pi::Result<void> handle_read(pi::TaggedPacket packet) override {
    if (const auto* compound = packet.rtcp()) {
      std::lock_guard lock(wire_->mutex);
      // One compound packet can carry several reports, so each entry is looked at.
      for (const auto& p : *compound) {
        if (std::holds_alternative<rtcp::TransportLayerNack>(p)) ++wire_->counts.nacks;
        if (std::holds_alternative<rtcp::PictureLossIndication>(p)) {
          ++wire_->counts.plis;
          wire_->pli_times.push_back(Clock::now());
          wire_->keyframe_asked = true;
        }
      }
    }
    read_queue_.push_back(std::move(packet));
    return {};
  }

  pi::Result<void> handle_write(pi::TaggedPacket packet) override {
    const auto* rtp = packet.rtp();
    // RTCP (no RTP inside) and sound leave here, so neither uses up a fate nor releases a held
    // video packet.
    if (rtp == nullptr || rtp->header.ssrc != wire_->video_ssrc) {
      write_queue_.push_back(std::move(packet));
      return {};
    }
    Wire::Fate fate = Wire::Fate::Pass;
    // A resend has the sequence number of its first copy, so only this note tells them apart.
    const bool resend = packet.has_note(pi::NoteKind::Retransmission);
    {
      std::lock_guard lock(wire_->mutex);
      const auto at = wire_->fates.find(rtp->header.sequence_number);
      if (at != wire_->fates.end()) {
        fate = at->second;
        // Drop and Hold are spent by the first copy, while LoseForGood stays for the resends to
        // meet. With packet 12 set to Drop, the first copy finds the entry and erases it; the
        // resend finds nothing, keeps Pass and counts as resent.
        if (fate != Wire::Fate::LoseForGood) wire_->fates.erase(at);
      }
      if (resend) {
        if (fate == Wire::Fate::LoseForGood)
          ++wire_->counts.lost_for_good;
        else
          ++wire_->counts.resent;
      } else if (fate == Wire::Fate::Drop) {
        ++wire_->counts.dropped;
      } else if (fate == Wire::Fate::LoseForGood) {
        ++wire_->counts.lost_for_good;
      } else if (fate == Wire::Fate::Hold) {
        ++wire_->counts.held;
      }
    }
    // Resends skip the switch below, so they neither wait in the held slot nor let the packet in
    // it go.
    if (resend) {
      if (fate != Wire::Fate::LoseForGood) write_queue_.push_back(std::move(packet));
      return {};
    }
    switch (fate) {
      case Wire::Fate::Drop:
      case Wire::Fate::LoseForGood:
        // Reports success, so the loss stays hidden from the stages above. A held packet goes on
        // waiting: with 3 held and 4 dropped, 3 leaves after 5.
        return {};
      case Wire::Fate::Hold:
        // There is one slot, so a second hold in a row lets the earlier packet out first: holding
        // 3 and 4 sends 2, 3, 5, 4. The exchange empties the slot, which a plain move out of the
        // optional would leave engaged.
        if (held_) write_queue_.push_back(std::move(*std::exchange(held_, std::nullopt)));
        held_ = std::move(packet);
        return {};
      case Wire::Fate::Pass:
        break;
    }
    write_queue_.push_back(std::move(packet));
    // The newer packet is queued first, which makes the swap: with 3 held, 4 then 3 go out.
    if (held_) write_queue_.push_back(std::move(*std::exchange(held_, std::nullopt)));
    return {};
  }

 private:
  std::shared_ptr<Wire> wire_;
  // Used by handle_write alone and outside the Wire's mutex.
  std::optional<pi::TaggedPacket> held_;
};

// Shares ownership of the few values it writes instead of pointing at the TestSender, so a late
// callback still finds them alive.
class Handler final : public pc::PeerConnectionEventHandler {
 public:
  Handler(std::shared_ptr<std::mutex> mutex, std::shared_ptr<std::vector<std::string>> candidates,
          std::shared_ptr<std::atomic<bool>> connected, std::shared_ptr<std::atomic<bool>> failed)
      : mutex_(std::move(mutex)),
        candidates_(std::move(candidates)),
        connected_(std::move(connected)),
        failed_(std::move(failed)) {}

  asio::awaitable<void> on_ice_candidate(std::optional<peerlink::ice::Candidate> c) override {
    // An empty candidate marks the end of gathering and has nothing to relay.
    if (!c) co_return;
    auto init = pc::transport::to_candidate_init(*c);
    if (!init) co_return;
    const net::proto::RTCIceCandidateInit record{
        init->candidate, init->sdp_mid, init->sdp_mline_index, init->username_fragment, init->url};
    std::lock_guard lock(*mutex_);
    candidates_->push_back(record.serialize());
  }
  asio::awaitable<void> on_connection_state_change(pc::RTCPeerConnectionState s) override {
    // Neither flag is ever cleared: connected means the link was up once, not that it still is.
    // Closed sets failed too, so an ordinary close can raise it.
    if (s == pc::RTCPeerConnectionState::Connected) connected_->store(true);
    if (s == pc::RTCPeerConnectionState::Failed || s == pc::RTCPeerConnectionState::Closed)
      failed_->store(true);
    co_return;
  }

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<std::vector<std::string>> candidates_;
  std::shared_ptr<std::atomic<bool>> connected_;
  std::shared_ptr<std::atomic<bool>> failed_;
};

std::shared_ptr<tl::static_rtp::TrackLocalStaticRTP> make_track(bool video) {
  tl::TrackRecord record;
  record.stream_id = "zarnu-stream";
  record.id = video ? "game-for-test" : "sound-for-test";
  record.label = "game";
  record.kind = video ? tl::MediaKind::Video : tl::MediaKind::Audio;
  // The video track is declared as H.264 even when AV1 is sent; send_frame sets the payload type
  // packet by packet.
  record.encodings = {{"", video ? VIDEO_SSRC : SOUND_SSRC,
                       video ? h264_codec().capability : opus_codec().capability}};
  return tl::static_rtp::TrackLocalStaticRTP::create(std::move(record),
                                                     tl::static_rtp::RtcpReading::Ignored);
}

// Writes without waiting; a full driver queue is waited out briefly.
bool write(tl::static_rtp::TrackLocalStaticRTP& track, peerlink::proto::rtp::Packet packet) {
  auto writer = track.writer();
  for (int tries = 0; tries < 200; ++tries) {
    // The packet is passed as an lvalue and stays available for the next try; 200 tries with 1 ms
    // sleeps wait at least 200 ms in all.
    auto written = writer.try_write_rtp(packet);
    if (written) return true;
    // Told apart by its text, so this must match the library's wording exactly; a different error
    // gives up at once.
    if (written.error().message() != "driver queue is full") return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<TestSender>, std::string>> TestSender::create(
    Script script) {
  // The constructor is private, so make_unique cannot reach it. An early return below destroys the
  // half-built sender.
  std::unique_ptr<TestSender> sender(new TestSender());
  sender->script_ = std::move(script);
  sender->random_.seed(sender->script_.seed);
  // Set before the stage exists, because handle_write reads it without the lock.
  sender->wire_->video_ssrc = VIDEO_SSRC;

  pc::MediaEngine codecs;
  for (const auto& codec : {h264_codec(), av1_codec(), opus_codec()})
    if (auto registered = codecs.register_codec(codec); !registered)
      co_return std::unexpected(text_of(registered.error()));
  auto estimate = std::make_shared<std::atomic<double>>(0.0);
  auto built = stream::chain::build_interceptors(
      {}, stream::chain::stream_estimator(8'000'000, estimate), codecs);
  if (!built) co_return std::unexpected(built.error());
  // Has to lie nearer the network than the NACK responder: a packet dropped before the responder
  // had seen it could not be resent.
  built->add(pi::InterceptorOrder::custom(500), std::make_unique<WireStage>(sender->wire_));
  built->add(pi::InterceptorOrder::NackResponder(),
             std::make_unique<pi::nack::NackResponderInterceptor>(NACK_SEND_BUFFER));
  auto registry = pi::add_default_stages(std::move(*built), codecs);
  if (!registry) co_return std::unexpected(text_of(registry.error()));

  pc::RTCConfiguration configuration;
  // Without STUN or TURN servers, gathering yields only the machine's own addresses.
  configuration.ice_servers = {};
  auto handler = std::make_shared<Handler>(sender->candidates_mutex_, sender->candidates_,
                                           sender->connected_, sender->failed_);
  auto builder = pc::PeerConnectionBuilder{}
                     .with_configuration(std::move(configuration))
                     .with_codecs(std::move(codecs))
                     .with_interceptor_registry(std::move(*registry))
                     .with_settings(rtc_setup::link_settings(std::chrono::milliseconds(4000)))
                     .with_bind_addresses(rtc_setup::network_types())
                     .with_runtime(voice::sockets::runtime(4 * 1024 * 1024))
                     .with_event_handler(handler);
  auto made = co_await pc::build(std::move(builder));
  if (!made) co_return std::unexpected(text_of(made.error()));
  sender->connection_ = std::move(*made);
  auto& connection = *sender->connection_;

  sender->video_ = make_track(true);
  auto video_sender = co_await connection.add_track(sender->video_);
  if (!video_sender) co_return std::unexpected(text_of(video_sender.error()));
  // Only the video track has been added so far, so front() is its transceiver. Adding the sound
  // earlier would break that assumption.
  auto transceivers = co_await connection.get_transceivers();
  if (!transceivers.empty()) {
    std::vector<pc::RtpCodecParameters> video_codecs{h264_codec(), av1_codec()};
    auto preferring = transceivers.front()->set_codec_preferences(std::move(video_codecs));
    auto preferred = co_await std::move(preferring);
    if (!preferred) co_return std::unexpected(text_of(preferred.error()));
  }
  sender->sound_ = make_track(false);
  auto sound_sender = co_await connection.add_track(sender->sound_);
  if (!sound_sender) co_return std::unexpected(text_of(sound_sender.error()));

  auto offer = co_await connection.create_offer();
  if (!offer) co_return std::unexpected(text_of(offer.error()));
  // Copied before the offer is moved away. Candidates gathered afterwards are not in this text and
  // go out through take_candidates.
  sender->offer_ = offer->sdp;
  auto set = co_await connection.set_local_description(std::move(*offer));
  if (!set) co_return std::unexpected(text_of(set.error()));
  co_return std::move(sender);
}

TestSender::~TestSender() = default;

std::vector<std::string> TestSender::take_candidates() {
  std::lock_guard lock(*candidates_mutex_);
  return std::exchange(*candidates_, {});
}

asio::awaitable<std::expected<void, std::string>> TestSender::apply_answer(std::string sdp) {
  auto answer = pc::RTCSessionDescription::answer(sdp);
  if (!answer) co_return std::unexpected(text_of(answer.error()));
  auto set = co_await connection_->set_remote_description(std::move(*answer));
  if (!set) co_return std::unexpected(text_of(set.error()));
  // Reached only once the connection has accepted the answer. A line such as "a=rtpmap:45
  // AV1/90000" sets it.
  av1_taken_ = sdp.find("AV1/90000") != std::string::npos;
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> TestSender::add_candidate(std::string text) {
  auto record = net::proto::RTCIceCandidateInit::deserialize(text);
  if (!record) co_return std::unexpected(record.error().message);
  pc::transport::RTCIceCandidateInit init{
      std::move(record->candidate), std::move(record->sdpMid), record->sdpMLineIndex,
      std::move(record->usernameFragment), std::move(record->url)};
  auto added = co_await connection_->add_ice_candidate(std::move(init));
  if (!added) co_return std::unexpected(text_of(added.error()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> TestSender::close() {
  // The result is discarded, so a failed close goes unreported.
  if (connection_) (void)co_await connection_->close();
}

// The first match wins: a lost frame end beats drop, drop beats hold, and chance comes last.
// Called with write_mutex_ held, which also guards random_.
Wire::Fate TestSender::fate_of(std::uint64_t packet, std::uint64_t frame, bool last) {
  if (last && script_.lose_end.contains(frame)) return Wire::Fate::LoseForGood;
  if (script_.drop.contains(packet)) return Wire::Fate::Drop;
  if (script_.hold.contains(packet)) return Wire::Fate::Hold;
  // Draws lie in [0, 1): at a loss of 0.05, 0.03 drops the packet and 0.4 passes it. Packets
  // settled above draw nothing, so editing the script's sets shifts which later packets are lost,
  // even with the same seed.
  if (script_.loss > 0.0 &&
      std::uniform_real_distribution<double>(0.0, 1.0)(random_) < script_.loss)
    return Wire::Fate::Drop;
  return Wire::Fate::Pass;
}

bool TestSender::send_frame(std::span<const std::uint8_t> data, bool av1, std::uint32_t rtp_time) {
  namespace pl = peerlink::proto::payloaders;
  auto payloads =
      av1 ? pl::Av1Payloader{}.payload(MTU, data) : pl::H264Payloader{}.payload(MTU, data);
  // Leaves before frames_ moves, so a frame that cannot be packetised takes no number in the
  // script.
  if (!payloads) return false;
  // Held for the whole frame, so that frames from two threads cannot mix their packets or sequence
  // numbers.
  std::lock_guard lock(write_mutex_);
  const std::uint64_t frame = frames_++;
  for (std::size_t i = 0; i < payloads->size(); ++i) {
    peerlink::proto::rtp::Packet packet;
    // The marker bit tells the receiver that the frame is complete; with three payloads it is set
    // at i = 2. lose_end strikes this same packet.
    const bool last = i + 1 == payloads->size();
    packet.header.marker = last;
    packet.header.payload_type = av1 ? AV1_PT : H264_PT;
    // Wraps after 65535 while packets_ counts on in 64 bits: packet 65536 has sequence number 0
    // but keeps its own number in the script.
    packet.header.sequence_number = video_sequence_++;
    packet.header.timestamp = rtp_time;
    packet.header.ssrc = VIDEO_SSRC;
    packet.payload = std::move((*payloads)[i]);
    const Wire::Fate fate = fate_of(packets_++, frame, last);
    {
      // The fate must be filed before the write, as the stage may take the packet at once. The
      // lock ends before write, which can sleep while the stage needs this mutex.
      std::lock_guard wire(wire_->mutex);
      ++wire_->counts.packets;
      if (fate != Wire::Fate::Pass) wire_->fates[packet.header.sequence_number] = fate;
    }
    if (!write(*video_, std::move(packet))) return false;
  }
  return true;
}

// Takes no lock, so sound_sequence_ relies on one caller at a time.
bool TestSender::send_sound(std::span<const std::uint8_t> payload, std::uint32_t rtp_time) {
  peerlink::proto::rtp::Packet packet;
  packet.header.marker = false;
  packet.header.payload_type = OPUS_PT;
  packet.header.sequence_number = sound_sequence_++;
  packet.header.timestamp = rtp_time;
  packet.header.ssrc = SOUND_SSRC;
  // Copied, because the span's bytes belong to the caller.
  packet.payload =
      peerlink::proto::SharedBytes(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  return write(*sound_, std::move(packet));
}

Counts TestSender::counts() const {
  std::lock_guard lock(wire_->mutex);
  return wire_->counts;
}

std::vector<Clock::time_point> TestSender::pli_times() const {
  std::lock_guard lock(wire_->mutex);
  return wire_->pli_times;
}

bool TestSender::take_keyframe_request() {
  std::lock_guard lock(wire_->mutex);
  // Reading clears the flag, so several PLIs between two calls ask for one keyframe.
  return std::exchange(wire_->keyframe_asked, false);
}

}  // namespace zarnu::viewer::e2e
