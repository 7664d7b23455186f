// The main window's program as the process entry hands it to the GUI toolkit.
#pragma once

#include <expected>
#include <string>

namespace zarnu::app {

// What the process entry works out for the main window before it opens.
struct WindowSettings {
  // Initial inner size in logical pixels, before the program scale factor.
  double width = 1120.0;
  double height = 720.0;
  // Minimum inner size.
  int min_width = 720;
  int min_height = 480;
  // Whether the system draws the frame; otherwise the views draw their own.
  bool system_frame = false;
};

// Runs the main window's program on this thread until it exits. The error says why the
// window could not run ("no display").
std::expected<void, std::string> run(const WindowSettings& settings);

}  // namespace zarnu::app
