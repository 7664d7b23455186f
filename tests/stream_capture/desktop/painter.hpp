// Test windows on a real X display: painted one flat colour per frame number by plain
// Xlib, owned by a process of a name of our choice.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// Xlib's macros (None, Bool, Status ...) last, after every header they would break.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zarnu::stream::capture::desktop {

using namespace std::chrono_literals;

inline constexpr auto TIMEOUT = 20s;
inline constexpr std::uint32_t MARK = 0x5A;  // red of every painted frame

template <class F>
bool wait_until(F&& done, std::chrono::milliseconds timeout = TIMEOUT) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A process whose id a test window carries: a copy of sleep under a name of our choice.
class Child {
 public:
  Child(const std::filesystem::path& dir, const std::string& name) {
    path_ = dir / name;
    std::filesystem::copy_file("/bin/sleep", path_,
                               std::filesystem::copy_options::overwrite_existing);
    std::string arg0 = path_.string(), arg1 = "600";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the test, even one that crashed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  std::filesystem::path path_;
  pid_t pid_ = 0;
};

// A top-level window of our own connection, painted one flat colour per frame number.
class Painter {
 public:
  Painter(std::uint32_t pid, const std::string& title, int x, int y, int w, int h)
      : d_(XOpenDisplay(nullptr)) {
    const int screen = DefaultScreen(d_);
    w_ = XCreateSimpleWindow(d_, RootWindow(d_, screen), x, y, static_cast<unsigned>(w),
                             static_cast<unsigned>(h), 0, 0, BlackPixel(d_, screen));
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = w;
    hints.height = h;
    XSetWMNormalHints(d_, w_, &hints);
    XStoreName(d_, w_, title.c_str());
    const long pid_value = pid;
    XChangeProperty(d_, w_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid_value), 1);
    gc_ = XCreateGC(d_, w_, 0, nullptr);
    // A window mapped while openbox is still starting can be missed: map it again. Painted
    // before the window's contents are exposed would be lost, so it must be viewable too. An
    // attempt ends with the window unmapped and out of openbox's list, or openbox's late
    // listing of it would end the tries with the window unmapped.
    for (int attempt = 0; attempt < 10; ++attempt) {
      XMapWindow(d_, w_);
      XSync(d_, False);
      if (wait_until([&] { return managed() && viewable(); }, 2s)) break;
      XUnmapWindow(d_, w_);
      XSync(d_, False);
      wait_until([&] { return !managed(); }, 2s);
    }
    EXPECT_TRUE(managed()) << title << " was not managed";
    EXPECT_TRUE(wait_until([&] { return viewable(); }));
  }
  ~Painter() {
    if (w_ != 0) XDestroyWindow(d_, w_);
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }

  std::uint64_t id() const { return w_; }

  void paint(std::uint32_t n) {
    XSetForeground(d_, gc_, (MARK << 16) | ((n >> 8) & 0xFF) << 8 | (n & 0xFF));
    XWindowAttributes a;
    XGetWindowAttributes(d_, w_, &a);
    XFillRectangle(d_, w_, gc_, 0, 0, static_cast<unsigned>(a.width),
                   static_cast<unsigned>(a.height));
    XSync(d_, False);
  }

  void destroy() {
    XDestroyWindow(d_, w_);
    XSync(d_, False);
    w_ = 0;
  }

  void map() {
    XMapWindow(d_, w_);
    XSync(d_, False);
  }

  // The client area's top left corner in root coordinates, and its size.
  std::array<int, 4> geometry() {
    XWindowAttributes a;
    XGetWindowAttributes(d_, w_, &a);
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(d_, w_, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }

  bool viewable() {
    XWindowAttributes a;
    return XGetWindowAttributes(d_, w_, &a) && a.map_state == IsViewable;
  }

 private:
  bool managed() {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_CLIENT_LIST", False), 0,
                           4096, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      const auto* ids = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < count; ++i)
        found = found || static_cast<::Window>(ids[i]) == w_;
    }
    if (data != nullptr) XFree(data);
    return found;
  }

  Display* d_;
  ::Window w_ = 0;
  GC gc_{};
};

}  // namespace zarnu::stream::capture::desktop
