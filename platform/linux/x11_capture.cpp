// Window and monitor capture over XComposite, XDamage, XShm and XRandR.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <platform/capture.hpp>

#include "x11_util.hpp"

namespace platform::capture {
namespace {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

std::string errno_text(const char* operation) {
  return fmt::format("{}: {}", operation, std::strerror(errno));
}

std::optional<Rect> find_monitor(Display* d, const std::string& name) {
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  if (monitors == nullptr) return std::nullopt;
  std::optional<Rect> out;
  for (int i = 0; i < count && !out; ++i) {
    char* text = XGetAtomName(d, monitors[i].name);
    if (text != nullptr && name == text)
      out = Rect{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
    if (text != nullptr) XFree(text);
  }
  XRRFreeMonitors(monitors);
  return out;
}

bool overlaps(const Rect& r, const XRectangle& a) {
  return a.x < r.x + r.width && r.x < a.x + a.width && a.y < r.y + r.height && r.y < a.y + a.height;
}

// A server time (milliseconds, 32 bits of them on the wire) on the steady clock, from the
// moment it was seen; none when it is more than a second ahead or a minute behind, which
// no local server's clock is.
std::optional<std::chrono::steady_clock::time_point> server_instant(
    Time stamp, std::chrono::steady_clock::time_point seen) {
  using std::chrono::milliseconds;
  const auto seen_ms = std::chrono::duration_cast<milliseconds>(seen.time_since_epoch()).count();
  const auto behind = static_cast<std::int32_t>(static_cast<std::uint32_t>(seen_ms) -
                                                static_cast<std::uint32_t>(stamp));
  if (behind < -1000 || behind > 60'000) return std::nullopt;
  return std::chrono::steady_clock::time_point(milliseconds(seen_ms - behind));
}

class X11Grabber final : public Grabber {
 public:
  X11Grabber(Display* d, const Target& target) : d_(d), target_(target) {}

  ~X11Grabber() override {
    {
      x11::ErrorTrap trap(d_);
      drop_image();
      if (damage_ != None) XDamageDestroy(d_, damage_);
      if (pixmap_ != None) XFreePixmap(d_, pixmap_);
      if (redirected_) XCompositeUnredirectWindow(d_, window_, CompositeRedirectAutomatic);
    }
    x11::close_display(d_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  std::expected<void, std::string> open() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return std::unexpected(errno_text("eventfd"));
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(d_, &damage_event_, &error_base))
      return std::unexpected("XDamageQueryExtension: the X server has no DAMAGE extension");
    if (!XShmQueryExtension(d_))
      return std::unexpected("XShmQueryExtension: the X server has no MIT-SHM extension");
    if (!XRRQueryExtension(d_, &randr_event_, &error_base))
      return std::unexpected("XRRQueryExtension: the X server has no RANDR extension");
    x11::ErrorTrap trap(d_);
    const ::Window root = DefaultRootWindow(d_);
    if (target_.monitor) {
      const auto rect = find_monitor(d_, target_.monitor_name);
      if (!rect)
        return std::unexpected(
            fmt::format("XRRGetMonitors: no monitor named {}", target_.monitor_name));
      monitor_ = *rect;
      window_ = root;
      visual_ = DefaultVisual(d_, DefaultScreen(d_));
      depth_ = DefaultDepth(d_, DefaultScreen(d_));
      XRRSelectInput(d_, root, RRScreenChangeNotifyMask);
      damage_ = XDamageCreate(d_, root, XDamageReportBoundingBox);
    } else {
      if (!XCompositeQueryExtension(d_, &event_base, &error_base) ||
          !XCompositeQueryVersion(d_, &major, &minor) || (major == 0 && minor < 2))
        return std::unexpected(
            "XCompositeQueryExtension: the X server has no Composite extension 0.2");
      window_ = static_cast<::Window>(target_.window);
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(d_, window_, &attrs))
        return std::unexpected(
            fmt::format("XGetWindowAttributes: {}", trap.check().value_or("no such window")));
      visual_ = attrs.visual;
      depth_ = attrs.depth;
      size_ = {0, 0, attrs.width, attrs.height};
      XSelectInput(d_, window_, StructureNotifyMask);
      XCompositeRedirectWindow(d_, window_, CompositeRedirectAutomatic);
      redirected_ = true;
      damage_ = XDamageCreate(d_, window_, XDamageReportNonEmpty);
      if (auto error = trap.check())
        return std::unexpected(fmt::format("XCompositeRedirectWindow: {}", *error));
      if (attrs.map_state == IsViewable) name_pixmap();
    }
    if (depth_ != 24 && depth_ != 32)
      return std::unexpected(fmt::format("XShmCreateImage: depth {} is not supported", depth_));
    if (auto error = trap.check()) return std::unexpected(fmt::format("XDamageCreate: {}", *error));
    return {};
  }

  Event wait(std::chrono::milliseconds timeout) override {
    // Errors of requests about a window that is gone arrive late; they are not fatal here.
    x11::ErrorTrap trap(d_);
    last_damage_.reset();
    Event seen = drain(true);
    if (seen != Event::Idle) return seen;
    pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
    }
    seen = drain(false);
    // A monitor that is no longer there ends the capture even without a notification.
    if (seen == Event::Idle && target_.monitor && ready == 0) seen = check_monitor();
    return seen;
  }

  void interrupt() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  std::optional<DamageTime> last_damage() const override { return last_damage_; }

  std::int32_t width() const override {
    if (target_.monitor) return monitor_.width;
    return pixmap_ != None ? size_.width : 0;
  }
  std::int32_t height() const override {
    if (target_.monitor) return monitor_.height;
    return pixmap_ != None ? size_.height : 0;
  }

  std::expected<PictureView, std::string> read(std::int32_t width, std::int32_t height) override {
    const std::int32_t w = std::min(width, this->width());
    const std::int32_t h = std::min(height, this->height());
    if (w <= 0 || h <= 0) return std::unexpected("XShmGetImage: the source has no picture");
    if (auto made = make_image(w, h); !made) return std::unexpected(made.error());
    x11::ErrorTrap trap(d_);
    const Drawable from = target_.monitor ? window_ : pixmap_;
    const int x = target_.monitor ? monitor_.x : 0;
    const int y = target_.monitor ? monitor_.y : 0;
    const Bool ok = XShmGetImage(d_, from, image_, x, y, AllPlanes);
    if (auto error = trap.check()) return std::unexpected(fmt::format("XShmGetImage: {}", *error));
    if (!ok) return std::unexpected("XShmGetImage: the server refused the read");
    return PictureView{reinterpret_cast<const std::uint8_t*>(image_->data),
                       static_cast<std::size_t>(image_->bytes_per_line), w, h};
  }

 private:
  // Handles every queued event; the strongest of them is the result. `queued`: the events
  // came before this `wait`.
  Event drain(bool queued) {
    Event seen = Event::Idle;
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == damage_event_ + XDamageNotify) {
        const auto& dn = reinterpret_cast<const XDamageNotifyEvent&>(e);
        const auto noticed = std::chrono::steady_clock::now();
        XDamageSubtract(d_, damage_, None, None);
        if (!target_.monitor || overlaps(monitor_, dn.area)) {
          seen = std::max(seen, Event::Damaged);
          const auto damaged = server_instant(dn.timestamp, noticed);
          if (damaged) last_damage_ = DamageTime{*damaged, noticed, queued};
        }
      } else if (e.type == randr_event_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&e);
        seen = std::max(seen, check_monitor());
      } else if (e.type == DestroyNotify && e.xdestroywindow.window == window_) {
        seen = Event::Ended;
      } else if (e.type == ConfigureNotify && e.xconfigure.window == window_) {
        if (e.xconfigure.width != size_.width || e.xconfigure.height != size_.height) {
          size_.width = e.xconfigure.width;
          size_.height = e.xconfigure.height;
          name_pixmap();
          seen = std::max(seen, Event::Damaged);
        }
      } else if (e.type == MapNotify && e.xmap.window == window_) {
        name_pixmap();
        seen = std::max(seen, Event::Damaged);
      } else if (e.type == UnmapNotify && e.xunmap.window == window_) {
        free_pixmap();
      }
    }
    return seen;
  }

  Event check_monitor() {
    if (!target_.monitor) return Event::Idle;
    x11::ErrorTrap trap(d_);
    const auto rect = find_monitor(d_, target_.monitor_name);
    if (!rect) return Event::Ended;
    if (rect->width != monitor_.width || rect->height != monitor_.height || rect->x != monitor_.x ||
        rect->y != monitor_.y) {
      monitor_ = *rect;
      return Event::Damaged;
    }
    return Event::Idle;
  }

  void free_pixmap() {
    if (pixmap_ == None) return;
    x11::ErrorTrap trap(d_);
    XFreePixmap(d_, pixmap_);
    pixmap_ = None;
  }

  // A redirected window gets a new pixmap when it is resized or mapped again.
  void name_pixmap() {
    free_pixmap();
    x11::ErrorTrap trap(d_);
    const Pixmap p = XCompositeNameWindowPixmap(d_, window_);
    if (trap.check()) return;  // not viewable now: named again when mapped
    pixmap_ = p;
  }

  std::expected<void, std::string> make_image(std::int32_t w, std::int32_t h) {
    if (image_ != nullptr && image_->width == w && image_->height == h) return {};
    drop_image();
    image_ = XShmCreateImage(d_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm_,
                             static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (image_ == nullptr) return std::unexpected("XShmCreateImage: no image");
    if (image_->bits_per_pixel != 32) {
      drop_image();
      return std::unexpected("XShmCreateImage: the pixels are not 32 bits");
    }
    shm_.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * h,
                          IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      auto error = errno_text("shmget");
      drop_image();
      return std::unexpected(error);
    }
    shm_.shmaddr = image_->data = static_cast<char*>(::shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      auto error = errno_text("shmat");
      ::shmctl(shm_.shmid, IPC_RMID, nullptr);
      shm_.shmaddr = image_->data = nullptr;
      drop_image();
      return std::unexpected(error);
    }
    shm_.readOnly = False;
    x11::ErrorTrap trap(d_);
    XShmAttach(d_, &shm_);
    auto error = trap.check();
    // Removed now, the segment goes away with its last user even if we crash.
    ::shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (error) {
      drop_image();
      return std::unexpected(fmt::format("XShmAttach: {}", *error));
    }
    attached_ = true;
    return {};
  }

  void drop_image() {
    if (image_ == nullptr) return;
    if (attached_) XShmDetach(d_, &shm_);
    attached_ = false;
    if (shm_.shmaddr != nullptr) ::shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }

  Display* d_;
  Target target_;
  int wake_fd_ = -1;
  int damage_event_ = 0;
  int randr_event_ = 0;
  ::Window window_ = None;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  Rect monitor_;
  Rect size_;
  bool redirected_ = false;
  Pixmap pixmap_ = None;
  Damage damage_ = None;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  std::optional<DamageTime> last_damage_;
};

class X11WindowState final : public WindowState {
 public:
  explicit X11WindowState(Display* d) : d_(d) {
    const char* names[] = {"WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"};
    XInternAtoms(d_, const_cast<char**>(names), 3, False, atoms_);
  }
  ~X11WindowState() override { x11::close_display(d_); }

  bool is_window(std::uint64_t window) override {
    x11::ErrorTrap trap(d_);
    XWindowAttributes attrs;
    const Status ok = XGetWindowAttributes(d_, static_cast<::Window>(window), &attrs);
    return !trap.check() && ok != 0;
  }

  bool is_iconic(std::uint64_t window) override {
    x11::ErrorTrap trap(d_);
    const auto w = static_cast<::Window>(window);
    bool iconic = false;
    if (auto state = read_longs(w, atoms_[0], atoms_[0], 2); !state.empty())
      iconic = state[0] == IconicState;
    for (long a : read_longs(w, atoms_[1], XA_ATOM, 64))
      if (static_cast<Atom>(a) == atoms_[2]) iconic = true;
    return !trap.check() && iconic;
  }

 private:
  std::vector<long> read_longs(::Window w, Atom name, Atom type, long max) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d_, w, name, 0, max, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 32)
      out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    if (data != nullptr) XFree(data);
    return out;
  }

  Display* d_;
  Atom atoms_[3]{};
};

}  // namespace

std::expected<std::unique_ptr<Grabber>, std::string> open_grabber(const Target& target) {
  std::lock_guard lock(x11::connection_mutex());
  Display* d = x11::open_display();
  if (d == nullptr) return std::unexpected(NO_X11_DISPLAY);
  auto grabber = std::make_unique<X11Grabber>(d, target);
  if (auto opened = grabber->open(); !opened) return std::unexpected(opened.error());
  return grabber;
}

std::expected<std::unique_ptr<WindowState>, std::string> open_window_state() {
  std::lock_guard lock(x11::connection_mutex());
  Display* d = x11::open_display();
  if (d == nullptr) return std::unexpected(NO_X11_DISPLAY);
  return std::make_unique<X11WindowState>(d);
}

}  // namespace platform::capture
