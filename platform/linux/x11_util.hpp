// Xlib helpers shared by the X11 forms: errors of our own connections become values
// instead of ending the process.
#pragma once

#include <X11/Xlib.h>

#include <mutex>
#include <optional>
#include <string>

namespace platform::x11 {

// Xlib keeps per-process records that change when a connection opens, first uses an
// extension or closes; a key hook restarting while another closed its connection crashed
// in there. Our connections open, set up and close under this lock, one at a time.
std::recursive_mutex& connection_mutex();

// Opens the display of DISPLAY; none when DISPLAY is unset or empty or the server
// cannot be reached.
Display* open_display();
// Closes it under the connection lock.
void close_display(Display* display);

// While alive, X errors of `display` on this thread are recorded instead of reported by
// the default handler (which would end the process). Other connections' errors go to the
// handler that was installed before.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server (XSync) and gives the text of the first error since the trap was
  // set or last checked.
  std::optional<std::string> check();

 private:
  Display* display_;
  Display* outer_;
};

}  // namespace platform::x11
