#include "x11_util.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace platform::x11 {
namespace {

thread_local Display* trapped_display = nullptr;
thread_local std::optional<std::string> trapped_error;
XErrorHandler previous_handler = nullptr;

int on_error(Display* display, XErrorEvent* event) {
  if (display != nullptr && display == trapped_display) {
    if (!trapped_error) {
      char text[256] = {};
      XGetErrorText(display, event->error_code, text, sizeof text);
      trapped_error = fmt::format("{} (request {})", text, static_cast<int>(event->request_code));
    }
    return 0;
  }
  return previous_handler != nullptr ? previous_handler(display, event) : 0;
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] { previous_handler = XSetErrorHandler(on_error); });
}

}  // namespace

std::recursive_mutex& connection_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

Display* open_display() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return nullptr;
  std::lock_guard lock(connection_mutex());
  install_handler();
  return XOpenDisplay(name);
}

void close_display(Display* display) {
  std::lock_guard lock(connection_mutex());
  XCloseDisplay(display);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), outer_(trapped_display) {
  install_handler();
  trapped_display = display;
  trapped_error.reset();
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  trapped_display = outer_;
  trapped_error.reset();
}

std::optional<std::string> ErrorTrap::check() {
  XSync(display_, False);
  auto out = std::move(trapped_error);
  trapped_error.reset();
  return out;
}

}  // namespace platform::x11
