// The engine's voice links: one peer connection per friend in the call, how they open and
// close, their event handler, and the signalling over them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace zarnu::voice::engine {

struct VoiceEngine;

// One friend's link.
struct PeerLink {};

// Every link of the engine and the per-friend state links keep between calls.
struct LinkSet {
  std::map<uint64_t, PeerLink> links;
  uint64_t link_generation = 0;
};

boost::asio::awaitable<std::expected<void, std::string>> call_afresh(VoiceEngine& engine,
                                                                     uint64_t friend_id);
boost::asio::awaitable<std::expected<void, std::string>> restart_ice(VoiceEngine& engine,
                                                                     uint64_t friend_id,
                                                                     bool asked);
boost::asio::awaitable<void> remote_offer(VoiceEngine& engine, uint64_t from, std::string sdp);
boost::asio::awaitable<void> remote_answer(VoiceEngine& engine, uint64_t from, std::string sdp);
boost::asio::awaitable<void> remote_candidate(VoiceEngine& engine, uint64_t from,
                                              std::string candidate_json);
boost::asio::awaitable<void> close_link(VoiceEngine& engine, uint64_t friend_id);
boost::asio::awaitable<void> hang_up_all(VoiceEngine& engine);

}  // namespace zarnu::voice::engine
