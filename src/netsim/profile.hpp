// The network impairment profile: the parsed text of ZARNU_NET_IMPAIR and its text form.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarnu::netsim {

// Which datagrams are impaired: received only, sent only, or both.
enum class ImpairDir : std::uint8_t { In, Out, Both };

// "In", "Out", "Both".
std::string_view dir_name(ImpairDir dir);

struct ImpairProfile {
  // (start, length) in seconds from the moment of arming; every datagram is dropped inside.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blackouts;
  std::uint64_t seed = 1;
  float loss = 0;             // percent, 0..100
  float burst = 1;            // mean run length of losses, at least 1
  std::uint32_t delay = 0;    // ms
  std::uint32_t jitter = 0;   // ms, upper bound of a random extra delay
  float dup = 0;              // percent, 0..100
  std::uint32_t rate = 0;     // kbit/s; 0: no limit
  std::uint32_t queue = 200;  // ms the simulated link queues before it drops
  bool ws = false;
  ImpairDir dir = ImpairDir::Both;

  // Comma-separated key=value knobs; the error text names the item in back quotes.
  static std::expected<ImpairProfile, std::string> parse(std::string_view text);

  // True when the profile asks for nothing: no loss, delay, jitter, dup, rate or blackout.
  bool is_empty() const;

  // "loss 5% (bursts of 3), delay 40+20 ms, dup 0%, blackout 60+10 s, dir Both, seed 1".
  std::string text() const;

  bool operator==(const ImpairProfile&) const = default;
};

}  // namespace zarnu::netsim
