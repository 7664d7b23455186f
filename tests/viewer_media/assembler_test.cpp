/*
 * Checks how packets become whole video frames, and how a keyframe is recognised in H.264 and AV1
 * data. Packets go into `FrameAssembler::push` one by one; the marker ends a frame, while a
 * sequence gap, a new timestamp before the marker or too many bytes breaks it. At the start and
 * after a break, frames are dropped until a keyframe arrives. The `Stream` helper keeps the
 * running sequence number and timestamp, so a test only says what is sent or lost.
 */
#include "viewer/media/assembler.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zarnu::viewer::media::assembler_tests {

using Bytes = std::vector<std::uint8_t>;
using Result = FrameAssembler::Result;

const Instant T0{std::chrono::seconds(50)};
// Each H.264 sample opens with a start code; the low five bits of the next byte give the unit
// type, so 0x65 yields 5, an IDR slice.
const Bytes IDR{0, 0, 0, 1, 0x65, 0x88, 0x84};
const Bytes DELTA{0, 0, 0, 1, 0x41, 0x9A, 0x02};
const Bytes SPS{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F};

bool is_frame(const Result& r) {
  return std::holds_alternative<AssembledFrame>(r);
}
bool is_restarted(const Result& r) {
  return std::holds_alternative<FrameAssembler::Restarted>(r);
}
bool is_nothing(const Result& r) {
  return std::holds_alternative<FrameAssembler::Nothing>(r);
}

// A run of H.264 frames, one packet each unless told.
struct Stream {
  FrameAssembler a;
  std::uint16_t sequence = 100;
  std::uint32_t timestamp = 9000;

  Result packet(const Bytes& payload, bool marker) {
    return a.push(sequence++, timestamp, marker, false, payload, T0);
  }
  // Sends the packet that ends a frame, so it also closes one begun with `packet`. The timestamp
  // moves on only afterwards, because packets of one frame must share it.
  Result frame(const Bytes& payload) {
    Result r = packet(payload, true);
    timestamp += 1500;
    return r;
  }
  // Uses up a number without a push: after packet 100, the next one is 102 and 101 is missing.
  void lose() { ++sequence; }
};

TEST(FrameAssembler, HandsOnAWholeKeyframeWithItsFields) {
  FrameAssembler a;
  EXPECT_EQ(a.keyframe_wait(), KeyframeWait::First);
  EXPECT_TRUE(is_nothing(a.push(1, 3000, false, false, SPS, T0)));
  EXPECT_TRUE(is_nothing(a.push(2, 3000, false, false, {}, T0)));  // a fragment in progress
  // Later than the other packets, so the arrival check shows that a frame takes the time of its
  // last packet.
  const Instant end = T0 + std::chrono::milliseconds(3);
  Result r = a.push(3, 3000, true, false, IDR, end);
  ASSERT_TRUE(is_frame(r));
  const auto& f = std::get<AssembledFrame>(r);
  Bytes want = SPS;
  want.insert(want.end(), IDR.begin(), IDR.end());
  EXPECT_EQ(Bytes(f.data.begin(), f.data.end()), want);
  EXPECT_EQ(f.arrival, end);
  EXPECT_EQ(f.rtp_time, 3000u);
  EXPECT_FALSE(f.av1);
  EXPECT_TRUE(f.keyframe);
  EXPECT_EQ(a.keyframe_wait(), KeyframeWait::None);
  EXPECT_EQ(a.dropped(), 0u);
}

TEST(FrameAssembler, DropsDeltaFramesUntilTheFirstKeyframe) {
  Stream s;
  EXPECT_TRUE(is_nothing(s.frame(DELTA)));
  EXPECT_TRUE(is_nothing(s.frame(DELTA)));
  EXPECT_EQ(s.a.dropped(), 2u);
  EXPECT_TRUE(s.a.waiting_for_keyframe());
  EXPECT_TRUE(is_frame(s.frame(IDR)));
  EXPECT_TRUE(is_frame(s.frame(DELTA)));
  EXPECT_EQ(s.a.dropped(), 2u);
}

TEST(FrameAssembler, AMiddlePacketLostBreaksTheFrameUntilTheNextKeyframe) {
  Stream s;
  ASSERT_TRUE(is_frame(s.frame(IDR)));
  EXPECT_TRUE(is_nothing(s.packet(DELTA, false)));
  s.lose();
  EXPECT_TRUE(is_restarted(s.packet(DELTA, false)));
  EXPECT_EQ(s.a.keyframe_wait(), KeyframeWait::AfterLoss);
  EXPECT_TRUE(is_nothing(s.frame(DELTA)));  // the broken frame's end
  EXPECT_EQ(s.a.dropped(), 1u);
  // Nothing is missing from this frame, but it follows a broken one and is no keyframe, so it is
  // dropped and counted too.
  EXPECT_TRUE(is_nothing(s.frame(DELTA)));
  EXPECT_EQ(s.a.dropped(), 2u);
  EXPECT_TRUE(is_frame(s.frame(IDR)));
}

TEST(FrameAssembler, ALostEndDropsTheNextFrameEvenAKeyframe) {
  Stream s;
  ASSERT_TRUE(is_frame(s.frame(IDR)));
  EXPECT_TRUE(is_nothing(s.packet(DELTA, false)));
  s.lose();  // the marker packet
  s.timestamp += 1500;
  // A sequence gap alone does not tell whether the start of this keyframe was lost as well. The
  // broken frame and this one together add just 1 to the count.
  EXPECT_TRUE(is_restarted(s.packet(IDR, false)));
  EXPECT_TRUE(is_nothing(s.frame(IDR)));
  EXPECT_EQ(s.a.dropped(), 1u);
  EXPECT_TRUE(is_nothing(s.frame(DELTA)));
  EXPECT_EQ(s.a.dropped(), 2u);
  EXPECT_TRUE(is_frame(s.frame(IDR)));
}

TEST(FrameAssembler, ANewTimestampBeforeTheMarkerRestarts) {
  Stream s;
  ASSERT_TRUE(is_frame(s.frame(IDR)));
  EXPECT_TRUE(is_nothing(s.packet(DELTA, false)));
  s.timestamp += 1500;  // no marker came, no sequence gap
  // Even a keyframe in a single packet is given up when its arrival is what reveals the break; the
  // stream then waits for another.
  EXPECT_TRUE(is_restarted(s.packet(IDR, true)));
  EXPECT_EQ(s.a.dropped(), 1u);
  EXPECT_TRUE(s.a.waiting_for_keyframe());
}

// A frame may reach 8 MiB; past that it is broken like a loss, its bytes are not kept, and
// the frames after it wait for a keyframe.
TEST(FrameAssembler, AFrameOver8MiBIsBroken) {
  const Bytes mib(1024 * 1024, 0x41);
  // Eight packets of 1 MiB make exactly `MAX_FRAME_SIZE`; one extra byte in the first passes the
  // limit when the eighth is added.
  for (std::size_t extra : {0u, 1u}) {
    Stream s;
    ASSERT_TRUE(is_frame(s.frame(IDR)));
    Bytes head = IDR;
    head.resize(1024 * 1024 + extra, 0x42);
    std::vector<Result> results;
    results.push_back(s.packet(head, false));
    for (int i = 0; i < 7; ++i) results.push_back(s.packet(mib, false));
    Result end = s.frame({});
    if (extra == 0) {
      for (const Result& r : results) EXPECT_TRUE(is_nothing(r));
      ASSERT_TRUE(is_frame(end));
      EXPECT_EQ(std::get<AssembledFrame>(end).data.size(), MAX_FRAME_SIZE);
      EXPECT_EQ(s.a.dropped(), 0u);
    } else {
      EXPECT_TRUE(is_restarted(results.back())) << "the packet that passed the limit";
      EXPECT_TRUE(is_nothing(end));
      EXPECT_EQ(s.a.dropped(), 1u);
      EXPECT_EQ(s.a.keyframe_wait(), KeyframeWait::AfterLoss);
      EXPECT_TRUE(is_nothing(s.frame(DELTA)));
      EXPECT_TRUE(is_frame(s.frame(IDR)));
      EXPECT_EQ(s.a.dropped(), 2u);
    }
  }
}

// ---- keyframe test ---------------------------------------------------------------------

TEST(IsKeyframe, FindsAnIdrAmongTheNalUnits) {
  EXPECT_TRUE(is_keyframe(IDR, false));
  EXPECT_FALSE(is_keyframe(DELTA, false));
  // Mixes three-byte and four-byte start codes and puts the IDR last, so the search must not stop
  // at the first unit.
  Bytes unit = SPS;
  unit.insert(unit.end(), {0, 0, 1, 0x68, 0xCE});
  unit.insert(unit.end(), IDR.begin(), IDR.end());
  EXPECT_TRUE(is_keyframe(unit, false));
  EXPECT_FALSE(is_keyframe(Bytes{}, false));
}

TEST(IsKeyframe, WalksSizedObus) {
  const Bytes td{0x12, 0x00};
  struct Case {
    const char* name;
    Bytes data;
    bool keyframe;
  };
  // Data that is cut short must give false, not a read past the end. A frame OBU of size 0 has no
  // header to judge, so the walk steps over it and finds the key frame behind it.
  const Case cases[] = {
      {"key frame OBU", {0x12, 0x00, 0x32, 0x02, 0x10, 0xFF}, true},
      {"key frame header OBU", {0x1A, 0x01, 0x10}, true},
      {"with extension byte", {0x36, 0x08, 0x01, 0x00}, true},
      {"inter frame (frame_type 1)", {0x32, 0x01, 0x30}, false},
      {"show_existing_frame", {0x32, 0x01, 0x80}, false},
      {"frame OBU of size 0", {0x32, 0x00}, false},
      {"frame OBU of size 0, then a key frame", {0x32, 0x00, 0x32, 0x01, 0x00}, true},
      {"first OBU without size field", {0x10, 0x32, 0x01, 0x00}, false},
      {"sequence header only", {0x0A, 0x02, 0x00, 0x00}, false},
      {"size past the end", {0x32, 0x05, 0x00}, false},
      {"cut inside the size", {0x32, 0x80}, false},
      {"size not ending within 8 bytes",
       {0x32, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00},
       false},
      {"cut after the header", {0x32}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_keyframe(c.data, true), c.keyframe) << c.name;
}

}  // namespace zarnu::viewer::media::assembler_tests
