// The global key hook on X11: XInput 2.2 raw key and button events selected on the root
// window of a connection of our own. Raw events arrive whatever window has the focus and
// grab nothing, so the focused program keeps every key.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <platform/key_hook.hpp>

#include "x11_util.hpp"

namespace platform::keys {
namespace {

// X keycode (evdev + 8) to virtual-key code, by the key's position on a US keyboard.
constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> t{};
  t[9] = 27;  // Esc
  const char digits[] = "1234567890";
  for (int i = 0; i < 10; ++i) t[10 + i] = static_cast<std::uint16_t>(digits[i]);
  t[20] = 189, t[21] = 187, t[22] = 8, t[23] = 9;
  const char row1[] = "QWERTYUIOP";
  for (int i = 0; i < 10; ++i) t[24 + i] = static_cast<std::uint16_t>(row1[i]);
  t[34] = 219, t[35] = 221, t[36] = 13, t[37] = 162;
  const char row2[] = "ASDFGHJKL";
  for (int i = 0; i < 9; ++i) t[38 + i] = static_cast<std::uint16_t>(row2[i]);
  t[47] = 186, t[48] = 222, t[49] = 192, t[50] = 160, t[51] = 220;
  const char row3[] = "ZXCVBNM";
  for (int i = 0; i < 7; ++i) t[52 + i] = static_cast<std::uint16_t>(row3[i]);
  t[59] = 188, t[60] = 190, t[61] = 191, t[62] = 161, t[63] = 106, t[64] = 164, t[65] = 32;
  t[66] = 20;
  for (int i = 0; i < 10; ++i) t[67 + i] = static_cast<std::uint16_t>(112 + i);  // F1..F10
  t[77] = 144, t[78] = 145;
  t[79] = 103, t[80] = 104, t[81] = 105, t[82] = 109, t[83] = 100, t[84] = 101, t[85] = 102;
  t[86] = 107, t[87] = 97, t[88] = 98, t[89] = 99, t[90] = 96, t[91] = 110;
  t[94] = 226, t[95] = 122, t[96] = 123;
  t[104] = 13, t[105] = 163, t[106] = 111, t[107] = 44, t[108] = 165;
  t[110] = 36, t[111] = 38, t[112] = 33, t[113] = 37, t[114] = 39, t[115] = 35, t[116] = 40;
  t[117] = 34, t[118] = 45, t[119] = 46;
  t[121] = 173, t[122] = 174, t[123] = 175, t[127] = 19;
  t[133] = 91, t[134] = 92, t[135] = 93;
  t[171] = 176, t[172] = 179, t[173] = 177;
  for (int i = 0; i < 12; ++i) t[191 + i] = static_cast<std::uint16_t>(124 + i);  // F13..F24
  return t;
}
constexpr auto VK_TABLE = make_table();

// Bits of the six modifier keys in the held mask.
constexpr unsigned mod_bit(std::uint16_t vk) {
  return vk >= 160 && vk <= 165 ? 1u << (vk - 160) : 0u;
}
constexpr unsigned SHIFT_BITS = 0b000011, CTRL_BITS = 0b001100, ALT_BITS = 0b110000;

class XKeyHook final : public KeyHook {
 public:
  XKeyHook(Display* display, int opcode, int wake)
      : display_(display), opcode_(opcode), wake_(wake) {}
  ~XKeyHook() override {
    x11::close_display(display_);
    ::close(wake_);
  }

  std::expected<void, std::string> run(
      const std::function<void(const RawEvent&)>& on_event) override {
    // Errors on this connection are not the process's end.
    x11::ErrorTrap trap(display_);
    start_modifiers();
    const int fd = ConnectionNumber(display_);
    for (;;) {
      {
        // Reading an extension's events looks up Xlib's per-process extension records.
        std::lock_guard lock(x11::connection_mutex());
        while (XPending(display_) > 0) {
          XEvent ev;
          XNextEvent(display_, &ev);
          handle(ev, on_event);
        }
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(
            fmt::format("polling the X connection failed: {}", std::strerror(errno)));
      }
      if (fds[1].revents != 0) return {};
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0)
        return std::unexpected(std::string("the X connection closed"));
    }
  }

  void quit() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

 private:
  void start_modifiers() {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (unsigned code = 0; code < 256; ++code)
      if ((keys[code / 8] >> (code % 8)) & 1) held_ |= mod_bit(VK_TABLE[code]);
  }

  void handle(XEvent& ev, const std::function<void(const RawEvent&)>& on_event) {
    if (ev.type != GenericEvent || ev.xcookie.extension != opcode_) return;
    if (!XGetEventData(display_, &ev.xcookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
    RawEvent out;
    bool report = false;
    switch (ev.xcookie.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: {
        const auto code = raw->detail >= 0 && raw->detail < 256 ? VK_TABLE[raw->detail] : 0;
        out.pressed = ev.xcookie.evtype == XI_RawKeyPress;
        if (const unsigned bit = mod_bit(code); bit != 0)
          held_ = out.pressed ? held_ | bit : held_ & ~bit;
        out.code = code;
        report = code != 0;
        break;
      }
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
        out.mouse = true;
        out.pressed = ev.xcookie.evtype == XI_RawButtonPress;
        report = true;
        if (raw->detail == 2)
          out.button = Button::Middle;
        else if (raw->detail == 8)
          out.button = Button::X1;
        else if (raw->detail == 9)
          out.button = Button::X2;
        else
          report = false;
        break;
      default:
        break;
    }
    XFreeEventData(display_, &ev.xcookie);
    if (!report) return;
    out.ctrl = (held_ & CTRL_BITS) != 0;
    out.shift = (held_ & SHIFT_BITS) != 0;
    out.alt = (held_ & ALT_BITS) != 0;
    on_event(out);
  }

  Display* display_;
  int opcode_;
  int wake_;
  unsigned held_ = 0;
};

std::optional<std::string> select(Display* display, bool keyboard) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (keyboard) {
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
  } else {
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
  }
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  x11::ErrorTrap trap(display);
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  if (auto error = trap.check())
    return fmt::format("the X server refused the {} events: {}", keyboard ? "keyboard" : "mouse",
                       *error);
  return std::nullopt;
}

}  // namespace

std::uint16_t vk_from_x_keycode(unsigned keycode) {
  return keycode < VK_TABLE.size() ? VK_TABLE[keycode] : 0;
}

OpenResult open_system_hook(Hooks hooks) {
  std::lock_guard lock(x11::connection_mutex());
  Display* display = x11::open_display();
  if (display == nullptr) return std::unexpected(std::string(NO_DISPLAY_TEXT));
  int opcode = 0, first_event = 0, first_error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error) ||
      XIQueryVersion(display, &major, &minor) != Success || major < 2 ||
      (major == 2 && minor < 2)) {
    x11::close_display(display);
    return std::unexpected(std::string("the X server has no XInput 2.2"));
  }
  // One selection with both masks: a second XISelectEvents on the same window replaces
  // the first, so the keyboard is checked alone first for its own failure text.
  if (hooks.keyboard) {
    if (auto error = select(display, true)) {
      x11::close_display(display);
      return std::unexpected(*error);
    }
  }
  if (hooks.mouse) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (hooks.keyboard) {
      XISetMask(bits, XI_RawKeyPress);
      XISetMask(bits, XI_RawKeyRelease);
    }
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    x11::ErrorTrap trap(display);
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    if (auto error = trap.check()) {
      x11::close_display(display);
      return std::unexpected(fmt::format("the X server refused the mouse events: {}", *error));
    }
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    x11::close_display(display);
    return std::unexpected(
        fmt::format("could not create the key hook's wake-up: {}", std::strerror(errno)));
  }
  return std::make_unique<XKeyHook>(display, opcode, wake);
}

}  // namespace platform::keys
