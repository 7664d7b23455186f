// Test network impairment: the process-wide armed profile and the fate of each datagram
// that passes a wrapped peer-connection socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "netsim/profile.hpp"

namespace zarnu::netsim {

inline constexpr std::string_view TARGET = "zarnu_client::voice::sockets";

// XORed into the seed to give the random state.
inline constexpr std::uint64_t SEED_MIX = 0x9E3779B97F4A7C15ull;
// Takes the place of a zero random state, on which xorshift would stay at 0 for ever (every
// draw 0: any loss dropping everything, any dup doubling everything).
inline constexpr std::uint64_t ZERO_STATE = 0x853C49E6748FEA9Bull;

// The random state a seed gives.
std::uint64_t random_state(std::uint64_t seed);

enum class Direction : std::uint8_t { Sent, Received };

struct DatagramFate {
  enum class Kind : std::uint8_t { Pass, Drop, Deliver };
  Kind kind = Kind::Pass;
  std::uint32_t delay = 0;  // ms; Deliver only
  std::uint8_t copies = 1;  // 1 or 2; Deliver only

  static DatagramFate pass() { return {}; }
  static DatagramFate drop() { return {Kind::Drop, 0, 1}; }
  static DatagramFate deliver(std::uint32_t delay_ms, std::uint8_t n) {
    return {Kind::Deliver, delay_ms, n};
  }
  // Pass, or Deliver at once with one copy: the datagram goes on untouched.
  bool untouched() const {
    return kind == Kind::Pass || (kind == Kind::Deliver && delay == 0 && copies == 1);
  }
  bool operator==(const DatagramFate&) const = default;
};

// The state that changes with every judged datagram; times are ms since arming.
class ImpairEngine {
 public:
  explicit ImpairEngine(const ImpairProfile& profile);

  // Drop or Deliver for a datagram of `length` bytes judged at `t_ms`.
  DatagramFate decide(std::uint64_t t_ms, std::size_t length);

  // One uniform draw in [0, 1) (xorshift64*, top 24 bits).
  double draw();

  bool limited;
  double busy_until = 0;
  std::uint32_t rate;
  std::uint32_t queue;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;  // [from, to)
  std::uint64_t random;
  float loss, burst;
  std::uint32_t delay, jitter;
  float dup;
  bool in_run = false;
};

// Reads, parses, logs and arms on the first call of the process (ZARNU_NET_IMPAIR; in the
// viewer ZARNU_NET_IMPAIR_VIEWER first); every later call gives the same result.
std::optional<ImpairProfile> profile(bool viewer);

// Installs a non-empty profile as the process's impairment; false when one is installed.
bool arm(const ImpairProfile& profile);

// The armed profile, or null; costs one atomic load.
const ImpairProfile* armed();

// True when datagrams of this direction are judged: armed, and the direction not excluded.
bool judges(Direction direction);

// The fate of one datagram of `length` bytes: Pass when nothing is armed or the direction is
// excluded.
DatagramFate fate(Direction direction, std::size_t length);

}  // namespace zarnu::netsim
