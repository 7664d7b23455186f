#include "voice/upkeep/tick.hpp"

#include <algorithm>
#include <cmath>

namespace zarnu::voice::upkeep {

bool TurnWatch::update(std::uint64_t timeouts) {
  if (timeouts <= baseline_) return false;
  baseline_ = timeouts;
  return true;
}

std::optional<std::uint64_t> capture_pause_ms(std::uint64_t gap_us) {
  if (gap_us < 50'000) return std::nullopt;
  return gap_us / 1000;
}

std::optional<AudioStats> TenSecondWindow::update(const AudioStats& stats, Instant now) {
  if (!start_ || stats.figures[AudioStats::TICKS] < at_start_.figures[AudioStats::TICKS]) {
    start_ = now;
    at_start_ = stats;
    return std::nullopt;
  }
  if (now - *start_ < PERIOD) return std::nullopt;
  AudioStats g;
  for (std::size_t i = 0; i < AudioStats::FIGURES; ++i) {
    const auto v = stats.figures[i], was = at_start_.figures[i];
    g.figures[i] = AudioStats::is_maximum(i) ? v : (v >= was ? v - was : 0);
  }
  start_ = now;
  at_start_ = stats;
  const auto& f = g.figures;
  if (f[AudioStats::UNDERRUNS] == 0 && f[AudioStats::OVERRUNS] == 0 &&
      f[AudioStats::LATE_FRAMES] == 0 && f[AudioStats::DRIFT_DROPS] == 0)
    return std::nullopt;
  return g;
}

std::optional<GlitchWindow::Rate> GlitchWindow::update(std::uint64_t counter, Instant now) {
  if (!start_) {
    start_ = now;
    at_start_ = counter;
    return std::nullopt;
  }
  if (now - *start_ < PERIOD) return std::nullopt;
  const double seconds = std::chrono::duration<double>(now - *start_).count();
  const std::uint64_t grown = counter > at_start_ ? counter - at_start_ : 0;
  start_ = now;
  at_start_ = counter;
  if (grown == 0) return std::nullopt;
  return Rate{grown, static_cast<double>(grown) * 60.0 / seconds};
}

commands::event::EchoCancelling EchoReport::judge(float erle_db) {
  if (!std::isfinite(erle_db) || erle_db < 6.0f) return {0, 0};
  // No canceller removes more than 1000 dB; the bound keeps the rounding in range.
  const auto steps = std::max<long>(std::lround(std::min(erle_db, 1000.0f) / 5.0f), 1);
  return {1, static_cast<std::uint32_t>(steps * 5)};
}

std::optional<commands::event::EchoCancelling> EchoReport::update(float erle_db) {
  const auto now = judge(erle_db);
  const bool same = now.on == last_.on && (now.on == 0 || now.db == last_.db);
  if (same) return std::nullopt;
  last_ = now;
  return now;
}

std::uint8_t LossProtection::target(double worst) {
  if (!(worst >= 0.01)) return 0;
  const double up = std::ceil(100.0 * worst - 0.001);
  const unsigned base = static_cast<unsigned>(std::clamp(up, 0.0, 255.0));
  return static_cast<std::uint8_t>(std::min<unsigned>(std::min(base + 2, 255u), MAX));
}

std::optional<std::uint8_t> LossProtection::update(std::optional<double> worst) {
  if (!worst) return std::nullopt;
  const std::uint8_t t = target(*worst);
  if (t < current_) {
    pending_ = std::max(pending_, t);
    if (++lower_count_ < LOWER_READINGS) return std::nullopt;
    current_ = pending_;
    lower_count_ = 0;
    pending_ = 0;
    return current_;
  }
  lower_count_ = 0;
  pending_ = 0;
  if (t == current_) return std::nullopt;
  current_ = t;
  return current_;
}

bool held_link_falls(PacketClock& clock, std::uint64_t received, bool held, Instant now) {
  if (clock.count != received) {
    clock.count = received;
    clock.at = now;
  }
  return held && (!clock.at || now - *clock.at >= std::chrono::milliseconds(1500));
}

std::optional<std::vector<UserId>> RelayBook::update(UserId user, const LinkRoute& route) {
  bool changed = false;
  if (route.relayed()) {
    this_run_.insert(user);
    changed = remembered_.insert(user).second;
  } else {
    this_run_.erase(user);
    changed = remembered_.erase(user) > 0;
  }
  if (!changed) return std::nullopt;
  return std::vector<UserId>(remembered_.begin(), remembered_.end());
}

bool route_kinds_changed(std::optional<std::pair<std::uint8_t, std::uint8_t>>& logged,
                         const LinkRoute& route) {
  const std::pair kinds{route.local_kind, route.remote_kind};
  if (logged == kinds) return false;
  logged = kinds;
  return true;
}

DevicesMoved devices_moved(const DefaultDevices& call, const std::optional<std::string>& input,
                           const std::optional<std::string>& output) {
  return {call.input_follows_default && call.input_is_device && input != call.opened_input,
          call.output_follows_default && output != call.opened_output};
}

bool new_default_microphone(std::optional<std::string>& last,
                            const std::optional<std::string>& input) {
  if (input == last) return false;
  last = input;
  return input.has_value();
}

}  // namespace zarnu::voice::upkeep
