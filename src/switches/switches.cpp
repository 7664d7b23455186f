/*
 * Reads environment variables and OS values into process-wide results. Each accessor keeps its
 * result in a function-local static, whose initialisation C++ makes thread-safe, so later changes
 * to the environment go unseen. The parse functions work from an optional text alone, without
 * touching the environment. Numbers pass strict hand checks around std::from_chars, because that
 * call stops quietly at trailing text and takes no leading plus. Deadlines count from the first
 * call of their accessor, not from process start.
 */
#include "switches/switches.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "platform/process.hpp"
#include "text/unicode.hpp"

namespace zarnu::switches {
namespace parse {
namespace {

// The value trimmed, or none when it is unset or not valid UTF-8.
std::optional<std::string_view> trimmed(std::optional<std::string_view> value) {
  // Unset and invalid look the same to callers, while a blank value stays present as an empty
  // view.
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return text::trim(*value);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

template <class T>
T unsigned_number(std::optional<std::string_view> value) {
  auto s = trimmed(value);
  if (!s) return 0;
  if (s->starts_with('+')) s->remove_prefix(1);
  // all_of is true for an empty range, so a lone "+" needs the separate empty test.
  if (s->empty() || !std::ranges::all_of(*s, is_digit)) return 0;
  T number = 0;
  const auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), number);
  // Overflow gives 0, not the maximum: "4294967296" is 0 through u32() but itself through u64().
  return ec == std::errc{} && end == s->data() + s->size() ? number : 0;
}

// For digits with an optional fraction and exponent whose value is out of the range
// of double: whether it is too large (rather than too small). The decimal exponent of
// the leading non-zero digit decides.
bool too_large(std::string_view number, std::size_t int_digits, std::size_t mantissa_end) {
  // For "1e400" the lead digit has exponent 0, and 0 + 400 > 0 means too large. For "0.001e-400"
  // it has -3, and -3 - 400 means too small.
  long long exponent = 0;
  if (mantissa_end < number.size()) {
    auto digits = number.substr(mantissa_end + 1);
    bool negative = false;
    // decimal() has already required a digit after the exponent letter, so front() has something
    // to read.
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // The cap keeps a long run of exponent digits from overflowing long long.
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const auto mantissa = number.substr(0, mantissa_end);
  const auto lead = mantissa.find_first_of("123456789");
  if (lead == std::string_view::npos) return false;
  const auto lead_exponent = lead < int_digits
                                 ? static_cast<long long>(int_digits - 1 - lead)
                                 : -static_cast<long long>(lead - int_digits);  // past the "."
  return lead_exponent + exponent > 0;
}

// Optional sign, digits, an optional "." with more digits, an optional exponent; or
// inf, infinity, nan in any letter case.
std::optional<double> decimal(std::string_view s) {
  bool negative = false;
  // The sign is taken off by hand; a second one, as in "+-5", then fails the digit scan.
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  double value = 0;
  if (text::ascii_iequals(s, "inf") || text::ascii_iequals(s, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (text::ascii_iequals(s, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    std::size_t i = 0;
    const auto skip_digits = [&] {
      const auto from = i;
      while (i < s.size() && is_digit(s[i])) ++i;
      return i - from;
    };
    const auto int_digits = skip_digits();
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      frac_digits = skip_digits();
    }
    // Both "5." and ".5" pass, a lone "." does not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    const auto mantissa_end = i;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (skip_digits() == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars leaves value untouched here, so the result is chosen by size: "1e400" becomes
    // infinity, "1e-400" becomes 0.
    if (ec == std::errc::result_out_of_range) {
      value = too_large(s, int_digits, mantissa_end) ? std::numeric_limits<double>::infinity() : 0;
    } else if (ec != std::errc{} || end != s.data() + s.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

}  // namespace

bool trimmed_flag(std::optional<std::string_view> value) {
  // An empty optional does not equal "1", so unset is off, as are "true" and "01".
  return trimmed(value) == "1";
}

bool exact_flag(std::optional<std::string_view> value) {
  return value == "1";
}

std::uint32_t u32(std::optional<std::string_view> value) {
  return unsigned_number<std::uint32_t>(value);
}

std::uint64_t u64(std::optional<std::string_view> value) {
  return unsigned_number<std::uint64_t>(value);
}

std::optional<Instant> deadline(std::optional<std::string_view> value, Instant now) {
  const auto s = trimmed(value);
  if (!s) return std::nullopt;
  const auto seconds = decimal(*s);
  if (!seconds) return std::nullopt;
  // NaN and negative numbers count as 0 (max keeps its first argument for NaN).
  const double delay = std::max(0.0, *seconds);
  // An infinite delay, or one the clock cannot represent, never arrives: none.
  using Duration = Instant::duration;
  // With a nanosecond clock, 2.5 s becomes 2,500,000,000 ticks.
  const double ticks = delay * Duration::period::den / Duration::period::num;
  constexpr auto MAX_TICKS = std::numeric_limits<Duration::rep>::max();
  // With a 64-bit count, MAX_TICKS rounds up to 2^63 as a double, so the strict comparison is what
  // keeps the cast below in range.
  if (!(ticks < static_cast<double>(MAX_TICKS))) return std::nullopt;
  const auto offset = static_cast<Duration::rep>(ticks);
  // Compared by subtraction, because now plus offset could itself overflow a signed count.
  if (now.time_since_epoch().count() > MAX_TICKS - offset) return std::nullopt;
  return now + Duration(offset);
}

std::optional<std::string> lowered_text(std::optional<std::string_view> value) {
  const auto s = trimmed(value);
  if (!s || s->empty()) return std::nullopt;
  return text::to_lower(*s);
}

std::optional<std::string> file_name(std::optional<std::string_view> path) {
  if (!path) return std::nullopt;
  const auto slash = path->find_last_of("/\\");
  // Both separators count on every platform, and a path that ends in one yields an empty name, not
  // none.
  const auto name = slash == std::string_view::npos ? *path : path->substr(slash + 1);
  return text::to_lower(text::to_valid_utf8(name));
}

}  // namespace parse

namespace {

std::optional<std::string_view> env(const char* name) {
  // The view points into the environment's own storage, so the accessors below turn it into an
  // owned value before their initialiser ends.
  if (const char* value = std::getenv(name)) return std::string_view(value);
  return std::nullopt;
}

}  // namespace

bool no_loss_adapt() {
  static const bool on = parse::trimmed_flag(env("ZARNU_NO_LOSS_ADAPT"));
  return on;
}

bool no_ice_restart() {
  static const bool on = parse::trimmed_flag(env("ZARNU_NO_ICE_RESTART"));
  return on;
}

bool no_red() {
  static const bool on = parse::trimmed_flag(env("ZARNU_NO_RED"));
  return on;
}

bool no_tx_gap() {
  static const bool on = parse::trimmed_flag(env("ZARNU_NO_TX_GAP"));
  return on;
}

bool no_spiral() {
  static const bool on = parse::exact_flag(env("ZARNU_NO_SPIRAL"));
  return on;
}

bool no_loss_recovery() {
  static const bool on = parse::exact_flag(env("ZARNU_NO_LOSS_RECOVERY"));
  return on;
}

bool no_first_keyframe_hold() {
  static const bool on = parse::exact_flag(env("ZARNU_NO_FIRST_KEYFRAME_HOLD"));
  return on;
}

// With "30" and a first call 10 s after launch, the deadline is 40 s after launch.
std::optional<Instant> dev_no_mic() {
  static const auto at = parse::deadline(env("ZARNU_DEV_NO_MIC"), std::chrono::steady_clock::now());
  return at;
}

std::optional<Instant> dev_audio_loss() {
  static const auto at =
      parse::deadline(env("ZARNU_DEV_AUDIO_LOSS"), std::chrono::steady_clock::now());
  return at;
}

const std::optional<std::string>& dev_mic() {
  static const auto mode = parse::lowered_text(env("ZARNU_DEV_MIC"));
  return mode;
}

std::uint32_t dev_audio_fail() {
  static const auto count = parse::u32(env("ZARNU_DEV_AUDIO_FAIL"));
  return count;
}

std::uint64_t dev_xruns() {
  static const auto count = parse::u64(env("ZARNU_DEV_XRUNS"));
  return count;
}

const std::optional<std::string>& own_exe_name() {
  static const auto name = parse::file_name(platform::executable_path());
  return name;
}

const std::expected<void, std::string>& media_foundation() {
  // A failure is kept as well: the startup is not tried again.
  static const std::expected<void, std::string> started = []() -> std::expected<void, std::string> {
    if (auto r = platform::media_startup(); !r) return std::unexpected("MFStartup: " + r.error());
    return {};
  }();
  return started;
}

// Whichever caller comes first fixes the instant for all.
Instant first_use() {
  static const Instant at = std::chrono::steady_clock::now();
  return at;
}

std::uint64_t perf_frequency() {
  // The floor of 1 keeps the result usable as a divisor.
  static const std::uint64_t frequency =
      std::max<std::uint64_t>(platform::performance_frequency(), 1);
  return frequency;
}

}  // namespace zarnu::switches
