#include "app/voice_note/notes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "attachments/attachments.hpp"
#include "audio/clip.hpp"
#include "log/log.hpp"

namespace zarnu::app::voice_note {

namespace {

constexpr float FLOOR_DB = -60;
constexpr float FLAT_BAR = 3;
constexpr float BAR_RISE = 21;

std::uint32_t whole_ms(Instant from, Instant to) {
  if (to <= from) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return static_cast<std::uint32_t>(
      std::min<long long>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// round(duration × clamp(position ÷ 159, 0, 1)), halves away from zero.
std::uint32_t seek_start(std::uint32_t duration_ms, float position) {
  const double fraction = std::clamp(double(position) / double(SEEK_SPAN), 0.0, 1.0);
  const double ms = std::round(double(duration_ms) * fraction);
  if (!(ms > 0)) return 0;
  if (ms >= double(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

}  // namespace

// ---- recorder ----

Effects VoiceNotes::start_recording(Instant now) {
  if (!std::holds_alternative<recorder::Idle>(recorder)) return {};
  notice.reset();
  level.reset();
  recorder = recorder::Recording{now};
  return {effect::StartRecording{}};
}

Effects VoiceNotes::finish_recording() {
  if (!recording()) return {};
  recorder = recorder::Finishing{};
  return {effect::FinishRecording{}};
}

Effects VoiceNotes::cancel_recording() {
  if (!recording() && !std::holds_alternative<recorder::Finishing>(recorder)) return {};
  recorder = recorder::Idle{};
  return {effect::CancelRecording{}};
}

Effects VoiceNotes::on_recorded(std::expected<Recorded, std::string> result) {
  if (!recording() && !std::holds_alternative<recorder::Finishing>(recorder)) return {};
  level.reset();
  if (!result) {
    recorder = recorder::Idle{};
    notice = fmt::format("Voice message not recorded: {}.", result.error());
    return {};
  }
  if (result->duration_ms < MIN_SEND_MS) {
    recorder = recorder::Idle{};
    notice = "Too short to send.";
    return {};
  }
  recorder = recorder::Uploading{};
  kept_waveform = std::move(result->waveform);
  return {effect::Upload{std::move(result->ogg)}};
}

Effects VoiceNotes::on_uploaded(std::expected<net::proto::Attachment, std::string> result) {
  if (!std::holds_alternative<recorder::Uploading>(recorder)) return {};
  recorder = recorder::Idle{};
  std::optional<std::vector<std::uint8_t>> kept = std::exchange(kept_waveform, std::nullopt);
  if (!result) {
    notice = std::move(result.error());
    return {};
  }
  if (kept) store_waveform(result->id, std::move(*kept));
  return {effect::Send{result->id}};
}

void VoiceNotes::on_level(float db) {
  if (recording()) level = db;
}

float VoiceNotes::meter_db() const {
  if (!recording() || !level || std::isnan(*level)) return FLOOR_DB;
  return std::clamp(*level, FLOOR_DB, 0.0f);
}

std::optional<std::chrono::milliseconds> VoiceNotes::recording_elapsed(Instant now) const {
  const auto* r = std::get_if<recorder::Recording>(&recorder);
  if (r == nullptr) return std::nullopt;
  return std::chrono::milliseconds(whole_ms(r->since, now));
}

// ---- player ----

Effects VoiceNotes::toggle_play(const AttachmentId& id, bool cached) {
  const auto* loading = std::get_if<player::Loading>(&player);
  const auto* playing = std::get_if<player::Playing>(&player);
  if ((loading && loading->id == id) || (playing && playing->id == id)) {
    player = player::None{};
    return {effect::Stop{}};
  }
  return load_or_play(id, 0, cached);
}

Effects VoiceNotes::load_or_play(const AttachmentId& id, std::uint32_t start_ms, bool cached) {
  notice.reset();
  player = player::Loading{id, start_ms};
  if (cached) return {effect::Play{id, start_ms}};
  return {effect::Fetch{id}};
}

Effects VoiceNotes::on_loaded(const AttachmentId& id, std::optional<std::string> error) {
  const auto* loading = std::get_if<player::Loading>(&player);
  if (loading == nullptr || loading->id != id) return {};
  if (error) {
    player = player::None{};
    notice = fmt::format("Could not load the voice message: {}.", *error);
    return {};
  }
  return {effect::Play{id, loading->start_ms}};
}

void VoiceNotes::mark_playing(const AttachmentId& id, std::uint32_t duration_ms, Instant now) {
  const auto* loading = std::get_if<player::Loading>(&player);
  if (loading == nullptr || loading->id != id) return;
  player = player::Playing{id, now, duration_ms, loading->start_ms};
}

void VoiceNotes::on_playback_ended(const AttachmentId& id,
                                   const std::optional<std::string>& error) {
  const auto* loading = std::get_if<player::Loading>(&player);
  const auto* playing = std::get_if<player::Playing>(&player);
  if (!(loading && loading->id == id) && !(playing && playing->id == id)) return;
  player = player::None{};
  if (error) notice = fmt::format("Could not play the voice message: {}.", *error);
}

std::optional<PlayState> VoiceNotes::state_of(const AttachmentId& id, Instant now) const {
  if (const auto* loading = std::get_if<player::Loading>(&player); loading && loading->id == id)
    return PlayState{true, 0};
  const auto* playing = std::get_if<player::Playing>(&player);
  if (playing == nullptr || playing->id != id) return std::nullopt;
  const double played = double(playing->start_ms) + double(whole_ms(playing->started, now));
  const double of = std::max<double>(playing->duration_ms, 1);
  return PlayState{false, static_cast<float>(std::min(played / of, 1.0))};
}

// ---- seek pointer ----

Effects VoiceNotes::seek(const AttachmentId& id, std::uint8_t phase, float position,
                         std::uint32_t duration_ms, bool cached) {
  const bool own = pointer && pointer->id == id;
  if (phase == SEEK_MOVE) {
    if (own)
      pointer->position = position;
    else
      pointer = Pointer{id, duration_ms, position, false};
    return {};
  }
  if (phase == SEEK_RELEASE || phase == SEEK_EXIT) {
    std::optional<Pointer> taken = std::exchange(pointer, std::nullopt);
    if (!taken || taken->id != id) return {};
    Effects effects;
    if (taken->armed)
      effects = load_or_play(id, seek_start(taken->duration_ms, taken->position), cached);
    if (phase == SEEK_RELEASE) {
      taken->armed = false;
      pointer = std::move(*taken);
    }
    return effects;
  }
  if (own) pointer->armed = true;
  return {};
}

const Pointer* VoiceNotes::scrub_of(const AttachmentId& id) const {
  if (pointer && pointer->id == id && pointer->armed) return &*pointer;
  return nullptr;
}

std::optional<float> VoiceNotes::shown_progress(const AttachmentId& id, Instant now) const {
  if (const Pointer* p = scrub_of(id)) return std::clamp(p->position / SEEK_SPAN, 0.0f, 1.0f);
  const auto state = state_of(id, now);
  if (!state || state->loading) return std::nullopt;
  return state->progress;
}

// ---- waveforms ----

void VoiceNotes::store_waveform(const AttachmentId& id, std::vector<std::uint8_t> levels) {
  if (waveforms.size() >= MAX_WAVEFORMS) {
    waveforms.clear();
    asked.clear();
  }
  asked.insert(id);
  waveforms.insert_or_assign(id, std::move(levels));
}

const std::vector<std::uint8_t>* VoiceNotes::waveform_of(const AttachmentId& id) const {
  const auto it = waveforms.find(id);
  return it == waveforms.end() ? nullptr : &it->second;
}

void VoiceNotes::on_waveform(const AttachmentId& id,
                             std::expected<std::vector<std::uint8_t>, std::string> result) {
  if (result) {
    store_waveform(id, std::move(*result));
    return;
  }
  log::debug(TARGET, "no waveform for this voice message",
             {{"id", id.value}, {"error", result.error()}});
}

std::vector<AttachmentId> VoiceNotes::waveforms_to_fetch(
    std::span<const net::proto::Message> messages, std::size_t n, float x) {
  std::vector<AttachmentId> out;
  const std::vector<std::size_t> order =
      attachments::outward_order(std::min(n, messages.size()), x);
  const std::size_t walk = std::min(order.size(), PREFETCH_MESSAGES);
  for (std::size_t i = 0; i < walk && out.size() < PREFETCH_WAVEFORMS; ++i) {
    for (const net::proto::Attachment& a : messages[order[i]].attachments) {
      if (!attachments::is_audio(a) || !lacks_waveform(a.id)) continue;
      if (asked.insert(a.id).second) out.push_back(a.id);
      if (out.size() == PREFETCH_WAVEFORMS) break;
    }
  }
  return out;
}

// ---- clip cache ----

void VoiceClipCache::insert(const AttachmentId& id, Bytes bytes) {
  if (clips.size() >= MAX_CLIPS) clips.clear();
  clips.insert_or_assign(id, std::move(bytes));
}

Bytes VoiceClipCache::get(const AttachmentId& id) const {
  const auto it = clips.find(id);
  return it == clips.end() ? nullptr : it->second;
}

// ---- view calculations ----

std::vector<float> waveform_bars(const std::vector<std::uint8_t>* levels, std::size_t count) {
  if (levels == nullptr || levels->empty()) return std::vector<float>(count, FLAT_BAR);
  std::vector<std::uint8_t> peaks = audio::clip::waveform_peaks(*levels, count);
  std::vector<float> bars;
  bars.reserve(count);
  for (const std::uint8_t v : peaks) bars.push_back(FLAT_BAR + float(v) * BAR_RISE / 255.0f);
  return bars;
}

std::size_t bars_covered(float fraction, std::size_t count) {
  const float f = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
  return static_cast<std::size_t>(std::floor(f * float(count) + 0.5f));
}

std::string duration_text(std::uint64_t ms) {
  return fmt::format("{}:{:02}", ms / 60'000, ms / 1000 % 60);
}

}  // namespace zarnu::app::voice_note
