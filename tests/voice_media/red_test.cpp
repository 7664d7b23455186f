/*
 * Checks the RED payload format, the loss-driven switch that turns redundancy on and off, and the
 * ring of recently seen frames. The format tests compare encoded bytes directly or pass them to
 * decode, which gives blocks oldest first with the primary last. The switch tests feed loss
 * readings one by one into a LinkRed, whose level and quiet count carry over between calls, so the
 * order of the readings decides the result. switch_link additionally publishes the level through
 * an atomic cell.
 */
#include "voice/media/red.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace zarnu::voice::media::red {
namespace {

std::vector<uint8_t> bytes(std::size_t n, uint8_t fill) {
  return std::vector<uint8_t>(n, fill);
}

TEST(RedEncode, PrimaryOnlyIsOneHeaderByte) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> primary = {1, 2, 3};
  // With no older frames there is a single header byte: payload type 111 is 0x6F, and its clear
  // top bit says that no further header follows.
  encode(111, primary, {}, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x6F, 1, 2, 3}));
}

TEST(RedEncode, TwoCopiesHeadersThenDataInOrder) {
  const auto old = bytes(60, 0xAA), recent = bytes(70, 0xBB), primary = bytes(5, 0xCC);
  const std::vector<RedBlock> blocks = {{old, 2400}, {recent, 480}};
  std::vector<uint8_t> out;
  encode(111, primary, blocks, out);
  ASSERT_EQ(out.size(), 9u + 60 + 70 + 5);
  // A redundant header packs a set top bit with the type, a 14-bit offset and a 10-bit length into
  // four bytes. For 2400 and 60 bytes, 2400 << 10 | 60 is 0x25803C, after 0x80 | 111 = 0xEF. Two
  // such headers and the primary's single byte make the 9.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 9),
            (std::vector<uint8_t>{0xEF, 0x25, 0x80, 0x3C, 0xEF, 0x07, 0x80, 0x46, 0x6F}));
  EXPECT_EQ(out[9], 0xAA);
  EXPECT_EQ(out[9 + 60], 0xBB);
  EXPECT_EQ(out[9 + 130], 0xCC);
}

TEST(RedEncode, BlocksOutsideTheHeaderFieldsAreLeftOut) {
  const auto small = bytes(10, 1), big = bytes(1024, 2), ok = bytes(4, 3), primary = bytes(2, 4);
  // Offset 16384 needs 15 bits and length 1024 needs 11, one more than each field holds, and
  // offset 0 is refused too. Only the 960 block survives beside the primary, hence a count of 2.
  const std::vector<RedBlock> blocks = {{small, 0}, {small, 16384}, {big, 480}, {ok, 960}};
  std::vector<uint8_t> out;
  encode(111, primary, blocks, out);
  const auto decoded = decode(out);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->count, 2u);
  EXPECT_EQ(decoded->blocks[0].offset, 960u);
  EXPECT_EQ(decoded->blocks[0].payload.size(), 4u);
}

TEST(RedRoundTrip, ThreeFullFramesFitTheBuffer) {
  const auto a = bytes(512, 1), b = bytes(512, 2), primary = bytes(512, 3);
  const std::vector<RedBlock> blocks = {{a, 2400}, {b, 480}};
  std::vector<uint8_t> out;
  out.reserve(BUFFER_BYTES);
  const auto* storage = out.data();
  encode(111, primary, blocks, out);
  // Two 4-byte headers, one primary header byte and 3 × 512 data bytes come to 1545, exactly the
  // reserved size, so encoding must not reallocate.
  EXPECT_EQ(out.size(), BUFFER_BYTES);
  EXPECT_EQ(out.data(), storage) << "the buffer grew";
  const auto d = decode(out);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->count, 3u);
  EXPECT_EQ(d->blocks[0].offset, 2400u);
  EXPECT_EQ(d->blocks[1].offset, 480u);
  EXPECT_EQ(d->primary().offset, 0u);
  EXPECT_EQ(std::vector<uint8_t>(d->blocks[0].payload.begin(), d->blocks[0].payload.end()), a);
  EXPECT_EQ(std::vector<uint8_t>(d->blocks[1].payload.begin(), d->blocks[1].payload.end()), b);
  EXPECT_EQ(std::vector<uint8_t>(d->primary().payload.begin(), d->primary().payload.end()),
            primary);
}

TEST(RedDecode, ThreeRedundantHeadersKeepTheNewestTwo) {
  // Offsets 1440, 960, 480 with 1, 2 and 3 bytes; primary 0x09.
  const std::vector<uint8_t> payload = {0xEF, 0x16, 0x80, 0x01, 0xEF, 0x0F, 0x00, 0x02, 0xEF, 0x07,
                                        0x80, 0x03, 0x6F, 0x01, 0x02, 0x02, 0x03, 0x03, 0x03, 0x09};
  // Thirteen header bytes put the data at index 13. The oldest block is dropped from the result,
  // but its one byte must still be stepped over, so the 960 block begins at index 14.
  const auto d = decode(payload);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->count, 3u);
  EXPECT_EQ(d->blocks[0].offset, 960u);
  EXPECT_EQ(d->blocks[0].payload.size(), 2u);
  EXPECT_EQ(d->blocks[1].offset, 480u);
  EXPECT_EQ(d->blocks[1].payload.size(), 3u);
  ASSERT_EQ(d->primary().payload.size(), 1u);
  EXPECT_EQ(d->primary().payload[0], 0x09);
}

// Each payload breaks one bound. The last shows that a block too old to be kept still has its
// length checked: it claims 9 bytes where 1 is left.
TEST(RedDecode, MalformedPayloadsFail) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one byte with F", {0xEF}},
      {"three bytes with F", {0xEF, 0x07, 0x80}},
      {"no byte for the primary header", {0xEF, 0x07, 0x80, 0x00}},
      {"second header cut", {0xEF, 0x07, 0x80, 0x00, 0xEF, 0x07}},
      {"length past the end", {0xEF, 0x07, 0x80, 0x05, 0x6F, 1, 2, 3}},
      {"older skipped block past the end",
       {0xEF, 0x16, 0x80, 0x09, 0xEF, 0x0F, 0x00, 0x00, 0xEF, 0x07, 0x80, 0x00, 0x6F, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode(c.payload));
  }
}

// Five bytes are the shortest payload with a redundant block: a 4-byte header of length 0 and the
// primary header. Zero lengths are accepted for both.
TEST(RedDecode, EmptyRedundantBlockAndEmptyPrimaryAreValid) {
  const std::vector<uint8_t> payload = {0xEF, 0x07, 0x80, 0x00, 0x6F};
  const auto d = decode(payload);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->count, 2u);
  EXPECT_TRUE(d->blocks[0].payload.empty());
  EXPECT_TRUE(d->primary().payload.empty());
}

TEST(RedSwitch, LossReadingsTable) {
  struct Step {
    double loss;
    uint8_t level;
    bool changed;
  };
  // 6 % on at once; 4 % neither; 2 % nine times stays on; the tenth turns it off.
  std::vector<Step> steps = {{0.06, 2, true}, {0.04, 2, false}};
  for (int i = 0; i < 9; ++i) steps.push_back({0.02, 2, false});
  steps.push_back({0.02, 0, true});
  steps.push_back({0.02, 0, false});
  steps.push_back({0.049, 0, false});
  steps.push_back({0.05, 2, true});
  LinkRed link;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto changed = decide(link, steps[i].loss);
    EXPECT_EQ(changed.has_value(), steps[i].changed);
    EXPECT_EQ(link.level, steps[i].level);
  }
}

TEST(RedSwitch, ReadingBetweenThreeAndFivePercentRestartsTheQuietCount) {
  LinkRed link;
  decide(link, 0.10);
  for (int i = 0; i < 9; ++i) decide(link, 0.01);
  // Exactly 3 % is not quiet, so the nine readings before it no longer count and ten new ones are
  // needed.
  decide(link, 0.03);  // resets
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(decide(link, 0.0)) << i;
  // The tenth reading returns an optional holding 0, which differs from an empty one: "switched
  // off" against "no change".
  EXPECT_EQ(decide(link, 0.0), std::optional<uint8_t>(0));
}

// Economy mode leaves the decision itself alone: the link's level rises to 2 and the change is
// reported, while the shared cell stays at 0.
TEST(RedSwitch, EconomyHoldsTheCellAtZero) {
  std::atomic<uint8_t> cell{0};
  LinkRed link;
  EXPECT_TRUE(switch_link(link, 0.2, true, cell, 7));
  EXPECT_EQ(link.level, 2);
  EXPECT_EQ(cell.load(), 0);
  LinkRed other;
  EXPECT_TRUE(switch_link(other, 0.2, false, cell, 7));
  EXPECT_EQ(cell.load(), 2);
  EXPECT_FALSE(switch_link(other, 0.2, false, cell, 7));
}

TEST(SeenRing, RemembersTheLast64Frames) {
  SeenRing seen;
  for (uint16_t f = 0; f < 64; ++f) seen.record(f);
  EXPECT_TRUE(seen.contains(0));
  // The 65th frame pushes out frame 0 and nothing else.
  seen.record(64);
  EXPECT_FALSE(seen.contains(0));
  EXPECT_TRUE(seen.contains(1));
  EXPECT_TRUE(seen.contains(64));
  seen.clear();
  EXPECT_FALSE(seen.contains(64));
}

}  // namespace
}  // namespace zarnu::voice::media::red
