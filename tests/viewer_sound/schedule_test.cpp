// Scheduling game-sound packets in virtual time: concealed gaps, late and repeated packets,
// the clock restarted by a timestamp jump, and a fresh run for a new reader or a sequence
// base far behind (a re-offer).
#include <gtest/gtest.h>

#include "viewer/sound/schedule.hpp"

namespace zarnu::viewer::sound {
namespace {

using namespace std::chrono_literals;

const Instant ORIGIN = Instant{} + 100s;

SoundPacket packet(std::uint16_t sequence, std::uint32_t rtp_time, Instant arrival,
                   std::uint64_t reader = 1) {
  return SoundPacket{
      arrival, {static_cast<std::uint8_t>(sequence & 0xff)}, rtp_time, sequence, reader};
}

// What one packet gave: "P+<ms>" for a packet, "C+<ms>" for a concealed frame, due times
// counted from ORIGIN.
std::vector<std::string> described(const std::vector<PlayItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(item.due() - ORIGIN).count();
    out.push_back((std::holds_alternative<PlayItem::Packet>(item.value) ? "P+" : "C+") +
                  std::to_string(ms));
  }
  return out;
}

struct Step {
  std::uint16_t sequence;
  std::uint32_t rtp_time;
  int arrival_ms;
  std::uint64_t reader;
  std::vector<std::string> items;
};

struct Case {
  const char* name;
  int delay_ms;
  std::vector<Step> steps;
  std::uint64_t late;
};

class SoundScheduleCases : public ::testing::TestWithParam<Case> {};

TEST_P(SoundScheduleCases, GiveTheirItems) {
  const Case& c = GetParam();
  SoundSchedule state;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    const auto items = schedule(
        state,
        packet(s.sequence, s.rtp_time, ORIGIN + std::chrono::milliseconds(s.arrival_ms), s.reader),
        std::chrono::milliseconds(c.delay_ms));
    EXPECT_EQ(described(items), s.items) << "step " << i;
  }
  EXPECT_EQ(state.late, c.late);
}

INSTANTIATE_TEST_SUITE_P(
    , SoundScheduleCases,
    ::testing::Values(
        Case{"GapOfTwoIsConcealed",
             100,
             {{10, 0, 0, 1, {"P+100"}},
              {11, 960, 20, 1, {"P+120"}},
              {14, 3840, 80, 1, {"C+140", "C+160", "P+180"}}},
             0},
        Case{"GapOfNineIsNot", 100, {{10, 0, 0, 1, {"P+100"}}, {20, 9600, 200, 1, {"P+300"}}}, 0},
        Case{"LateAndRepeatedAreDropped",
             100,
             {{10, 0, 0, 1, {"P+100"}},
              {11, 960, 20, 1, {"P+120"}},
              {11, 960, 25, 1, {}},
              {9, 0, 30, 1, {}},
              {12, 1920, 40, 1, {"P+140"}}},
             2},
        // The timestamp steps 2 s back in one packet: the clock starts again at this
        // arrival (without the restart the packet would count as 2 s late and play at once).
        Case{"TimestampJumpRestartsTheClock",
             100,
             {{10, 0, 0, 1, {"P+100"}},
              {11, 960, 20, 1, {"P+120"}},
              {12, 1920u - 96000u, 40, 1, {"P+140"}},
              {13, 2880u - 96000u, 60, 1, {"P+160"}}},
             0},
        // Early after a gap: the packet's own due instant lies before its concealed frames'.
        Case{"ANeverPlaysBeforeTheOneBefore",
             100,
             {{10, 0, 0, 1, {"P+100"}}, {13, 2880, 20, 1, {"C+120", "C+140", "P+140"}}},
             0},
        // A re-offer: the new reader's sequence base lies behind the old one.
        Case{"NewReaderStartsAfresh",
             100,
             {{30000, 5000, 0, 1, {"P+100"}},
              {30001, 5960, 20, 1, {"P+120"}},
              {100, 777, 500, 2, {"P+600"}},
              {101, 1737, 520, 2, {"P+620"}},
              {30002, 6920, 530, 1, {}}},
             1},
        Case{"FarBehindOnOneReaderStartsAfresh",
             100,
             {{5000, 0, 0, 1, {"P+100"}},
              {5001, 960, 20, 1, {"P+120"}},
              {3000, 123456, 300, 1, {"P+400"}},
              {3001, 124416, 320, 1, {"P+420"}},
              {2990, 0, 330, 1, {}}},
             1},
        // 1,000 behind is still a late packet of the same run.
        Case{"ThousandBehindIsLate",
             100,
             {{5000, 0, 0, 1, {"P+100"}}, {4001, 960, 20, 1, {}}, {5001, 960, 20, 1, {"P+120"}}},
             1},
        Case{"SequenceWrapIsNoGap",
             100,
             {{65535, 0, 0, 1, {"P+100"}}, {0, 960, 20, 1, {"P+120"}}},
             0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarnu::viewer::sound
