// The stream engine end to end on 127.0.0.1: the real pipeline (a painted capture and
// OpenH264) and the real viewer links, watched by two peer connections of the test's own
// that answer the offers, trade candidates through the engine's commands and events, and
// read the picture track's RTP. The received H.264 is decoded again by ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <ranges>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/media_stream/track_remote/track_remote.hpp>
#include <peerlink/peer_connection/peer_connection.hpp>
#include <peerlink/peer_connection/transport/candidate_init.hpp>
#include <peerlink/proto/log.hpp>
#include <peerlink/proto/rtcp.hpp>
#include <peerlink/runtime/async_runtime.hpp>

#include "net/proto/records.hpp"
#include "stream/capture/session.hpp"
#include "stream/encode/cpu_encoder.hpp"
#include "stream/engine/engine.hpp"
#include "stream/rtp/annexb.hpp"

namespace zarnu::stream::engine {
namespace {

namespace asio = ::boost::asio;
namespace pc = peerlink::peer_connection;
namespace cmd = commands::stream_cmd;
namespace ev = commands::stream_event;
namespace te = peerlink::media_stream::track_remote::track_event;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// "Eventually" has this long; nothing is measured against it.
constexpr auto EVENTUALLY = 20s;
constexpr std::int32_t WIDTH = 640;
constexpr std::int32_t HEIGHT = 360;
constexpr std::uint8_t H264_PT = 102;
// Frames from a viewer's Connected to its first keyframe at most: the fan-out's keyframe
// spacing (half a second for these small keyframes) at the capture's 15 pictures a second,
// with room; half the encoder's own keyframe interval.
constexpr std::uint64_t KEYFRAME_WITHIN = 30;
// The viewers answer an offer once the encoder has made this many frames more.
constexpr std::uint64_t ANSWER_AFTER = 20;
constexpr std::uint8_t NAL_IDR = 5, NAL_SPS = 7, NAL_PPS = 8, NAL_FU_A = 28;

const UserId ME{1};
const UserId ALICE{11};
const UserId BOB{12};

std::string output_of(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  const int rc = ::pclose(pipe);
  if (status) *status = rc;
  return out;
}

std::uint8_t nal_type(std::span<const std::uint8_t> nal) {
  return nal.empty() ? 0 : nal[0] & 0x1F;
}

Bytes trimmed(std::span<const std::uint8_t> nal) {
  std::size_t n = nal.size();
  while (n > 0 && nal[n - 1] == 0) --n;
  return Bytes(nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(n));
}

// ---- the streamer's side: capture and encoder ----

// A still background of random blocks (large keyframes, cut into FU-A) with a square that moves
// from picture to picture (small delta frames, single NAL units).
class Painter {
 public:
  Painter() : background_(static_cast<std::size_t>(WIDTH) * HEIGHT * 4) {
    std::minstd_rand random(7);
    std::vector<std::uint8_t> blocks(static_cast<std::size_t>(WIDTH / 16) * ((HEIGHT + 15) / 16));
    for (auto& b : blocks) b = static_cast<std::uint8_t>(random());
    for (std::int32_t y = 0; y < HEIGHT; ++y)
      for (std::int32_t x = 0; x < WIDTH; ++x) {
        const std::uint8_t v = blocks[static_cast<std::size_t>(y / 16) * (WIDTH / 16) + x / 16];
        std::uint8_t* px = background_.data() + (static_cast<std::size_t>(y) * WIDTH + x) * 4;
        px[0] = v;
        px[1] = static_cast<std::uint8_t>(255 - v);
        px[2] = static_cast<std::uint8_t>(v / 2);
        px[3] = 0xFF;
      }
  }
  capture::CapturedFrame next() {
    auto buffer = std::make_shared<capture::FrameBuffer>();
    capture::shape(*buffer, WIDTH, HEIGHT);
    std::copy(background_.begin(), background_.end(), buffer->pixels.begin());
    const std::int32_t x0 = (count_ * 8) % (WIDTH - 32);
    ++count_;
    for (std::int32_t y = 100; y < 132; ++y)
      std::fill_n(buffer->row(y) + x0 * 4, 32 * 4, std::uint8_t{0xF0});
    // The picture's number in 16 black or white blocks: the square's path repeats, and a
    // repeated picture would make a slice the encoder made earlier, so a received frame
    // would match the wrong one by its bytes.
    for (std::int32_t bit = 0; bit < 16; ++bit) {
      const std::uint8_t v = ((count_ >> bit) & 1) != 0 ? 0xFF : 0x00;
      for (std::int32_t y = 0; y < 16; ++y)
        std::fill_n(buffer->row(y) + bit * 16 * 4, 16 * 4, v);
    }
    return {std::move(buffer), capture::qpc_now(), WIDTH, HEIGHT};
  }

 private:
  Bytes background_;
  std::int32_t count_ = 0;
};

// The capture the pipeline starts: a thread of the test paints 15 pictures a second.
class FakeCapture final : public pipeline::PipelineCapture {
 public:
  explicit FakeCapture(std::shared_ptr<capture::FrameQueue> frames) : frames_(std::move(frames)) {
    thread_ = std::thread([this] {
      Painter painter;
      while (!stop_.load()) {
        (void)frames_->try_send(painter.next());
        std::this_thread::sleep_for(66ms);
      }
    });
  }
  ~FakeCapture() override { close(); }
  void close() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<const capture::GpuDevice> device() const override { return device_; }
  std::shared_ptr<capture::CaptureStats> stats() const override { return stats_; }
  std::uint32_t width() const override { return WIDTH; }
  std::uint32_t height() const override { return HEIGHT; }

 private:
  std::shared_ptr<capture::FrameQueue> frames_;
  std::shared_ptr<const capture::GpuDevice> device_ =
      std::make_shared<capture::GpuDevice>(capture::GpuDevice{std::nullopt, 0xE280, 0});
  std::shared_ptr<capture::CaptureStats> stats_ = std::make_shared<capture::CaptureStats>();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the encoder put out: each frame's slice by its bytes, with its capture time, and
// whether it was a keyframe asked for with force_keyframe.
struct EncoderRecord {
  struct Output {
    std::int64_t time = 0;    // 100 ns
    std::uint64_t index = 0;  // the encoder's frames before this one
    std::size_t bytes = 0;
    bool idr = false;
    bool forced = false;
  };
  std::mutex mutex;
  // Equal bytes can come back: a picture encoded again once a second while the source is
  // quiet gives an all-skip slice like any other of its frame number, in the order made.
  std::map<Bytes, std::vector<Output>> by_slice;
  std::uint64_t made = 0;

  std::uint64_t count() {
    std::lock_guard lock(mutex);
    return made;
  }
  // Whether a delta frame was made from the `from`th frame on, before the `to`th.
  bool delta_between(std::uint64_t from, std::uint64_t to) {
    std::lock_guard lock(mutex);
    return std::ranges::any_of(by_slice, [&](const auto& entry) {
      return std::ranges::any_of(entry.second, [&](const Output& o) {
        return !o.idr && o.index >= from && o.index < to;
      });
    });
  }

  std::optional<Output> find(const Bytes& slice) {
    std::lock_guard lock(mutex);
    auto it = by_slice.find(slice);
    if (it == by_slice.end()) return std::nullopt;
    return it->second.back();
  }
  // The first frame with these bytes made as the `from`th frame or later.
  std::optional<Output> find_from(const Bytes& slice, std::uint64_t from) {
    std::lock_guard lock(mutex);
    auto it = by_slice.find(slice);
    if (it == by_slice.end()) return std::nullopt;
    for (const Output& o : it->second)
      if (o.index >= from) return o;
    return std::nullopt;
  }
};

// OpenH264 as the pipeline opens it, with a record of its output.
class RecordingEncoder final : public encode::StreamEncoder {
 public:
  RecordingEncoder(std::unique_ptr<encode::StreamEncoder> inner,
                   std::shared_ptr<EncoderRecord> record)
      : inner_(std::move(inner)), record_(std::move(record)) {}
  std::expected<std::optional<encode::EncoderOutput>, std::string> encode(
      const encode::EncoderInput& input) override {
    auto out = inner_->encode(input);
    if (out && *out) {
      EncoderRecord::Output o{(*out)->time, 0, (*out)->data.size(), false, false};
      Bytes slice;
      for (auto nal : rtp::split_annexb((*out)->data)) {
        const auto type = nal_type(nal);
        if (type == 1 || type == NAL_IDR) {
          const Bytes part = trimmed(nal);
          slice.insert(slice.end(), part.begin(), part.end());
        }
        o.idr = o.idr || type == NAL_IDR;
      }
      o.forced = o.idr && force_pending_;
      if (o.idr) force_pending_ = false;
      std::lock_guard lock(record_->mutex);
      o.index = record_->made++;
      record_->by_slice[std::move(slice)].push_back(o);
    }
    return out;
  }
  void force_keyframe() override {
    force_pending_ = true;
    inner_->force_keyframe();
  }
  std::expected<void, std::string> set_bitrate(std::uint32_t bitrate) override {
    return inner_->set_bitrate(bitrate);
  }
  std::string name() const override { return inner_->name(); }
  std::uint32_t max_fps() const override { return inner_->max_fps(); }
  encode::Codec codec() const override { return inner_->codec(); }

 private:
  std::unique_ptr<encode::StreamEncoder> inner_;
  std::shared_ptr<EncoderRecord> record_;
  bool force_pending_ = false;
};

pipeline::PipelineSeams pipeline_seams(std::shared_ptr<EncoderRecord> record) {
  pipeline::PipelineSeams s;
  s.start_capture = [](const capture::CaptureSource&, std::uint32_t,
                       std::shared_ptr<capture::FrameQueue> frames,
                       std::shared_ptr<capture::EndedQueue>)
      -> std::expected<std::unique_ptr<pipeline::PipelineCapture>, std::string> {
    return std::make_unique<FakeCapture>(std::move(frames));
  };
  s.backend.render_nodes = [] { return std::vector<platform::video::RenderNode>{}; };
  s.backend.hardware_encoders =
      []() -> std::expected<std::vector<platform::video::HardwareEncoder>, std::string> {
    return std::vector<platform::video::HardwareEncoder>{};
  };
  s.backend.activate = [](const platform::video::HardwareEncoder&)
      -> std::expected<std::unique_ptr<platform::video::AsyncTransform>, platform::video::Failure> {
    return std::unexpected(platform::video::Failure{});
  };
  s.backend.open_cpu = [record](const encode::EncoderSettings& settings)
      -> std::expected<std::unique_ptr<encode::StreamEncoder>, std::string> {
    auto cpu = encode::open_cpu(settings);
    if (!cpu) return std::unexpected(cpu.error());
    return std::make_unique<RecordingEncoder>(std::move(*cpu), record);
  };
  return s;
}

// ---- the engine on its thread ----

class EngineRig {
 public:
  explicit EngineRig(Seams seams) : commands_(std::make_shared<commands::StreamCmdQueue>()) {
    thread_ = std::thread([this, seams = std::move(seams)]() mutable {
      run_thread(
          commands_,
          [this](StreamEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
          },
          std::move(seams));
    });
  }
  ~EngineRig() { stop(); }
  void stop() {
    commands_->close_sending();
    if (thread_.joinable()) thread_.join();
  }
  void send(cmd::Start c) { ASSERT_TRUE(commands_->try_send(StreamCmd{std::move(c)})); }
  void send(StreamCmd c) { ASSERT_TRUE(commands_->try_send(std::move(c))); }
  // The events from `from` on.
  std::vector<StreamEvent> events(std::size_t from = 0) {
    std::lock_guard lock(mutex_);
    if (from >= events_.size()) return {};
    return {events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end()};
  }

 private:
  std::shared_ptr<commands::StreamCmdQueue> commands_;
  std::mutex mutex_;
  std::vector<StreamEvent> events_;
  std::thread thread_;
};

// ---- the viewers ----

struct ReceivedPacket {
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  bool marker = false;
  Bytes payload;
};

// One viewer's peer connection: the answerer, reading its picture track.
class Receiver final : public pc::PeerConnectionEventHandler {
 public:
  Receiver(UserId id, asio::any_io_executor executor) : id(id), executor_(std::move(executor)) {}

  asio::awaitable<void> on_ice_candidate(std::optional<peerlink::ice::Candidate> c) override {
    if (!c) co_return;
    auto init = pc::transport::to_candidate_init(*c);
    if (!init) co_return;
    const net::proto::RTCIceCandidateInit record{
        init->candidate, init->sdp_mid, init->sdp_mline_index, init->username_fragment, init->url};
    std::lock_guard lock(mutex_);
    candidates_.push_back(record.serialize());
  }
  asio::awaitable<void> on_connection_state_change(pc::RTCPeerConnectionState s) override {
    std::lock_guard lock(mutex_);
    states_.push_back(s);
    co_return;
  }
  asio::awaitable<void> on_track(
      std::shared_ptr<peerlink::media_stream::track_remote::TrackRemote> track) override {
    asio::co_spawn(executor_, read_track(std::move(track)), asio::detached);
    co_return;
  }

  std::vector<std::string> take_candidates() {
    std::lock_guard lock(mutex_);
    return std::exchange(candidates_, {});
  }
  bool ever(pc::RTCPeerConnectionState s) {
    std::lock_guard lock(mutex_);
    return std::ranges::find(states_, s) != states_.end();
  }
  std::optional<pc::RTCPeerConnectionState> state() {
    std::lock_guard lock(mutex_);
    if (states_.empty()) return std::nullopt;
    return states_.back();
  }
  std::vector<ReceivedPacket> video() {
    std::lock_guard lock(mutex_);
    return video_;
  }
  std::size_t video_count() {
    std::lock_guard lock(mutex_);
    return video_.size();
  }
  std::vector<std::string> video_track_ids() {
    std::lock_guard lock(mutex_);
    return video_ids_;
  }

  // A picture loss indication about the picture track, as a viewer sends when it lost one.
  asio::awaitable<bool> ask_keyframe() {
    std::shared_ptr<peerlink::media_stream::track_remote::TrackRemote> track;
    {
      std::lock_guard lock(mutex_);
      track = video_track_;
    }
    if (!track) co_return false;
    const auto ssrcs = co_await track->ssrcs();
    if (ssrcs.empty()) co_return false;
    peerlink::media_stream::track_local::RtcpBatch batch{
        peerlink::proto::rtcp::PictureLossIndication{1, ssrcs.front()}};
    auto written = co_await track->write_rtcp(std::move(batch));
    co_return written.has_value();
  }

  const UserId id;
  std::shared_ptr<pc::PeerConnection> connection;

 private:
  asio::awaitable<void> read_track(
      std::shared_ptr<peerlink::media_stream::track_remote::TrackRemote> track) {
    const auto kind = co_await track->kind();
    const bool video = kind == peerlink::media_stream::track_local::MediaKind::Video;
    if (video) {
      auto id = co_await track->id();
      std::lock_guard lock(mutex_);
      video_ids_.push_back(std::move(id));
      video_track_ = track;
    }
    while (auto event = co_await track->read()) {
      auto* rtp = std::get_if<te::OnRtpPacket>(&*event);
      if (!rtp || !video) continue;
      const auto& h = rtp->packet.header;
      ReceivedPacket p{
          h.payload_type, h.sequence_number,
          h.timestamp,    h.ssrc,
          h.marker,       Bytes(rtp->packet.payload.begin(), rtp->packet.payload.end())};
      std::lock_guard lock(mutex_);
      video_.push_back(std::move(p));
    }
  }

  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::vector<std::string> candidates_;
  std::vector<pc::RTCPeerConnectionState> states_;
  std::vector<ReceivedPacket> video_;
  std::vector<std::string> video_ids_;
  std::shared_ptr<peerlink::media_stream::track_remote::TrackRemote> video_track_;
};

pc::PeerConnectionBuilder viewer_builder(std::shared_ptr<Receiver> handler) {
  pc::MediaEngine codecs;
  EXPECT_TRUE(codecs.register_codec(
      {{"video/H264",
        90000,
        0,
        "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
        {}},
       102}));
  EXPECT_TRUE(
      codecs.register_codec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=0", {}}, 111}));
  auto registry = peerlink::interceptor::add_default_stages({}, codecs);
  EXPECT_TRUE(registry);
  return pc::PeerConnectionBuilder{}
      .with_codecs(std::move(codecs))
      .with_interceptor_registry(std::move(*registry))
      .with_bind_addresses({"127.0.0.1:0"})
      .with_event_handler(std::move(handler));
}

// Builds the viewer's connection, takes the offer and gives the answer's SDP.
asio::awaitable<std::expected<std::string, std::string>> answer_offer(
    std::shared_ptr<Receiver> receiver, std::string offer_sdp) {
  auto built = co_await pc::build(viewer_builder(receiver));
  if (!built) co_return std::unexpected("build: " + std::string(built.error().message()));
  receiver->connection = *built;
  auto offer = pc::RTCSessionDescription::offer(std::move(offer_sdp));
  if (!offer) co_return std::unexpected("offer: " + std::string(offer.error().message()));
  auto set_remote = co_await receiver->connection->set_remote_description(std::move(*offer));
  if (!set_remote)
    co_return std::unexpected("remote: " + std::string(set_remote.error().message()));
  auto answer = co_await receiver->connection->create_answer();
  if (!answer) co_return std::unexpected("answer: " + std::string(answer.error().message()));
  std::string sdp = answer->sdp;
  auto set_local = co_await receiver->connection->set_local_description(std::move(*answer));
  if (!set_local) co_return std::unexpected("local: " + std::string(set_local.error().message()));
  co_return sdp;
}

asio::awaitable<std::expected<void, std::string>> add_candidate(std::shared_ptr<Receiver> receiver,
                                                                std::string text) {
  auto record = net::proto::RTCIceCandidateInit::deserialize(text);
  if (!record) co_return std::unexpected(record.error().message);
  pc::transport::RTCIceCandidateInit init{record->candidate, record->sdpMid, record->sdpMLineIndex,
                                          record->usernameFragment, record->url};
  auto added = co_await receiver->connection->add_ice_candidate(std::move(init));
  if (!added) co_return std::unexpected(std::string(added.error().message()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> close_connection(std::shared_ptr<Receiver> receiver) {
  if (receiver->connection) (void)co_await receiver->connection->close();
}

// ---- the received picture ----

struct ReceivedFrame {
  std::uint32_t timestamp = 0;
  std::vector<Bytes> nals;
  bool idr = false;
  bool has_sps = false;
  bool has_pps = false;
  bool fragmented = false;  // came (partly) in FU-A
};

// The whole frames among the packets, in order: runs of consecutive sequence numbers with
// one timestamp ending in a marker. A frame with a gap, or its start lost, is left out;
// `gap_before` marks a frame after a loss. `faults` are misplaced markers and packet types
// the sender does not use.
struct Depacketized {
  std::vector<ReceivedFrame> frames;
  std::vector<bool> gap_before;
  std::vector<std::string> faults;
};

Depacketized depacketize(std::vector<ReceivedPacket> packets) {
  Depacketized out;
  // Repeated packets (retransmissions) once, in sequence order (extended over wraps).
  std::map<std::int64_t, ReceivedPacket> ordered;
  std::int64_t last = -1;
  for (auto& p : packets) {
    std::int64_t ext = p.sequence;
    if (last >= 0) {
      const std::int64_t base = last & ~std::int64_t{0xFFFF};
      ext = base + p.sequence;
      if (ext < last - 0x8000) ext += 0x10000;
      if (ext > last + 0x8000) ext -= 0x10000;
    }
    last = std::max(last, ext);
    ordered.emplace(ext, std::move(p));
  }
  std::optional<ReceivedFrame> current;
  std::optional<Bytes> fu;
  bool broken = true;  // the first frame may have started before the first packet
  bool gap = true;
  std::int64_t previous = -2;
  const ReceivedPacket* prev_packet = nullptr;
  for (const auto& [seq, p] : ordered) {
    const bool consecutive = seq == previous + 1;
    if (!consecutive) {
      current.reset();
      fu.reset();
      broken = true;
      gap = true;
    }
    if (consecutive && prev_packet) {
      const bool same = prev_packet->timestamp == p.timestamp;
      if (same && prev_packet->marker)
        out.faults.push_back(fmt::format("marker inside a frame at {}", seq - 1));
      if (!same && !prev_packet->marker)
        out.faults.push_back(fmt::format("no marker on the last packet at {}", seq - 1));
    }
    previous = seq;
    prev_packet = &p;
    if (!current) {
      current = ReceivedFrame{p.timestamp};
      // After a loss a frame starts whole with its parameter sets, a slice, or the first
      // fragment of one (one slice a picture).
      if (broken && !p.payload.empty()) {
        const std::uint8_t type = nal_type(p.payload);
        broken = !(type == NAL_SPS || type == 1 || type == NAL_IDR ||
                   (type == NAL_FU_A && p.payload.size() > 1 && (p.payload[1] & 0x80)));
      }
    }
    if (p.payload.empty()) {
      broken = true;
    } else if (nal_type(p.payload) == NAL_FU_A) {
      current->fragmented = true;
      if (p.payload.size() < 2) {
        broken = true;
      } else {
        const std::uint8_t header = p.payload[1];
        if (header & 0x80) {
          fu = Bytes{static_cast<std::uint8_t>((p.payload[0] & 0xE0) | (header & 0x1F))};
        }
        if (!fu) {
          broken = true;
        } else {
          fu->insert(fu->end(), p.payload.begin() + 2, p.payload.end());
          if (header & 0x40) {
            current->nals.push_back(std::move(*fu));
            fu.reset();
          }
        }
      }
    } else {
      if (nal_type(p.payload) >= 24) out.faults.push_back("an aggregation or unknown packet type");
      current->nals.push_back(p.payload);
    }
    if (p.marker) {
      if (!broken && !fu) {
        for (const auto& nal : current->nals) {
          current->idr = current->idr || nal_type(nal) == NAL_IDR;
          current->has_sps = current->has_sps || nal_type(nal) == NAL_SPS;
          current->has_pps = current->has_pps || nal_type(nal) == NAL_PPS;
        }
        out.frames.push_back(std::move(*current));
        out.gap_before.push_back(gap);
        gap = false;
      }
      current.reset();
      fu.reset();
      broken = false;
    }
  }
  return out;
}

// The frames from the first keyframe with its parameter sets up to the first loss.
std::vector<ReceivedFrame> decodable_run(const Depacketized& d) {
  std::vector<ReceivedFrame> run;
  for (std::size_t i = 0; i < d.frames.size(); ++i) {
    if (run.empty()) {
      if (d.frames[i].idr && d.frames[i].has_sps && d.frames[i].has_pps) run.push_back(d.frames[i]);
      continue;
    }
    if (d.gap_before[i]) break;
    run.push_back(d.frames[i]);
  }
  return run;
}

Bytes annexb(const std::vector<ReceivedFrame>& frames) {
  Bytes out;
  for (const auto& f : frames)
    for (const auto& nal : f.nals) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), nal.begin(), nal.end());
    }
  return out;
}

// Every slice of the frame, one after the other.
Bytes slice_of(const ReceivedFrame& f) {
  Bytes out;
  for (const auto& nal : f.nals)
    if (nal_type(nal) == 1 || nal_type(nal) == NAL_IDR) {
      const Bytes slice = trimmed(nal);
      out.insert(out.end(), slice.begin(), slice.end());
    }
  return out;
}

// ---- the test ----

// Packets the viewers' links refused for a codec not yet negotiated, from the peer-link
// libraries' log, whose lines go to standard error as without a sink.
std::atomic<int> refused_packets{0};

void peerlink_lines(peerlink::proto::log::Level level, std::string_view target,
                    std::string_view message) {
  if (message.find("is not negotiated") != std::string_view::npos) ++refused_packets;
  std::fprintf(stderr, "%d %.*s: %.*s\n", static_cast<int>(level), static_cast<int>(target.size()),
               target.data(), static_cast<int>(message.size()), message.data());
}

class StreamLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    peerlink::proto::log::set_sink(peerlink_lines, peerlink::proto::log::Level::Warn);
    auto built = peerlink::runtime::AsyncRuntime::build();
    ASSERT_TRUE(built);
    viewer_rt_ = std::move(*built);
    ASSERT_TRUE(viewer_rt_->start_workers(1, "viewers"));
    if (output_of("command -v ffprobe ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
    dir_ = std::filesystem::temp_directory_path() / fmt::format("zarnu-stream-loop-{}", ::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // A connection holds its handler, the receiver, which holds the connection.
    for (const auto& receiver : {alice_, bob_})
      if (receiver) {
        on_viewers(close_connection(receiver));
        receiver->connection.reset();
      }
    if (engine_) engine_->stop();
    if (viewer_rt_) viewer_rt_->shutdown();
    peerlink::proto::log::set_sink(nullptr);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  template <class T>
  T on_viewers(asio::awaitable<T> a) {
    return asio::co_spawn(viewer_rt_->io(), std::move(a), asio::use_future).get();
  }

  // Passes the engine's offers and candidates to the viewers, and theirs back; true once
  // `done` holds, false after the deadline.
  bool pump_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + EVENTUALLY;
    for (;;) {
      pump();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  void pump() {
    for (auto& event : engine_->events(seen_)) {
      ++seen_;
      all_.push_back(event);
      auto* signal = std::get_if<ev::Signal>(&event.value);
      if (!signal) continue;
      const std::string_view tag = signal->msg.tag();
      EXPECT_TRUE(tag == "stream_offer" || tag == "stream_ice") << tag;
      if (auto* offer = std::get_if<net::proto::client::StreamOffer>(&signal->msg.value)) {
        ASSERT_TRUE(receiver_for(offer->to)) << "an offer to " << offer->to.value;
        offers_.push_back({*offer, record_->count()});
      } else if (auto* ice = std::get_if<net::proto::client::StreamIce>(&signal->msg.value)) {
        EXPECT_EQ(ice->streamer, ME);
        ASSERT_TRUE(receiver_for(ice->to));
        ice_for_[ice->to.value].push_back(ice->candidate);
      }
    }
    // The viewer answers only after some frames: what went to its link before is lost. Its
    // first candidates go ahead of its answer (the engine holds them until the answer).
    std::erase_if(offers_, [&](Offer& o) {
      if (record_->count() < o.frames + ANSWER_AFTER) return false;
      auto receiver = receiver_for(o.offer.to);
      if (!o.answer) {
        auto answer = on_viewers(answer_offer(receiver, o.offer.sdp));
        EXPECT_TRUE(answer) << answer.error();
        if (!answer) return true;
        o.answer = std::move(*answer);
      }
      auto early = receiver->take_candidates();
      if (early.empty()) return false;
      for (auto& text : early) engine_->send(StreamCmd{cmd::Ice{std::move(text), receiver->id}});
      engine_->send(StreamCmd{cmd::Answer{*o.answer, o.offer.to}});
      answered_.insert(receiver->id.value);
      return true;
    });
    for (auto& receiver : {alice_, bob_}) {
      if (!receiver || !receiver->connection) continue;
      for (auto& text : std::exchange(ice_for_[receiver->id.value], {})) {
        auto added = on_viewers(add_candidate(receiver, std::move(text)));
        EXPECT_TRUE(added) << added.error();
      }
      if (!answered_.contains(receiver->id.value)) continue;
      for (auto& text : receiver->take_candidates())
        engine_->send(StreamCmd{cmd::Ice{std::move(text), receiver->id}});
    }
  }

  std::shared_ptr<Receiver> receiver_for(UserId id) {
    if (alice_ && alice_->id == id) return alice_;
    if (bob_ && bob_->id == id) return bob_;
    return nullptr;
  }

  std::vector<std::uint8_t> viewer_states(UserId id) {
    std::vector<std::uint8_t> states;
    for (const auto& e : all_)
      if (auto* v = std::get_if<ev::Viewer>(&e.value); v && v->user == id)
        states.push_back(v->state);
    return states;
  }

  // A viewer watches while the stream runs on delta frames, and answers late: the keyframe
  // its link started with is lost. Once it has connected, a keyframe asked for comes
  // (the encoder makes its own only every 60 frames).
  void join(std::shared_ptr<Receiver>& slot, UserId id) {
    SCOPED_TRACE(id.value);
    slot = std::make_shared<Receiver>(id, viewer_rt_->io().get_executor());
    Receiver& receiver = *slot;
    const std::uint64_t at_watch = record_->count();
    watched_at_[id.value] = at_watch;
    watch(id);
    std::optional<std::uint64_t> at_connect;
    ASSERT_TRUE(pump_until([&] {
      if (!connected_event(id)) return false;
      if (!at_connect) at_connect = record_->count();
      return receiver.ever(pc::RTCPeerConnectionState::Connected);
    })) << "the viewer connects";
    ASSERT_TRUE(pump_until([&] {
      return decodable_run(depacketize(receiver.video())).size() >= 10;
    })) << "a keyframe and delta frames reach the viewer";
    EXPECT_TRUE(record_->delta_between(at_watch, *at_connect))
        << "delta frames flowed while the viewer connected";
    EXPECT_EQ(refused_packets.load(), 0) << "nothing went to a viewer's link before its answer";
    const auto d = depacketize(receiver.video());
    const auto keyframe = std::ranges::find_if(d.frames, [](const auto& f) { return f.idr; });
    ASSERT_NE(keyframe, d.frames.end());
    const auto made = record_->find(slice_of(*keyframe));
    ASSERT_TRUE(made);
    // The encoder's own keyframe may come first when connecting took long.
    EXPECT_TRUE(made->forced || made->index <= *at_connect + KEYFRAME_WITHIN)
        << "the connection asked for a keyframe:" << keyframes_of(receiver);
  }

  // The keyframes a viewer got and those the encoder made, by the encoder's count.
  std::string keyframes_of(Receiver& receiver) {
    std::string text;
    const auto d = depacketize(receiver.video());
    for (const auto& f : d.frames) {
      if (!f.idr) continue;
      const auto made = record_->find(slice_of(f));
      text += fmt::format(" [#{} forced {}]", made ? made->index : 0, made && made->forced);
    }
    const auto packets = receiver.video();
    if (!packets.empty())
      text += fmt::format(" first sequence number {}", packets.front().sequence);
    std::lock_guard lock(record_->mutex);
    for (const auto& [slice, outputs] : record_->by_slice)
      for (const auto& o : outputs)
        if (o.idr)
          text += fmt::format(" <made #{} {} bytes forced {}>", o.index, o.bytes, o.forced);
    return text;
  }

  bool connected_event(UserId id) {
    return std::ranges::count(viewer_states(id), std::uint8_t{1}) > 0;
  }

  void watch(UserId viewer) { engine_->send(StreamCmd{cmd::Watch{viewer, {ME, ALICE, BOB}}}); }

  // The viewer's picture: payload type, marker and whole frames; its decodable run as a file.
  void check_picture(Receiver& receiver, const char* name) {
    SCOPED_TRACE(name);
    const auto packets = receiver.video();
    ASSERT_FALSE(packets.empty());
    const std::uint32_t ssrc = viewer_ssrcs(receiver.id).video;
    for (const auto& p : packets) {
      ASSERT_EQ(p.payload_type, H264_PT);
      ASSERT_EQ(p.ssrc, ssrc);
    }
    EXPECT_EQ(receiver.video_track_ids(),
              std::vector<std::string>{fmt::format("game-for-{}", receiver.id.value)});
    const Depacketized d = depacketize(packets);
    EXPECT_TRUE(d.faults.empty()) << d.faults.front();
    const auto run = decodable_run(d);
    ASSERT_GE(run.size(), 10u) << "a keyframe with its parameter sets, then delta frames";
    EXPECT_TRUE(std::ranges::any_of(run, [](const auto& f) { return f.fragmented; }))
        << "keyframes come in FU-A";
    EXPECT_TRUE(std::ranges::any_of(run, [](const auto& f) { return !f.fragmented; }))
        << "small frames come as single NAL units";

    // 90 kHz: the stamps of two frames differ by 9 ticks per 1,000 of the encoder's 100 ns.
    // Frames arrive in the order made, none made before the viewer watched.
    std::uint64_t from = watched_at_[receiver.id.value];
    const auto first = record_->find_from(slice_of(run.front()), from);
    ASSERT_TRUE(first) << "the first frame is one the encoder made";
    std::size_t matched = 0;
    for (const auto& f : run) {
      const auto made = record_->find_from(slice_of(f), from);
      if (!made) continue;
      ++matched;
      from = made->index + 1;
      const std::int64_t want = (made->time - first->time) * 9 / 1000;
      const auto got = static_cast<std::int64_t>(
          static_cast<std::uint32_t>(f.timestamp - run.front().timestamp));
      EXPECT_NEAR(static_cast<double>(got), static_cast<double>(want), 2.0)
          << "frame #" << made->index << " against #" << first->index;
    }
    EXPECT_EQ(matched, run.size());

    const auto file = dir_ / fmt::format("{}.h264", name);
    {
      std::ofstream out(file, std::ios::binary);
      const Bytes bytes = annexb(run);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    int status = -1;
    const std::string errors = output_of(
        fmt::format("ffmpeg -v error -f h264 -i {} -f null - 2>&1", file.string()), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "") << "ffmpeg decodes the received stream cleanly";
    const std::string probe = output_of(
        fmt::format("ffprobe -v error -f h264 -select_streams v -show_entries stream=width,height "
                    "-of csv=p=0 {} 2>&1",
                    file.string()));
    EXPECT_EQ(probe, fmt::format("{},{}\n", WIDTH, HEIGHT));
    const std::string first_frame = output_of(fmt::format(
        "ffprobe -v error -f h264 -select_streams v -show_entries frame=key_frame,pict_type "
        "-read_intervals %+#1 -of csv=p=0 {} 2>&1",
        file.string()));
    EXPECT_EQ(first_frame, "1,I\n") << "the file starts with an IDR";
  }

  std::filesystem::path dir_;
  // The viewers' connections run on a runtime of their own, apart from the engine's.
  std::shared_ptr<peerlink::runtime::AsyncRuntime> viewer_rt_;
  std::shared_ptr<EncoderRecord> record_ = std::make_shared<EncoderRecord>();
  std::unique_ptr<EngineRig> engine_;
  std::shared_ptr<Receiver> alice_, bob_;
  // The encoder's frame count when each viewer asked to watch.
  std::map<std::int64_t, std::uint64_t> watched_at_;
  std::size_t seen_ = 0;
  std::vector<StreamEvent> all_;
  struct Offer {
    net::proto::client::StreamOffer offer;
    std::uint64_t frames = 0;  // the encoder's count when it came
    std::optional<std::string> answer;
  };
  std::set<std::int64_t> answered_;
  std::vector<Offer> offers_;
  std::map<std::int64_t, std::vector<std::string>> ice_for_;  // held until the viewer answered
};

TEST_F(StreamLoopback, TwoViewersReceiveTheStreamAndALeaveEndsOnlyItsLink) {
  engine_ = std::make_unique<EngineRig>(real_seams(pipeline_seams(record_)));
  cmd::Start start;
  start.user = ME;
  start.source.title = "Painted";
  start.source.window = 0x400001;
  start.target = {30, 4'000'000, config::ResolutionCap::Native};
  start.game_audio = false;
  start.boost = false;
  start.codec = config::CodecChoice::H264;
  engine_->send(std::move(start));
  ASSERT_TRUE(pump_until([&] {
    return std::ranges::any_of(all_, [](const auto& e) {
      return std::holds_alternative<ev::Live>(e.value) ||
             std::holds_alternative<ev::Failed>(e.value);
    });
  }));
  for (const auto& e : all_)
    ASSERT_FALSE(std::holds_alternative<ev::Failed>(e.value)) << std::get<ev::Failed>(e.value).text;

  // Alice first, then Bob while Alice watches.
  join(alice_, ALICE);
  if (HasFatalFailure()) return;
  join(bob_, BOB);
  if (HasFatalFailure()) return;
  const std::size_t alice_before = alice_->video_count();
  ASSERT_TRUE(pump_until([&] { return alice_->video_count() > alice_before + 20; }))
      << "alice keeps receiving";

  // The route check reads each link's statistics.
  ASSERT_TRUE(pump_until([&] {
    return std::ranges::all_of(std::vector<UserId>{ALICE, BOB}, [&](UserId viewer) {
      return std::ranges::any_of(all_, [&](const StreamEvent& e) {
        const auto* route = std::get_if<ev::Route>(&e.value);
        return route && route->user == viewer && !route->route.relayed;
      });
    });
  })) << "a direct route for each viewer";

  // Alice leaves: her link closes, Bob's goes on.
  engine_->send(StreamCmd{cmd::Leave{ALICE}});
  ASSERT_TRUE(pump_until([&] {
    const auto s = alice_->state();
    return s && *s != pc::RTCPeerConnectionState::Connected;
  })) << "alice's connection ends";
  const std::size_t alice_after = alice_->video_count();
  const std::size_t bob_before = bob_->video_count();
  ASSERT_TRUE(pump_until([&] { return bob_->video_count() > bob_before + 40; }))
      << "bob keeps receiving";
  EXPECT_EQ(alice_->video_count(), alice_after) << "nothing more for alice";
  // Connecting and Connected only: the link the engine closed on Leave reports nothing.
  for (const UserId viewer : {ALICE, BOB})
    for (const std::uint8_t state : viewer_states(viewer))
      EXPECT_LE(state, 1u) << "viewer " << viewer.value;

  // Bob asks for a picture right after a keyframe reached him: the next keyframe would
  // otherwise come only 60 frames later.
  const auto keyframes_at_bob = [&] {
    const auto d = depacketize(bob_->video());
    return std::ranges::count_if(d.frames, [](const auto& f) { return f.idr; });
  };
  const auto bob_keyframes = keyframes_at_bob();
  ASSERT_TRUE(pump_until([&] { return keyframes_at_bob() > bob_keyframes; })) << "a keyframe";
  const std::uint64_t at_request = record_->count();
  ASSERT_TRUE(on_viewers(bob_->ask_keyframe()));
  const auto asked_keyframes = keyframes_at_bob();
  ASSERT_TRUE(pump_until([&] { return keyframes_at_bob() > asked_keyframes; }))
      << "a keyframe after the request";
  {
    const auto d = depacketize(bob_->video());
    const auto after =
        std::ranges::find_if(d.frames | std::views::reverse, [](const auto& f) { return f.idr; });
    const auto made = record_->find(slice_of(*after));
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->forced || made->index <= at_request + KEYFRAME_WITHIN)
        << "the picture loss indication asked for a keyframe:" << keyframes_of(*bob_);
  }

  check_picture(*alice_, "alice");
  check_picture(*bob_, "bob");
}

}  // namespace
}  // namespace zarnu::stream::engine
