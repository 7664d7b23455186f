#pragma once

// The per-second verdicts of the voice engine's tick that depend only on numbers: each
// keeps its own small state and says what the tick should log, emit or send.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "voice/commands/voice_event.hpp"

namespace zarnu::voice::upkeep {

using commands::AudioStats;
using commands::LinkRoute;
using commands::UserId;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The relay server's silence: true once per rise of the process-wide count of timed-out
// TURN transactions, however far it rose.
class TurnWatch {
 public:
  bool update(std::uint64_t timeouts);
  std::uint64_t baseline() const { return baseline_; }

 private:
  std::uint64_t baseline_ = 0;
};

// The longest microphone-callback gap of the last second, in ms, when it is 50 ms or more.
std::optional<std::uint64_t> capture_pause_ms(std::uint64_t gap_us);

// The ten-second glitch summary: every 10 s, the growth of the counters (the largest
// values as they stand) when underruns, overruns, late frames or drift drops grew.
class TenSecondWindow {
 public:
  static constexpr Clock::duration PERIOD = std::chrono::seconds(10);
  std::optional<AudioStats> update(const AudioStats& stats, Instant now);

 private:
  std::optional<Instant> start_;
  AudioStats at_start_;
};

// A glitch counter's rate over windows of 10 s.
class GlitchWindow {
 public:
  static constexpr Clock::duration PERIOD = std::chrono::seconds(10);
  struct Rate {
    std::uint64_t count = 0;
    double per_minute = 0.0;
  };
  std::optional<Rate> update(std::uint64_t counter, Instant now);

 private:
  std::optional<Instant> start_;
  std::uint64_t at_start_ = 0;
};

// What the tick tells the window about the echo canceller: off below 6 dB of echo return
// loss enhancement, else on with the figure in steps of 5 dB (at least 5).
class EchoReport {
 public:
  // The new report when it differs from the last one.
  std::optional<commands::event::EchoCancelling> update(float erle_db);

  static commands::event::EchoCancelling judge(float erle_db);

 private:
  commands::event::EchoCancelling last_{0, 0};
};

// The Opus encoder's expected loss: up at once, down only after ten lower readings in a
// row (to the highest of them).
class LossProtection {
 public:
  static constexpr std::uint8_t START = 10;
  static constexpr std::uint8_t MAX = 25;
  static constexpr std::uint32_t LOWER_READINGS = 10;

  // `worst` is the largest loss over the friends (0..1); none when no friend reports.
  // The new percentage when it changed.
  std::optional<std::uint8_t> update(std::optional<double> worst);

  static std::uint8_t target(double worst);
  std::uint8_t current() const { return current_; }
  // What the pipeline gets: nothing is spent on protection while the economy is on.
  std::uint8_t sent(bool economy_on) const { return economy_on ? 0 : current_; }

 private:
  std::uint8_t current_ = START;
  std::uint32_t lower_count_ = 0;
  std::uint8_t pending_ = 0;
};

// When the friend's packets last arrived: the link's received count at the last tick
// (0 when the link opens) and the instant it last changed.
struct PacketClock {
  std::uint64_t count = 0;
  std::optional<Instant> at;
};

// A held link falls once its friend's voice has stopped for 1.5 s too; the clock is
// updated from the link's received-packet count either way.
bool held_link_falls(PacketClock& clock, std::uint64_t received, bool held, Instant now);

// The friends whose last known route went through a relay, in this run and as the
// ordered set the main window keeps in the settings.
class RelayBook {
 public:
  explicit RelayBook(std::set<UserId> remembered = {}) : remembered_(std::move(remembered)) {}
  // The remembered set's members (ascending) when it changed.
  std::optional<std::vector<UserId>> update(UserId user, const LinkRoute& route);

  bool relayed_this_run(UserId user) const { return this_run_.contains(user); }
  const std::set<UserId>& remembered() const { return remembered_; }

 private:
  std::set<UserId> this_run_;
  std::set<UserId> remembered_;
};

// The candidate kinds last logged for a link; true (and stored) when the route's differ.
bool route_kinds_changed(std::optional<std::pair<std::uint8_t, std::uint8_t>>& logged,
                         const LinkRoute& route);

// Whether the system's default devices moved away from those the call opened.
struct DefaultDevices {
  bool input_follows_default = false;
  bool input_is_device = false;  // a real input device (not a test source)
  std::optional<std::string> opened_input;
  bool output_follows_default = false;
  std::optional<std::string> opened_output;
};
struct DevicesMoved {
  bool input = false;
  bool output = false;
  bool any() const { return input || output; }
};
DevicesMoved devices_moved(const DefaultDevices& call, const std::optional<std::string>& input,
                           const std::optional<std::string>& output);

// In speakers-only mode: a different default input is worth a retry when it has a name.
// `last` is updated to the new name (or its absence); true when a retry is due.
bool new_default_microphone(std::optional<std::string>& last,
                            const std::optional<std::string>& input);

}  // namespace zarnu::voice::upkeep
