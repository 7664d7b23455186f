// The engine's state while a pipeline is live, and how its handlers gather effects; shared
// by the engine's sources only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/engine/engine.hpp"

namespace zarnu::stream::engine {

namespace ev = commands::stream_event;

// One lambda per alternative of a visit; with no catch-all a new alternative fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// What the engine keeps of a route to tell a change from the same route again.
struct RouteKey {
  rtc_stats::CandidateKind local = rtc_stats::CandidateKind::Unknown;
  rtc_stats::CandidateKind remote = rtc_stats::CandidateKind::Unknown;
  std::int64_t code = -1;
  std::uint64_t number = 0;
  bool operator==(const RouteKey&) const = default;
};

struct Engine::Entry {
  std::shared_ptr<ViewerConnection> connection;
  std::uint64_t sequence = 0;
  bool answered = false;
  std::vector<std::string> buffered;  // candidates that came before the answer
};

// What a Start keeps until its pipeline has started.
struct Engine::Starting {
  std::uint64_t generation = 0;
  config::IceConfig ice;
  UserId me;
  config::EncoderTarget target;
  config::CodecChoice pin = config::CodecChoice::Auto;
};

struct Engine::Live {
  std::uint64_t generation = 0;
  config::IceConfig ice;
  UserId me;
  config::EncoderTarget target;
  config::CodecChoice pin = config::CodecChoice::Auto;
  bool window = false;
  commands::SoundState sound;
  std::optional<adapt::Ladder> ladder;
  starve::StarveState judge;
  starve::DropTracker drops;
  std::map<std::int64_t, Entry> links;
  std::map<std::int64_t, std::uint64_t> building;  // the link sequence each build waits for
  std::map<std::int64_t, bool> av1;                // each viewer's answer: did it take AV1
  // What was last sent, to send only changes.
  std::string live_encoder;
  std::uint32_t live_width = 0;
  std::uint32_t live_height = 0;
  std::uint32_t live_fps = 0;
  std::optional<std::string> note;
  std::optional<starve::Verdict> reported;
  std::map<std::int64_t, RouteKey> routes;
  std::optional<ev::Codec> codec;
  PipelineTotals previous;
  std::uint32_t ticks = 0;
  std::uint32_t route_ticks = 0;
  Instant next_tick;
};

// The effects of one input, in order.
class Engine::Out {
 public:
  void emit(StreamEvent event) { effects_.emplace_back(effect::Emit{std::move(event)}); }
  void send(tx::FanoutMsg msg) { effects_.emplace_back(effect::Fanout{std::move(msg)}); }
  void close(std::shared_ptr<ViewerConnection> connection) {
    if (connection) effects_.emplace_back(effect::Close{std::move(connection)});
  }
  void add(Effect effect) { effects_.push_back(std::move(effect)); }
  Output done(const Engine& engine) && { return {std::move(effects_), engine.deadline()}; }

 private:
  std::vector<Effect> effects_;
};

}  // namespace zarnu::stream::engine
