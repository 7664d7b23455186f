// The key hook thread's cost per raw event (filter, clock, send) next to a bare send on the
// same queue; one activity scan over 100 windows on a private Xvfb next to the same
// property reads in a plain loop.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "activity/activity.hpp"
#include "hotkey/hook.hpp"

// Xlib's macros (Bool, None, Status) last, after every header they would break.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

// Times two things against cheaper baselines. The first half feeds key events through the hook's
// delivery function on the benchmark thread and compares that with a bare queue send and a bare
// clock read; the queue is emptied inside the timed loop so it never grows past one batch. The
// second half scans a desktop that is built on first use and shared by both scan benchmarks.
// Building it sets DISPLAY and HOME for the whole process, which is how later
// XOpenDisplay(nullptr) calls reach the private server, so it has to exist before a scan starts.
extern char** environ;

namespace {

using namespace zarnu;

// Has to stay even: the press flag in BM_HookDeliver comes from the parity of a counter that
// restarts at this value, so an odd number would put two presses in a row at each restart.
constexpr int DRAIN_EVERY = 1024;

// Discards events until try_receive yields nothing. Both queue benchmarks call it equally often,
// so its cost falls on both alike.
void drain(hotkey::HookQueue& queue) {
  while (queue.try_receive()) {
  }
}

void BM_HookDeliver(benchmark::State& state) {
  auto queue = std::make_shared<hotkey::HookQueue>(hotkey::HOOK_QUEUE_SIZE, threads::Full::Drop);
  // The one filled slot holds a different key from the 'M' that the loop delivers.
  const hotkey::ShortcutSlots slots{hotkey::Shortcut{hotkey::KeyBinding::Key{0x77}, {}},
                                    std::nullopt, std::nullopt, std::nullopt};
  hotkey::set_thread_state(queue, hotkey::HotkeyCommand{hotkey::HotkeyCommand::Keys{
                                      hotkey::KeyBinding::Key{'M'}, slots}});
  const hotkey::KeyBinding m = hotkey::KeyBinding::Key{'M'};
  int n = 0;
  for (auto _ : state) {
    // Even n is a press and odd n a release: event 0 goes down, event 1 up, and event 1023 up just
    // before n returns to 0.
    hotkey::deliver_key_event(m, (n & 1) == 0, hotkey::Mods{});
    if (++n == DRAIN_EVERY) drain(*queue), n = 0;
  }
  hotkey::clear_thread_state();
}
BENCHMARK(BM_HookDeliver);

void BM_HookDeliver_reference_bare_send(benchmark::State& state) {
  // Same size and full-queue policy as in BM_HookDeliver, and an event built once outside the
  // loop, so that only the send and the periodic drain are timed.
  hotkey::HookQueue queue(hotkey::HOOK_QUEUE_SIZE, threads::Full::Drop);
  const hotkey::HookEvent event{hotkey::Instant{}, hotkey::KeyBinding::Key{'M'}, true, {}};
  int n = 0;
  for (auto _ : state) {
    queue.send(event);
    if (++n == DRAIN_EVERY) drain(queue), n = 0;
  }
}
BENCHMARK(BM_HookDeliver_reference_bare_send);

// The clock read the hook takes per event, alone: on machines without a fast clock source
// it outweighs the send.
void BM_HookDeliver_reference_clock_read(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_HookDeliver_reference_clock_read);

// A private Xvfb with 100 top-level windows of 10 child processes, the client list set on
// the root as a window manager would.
class Desktop {
 public:
  Desktop() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const std::string fd = std::to_string(fds[1]);
    // Xvfb picks a free display itself and writes its number and a newline to the inherited pipe
    // end; with fds[1] equal to 6 the arguments read "-displayfd 6". The parent then closes its
    // own copy of that end, so the read loop sees end of file if Xvfb exits early, and number
    // stays empty.
    std::vector<std::string> args = {"Xvfb", "-displayfd",   fd,          "-screen",
                                     "0",    "1920x1080x24", "-nolisten", "tcp"};
    xvfb_ = spawn(args);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb gave no display number");
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    home_ =
        std::filesystem::temp_directory_path() / ("zarnu-bench-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    for (int i = 0; i < 10; ++i) children_.push_back(spawn({"sleep", "600"}));

    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) throw std::runtime_error("cannot open the Xvfb display");
    const Window root = DefaultRootWindow(display_);
    auto atom = [&](const char* name) { return XInternAtom(display_, name, False); };
    std::vector<long> ids;
    for (int i = 0; i < 100; ++i) {
      const Window w = XCreateSimpleWindow(display_, root, 10 * i, 5 * i, 640, 480, 0, 0, 0);
      const std::string title = "Window number " + std::to_string(i) + " - Some Program";
      XChangeProperty(display_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title.data()),
                      static_cast<int>(title.size()));
      // Ten processes serve 100 windows: windows 3, 13, ... 93 share children_[3]. The value is a
      // long rather than a pid_t because Xlib takes format 32 data as an array of longs, even
      // where a long has 64 bits.
      const long pid = children_[static_cast<std::size_t>(i % 10)];
      XChangeProperty(display_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
      const long type = static_cast<long>(atom("_NET_WM_WINDOW_TYPE_NORMAL"));
      XChangeProperty(display_, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&type), 1);
      const long frame[4] = {1, 1, 24, 1};
      XChangeProperty(display_, w, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(frame), 4);
      XMapWindow(display_, w);
      ids.push_back(static_cast<long>(w));
    }
    XChangeProperty(display_, root, atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(ids.data()),
                    static_cast<int>(ids.size()));
    XChangeProperty(display_, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&ids.back()), 1);
    // Waits until the server has handled every request above, so a scan over another connection
    // finds all windows and properties in place.
    XSync(display_, False);
  }
  ~Desktop() {
    // The connection closes before the server is killed; Xlib treats a lost server as a fatal I/O
    // error.
    XCloseDisplay(display_);
    for (pid_t pid : children_) stop(pid);
    stop(xvfb_);
    std::filesystem::remove_all(home_);
  }

 private:
  static pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the posix_spawnp call; the null entry ends the
    // list.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + args[0]);
    return pid;
  }
  // SIGKILL cannot be caught, so the wait that reaps the child does not hang on a process ignoring
  // the signal.
  static void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  pid_t xvfb_ = -1;
  std::vector<pid_t> children_;
  std::filesystem::path home_;
  Display* display_ = nullptr;
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

// Ignores X protocol errors; Xlib's default handler would print the error and exit the process.
// The setting is process-wide.
int on_error(Display*, XErrorEvent*) {
  return 0;
}

void BM_ActivityDetect(benchmark::State& state) {
  // Called before the loop so that starting Xvfb and creating the windows is not timed.
  desktop();
  for (auto _ : state) benchmark::DoNotOptimize(activity::detect(std::nullopt));
}
BENCHMARK(BM_ActivityDetect)->Unit(benchmark::kMicrosecond);

// The same reads in a plain loop: the client list, the active window, the monitors, each
// window's attributes, state, type, frame, position, pid and title, and each process's
// image once.
void BM_ActivityDetect_reference_plain_reads(benchmark::State& state) {
  desktop();
  XSetErrorHandler(on_error);
  for (auto _ : state) {
    Display* d = XOpenDisplay(nullptr);
    const Window root = DefaultRootWindow(d);
    const char* names[] = {"_NET_CLIENT_LIST",    "_NET_ACTIVE_WINDOW", "_NET_WM_PID",
                           "_NET_WM_NAME",        "UTF8_STRING",        "_NET_WM_STATE",
                           "_NET_WM_WINDOW_TYPE", "_NET_FRAME_EXTENTS"};
    // Indexed in the order of names: a[0] is the client list, a[2] the pid, a[4] the UTF-8 type
    // used for titles.
    Atom a[8];
    XInternAtoms(d, const_cast<char**>(names), 8, False, a);
    // Fetches up to n 32-bit units, so 512 allows a title of 2048 bytes. Returns the first item of
    // format 32 data, or 0 if the property is absent or has another format; a title therefore
    // gives 0, but its transfer is still timed.
    auto read = [&](Window w, Atom name, Atom type, long n) {
      Atom got;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, w, name, 0, n, False, type, &got, &format, &count, &after, &data);
      long first =
          data != nullptr && count > 0 && format == 32 ? *reinterpret_cast<long*>(data) : 0;
      if (data != nullptr) XFree(data);
      return first;
    };
    read(root, a[1], XA_WINDOW, 1);
    int monitors = 0;
    XRRFreeMonitors(XRRGetMonitors(d, root, True, &monitors));
    Atom got;
    int format;
    unsigned long count, after;
    unsigned char* list = nullptr;
    XGetWindowProperty(d, root, a[0], 0, 4096, False, XA_WINDOW, &got, &format, &count, &after,
                       &list);
    std::vector<long> pids;
    for (unsigned long i = 0; i < count; ++i) {
      // Format 32 items come back as longs, so the list is stepped through as long, not as 32-bit
      // integers.
      const Window w = static_cast<Window>(reinterpret_cast<long*>(list)[i]);
      XWindowAttributes attrs;
      XGetWindowAttributes(d, w, &attrs);
      read(w, a[5], XA_ATOM, 64);
      read(w, a[6], XA_ATOM, 16);
      read(w, a[7], XA_CARDINAL, 4);
      int x, y;
      Window child;
      XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
      const long pid = read(w, a[2], XA_CARDINAL, 1);
      read(w, a[3], a[4], 512);
      // With the desktop above, 100 windows lead to only ten readlink calls, one for each distinct
      // pid.
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) {
        pids.push_back(pid);
        char buf[1025];
        benchmark::DoNotOptimize(
            ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf));
      }
    }
    XSync(d, False);
    if (list != nullptr) XFree(list);
    XCloseDisplay(d);
  }
}
BENCHMARK(BM_ActivityDetect_reference_plain_reads)->Unit(benchmark::kMicrosecond);

}  // namespace
