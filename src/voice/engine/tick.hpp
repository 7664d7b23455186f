// The engine's one-second tick: level corrections, the relay server's silence, the call
// audio's health, held links, redundant audio, voice protection, the uplink economy, the
// links' statistics and routes, and the voice-first share.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <peerlink/peer_connection/stats.hpp>

#include "audio/pipeline_stats.hpp"
#include "voice/commands/voice_event.hpp"
#include "voice/upkeep/economy.hpp"
#include "voice/upkeep/health.hpp"
#include "voice/upkeep/loss_tap.hpp"
#include "voice/upkeep/tick.hpp"

namespace zarnu::voice::engine {

struct VoiceEngine;
struct PeerLink;

// The system's default input and output device names.
using DefaultDeviceNames = std::pair<std::optional<std::string>, std::optional<std::string>>;

// What only the tick keeps between seconds. The values other parts of the engine read
// live with them: the remembered gains and relay sets with the links, the echo report,
// economy flag, voice protection and last default input with the audio.
struct TickState {
  upkeep::TurnWatch turn;
  upkeep::health::HealthState health;
  upkeep::health::StallWatch stalls;
  upkeep::TenSecondWindow summary;
  upkeep::GlitchWindow mic_glitches;
  upkeep::GlitchWindow speaker_glitches;
  upkeep::LossProtection protection;
  upkeep::uplink::EconomyGate economy;
  upkeep::uplink::UplinkGuard guard;
  // The last "upload cannot keep up" status.
  commands::event::UplinkEconomy uplink;
  // Friend id → the link's last known round trip, ms.
  std::map<uint64_t, uint32_t> rtts;
  // Friend id → the report ring of the link's loss tap (`loss_tap_ring`).
  std::map<uint64_t, std::shared_ptr<upkeep::rtcp::ReportRing>> loss_taps;

  // Where the tick reads the outside world; empty: the process's own sources.
  std::function<uint64_t()> turn_timeouts;
  std::function<std::expected<DefaultDeviceNames, std::string>()> default_devices;
  std::function<std::string()> foreground;
  std::function<boost::asio::awaitable<
      std::expected<peerlink::peer_connection::StatsReport, std::string>>(PeerLink&)>
      stats_query;
};

// The loop's one-second arm.
boost::asio::awaitable<void> run_one_second_tick(VoiceEngine& engine);

// Turns the uplink economy on or off: every link's shared RED cell, and while the pipeline
// runs its loss protection and bitrate. The same state again changes nothing.
void set_economy(VoiceEngine& engine, bool on);

// Forgets the audio health of call audio that stopped: the watchers' windows, pending
// instants and hint, so the next devices are judged afresh. True when a hint was shown.
bool reset_audio_health(TickState& tick);

// A fresh report ring for the friend's new link, kept for the tick; the link's loss tap
// (`upkeep::rtcp::register_loss_tap`) writes it.
std::shared_ptr<upkeep::rtcp::ReportRing> loss_tap_ring(VoiceEngine& engine, uint64_t friend_id);

// The engine's copy of the pipeline's statistics with the send thread's stalls.
commands::AudioStats audio_stats(const audio::pipeline::PipelineStats& pipeline,
                                 uint64_t send_stalls, uint64_t longest_stall_us);

}  // namespace zarnu::voice::engine
