#include "app/ui_scale.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/config.hpp"

namespace zarnu::app::ui_scale {

namespace {

// scale × 20 rounded, halves away from zero, saturating; 20 for a value that is not
// finite.
std::int64_t grid_step(float scale) {
  if (!std::isfinite(scale)) return 20;
  const double n = std::round(static_cast<double>(scale) * 20.0);
  constexpr double LIMIT = 1e15;
  return static_cast<std::int64_t>(std::clamp(n, -LIMIT, LIMIT));
}

bool ctrl_only(const toolkit::Modifiers& m) {
  return m.control && !m.alt && !m.logo;
}

}  // namespace

float snap(float scale) {
  return config::snap_ui_scale(scale);
}

float step(float scale, std::uint8_t direction) {
  const std::int64_t m = std::max<std::int64_t>(grid_step(scale), 16);
  switch (direction) {
    case LARGER:
      return static_cast<float>(std::min<std::int64_t>(m, 29) + 1) / 20.0f;
    case SMALLER:
      return static_cast<float>(std::max<std::int64_t>(std::min<std::int64_t>(m, 30) - 1, 16)) /
             20.0f;
    default:
      return 1.0f;
  }
}

std::string percent_text(float scale) {
  return fmt::format("{} %", static_cast<int>(std::round(snap(scale) * 100.0f)));
}

WindowSize default_window_size(float scale) {
  const float s = snap(scale);
  return {1120.0f / s, 720.0f / s};
}

WindowSize min_window_size(float scale) {
  const float s = snap(scale);
  return {std::round(720.0f * s), std::round(480.0f * s)};
}

std::optional<std::uint8_t> scale_key(const toolkit::KeyPressed& key) {
  if (!ctrl_only(key.modifiers)) return std::nullopt;
  for (const std::string* c : {&key.character, &key.text, &key.unmodified}) {
    if (*c == "+" || *c == "=") return LARGER;
    if (*c == "-") return SMALLER;
    if (*c == "0") return RESET;
  }
  return std::nullopt;
}

bool is_sidebar_key(const toolkit::KeyPressed& key) {
  return !key.repeat && ctrl_only(key.modifiers) && (key.character == "b" || key.character == "B");
}

}  // namespace zarnu::app::ui_scale
