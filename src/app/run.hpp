// The main window's program as the process entry hands it to the GUI toolkit.
#pragma once

#include <expected>
#include <string>

#include <toolkit/task.hpp>

#include "app/messages.hpp"

namespace zarnu::app {

class App;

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

// The program's update: the app's own; when it quits, each open viewer is told "stop"
// before the window lets go of it.
toolkit::Task<AppMsg> program_update(App& app, AppMsg msg);

// After the window has gone: waits (bounded) for the stream and voice engines' threads and
// for the viewers to end or be killed, so that none runs on into the exit handlers.
void wait_for_quit();

}  // namespace zarnu::app
