// The one-second tick on an engine record with a virtual clock: the scripted audio opener,
// links as the links would hold them, and the tick's outside sources replaced (TURN count,
// default devices, the application in front, each link's statistics report).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "voice_engine/call_audio_fixture.hpp"

namespace zarnu::voice::engine::testing {

namespace pcn = peerlink::peer_connection;

// A statistics report with one nominated pair between candidates of these kinds.
inline pcn::StatsReport route_report(peerlink::ice::CandidateType local,
                                     peerlink::ice::CandidateType remote, double rtt_s) {
  pcn::StatsReport r;
  const auto add = [&](std::string id, pcn::StatsEntry e) {
    r.ids.push_back(id);
    r.entries.insert_or_assign(std::move(id), std::move(e));
  };
  const auto candidate = [](bool local, std::string address, uint16_t port,
                            peerlink::ice::CandidateType type) {
    pcn::CandidateStats c;
    c.local = local;
    c.address = std::move(address);
    c.port = port;
    c.candidate_type = type;
    return c;
  };
  pcn::CandidatePairStats pair;
  pair.local_candidate_id = "L1";
  pair.remote_candidate_id = "R1";
  pair.state = pcn::StatsPairState::Succeeded;
  pair.nominated = true;
  pair.current_round_trip_time = rtt_s;
  add("L1", candidate(true, "10.0.0.2", 4000, local));
  add("P1", pair);
  add("R1", candidate(false, "10.0.0.3", 4001, remote));
  return r;
}

class TickFixture : public AudioFixture {
 protected:
  TickFixture() {
    engine.tick.turn_timeouts = [this] { return turn_timeouts; };
    engine.tick.default_devices = [this]() -> std::expected<DefaultDeviceNames, std::string> {
      if (!default_names) return std::unexpected(std::string("no audio owner"));
      return *default_names;
    };
    engine.tick.foreground = [] { return std::string("test"); };
    engine.tick.stats_query = [this](PeerLink& link)
        -> boost::asio::awaitable<std::expected<pcn::StatsReport, std::string>> {
      for (const auto& [id, l] : engine.links.links)
        if (&l == &link)
          if (auto it = reports.find(id); it != reports.end()) co_return it->second;
      co_return std::unexpected(std::string("no report"));
    };
  }

  // Opens the call's audio on the default devices with a real microphone.
  void open_call_audio() {
    set_audio_use(engine, AudioUseEvent::CallStart, devices(std::nullopt, std::nullopt));
    ASSERT_TRUE(engine.audio.call_audio);
    (void)events();
    (void)pipeline_commands(opened.size() - 1);
  }

  audio::pipeline::PipelineStats& stats() { return *opened.back().stats; }

  // One second later, with the devices' callbacks and the pipeline running on.
  void second() {
    advance(1s);
    if (engine.audio.call_audio) {
      audio::pipeline::bump(stats().frames_processed, 100);
      audio::pipeline::bump(stats().mic_callbacks, 100);
      audio::pipeline::bump(stats().output_callbacks, 100);
    }
    boost::asio::co_spawn(io, run_one_second_tick(engine), boost::asio::detached);
    io.run();
    io.restart();
  }

  // Our voice's loss at the friend as the friend reports it: lost of 100 packets.
  void friend_loses(uint64_t friend_id, int32_t lost) {
    auto ring = loss_tap_ring(engine, friend_id);
    peerlink::proto::rtcp::ReceptionReport block;
    block.last_sequence_number = 1000;
    ring->record(block);
    block.last_sequence_number = 1100;
    block.total_lost = static_cast<uint32_t>(lost);
    ring->record(block);
  }

  template <class T>
  static std::vector<T> of(const std::vector<VoiceEvent>& all) {
    std::vector<T> out;
    for (const auto& e : all)
      if (const auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
    return out;
  }

  // The values of the pipeline's LossProtection and Bitrate commands, in order.
  std::vector<uint32_t> protection_and_bitrate(std::size_t n) {
    std::vector<uint32_t> out;
    for (const auto& c : pipeline_commands(n)) {
      if (const auto* p = std::get_if<pc::LossProtection>(&c)) out.push_back(p->percent);
      if (const auto* b = std::get_if<pc::Bitrate>(&c)) out.push_back(b->bits_per_second);
    }
    return out;
  }

  uint64_t turn_timeouts = 0;
  std::optional<DefaultDeviceNames> default_names;
  std::map<uint64_t, pcn::StatsReport> reports;
};

}  // namespace zarnu::voice::engine::testing
