#include "audio/jitter.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu::audio::jitter {
namespace {

using Kind = JitterPop::Kind;

std::array<uint8_t, 2> bytes_of(uint16_t seq) {
  return {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
}

std::string describe(const JitterPop& pop) {
  auto number = [&] {
    return std::to_string(pop.bytes.size() == 2 ? (pop.bytes[0] << 8) | pop.bytes[1] : -1);
  };
  switch (pop.kind) {
    case Kind::Wait:
      return "W";
    case Kind::Conceal:
      return "C";
    case Kind::Packet:
      return "P" + number();
    case Kind::Fec:
      return "F" + number();
  }
  return "?";
}

// A script of tokens: "+N" pushes packet N (its bytes carry N); "W", "C", "PN", "FN" pop
// and name the expected answer; "k*X" repeats token X k times.
std::vector<std::string> expand(std::string_view script) {
  std::vector<std::string> tokens;
  std::istringstream in{std::string(script)};
  std::string token;
  while (in >> token) {
    std::size_t repeat = 1;
    if (auto star = token.find('*'); star != std::string::npos) {
      repeat = std::stoul(token.substr(0, star));
      token = token.substr(star + 1);
    }
    for (std::size_t i = 0; i < repeat; ++i) tokens.push_back(token);
  }
  return tokens;
}

// Runs a script; returns the pops that differed from the script, as "step: got X want Y".
std::vector<std::string> run(JitterBuffer& buffer, std::string_view script) {
  std::vector<std::string> failures;
  const auto tokens = expand(script);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token[0] == '+') {
      const auto seq = static_cast<uint16_t>(std::stoul(token.substr(1)));
      buffer.push(seq, bytes_of(seq));
    } else if (auto got = describe(buffer.pop()); got != token) {
      failures.push_back(std::to_string(i) + ": got " + got + " want " + token);
    }
  }
  return failures;
}

struct CounterValue {
  std::string_view name;
  uint64_t value;
};

uint64_t counter(const JitterCounters& c, std::string_view name) {
  if (name == "played") return c.played;
  if (name == "missing") return c.missing;
  if (name == "lost") return c.lost;
  if (name == "late") return c.late;
  if (name == "duplicates") return c.duplicates;
  if (name == "resets") return c.resets;
  if (name == "reanchors") return c.reanchors;
  if (name == "stretches") return c.stretches;
  if (name == "skips") return c.skips;
  ADD_FAILURE() << "no counter " << name;
  return 0;
}

struct ScriptCase {
  std::string_view name;
  JitterMode mode;
  std::string_view script;
  std::vector<CounterValue> counters;
};

const ScriptCase SCRIPT_CASES[] = {
    {"auto waits for the second packet",
     JitterMode::automatic(),
     "+100 W +101 P100 P101",
     {{"played", 2}, {"missing", 0}}},
    {"duplicate is dropped, the filed packet stays",
     JitterMode::automatic(),
     "+100 +100 +101 +101 P100 P101 C",
     {{"duplicates", 2}, {"played", 2}, {"missing", 1}}},
    {"packet for a played frame is late",
     JitterMode::automatic(),
     "+100 +101 P100 +100 P101 C",
     {{"late", 1}, {"duplicates", 0}, {"played", 2}}},
    {"sequence wraps past 65535",
     JitterMode::automatic(),
     "+65534 +65535 +0 P65534 P65535 P0",
     {{"resets", 0}, {"played", 3}}},
    {"64 ahead resets",
     JitterMode::automatic(),
     "+100 +101 P100 +165 W +166 P165",
     {{"resets", 1}, {"late", 0}}},
    {"63 ahead is filed", JitterMode::automatic(), "+100 +101 P100 +164 P101 C", {{"resets", 0}}},
    {"64 behind resets",
     JitterMode::automatic(),
     "+100 +101 P100 +37 W +38 P37",
     {{"resets", 1}, {"late", 0}}},
    {"63 behind is late",
     JitterMode::automatic(),
     "+100 +101 P100 +38 P101",
     {{"resets", 0}, {"late", 1}}},
    {"missing frame rebuilt from the next packet",
     JitterMode::automatic(),
     "+100 +101 P100 P101 +103 F103 P103",
     {{"missing", 1}, {"lost", 1}, {"played", 3}}},
    {"a gap adds up when it closes",
     JitterMode::automatic(),
     "+100 +101 P100 P101 C C +105 F105 P105",
     {{"missing", 3}, {"lost", 3}}},
    {"concealed run counted as lost when the next packet arrives",
     JitterMode::automatic(),
     "+100 +101 P100 P101 C C C +105 P105",
     {{"missing", 3}, {"lost", 3}, {"late", 0}}},
    {"fifty empty pops give up; the next packet anchors anew",
     JitterMode::automatic(),
     "+100 +101 P100 P101 49*C W W +200 W +201 P200",
     {{"resets", 1}, {"missing", 49}}},
    // The late arrivals widened the spread, so the target has risen to 3 by the re-anchor.
    {"eight late at steady lateness re-anchor",
     JitterMode::automatic(),
     "+100 +101 P100 P101 5*C +102 C +103 C +104 C +105 C +106 C +107 C +108 C +109 W +110 W +111 "
     "P109",
     {{"reanchors", 1}, {"late", 7}, {"resets", 0}}},
    {"late packets with changing lateness do not re-anchor",
     JitterMode::automatic(),
     "+100 +101 P100 P101 5*C +102 +103 C +104 +105 C +106 +107 C +108 +109 C",
     {{"reanchors", 0}, {"late", 8}}},
    {"fixed 0 plays from the first packet", JitterMode::fixed(0), "+100 P100 C", {{"played", 1}}},
    {"fixed 3 fills three",
     JitterMode::fixed(3),
     "+100 W +101 W +102 P100 P101 P102",
     {{"played", 3}}},
};

TEST(JitterBuffer, Scripts) {
  for (const ScriptCase& c : SCRIPT_CASES) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer = JitterBuffer::create(c.mode, 64);
    for (const std::string& failure : run(buffer, c.script)) ADD_FAILURE() << failure;
    for (const CounterValue& want : c.counters)
      EXPECT_EQ(counter(buffer.counters(), want.name), want.value) << want.name;
  }
}

TEST(JitterBuffer, PopBytesAreTheFiledPacket) {
  JitterBuffer buffer = JitterBuffer::create(JitterMode::fixed(1), 64);
  std::vector<uint8_t> long_packet(700, 0x5A);
  buffer.push(3, long_packet);
  const JitterPop pop = buffer.pop();
  ASSERT_EQ(pop.kind, Kind::Packet);
  EXPECT_EQ(pop.bytes.size(), 512u);
  EXPECT_EQ(pop.bytes[511], 0x5A);
}

TEST(JitterBuffer, ModesClampTheirTarget) {
  EXPECT_EQ(JitterBuffer::create(JitterMode::automatic(), 64).target(), 2u);
  EXPECT_EQ(JitterBuffer::create(JitterMode::fixed(0), 64).target(), 1u);
  EXPECT_EQ(JitterBuffer::create(JitterMode::fixed(30), 64).target(), 20u);

  JitterBuffer small = JitterBuffer::create(JitterMode::automatic(), 8);
  small.set_mode(JitterMode::fixed(20));
  EXPECT_EQ(small.target(), 7u);
  small.set_mode(JitterMode::fixed(0));
  EXPECT_EQ(small.target(), 1u);

  JitterBuffer buffer = JitterBuffer::create(JitterMode::fixed(1), 64);
  buffer.set_mode(JitterMode::automatic());
  EXPECT_EQ(buffer.target(), 2u);  // raised to at least 2
  buffer.set_mode(JitterMode::fixed(20));
  buffer.set_mode(JitterMode::automatic());
  EXPECT_EQ(buffer.target(), 20u);
  buffer.set_mode(JitterMode::automatic());  // already automatic: nothing changes
  EXPECT_EQ(buffer.target(), 20u);

  buffer.set_floor(30);
  EXPECT_EQ(buffer.floor(), 12u);
}

TEST(JitterBufferDeathTest, TargetMustFitInCapacity) {
  EXPECT_DEATH(JitterBuffer::create(JitterMode::automatic(), 1), "target must fit in capacity");
  EXPECT_DEATH(JitterBuffer::create(JitterMode::automatic(), 2), "target must fit in capacity");
  EXPECT_DEATH(JitterBuffer::create(JitterMode::fixed(20), 20), "target must fit in capacity");
  EXPECT_EQ(JitterBuffer::create(JitterMode::fixed(20), 21).target(), 20u);
}

TEST(JitterBuffer, SpreadNeedsFourArrivals) {
  JitterBuffer buffer = JitterBuffer::create(JitterMode::automatic(), 64);
  // Offsets 0, -5 and -10: with three arrivals the third largest is the minimum.
  buffer.push(100, bytes_of(100));
  buffer.push(105, bytes_of(105));
  buffer.push(110, bytes_of(110));
  buffer.pop();
  EXPECT_EQ(buffer.wanted(), 2u);
  buffer.push(115, bytes_of(115));  // offset -114 after one pop
  buffer.pop();
  // Values -99.. : top three -100, -105, -110; minimum -114: spread 4.
  EXPECT_EQ(buffer.wanted(), 5u);
}

TEST(JitterBuffer, LateArrivalsInTwoWindowsLiftTheCeiling) {
  JitterBuffer buffer = JitterBuffer::create(JitterMode::automatic(), 64);
  buffer.push(100, bytes_of(100));                              // anchors at 100, offset -100
  for (uint16_t s : {70, 71, 72}) buffer.push(s, bytes_of(s));  // late, offsets -70..-72
  buffer.pop();
  EXPECT_EQ(buffer.counters().late, 3u);
  EXPECT_EQ(buffer.wanted(), 12u);  // spread 28 held at the ceiling of 12

  // 252 more arrivals close the first window of 256 (three late in it); two late ones
  // in the second window make five.
  for (int i = 0; i < 252; ++i) buffer.push(101, bytes_of(101));
  for (uint16_t s : {73, 74}) buffer.push(s, bytes_of(s));
  buffer.pop();
  EXPECT_EQ(buffer.wanted(), 25u);  // spread 28, now held at 25

  // The second window closes; two late in the third make only four with the second's two.
  for (int i = 0; i < 254; ++i) buffer.push(120, bytes_of(120));
  for (uint16_t s : {75, 76}) buffer.push(s, bytes_of(s));
  buffer.push(150, bytes_of(150));  // early: widens the spread to 30
  buffer.pop();
  EXPECT_EQ(buffer.counters().late, 7u);
  EXPECT_EQ(buffer.wanted(), 12u);
}

// One tick of a steady talker: packet `seq` arrives, then the tick's pop.
JitterPop tick(JitterBuffer& buffer, uint16_t seq) {
  buffer.push(seq, bytes_of(seq));
  const JitterPop pop = buffer.pop();
  buffer.set_quiet(false);
  return pop;
}

TEST(JitterBuffer, TargetRisesOncePerSecondAndFallsAfterTenQuietSeconds) {
  JitterBuffer buffer = JitterBuffer::create(JitterMode::automatic(), 64);
  buffer.set_floor(5);
  std::vector<std::pair<uint64_t, uint32_t>> changes;  // (tick, new target)
  uint32_t target = buffer.target();
  uint16_t seq = 0;
  for (uint64_t t = 0; t < 4000; ++t) {
    if (t == 250) buffer.set_floor(0);
    if (t == 1500) buffer.push(seq - 10, bytes_of(seq - 10));  // one late packet
    tick(buffer, seq++);
    if (buffer.target() != target) {
      target = buffer.target();
      changes.emplace_back(buffer.ticks() - 1, target);
    }
  }
  const std::vector<std::pair<uint64_t, uint32_t>> want = {
      {1, 3},    {101, 4}, {201, 5},  // floor 5: one frame per 100 ticks
      {1201, 4},                      // 1,000 ticks after the last change
      {2500, 3},                      // 1,000 ticks after the late packet
      {3500, 2},
  };
  EXPECT_EQ(changes, want);
  EXPECT_GT(buffer.counters().stretches, 0u);
  EXPECT_EQ(buffer.counters().late, 1u);
}

// Plays a steady stream that runs four frames ahead from tick 150 on; returns the ticks
// at which a frame was dropped.
std::vector<uint64_t> skips_with_a_deep_buffer(bool quiet) {
  JitterBuffer buffer = JitterBuffer::create(JitterMode::fixed(2), 64);
  std::vector<uint64_t> skip_ticks;
  uint16_t seq = 0;
  for (uint64_t t = 0; t < 1200; ++t) {
    if (t == 150) {
      for (int k = 0; k < 4; ++k, ++seq) buffer.push(seq, bytes_of(seq));
    }
    const uint64_t before = buffer.counters().skips;
    const JitterPop pop = tick(buffer, seq++);
    if (t > 0) {
      EXPECT_NE(pop.kind, Kind::Wait) << t;
    }
    buffer.set_quiet(quiet);
    if (buffer.counters().skips != before) skip_ticks.push_back(buffer.ticks() - 1);
  }
  return skip_ticks;
}

TEST(JitterBuffer, TooDeepDropsAFramePatientlyOrAtOnceWhileQuiet) {
  // Four frames too deep from tick 150: while two or more frames over the target, one goes
  // every few ticks; the last one over goes, while sounding, after 100 ticks and 200 more
  // waiting for a quiet frame, while quiet 100 ticks after the previous drop.
  EXPECT_EQ(skips_with_a_deep_buffer(false), (std::vector<uint64_t>{151, 157, 163, 463}));
  EXPECT_EQ(skips_with_a_deep_buffer(true), (std::vector<uint64_t>{150, 155, 160, 260}));
}

// A clean link whose ticks now and then run late: the packets that came during the late
// tick are filed together and the ticks catch up. Nothing was lost or delayed on the way,
// so the buffer drops no frame and inserts none beyond the one a rise of its target asks
// for; the target then holds still.
TEST(JitterBuffer, LateTicksOnACleanLinkMoveNothing) {
  struct Case {
    const char* what;
    int receiver_late;  // frames the receiving tick runs late
    int sender_late;    // frames the sending tick runs late
    uint32_t target;
  };
  for (Case c : {Case{"receiver 20 ms late", 1, 0, 2}, Case{"receiver 30 ms late", 2, 0, 3},
                 Case{"sender 20 ms late", 0, 1, 2}}) {
    JitterBuffer buffer = JitterBuffer::create(JitterMode::automatic(), 64);
    uint16_t seq = 0;
    uint64_t sounding = 0;
    for (uint64_t t = 0; t < 6000; ++t) {
      const bool event = t % 500 == 250;
      if (event && c.sender_late > 0) {
        // Nothing arrives now; the late frames come with the next tick's.
        buffer.pop();
        for (int k = 1; k < c.sender_late; ++k) buffer.pop();
        for (int k = 0; k <= c.sender_late; ++k, ++seq) buffer.push(seq, bytes_of(seq));
        buffer.pop();
        continue;
      }
      for (int k = 0; k <= (event ? c.receiver_late : 0); ++k, ++seq)
        buffer.push(seq, bytes_of(seq));
      if (buffer.pop().kind == Kind::Packet) ++sounding;
      buffer.set_quiet(t % 200 < 100);  // talk spurts and pauses
      if (event)
        for (int k = 0; k < c.receiver_late; ++k)
          if (buffer.pop().kind == Kind::Packet) ++sounding;
    }
    EXPECT_EQ(buffer.counters().skips, 0u) << c.what;
    EXPECT_EQ(buffer.counters().stretches, c.target - 2) << c.what;
    EXPECT_EQ(buffer.target(), c.target) << c.what;
    EXPECT_GT(sounding, 5900u) << c.what;
  }
}

TEST(JitterBuffer, AutomaticTargetStaysBelowASmallCapacity) {
  JitterBuffer buffer = JitterBuffer::create(JitterMode::automatic(), 8);
  buffer.set_floor(12);
  uint16_t seq = 0;
  JitterPop last;
  for (int t = 0; t < 3000; ++t) last = tick(buffer, seq++);
  EXPECT_EQ(buffer.target(), 7u);
  EXPECT_EQ(last.kind, Kind::Packet);
  EXPECT_EQ(buffer.counters().resets, 0u);
}

}  // namespace
}  // namespace zarnu::audio::jitter
