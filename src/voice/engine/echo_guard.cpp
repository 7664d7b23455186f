// The 50 ms tick of the open call audio: the microphone meter, whether the microphone
// hears the speakers, who is speaking; the join timing of each link; notices.
#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "voice/engine/engine.hpp"

namespace zarnu::voice::engine {

namespace ev = commands::event;
using namespace std::chrono_literals;

namespace {

constexpr float METER_FLOOR_DB = -90.0f;
constexpr uint32_t LAG_STEP_MS = 20;
constexpr Clock::duration LEAK_CLEAR = 500ms;
constexpr float DUCKING_DB = -1.0f;
constexpr float SPEECH_PROBABILITY = 0.5f;

// Indexed by the numeric value of a JoinMilestone, so the order must follow that enum.
constexpr std::array<std::string_view, JOIN_MILESTONES> MILESTONE_NAMES = {
    "local_candidate", "remote_description", "remote_candidate", "gathered", "ice", "dtls",
    "first_audio"};

float meter_db(float level) {
  // Written as a negation so that NaN takes the floor too, like zero and less. A level of 0.1
  // gives -20 dB; 0.00001 would give -100 dB and is raised to -90.
  if (!(level > 0.0f)) return METER_FLOOR_DB;
  return std::max(20.0f * std::log10(level), METER_FLOOR_DB);
}

commands::UserId user_id(uint64_t id) {
  return commands::UserId{static_cast<int64_t>(id)};
}

bool held(const std::optional<Clock::time_point>& last, Clock::time_point now,
          Clock::duration hold) {
  return last && now - *last < hold;
}

}  // namespace

void echo_guard_tick(VoiceEngine& engine) {
  auto& a = engine.audio;
  if (!a.call_audio) return;
  const auto& stats = a.call_audio->pipeline.stats();
  if (!stats) return;
  const auto now = a.now();
  const auto& s = engine.settings;

  const float level = stats->mic_peak.load(std::memory_order_relaxed);
  const float voice = stats->voice_probability.load(std::memory_order_relaxed);

  // The count goes up whether or not the meter is wanted, and odd ticks report, so the meter is
  // sent about every 100 ms.
  if (const uint8_t tick = a.tick_count++; s.meter_wanted && tick % 2 == 1)
    emit(engine,
         ev::MicMeter{meter_db(level), voice, stats->mic_gain_db.load(std::memory_order_relaxed)});

  const bool leaking = stats->echo_path.load(std::memory_order_relaxed);
  const uint32_t lag = stats->echo_delay_ms.load(std::memory_order_relaxed);
  const auto report = [&](uint32_t lag_ms, bool on) {
    log::debug(TARGET, "echo guard",
               {{"leaking", on},
                {"lag_ms", lag_ms},
                {"r", stats->echo_correlation.load(std::memory_order_relaxed)}});
    emit(engine, ev::MicHearsSpeakers{lag_ms, on});
  };
  if (leaking) {
    a.last_leaking = now;
    // Takes the smaller from the larger, as an unsigned difference would otherwise wrap. The
    // comparison is with the last lag reported, so a slow drift adds up: after 60 ms, 70 is passed
    // over and 80 is reported.
    const uint32_t step =
        lag > a.reported_lag_ms ? lag - a.reported_lag_ms : a.reported_lag_ms - lag;
    if (!a.hears_speakers || step >= LAG_STEP_MS) {
      a.hears_speakers = true;
      a.reported_lag_ms = lag;
      report(lag, true);
    }
  } else if (a.hears_speakers && !held(a.last_leaking, now, LEAK_CLEAR)) {
    // The leak must have been absent for 500 ms, so short gaps do not switch the report off and
    // on. The last reported lag goes with it.
    a.hears_speakers = false;
    report(a.reported_lag_ms, false);
  }

  // Keeps sound from the speakers from counting as the user's own speech. With the echo guard on,
  // that is while the guard turns the microphone down by more than 1 dB; with it off, while there
  // is a leak.
  const bool suppressed =
      s.echo_guard ? stats->echo_guard_db.load(std::memory_order_relaxed) < DUCKING_DB : leaking;
  bool speaking;
  if (!s.silenced && a.use.call && !s.deafened && !suppressed && level > s.speak_threshold &&
      voice >= SPEECH_PROBABILITY) {
    a.last_spoke = now;
    speaking = true;
  } else {
    // Bridges short pauses in speech. Muting takes this branch too, so the flag falls once the
    // hold since the last speech has run out.
    speaking = held(a.last_spoke, now, s.speak_hold);
  }
  if (speaking != a.speaking) {
    a.speaking = speaking;
    emit(engine, ev::Speaking{std::nullopt, speaking});
  }

  // Gathered first, so that emit is not called while the links are being walked.
  std::vector<ev::Speaking> changes;
  for (auto& [id, link] : engine.links.links) {
    // A link that is not connected or receives nothing counts as quiet, but the hold still has to
    // run out before the friend stops speaking.
    bool loud = false;
    if (link.state == commands::LinkPhase::Connected && link.recv)
      loud = link.recv->mix.peak.load(std::memory_order_relaxed) > s.speak_threshold;
    if (loud) link.last_heard = now;
    const bool now_speaking = loud || held(link.last_heard, now, s.speak_hold);
    if (now_speaking == link.speaking) continue;
    link.speaking = now_speaking;
    changes.push_back(ev::Speaking{user_id(id), now_speaking});
  }
  for (auto& change : changes) emit(engine, std::move(change));
}

void record_join_milestone(VoiceEngine& engine, uint64_t friend_id, JoinMilestone milestone) {
  auto it = engine.links.links.find(friend_id);
  if (it == engine.links.links.end()) return;
  auto& link = it->second;
  for (const auto& [seen, at] : link.milestones)
    if (seen == milestone) return;
  const auto now = engine.audio.now();
  // Measured from the start of the link, and zero if the clock reads earlier than that. A repeated
  // milestone has already returned above, so the first time stands.
  link.milestones.emplace_back(milestone,
                               now > link.started_at ? now - link.started_at : Clock::duration{});
  // First audio triggers the one log line, with the milestones so far in order of arrival; a later
  // one is stored but not logged.
  if (milestone != JoinMilestone::FirstAudio) return;

  std::string line = "join timing";
  for (const auto& [seen, at] : link.milestones)
    fmt::format_to(std::back_inserter(line), " {}={}ms",
                   MILESTONE_NAMES[static_cast<std::size_t>(seen)],
                   std::chrono::duration_cast<std::chrono::milliseconds>(at).count());
  log::info(TARGET, line, {{"user", friend_id}, {"role", link.caller ? "caller" : "callee"}});
}

void notice(VoiceEngine& engine, std::optional<uint64_t> friend_id, std::string text) {
  log::warn(TARGET, "voice",
            {{"user", friend_id ? fmt::format("{}", *friend_id) : std::string("none")},
             {"message", text}});
  emit(engine,
       ev::Notice{friend_id ? std::optional(user_id(*friend_id)) : std::nullopt, std::move(text)});
}

}  // namespace zarnu::voice::engine
