// What the engine's own tasks, threads and peer-connection callbacks tell its loop, over
// one unbounded channel, and how the loop handles it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "voice/commands/voice_event.hpp"
#include "voice/engine/clips.hpp"
#include "voice/engine/links.hpp"

namespace zarnu::voice::engine {

namespace note {

// The first four come from the voice-note recorder, the message player and the audio
// debug recorder.
using DebugWritten = clip_note::DebugWritten;
using NoteResult = clip_note::NoteResult;
using NoteLevel = clip_note::NoteLevel;
using MessageEnded = clip_note::MessageEnded;

struct LocalCandidate {
  CandidateInit candidate;
  uint64_t friend_id = 0;
  uint64_t generation = 0;
};
struct PeerState {
  uint64_t friend_id = 0;
  uint64_t generation = 0;
  uint8_t state = 0;  // 0 unspecified, 1 new, 2 connecting, 3 connected, 4 disconnected,
                      // 5 failed, 6 closed
};
struct Milestone {
  uint64_t friend_id = 0;
  uint64_t generation = 0;
  JoinMilestone milestone = JoinMilestone::LocalCandidate;
};

}  // namespace note

struct EngineNote {
  using Variant =
      std::variant<note::DebugWritten, note::NoteResult, note::NoteLevel, note::MessageEnded,
                   note::LocalCandidate, note::PeerState, note::Milestone>;
  Variant value;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> EngineNote(T&& v) : value(std::forward<T>(v)) {}
};

// A link's voice is still arriving when its last packet is this recent.
inline constexpr std::chrono::milliseconds HOLD_VOICE_WINDOW{1500};
// A connection the friend closed falls after this unless it is closed here or replaced.
inline constexpr std::chrono::milliseconds PEER_CLOSE_WAIT{2000};

// Handles one note on the loop.
boost::asio::awaitable<void> on_note(VoiceEngine& engine, EngineNote note);
// A connection's state change: the link's phase, the hold rule, the sender's payload
// types once connected, an ICE restart once fallen.
boost::asio::awaitable<void> on_peer_state(VoiceEngine& engine, uint64_t friend_id,
                                           uint64_t generation, uint8_t state);

}  // namespace zarnu::voice::engine
