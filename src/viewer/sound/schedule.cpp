/*
 * Turns one arriving packet into the items to play for it: concealed frames for a short gap, then
 * the packet itself, or nothing when it is late. The state carries the expected sequence number,
 * the last timestamp and the last due instant from call to call. Within a run, due instants never
 * go backwards.
 */
#include "viewer/sound/schedule.hpp"

#include <chrono>

namespace zarnu::viewer::sound {

namespace {

constexpr auto FRAME = std::chrono::milliseconds(20);

// A fresh run: the clock and the sequence are forgotten, the late count stays.
void start_afresh(SoundSchedule& state, std::uint64_t reader) {
  const std::uint64_t late = state.late;
  state = SoundSchedule{};
  state.late = late;
  state.reader = reader;
}

}  // namespace

Instant PlayItem::due() const {
  return std::visit([](const auto& item) { return item.due; }, value);
}

std::vector<PlayItem> schedule(SoundSchedule& state, SoundPacket packet, media::Duration delay) {
  std::vector<PlayItem> items;
  if (state.seen && packet.reader < state.reader) {
    ++state.late;
    return items;
  }
  // This clears `seen`, so the sequence checks below are skipped and the packet is taken as the
  // first of its run.
  if (state.seen && packet.reader > state.reader) start_afresh(state, packet.reader);
  if (!state.seen) state.reader = packet.reader;

  if (state.seen) {
    // Read as signed 16 bits, the difference survives the wrap: expected 65535, received 1 gives 2
    // lost frames.
    const auto diff = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(packet.sequence - state.next_sequence));
    if (diff < -REANCHOR_BEHIND) {
      start_afresh(state, packet.reader);
    } else if (diff < 0) {
      ++state.late;
      return items;
    } else {
      // The packets lie diff + 1 frames apart: with 2 lost, a step of 2880 ticks gives a jump of
      // 0.
      const auto jump = static_cast<std::int32_t>(
          packet.rtp_time - state.last_rtp - static_cast<std::uint32_t>(diff + 1) * FRAME_TICKS);
      if (state.anchored && (jump > CLOCK_JUMP_TICKS || jump < -CLOCK_JUMP_TICKS)) {
        state.clock = media::PlayoutClock(media::SOUND_TICKS_PER_MS);
      } else if (diff >= 1 && diff <= MAX_CONCEALED_GAP && state.last_due) {
        for (int k = 1; k <= diff; ++k)
          items.push_back(PlayItem{PlayItem::Conceal{*state.last_due + k * FRAME}});
        state.last_due = items.back().due();
      }
    }
  }

  Instant due = state.clock.present_at(packet.rtp_time, packet.arrival, delay);
  if (state.last_due && due < *state.last_due) due = *state.last_due;
  items.push_back(PlayItem{PlayItem::Packet{std::move(packet.data), due}});
  state.seen = true;
  state.next_sequence = static_cast<std::uint16_t>(packet.sequence + 1);
  state.anchored = true;
  state.last_rtp = packet.rtp_time;
  state.last_due = due;
  return items;
}

}  // namespace zarnu::viewer::sound
