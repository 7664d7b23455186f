#include "viewer/media/video_reader.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <peerlink/proto/payloaders.hpp>

#include "support/log_capture.hpp"

namespace zarnu::viewer::media::video_reader_tests {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Packet = VideoReader::Packet;
namespace payloaders = peerlink::proto::payloaders;

const Instant T0{std::chrono::seconds(3000)};
constexpr std::uint8_t H264_PAYLOAD_TYPE = 102;

Bytes nal(std::uint8_t header, std::size_t size) {
  Bytes out(size);
  out[0] = header;
  for (std::size_t i = 1; i < size; ++i) out[i] = static_cast<std::uint8_t>(2 + i % 250);
  return out;
}

Bytes annexb(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

Bytes idr_unit(std::size_t slice = 3000) {
  return annexb({nal(0x67, 12), nal(0x68, 4), nal(0x65, slice)});
}
Bytes delta_unit(std::size_t slice = 1500) {
  return annexb({nal(0x41, slice)});
}

// The sender's side: each unit payloaded and numbered; the last packet of a unit marked.
struct Sender {
  std::uint16_t sequence = 65'530;  // wraps within the first frames
  std::uint32_t timestamp = 90'000;
  std::uint8_t payload_type = H264_PAYLOAD_TYPE;

  std::vector<Packet> frame(const Bytes& unit) {
    auto payloads = payload_type == AV1_PAYLOAD_TYPE
                        ? payloaders::Av1Payloader{}.payload(payloaders::DEFAULT_MTU, unit)
                        : payloaders::H264Payloader{}.payload(payloaders::DEFAULT_MTU, unit);
    EXPECT_TRUE(payloads) << payloads.error();
    std::vector<Packet> out;
    for (std::size_t i = 0; i < payloads->size(); ++i) {
      Packet p;
      p.header.payload_type = payload_type;
      p.header.sequence_number = sequence++;
      p.header.timestamp = timestamp;
      p.header.marker = i + 1 == payloads->size();
      p.payload = (*payloads)[i];
      out.push_back(std::move(p));
    }
    timestamp += 1500;
    return out;
  }
};

struct Reader {
  Instant pli_now = T0;
  std::shared_ptr<ConnStats> stats = std::make_shared<ConnStats>();
  // Every request lets a PLI out: the clock moves a second on each look.
  std::shared_ptr<PliClock> pli = std::make_shared<PliClock>(stats, [this] {
    pli_now += 1s;
    return pli_now;
  });
  std::shared_ptr<std::atomic<std::uint64_t>> hold =
      std::make_shared<std::atomic<std::uint64_t>>(600);
  std::vector<AssembledFrame> frames;
  std::vector<VideoPackets> events;
  bool decoder_gone = false;
  VideoReader reader{7, VideoReaderLinks{
                            .send_frame =
                                [this](AssembledFrame f) {
                                  if (decoder_gone) return false;
                                  frames.push_back(std::move(f));
                                  return true;
                                },
                            .send_event = [this](const VideoPackets& e) { events.push_back(e); },
                            .pli = pli,
                            .stats = stats,
                            .hold_ms = hold,
                        }};

  Reader() {
    pli->set_track([] {});
  }

  std::uint64_t keyframe_requests() const { return stats->keyframe_requests.load(); }
  bool feed(std::vector<Packet> packets, Instant now = T0) {
    for (Packet& p : packets) {
      payload_bytes += p.payload.size();
      if (!reader.on_packet(std::move(p), now)) return false;
    }
    return true;
  }
  std::uint64_t payload_bytes = 0;  // of the packets fed
};

Bytes data_of(const AssembledFrame& f) {
  return Bytes(f.data.begin(), f.data.end());
}

TEST(VideoReader, HandsOnWholeFramesFromTheFirstKeyframe) {
  Reader r;
  Sender s;
  r.reader.start();
  EXPECT_EQ(r.keyframe_requests(), 1u);
  ASSERT_TRUE(r.feed(s.frame(delta_unit())));  // before any keyframe: dropped, asked for
  EXPECT_EQ(r.keyframe_requests(), 2u);
  EXPECT_TRUE(r.stats->waiting_for_keyframe.load());
  const Bytes idr = idr_unit(5000);
  const Bytes delta = delta_unit(100);
  ASSERT_TRUE(r.feed(s.frame(idr), T0 + 5ms));
  ASSERT_TRUE(r.feed(s.frame(delta), T0 + 20ms));
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(data_of(r.frames[0]), idr);
  EXPECT_TRUE(r.frames[0].keyframe);
  EXPECT_EQ(r.frames[0].rtp_time, 91'500u);
  EXPECT_EQ(r.frames[0].arrival, T0 + 5ms);
  EXPECT_EQ(r.frames[0].reader, 7u);
  EXPECT_FALSE(r.frames[0].av1);
  EXPECT_EQ(data_of(r.frames[1]), delta);
  EXPECT_FALSE(r.frames[1].keyframe);
  EXPECT_EQ(r.keyframe_requests(), 2u);

  const ConnStats& st = *r.stats;
  const std::uint64_t packets = 2 + 7 + 1;  // FU-A: 2 for the first delta, 5 for the IDR slice
  EXPECT_EQ(st.packets_received.load(), packets);
  EXPECT_EQ(st.bytes_received.load(), r.payload_bytes);  // with every packet, for the rate
  EXPECT_EQ(st.packets_expected.load(), packets);
  EXPECT_EQ(st.frames_assembled.load(), 2u);
  EXPECT_EQ(st.frames_dropped.load(), 1u);
  EXPECT_EQ(st.packets_lost.load() + st.packets_late.load() + st.packets_recovered.load(), 0u);
  EXPECT_FALSE(st.waiting_for_keyframe.load());
}

TEST(VideoReader, AssemblesAv1TemporalUnits) {
  Reader r;
  Sender s;
  s.payload_type = AV1_PAYLOAD_TYPE;
  const Bytes td{0x12, 0x00};
  const Bytes sequence{0x0A, 0x03, 0x00, 0x00, 0x00};
  Bytes key{0x32, 0x90, 0x4E};  // a frame OBU of 10,000 bytes
  key.resize(3 + 10'000, 0x10);
  Bytes inter{0x32, 0x03, 0x30, 0x01, 0x02};
  Bytes unit = td;
  unit.insert(unit.end(), sequence.begin(), sequence.end());
  unit.insert(unit.end(), key.begin(), key.end());
  ASSERT_TRUE(r.feed(s.frame(unit)));
  ASSERT_TRUE(r.feed(s.frame(inter)));  // sent without a delimiter; one is put in front
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(data_of(r.frames[0]), unit);
  EXPECT_TRUE(r.frames[0].av1);
  EXPECT_TRUE(r.frames[0].keyframe);
  Bytes with_td = td;
  with_td.insert(with_td.end(), inter.begin(), inter.end());
  EXPECT_EQ(data_of(r.frames[1]), with_td);
  EXPECT_FALSE(r.frames[1].keyframe);
}

TEST(VideoReader, PutsReorderedPacketsBackAndCountsTheRecovery) {
  Reader r;
  Sender s;
  auto packets = s.frame(idr_unit(5000));
  std::swap(packets[1], packets[3]);
  ASSERT_TRUE(r.feed(packets));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(data_of(r.frames[0]), idr_unit(5000));
  EXPECT_EQ(r.stats->packets_recovered.load(), 1u);
  EXPECT_EQ(r.stats->frames_dropped.load(), 0u);
}

// A packet lost for good: the reorder buffer gives the gap up at its deadline, the broken
// frame and the deltas after it are dropped, and keyframes are asked for.
TEST(VideoReader, ALossGivenUpDropsFramesUntilAKeyframe) {
  Reader r;
  Sender s;
  ASSERT_TRUE(r.feed(s.frame(idr_unit())));
  auto broken = s.frame(delta_unit(5000));
  broken.erase(broken.begin() + 1);
  ASSERT_TRUE(r.feed(broken, T0 + 10ms));
  ASSERT_TRUE(r.reader.deadline());
  EXPECT_EQ(*r.reader.deadline(), T0 + 610ms);
  const auto before = r.keyframe_requests();
  ASSERT_TRUE(r.reader.on_deadline(T0 + 610ms));
  EXPECT_EQ(r.stats->packets_lost.load(), 1u);
  EXPECT_EQ(r.stats->frames_dropped.load(), 1u);
  EXPECT_EQ(r.keyframe_requests(), before + 2) << "the restart and the broken frame's end";
  EXPECT_TRUE(r.stats->waiting_for_keyframe.load());
  ASSERT_TRUE(r.feed(s.frame(delta_unit()), T0 + 620ms));
  EXPECT_EQ(r.stats->frames_dropped.load(), 2u);
  ASSERT_TRUE(r.feed(s.frame(idr_unit()), T0 + 640ms));
  EXPECT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.stats->frames_assembled.load(), 2u);
}

TEST(VideoReader, ADepacketizerErrorDropsThePacketAndAsksForAKeyframe) {
  test_support::LogCapture log("zarnu_client::viewer::connection=trace");
  Reader r;
  Sender s;
  ASSERT_TRUE(r.feed(s.frame(idr_unit())));
  auto packets = s.frame(annexb({nal(0x41, 500), nal(0x41, 500), nal(0x41, 500)}));
  ASSERT_EQ(packets.size(), 3u);
  // The middle slice turned into a packet type the depacketizer does not take.
  Bytes bad{0x79, 0x00};
  packets[1].payload = peerlink::proto::SharedBytes(bad);
  const auto before = r.keyframe_requests();
  ASSERT_TRUE(r.feed(packets));
  EXPECT_TRUE(log.contains("depacketize failed"));
  EXPECT_TRUE(log.contains("unsupported NAL unit type 25"));
  EXPECT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.stats->frames_dropped.load(), 1u);
  EXPECT_GE(r.keyframe_requests(), before + 2);
}

// A padding-only packet as a browser sends it to probe the link: 255 bytes of padding and no
// payload, read by the RTP parser.
Packet padding_only(std::uint16_t sequence, std::uint32_t timestamp,
                    std::uint8_t payload_type = H264_PAYLOAD_TYPE) {
  Packet p;
  p.header.payload_type = payload_type;
  p.header.sequence_number = sequence;
  p.header.timestamp = timestamp;
  p.padding_size = 255;
  auto wire = p.marshal();
  EXPECT_TRUE(wire);
  auto parsed = Packet::parse(*wire);
  EXPECT_TRUE(parsed);
  EXPECT_TRUE(parsed->payload.empty());
  return std::move(*parsed);
}

// Padding-only packets among the frames' packets, each with a sequence number of its own:
// inside a fragmented unit, between frames, several in a row, across the sequence wrap, and
// with a timestamp of their own. Every frame comes through whole and nothing is asked for
// beyond the first keyframe.
TEST(VideoReader, PaddingOnlyPacketsCountForTheSequenceAndBreakNoFrame) {
  for (const bool av1 : {false, true}) {
    SCOPED_TRACE(av1 ? "AV1" : "H.264");
    Reader r;
    Sender s;
    if (av1) s.payload_type = AV1_PAYLOAD_TYPE;
    r.reader.start();
    std::vector<Bytes> sent;
    std::uint64_t packets = 0;
    for (int f = 0; f < 40; ++f) {
      Bytes unit;
      if (av1) {
        unit = f % 20 == 0 ? Bytes{0x12, 0x00, 0x0A, 0x03, 0x00, 0x00, 0x00} : Bytes{0x12, 0x00};
        Bytes obu{0x32};
        payloaders::av1::write_leb128(f % 20 == 0 ? 5000 : 2500, obu);
        obu.push_back(f % 20 == 0 ? 0x10 : 0x30);
        obu.resize(obu.size() + (f % 20 == 0 ? 5000 : 2500) - 1, static_cast<std::uint8_t>(f));
        unit.insert(unit.end(), obu.begin(), obu.end());
      } else {
        unit = f % 20 == 0 ? idr_unit(5000) : delta_unit(2500 + 10 * f);
      }
      sent.push_back(unit);
      const std::uint32_t timestamp = s.timestamp;
      const std::uint32_t before = timestamp - 1500;
      std::uint16_t sequence = s.sequence;
      std::vector<Packet> frame;
      for (Packet& p : s.frame(unit)) {
        const bool first = frame.empty();
        if (first && f % 3 == 0) {
          // Between frames, with the last frame's timestamp, and two in a row.
          const int count = f % 2 == 0 ? 1 : 2;
          for (int i = 0; i < count; ++i) frame.push_back(padding_only(0, before, s.payload_type));
        }
        if (!first && f % 4 == 1) {
          // Inside the frame, with its timestamp or a later one.
          frame.push_back(
              padding_only(0, f % 8 == 1 ? timestamp : timestamp + 750, s.payload_type));
        }
        frame.push_back(std::move(p));
      }
      // The frame's packets keep their order; the padding took numbers among them.
      for (Packet& p : frame) p.header.sequence_number = sequence++;
      s.sequence = sequence;
      packets += frame.size();
      ASSERT_TRUE(r.feed(std::move(frame), T0 + f * 16ms));
    }
    ASSERT_EQ(r.frames.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(data_of(r.frames[i]), sent[i]) << "frame " << i;
    EXPECT_EQ(r.keyframe_requests(), 1u) << "only the one at the start";
    EXPECT_EQ(r.stats->frames_dropped.load(), 0u);
    EXPECT_EQ(r.stats->packets_received.load(), packets);
    EXPECT_EQ(r.stats->packets_expected.load(), packets);
    EXPECT_EQ(r.stats->packets_lost.load(), 0u);
    EXPECT_FALSE(r.stats->waiting_for_keyframe.load());
  }
}

// A lost padding packet is a lost packet: the gap is given up, the frame it fell in is
// dropped and a keyframe is asked for.
TEST(VideoReader, ALostPaddingPacketIsALoss) {
  Reader r;
  Sender s;
  ASSERT_TRUE(r.feed(s.frame(idr_unit())));
  auto frame = s.frame(delta_unit(3000));
  ASSERT_EQ(frame.size(), 3u);
  ++s.sequence;  // the padding packet between the first two, never arriving
  for (std::size_t i = 1; i < frame.size(); ++i) ++frame[i].header.sequence_number;
  ASSERT_TRUE(r.feed(frame, T0 + 10ms));
  const auto before = r.keyframe_requests();
  ASSERT_TRUE(r.reader.on_deadline(T0 + 610ms));
  EXPECT_EQ(r.stats->packets_lost.load(), 1u);
  EXPECT_EQ(r.stats->frames_dropped.load(), 1u);
  EXPECT_GT(r.keyframe_requests(), before);
  EXPECT_EQ(r.frames.size(), 1u);
}

// AV1 units: a temporal delimiter, then sized OBUs.
Bytes av1_obu(std::uint8_t type, std::uint8_t first, std::size_t size) {
  Bytes out{static_cast<std::uint8_t>(type << 3 | 0x02)};
  payloaders::av1::write_leb128(size, out);
  out.push_back(first);
  out.resize(out.size() + size - 1, 0x55);
  return out;
}
Bytes av1_unit(std::initializer_list<Bytes> obus) {
  Bytes out{0x12, 0x00};
  for (const Bytes& o : obus) out.insert(out.end(), o.begin(), o.end());
  return out;
}

// A fragmented NAL unit or OBU over 8 MiB, and a frame over 8 MiB of smaller units: none
// reaches the decoder, a keyframe is asked for, frames are dropped and counted until it
// comes, and the stream goes on from it.
TEST(VideoReader, DropsAFragmentedUnitOrAFrameOver8MiB) {
  const std::size_t eight = MAX_FRAME_SIZE;
  const Bytes av1_key = av1_unit({av1_obu(1, 0x00, 4), av1_obu(6, 0x10, 2000)});
  const Bytes av1_inter = av1_unit({av1_obu(6, 0x30, 500)});
  struct Case {
    const char* name;
    bool av1;
    Bytes unit;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      // The unit's packets are refused from the one that passes the limit on, its end among
      // them: the delta after it restarts the assembler and is dropped.
      {"H.264 NAL unit", false, annexb({nal(0x65, eight + 1)}), 1},
      {"AV1 OBU", true, av1_unit({av1_obu(6, 0x10, eight)}), 1},
      // The frame is broken at its end, and the delta after it waits for a keyframe.
      {"H.264 frame", false, annexb({nal(0x65, eight / 2), nal(0x65, eight / 2)}), 2},
      {"AV1 frame", true, av1_unit({av1_obu(6, 0x10, eight / 2), av1_obu(6, 0x10, eight / 2)}), 2},
  };
  for (const Case& c : cases) {
    Reader r;
    Sender s;
    if (c.av1) s.payload_type = AV1_PAYLOAD_TYPE;
    const Bytes& key = c.av1 ? av1_key : idr_unit();
    const Bytes& delta = c.av1 ? av1_inter : delta_unit();
    ASSERT_TRUE(r.feed(s.frame(key))) << c.name;
    const auto before = r.keyframe_requests();
    ASSERT_TRUE(r.feed(s.frame(c.unit))) << c.name;
    EXPECT_GE(r.keyframe_requests(), before + 1) << c.name;
    ASSERT_TRUE(r.feed(s.frame(delta))) << c.name;
    EXPECT_EQ(r.frames.size(), 1u) << c.name;
    EXPECT_EQ(r.stats->frames_dropped.load(), c.dropped) << c.name;
    EXPECT_TRUE(r.stats->waiting_for_keyframe.load()) << c.name;
    ASSERT_TRUE(r.feed(s.frame(key))) << c.name;
    ASSERT_EQ(r.frames.size(), 2u) << c.name;
    EXPECT_EQ(Bytes(r.frames[1].data.begin(), r.frames[1].data.end()), key) << c.name;
  }
}

TEST(VideoReader, ReportsThePacketFlowEvery300Packets) {
  Reader r;
  Sender s;
  std::size_t packets = 0;
  while (packets < 900) {
    auto frame = s.frame(packets == 0 ? idr_unit(100) : delta_unit(100));
    packets += frame.size();
    ASSERT_TRUE(r.feed(std::move(frame)));
  }
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].packets, 300u);
  EXPECT_EQ(r.events[2].packets, 900u);
  EXPECT_EQ(r.events[0].bytes, (12u + 4 + 100) + 297u * 100);  // payload bytes only
  EXPECT_EQ(r.events[1].gaps, 0u);
}

TEST(VideoReader, TakesTheHoldSettingOnEachPacket) {
  Reader r;
  Sender s;
  ASSERT_TRUE(r.feed(s.frame(idr_unit())));
  r.hold->store(150);
  auto packets = s.frame(delta_unit(3000));
  packets.erase(packets.begin());
  ASSERT_TRUE(r.feed(packets, T0 + 1s));
  EXPECT_EQ(r.reader.reorder().hold(), 150ms);
  EXPECT_EQ(r.reader.deadline(), T0 + 1s + 150ms);
}

TEST(VideoReader, EndsWhenTheDecoderIsGone) {
  Reader r;
  Sender s;
  r.decoder_gone = true;
  auto packets = s.frame(idr_unit(5000));
  const Packet last = packets.back();
  packets.pop_back();
  ASSERT_TRUE(r.feed(packets));
  EXPECT_FALSE(r.reader.on_packet(last, T0));
  EXPECT_EQ(r.stats->frames_assembled.load(), 0u) << "the statistics stay as they were";
}

}  // namespace zarnu::viewer::media::video_reader_tests
