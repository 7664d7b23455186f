/*
 * Looks up names for event codes and maps a link's figure numbers to its stored counters through
 * one shared slot function.
 */
#include "voice/commands/voice_event.hpp"

namespace zarnu::voice::commands {

std::string_view candidate_kind_text(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return "host";
    case 1:
      return "srflx";
    case 2:
      return "prflx";
    case 3:
      return "relay";
    default:
      return "?";
  }
}

namespace {

// The slot of figure n in the sent counters, or FIGURES when it is not sent.
std::size_t slot(std::size_t n) {
  // Figure 12 has no counter, so later figures move down by one: 11 stays 11, 13 becomes 12 and 17
  // becomes 16, the last of 17 slots.
  if (n < 12) return n;
  if (n == 12 || n > 17) return LinkStats::FIGURES;
  return n - 1;
}

}  // namespace

std::uint64_t LinkStats::figure(std::size_t n) const {
  const auto i = slot(n);
  return i < FIGURES ? counters[i] : 0;
}

void LinkStats::set_figure(std::size_t n, std::uint64_t value) {
  const auto i = slot(n);
  // A figure without a slot is dropped silently, so a caller may pass 12 without harming its
  // neighbours.
  if (i < FIGURES) counters[i] = value;
}

bool AudioStats::is_maximum(std::size_t figure) {
  return figure == SLOWEST_FRAME_US || figure == LONGEST_GAP_US || figure == MIC_GAP_US ||
         figure == CAPTURE_PAUSE_US || figure == LONGEST_STALL_US;
}

std::string_view hint_log_name(HintKind kind) {
  switch (kind) {
    case HintKind::SilentMicrophone:
      return "silent microphone";
    case HintKind::ClippingMicrophone:
      return "clipping microphone";
    case HintKind::StarvedAudio:
      return "starved audio";
    case HintKind::MicrophoneHearsSpeakers:
      return "microphone hears speakers";
  }
  return "unknown";
}

}  // namespace zarnu::voice::commands
