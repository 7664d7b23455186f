/*
 * Judges link quality from periodic samples, in two independent ways. EconomyGate averages loss
 * per link over a time window and switches on a majority of links; UplinkGuard counts consecutive
 * bad or good rounds and steps a level that sets a share. Both report only changes, so the caller
 * must keep the last result. set_economy turns an on/off decision into the settings to apply.
 */
#include "voice/upkeep/economy.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "log/log.hpp"

namespace zarnu::voice::upkeep::uplink {

EconomyChange EconomyGate::update(std::span<const LossSample> samples, Instant now) {
  std::set<std::uint64_t> links;
  for (const auto& s : samples) {
    links.insert(s.link);
    if (!s.loss_valid) continue;
    auto& window = windows_[s.link];
    // NaN passes through clamp and would spoil the link's mean for as long as it stayed in the
    // window.
    const double loss = std::isnan(s.loss) ? 0.0 : std::clamp(s.loss, 0.0, 1.0);
    window.push_back({now, loss});
    while (!window.empty() && now - window.front().at > WINDOW) window.pop_front();
  }
  // A link absent from this round loses its window at once; a listed one keeps it until its newest
  // valid loss is over 5 s old.
  std::erase_if(windows_, [&](const auto& entry) {
    const auto& [link, window] = entry;
    return !links.contains(link) || window.empty() || now - window.back().at > SILENT;
  });

  // Two thresholds prevent flapping: a 3% mean keeps the economy on but cannot turn it on.
  const double threshold = on_ ? STAY_THRESHOLD : ON_THRESHOLD;
  std::uint64_t counted = 0, losing = 0;
  double worst = 0.0;
  for (const auto& [link, window] : windows_) {
    if (window.size() < MIN_SAMPLES) continue;
    double sum = 0.0;
    for (const auto& p : window) sum += p.loss;
    const double mean = sum / static_cast<double>(window.size());
    ++counted;
    if (mean >= threshold) ++losing;
    worst = std::max(worst, mean);
  }
  // Needs a strict majority of at least two counted links: 2 of 3 is enough, 1 of 2 is not.
  const bool on = counted >= 2 && losing * 2 > counted;
  lossy_ = losing;
  of_ = counted;
  worst_pct_ = on ? static_cast<std::uint32_t>(std::round(worst * 100.0)) : 0;
  if (on == on_) return EconomyChange::None;
  on_ = on;
  return on ? EconomyChange::On : EconomyChange::Off;
}

float UplinkGuard::share(std::uint32_t level) {
  switch (level) {
    case 0:
      return 1.0f;
    case 1:
      return 0.7f;
    case 2:
      return 0.5f;
    default:
      return 0.35f;
  }
}

std::optional<float> UplinkGuard::baseline(std::uint64_t link) const {
  const auto it = baselines_.find(link);
  if (it == baselines_.end()) return std::nullopt;
  return it->second;
}

std::optional<float> UplinkGuard::update(std::span<const LinkSample> samples) {
  std::erase_if(baselines_, [&](const auto& entry) {
    return std::none_of(samples.begin(), samples.end(),
                        [&](const LinkSample& s) { return s.link == entry.first; });
  });
  if (samples.empty()) return std::nullopt;

  std::size_t bad_links = 0;
  for (const auto& s : samples) {
    bool bad_rtt = false;
    if (s.rtt_known && std::isfinite(s.rtt_ms)) {
      const float rtt = static_cast<float>(s.rtt_ms);
      auto [it, fresh] = baselines_.try_emplace(s.link, rtt);
      float& base = it->second;
      // The baseline drops to a lower RTT at once but rises at most 1% a round. From 40 ms, a 100
      // ms sample gives 40.4 and is bad; from 10 ms, 25 ms is over double but under the 30 ms
      // margin.
      base = std::min(base * 1.01f, rtt);
      bad_rtt = rtt >= 2.0f * base && rtt >= base + 30.0f;
    }
    if ((s.loss_valid && s.loss >= 0.02) || bad_rtt) ++bad_links;
  }

  const std::size_t n = samples.size();
  const std::uint32_t before = level_;
  // Half the links, rounded up, make a bad round: 2 of 3 or 2 of 4.
  if (bad_links >= n - n / 2) {
    good_rounds_ = 0;
    if (++bad_rounds_ >= BAD_ROUNDS_UP && level_ < MAX_LEVEL) {
      ++level_;
      bad_rounds_ = 0;
    }
  } else {
    bad_rounds_ = 0;
    // Each step down takes 30 good rounds in a row, so level 3 needs 90 to reach 0.
    if (level_ > 0 && ++good_rounds_ >= GOOD_ROUNDS_DOWN) {
      --level_;
      good_rounds_ = 0;
    }
  }
  if (level_ == before) return std::nullopt;
  return share(level_);
}

std::optional<EconomyPlan> set_economy(bool& economy_on, bool on, std::uint8_t protection) {
  if (economy_on == on) return std::nullopt;
  economy_on = on;
  const EconomyPlan plan{on, on ? std::uint8_t{0} : protection,
                         on ? ECONOMY_BITRATE : NORMAL_BITRATE};
  log::info(ENGINE_TARGET, "voice economy (our upload)",
            {{"on", on ? "true" : "false"}, {"bitrate", plan.bitrate}});
  return plan;
}

}  // namespace zarnu::voice::upkeep::uplink
