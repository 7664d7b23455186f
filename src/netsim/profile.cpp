/*
 * Turns comma-separated impairment knobs into an ImpairProfile and prints a profile back as one
 * readable line. parse walks the items, splits each at its first equals sign and hands numeric
 * values to read_float or read_unsigned, which take the whole text or refuse it. The first bad
 * item ends the parse with an error, so a caller gets no half-read profile. Percentages and burst
 * lengths out of range are clamped instead of refused. The line that text() writes is meant for
 * people and is not in the form parse reads.
 */
#include "netsim/profile.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace zarnu::netsim {

namespace {

// A decimal floating-point number: optional sign, digits with a fraction and an exponent,
// or "inf"/"infinity" (any case); a value beyond the float's range becomes infinity or 0.
// NaN is refused: it would pass every clamp and make the loss model meaningless.
std::optional<float> read_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A second sign is refused here because from_chars takes a leading minus itself: without this
  // check "+-5" would read as -5.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  float value = 0;
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // The number must use up the whole text, so "5%" is refused at the percent sign.
  if (end != last) return std::nullopt;
  // The text is a well-formed number that a float cannot hold, and from_chars leaves value
  // untouched in that case. Reading it again as a double tells too small from too large: 1e-50
  // fits a double and the cast makes it 0.
  if (ec == std::errc::result_out_of_range) {
    double wide = 0;
    auto [wend, wec] = std::from_chars(first, last, wide, std::chars_format::general);
    if (wend != last) return std::nullopt;
    if (wec == std::errc()) {
      value = static_cast<float>(wide);
    } else {
      // Beyond even a double: a negative exponent is a tiny number, anything else a huge one.
      const bool tiny =
          s.find("e-") != std::string_view::npos || s.find("E-") != std::string_view::npos;
      // For example, 1e-400 becomes 0 and 1e400 becomes infinity; the sign is put back at the end.
      value = tiny ? 0.0f : std::numeric_limits<float>::infinity();
    }
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (std::isnan(value)) return std::nullopt;
  return negative ? -value : value;
}

// An unsigned integer: an optional "+", then ASCII digits only, without overflow.
template <class T>
std::optional<T> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  if (!std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Overflow is refused, not wrapped: 4294967296 fails for a 32-bit knob but is a valid 64-bit
  // seed.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Infinity gives 100 and -5 gives 0. A NaN would come through unchanged, so this relies on
// read_float having refused it.
float clamp_percent(float v) {
  return std::clamp(v, 0.0f, 100.0f);
}

// Shortest decimal form without an exponent: 2.5, 0, 100.
std::string float_text(float v) {
  // Without an exponent the largest finite float takes 39 digits, so 64 bytes leave room to spare.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

}  // namespace

std::string_view dir_name(ImpairDir dir) {
  switch (dir) {
    case ImpairDir::In:
      return "In";
    case ImpairDir::Out:
      return "Out";
    case ImpairDir::Both:
      break;
  }
  return "Both";
}

std::expected<ImpairProfile, std::string> ImpairProfile::parse(std::string_view text) {
  ImpairProfile p;
  std::size_t pos = 0;
  // The bound is inclusive so that empty text and a trailing comma need no special case: at pos ==
  // size the substr is still valid and gives an empty item, which is skipped, and pos then moves
  // past the end.
  while (pos <= text.size()) {
    const std::size_t comma = std::min(text.find(',', pos), text.size());
    const std::string_view item = text::trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    // The error owns its text, since item is only a view into the caller's string.
    auto fail = [&](std::string_view message) {
      return std::unexpected(fmt::format("`{}`: {}", item, message));
    };
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return fail("expected key=value");
    const std::string_view key = text::trim(item.substr(0, eq));
    // Only the first equals sign splits, so "loss=5=6" has the value "5=6", which read_float
    // refuses.
    const std::string_view value = text::trim(item.substr(eq + 1));

    if (key == "loss") {
      auto v = read_float(value);
      if (!v) return fail("loss wants a percentage");
      p.loss = clamp_percent(*v);
    } else if (key == "burst") {
      auto v = read_float(value);
      if (!v) return fail("burst wants a mean run length");
      p.burst = std::max(*v, 1.0f);
    } else if (key == "delay") {
      auto v = read_unsigned<std::uint32_t>(value);
      if (!v) return fail("delay wants ms");
      p.delay = *v;
    } else if (key == "jitter") {
      auto v = read_unsigned<std::uint32_t>(value);
      if (!v) return fail("jitter wants ms");
      p.jitter = *v;
    } else if (key == "dup") {
      auto v = read_float(value);
      if (!v) return fail("dup wants a percentage");
      p.dup = clamp_percent(*v);
    } else if (key == "rate") {
      auto v = read_unsigned<std::uint32_t>(value);
      if (!v) return fail("rate wants kbps");
      p.rate = *v;
    } else if (key == "queue") {
      auto v = read_unsigned<std::uint32_t>(value);
      if (!v) return fail("queue wants ms");
      p.queue = *v;
    } else if (key == "blackout") {
      const std::size_t slash = value.find('/');
      if (slash == std::string_view::npos) return fail("blackout wants start_s/len_s");
      auto start = read_unsigned<std::uint32_t>(text::trim(value.substr(0, slash)));
      if (!start) return fail("blackout start wants seconds");
      auto length = read_unsigned<std::uint32_t>(text::trim(value.substr(slash + 1)));
      if (!length) return fail("blackout length wants seconds");
      // Each blackout knob adds a window, so "blackout=60/10,blackout=120/5" keeps both. A repeat
      // of another knob overwrites the earlier value.
      p.blackouts.emplace_back(*start, *length);
    } else if (key == "dir") {
      if (value == "in")
        p.dir = ImpairDir::In;
      else if (value == "out")
        p.dir = ImpairDir::Out;
      else if (value == "both")
        p.dir = ImpairDir::Both;
      else
        return fail("dir wants in, out or both");
    } else if (key == "seed") {
      auto v = read_unsigned<std::uint64_t>(value);
      if (!v) return fail("seed wants a number");
      p.seed = *v;
    } else if (key == "ws") {
      // Unlike the other knobs, this one has no error: any value but "true" or "1" reads as false.
      p.ws = value == "true" || value == "1";
    } else {
      return fail("unknown knob");
    }
  }
  return p;
}

// burst, queue, dir, seed and ws are not looked at, so "seed=7,ws=1" is still an empty profile.
bool ImpairProfile::is_empty() const {
  return !(loss > 0) && delay == 0 && jitter == 0 && !(dup > 0) && rate == 0 && blackouts.empty();
}

std::string ImpairProfile::text() const {
  std::string out =
      fmt::format("loss {}% (bursts of {}), delay {}+{} ms, dup {}%", float_text(loss),
                  float_text(burst), delay, jitter, float_text(dup));
  // The queue length is shown only together with a rate, although it has a default of its own.
  if (rate > 0) out += fmt::format(", rate {} kbps (queue {} ms)", rate, queue);
  for (const auto& [start, length] : blackouts)
    out += fmt::format(", blackout {}+{} s", start, length);
  out += fmt::format(", dir {}, seed {}", dir_name(dir), seed);
  if (ws) out += ", ws frozen in blackouts";
  return out;
}

}  // namespace zarnu::netsim
