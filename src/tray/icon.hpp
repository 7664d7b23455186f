// The program's icon, drawn in code for the main window and the tray.
#pragma once

#include <cstdint>
#include <vector>

namespace zarnu::tray {

// The side of the window and tray icons.
inline constexpr std::uint32_t ICON_SIZE = 32;

// An N × N picture row by row from the top, four bytes a pixel (R, G, B, A, straight
// alpha): a rounded square in #34D399 with three dark vertical bars, each pixel decided
// at its centre, fully opaque or transparent black. N = 0 gives no bytes.
std::vector<std::uint8_t> draw_icon(std::uint32_t size);

}  // namespace zarnu::tray
