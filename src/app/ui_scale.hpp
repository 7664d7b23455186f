// The interface scale: a grid of 0.05 steps from 0.80 to 1.50, stepped from the keyboard,
// written as a percentage, and the window sizes that follow from it; and the keyboard
// filters for the scale keys and the sidebar fold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <toolkit/event.hpp>

namespace zarnu::app::ui_scale {

// Directions of a scale key.
inline constexpr std::uint8_t LARGER = 0;
inline constexpr std::uint8_t SMALLER = 1;
inline constexpr std::uint8_t RESET = 2;

struct WindowSize {
  float width = 0.0f;
  float height = 0.0f;
  bool operator==(const WindowSize&) const = default;
};

// On the grid; 1.0 for a value that is not finite.
float snap(float scale);
// One step larger or smaller, kept within the grid; any other direction gives 1.0.
float step(float scale, std::uint8_t direction);
// "105 %".
std::string percent_text(float scale);
// 1120 by 720 logical pixels divided by the scale.
WindowSize default_window_size(float scale);
// 720 by 480 times the scale, rounded.
WindowSize min_window_size(float scale);

// Ctrl with "+" or "=", "-" or "0" (neither Alt nor the Windows key; Shift and repeats
// allowed): the direction.
std::optional<std::uint8_t> scale_key(const toolkit::KeyPressed& key);
// Ctrl+B (neither Alt nor the Windows key; Shift allowed), not a repeat.
bool is_sidebar_key(const toolkit::KeyPressed& key);

}  // namespace zarnu::app::ui_scale
