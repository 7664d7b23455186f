// The desktop's windows over EWMH and XRandR, and process images from /proc.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <span>

#include <platform/desktop.hpp>

#include "x11_util.hpp"

namespace platform::desktop {
namespace {

// Windows read from the client list at most.
constexpr long MAX_CLIENTS = 4096;
// Bytes of /proc/PID/cmdline read.
constexpr std::size_t MAX_CMDLINE_BYTES = 4096;

// These values index both ATOM_NAMES and the atoms array that snapshot() fills, so a new entry
// must go at the same place in the enum and in the name list, before ATOM_COUNT, which sizes both.
enum AtomIndex {
  CLIENT_LIST,
  ACTIVE_WINDOW,
  WM_PID,
  WM_NAME_UTF8,
  UTF8_STRING,
  WM_STATE,
  STATE_HIDDEN,
  STATE_SKIP_TASKBAR,
  WINDOW_TYPE,
  TYPE_NORMAL,
  TYPE_DIALOG,
  FRAME_EXTENTS,
  ATOM_COUNT
};
constexpr std::array<const char*, ATOM_COUNT> ATOM_NAMES = {"_NET_CLIENT_LIST",
                                                            "_NET_ACTIVE_WINDOW",
                                                            "_NET_WM_PID",
                                                            "_NET_WM_NAME",
                                                            "UTF8_STRING",
                                                            "_NET_WM_STATE",
                                                            "_NET_WM_STATE_HIDDEN",
                                                            "_NET_WM_STATE_SKIP_TASKBAR",
                                                            "_NET_WM_WINDOW_TYPE",
                                                            "_NET_WM_WINDOW_TYPE_NORMAL",
                                                            "_NET_WM_WINDOW_TYPE_DIALOG",
                                                            "_NET_FRAME_EXTENTS"};

// Owns the buffer that XGetWindowProperty allocates and frees it when the scope ends. Fill one
// object once and pass it by reference: a copy would free the same buffer twice, and a second
// get() into it would lose the first buffer.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~Property() {
    if (data != nullptr) XFree(data);
  }
  // Xlib hands over 32-bit property items as C longs, which take eight bytes each on 64-bit Linux,
  // so the data must be walked as longs and not as 32-bit integers. Any other format gives an
  // empty span.
  std::span<const long> longs() const {
    if (format != 32 || data == nullptr) return {};
    return {reinterpret_cast<const long*>(data), count};
  }
};

// True means only that the property exists. If its type differs from the one asked for, Xlib still
// reports success, with the actual type and no items, so callers must also check for emptiness or
// format. max_longs counts 32-bit units, and whatever lies beyond it is cut off silently.
bool get(Display* d, ::Window w, Atom name, Atom type, long max_longs, Property& out) {
  unsigned long after = 0;
  return XGetWindowProperty(d, w, name, 0, max_longs, False, type, &out.type, &out.format,
                            &out.count, &after, &out.data) == Success &&
         out.type != None;
}

// The first `n` characters of UTF-8 text.
std::string cut_chars(std::string_view s, std::size_t n) {
  // Continuation bytes have the form 10xxxxxx, so every other byte starts a character. The loop
  // stops at the start of character n + 1, which never splits one: with n = 1 the bytes C3 A9 62
  // stop at index 2 and give C3 A9.
  std::size_t chars = 0, i = 0;
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) break;
  return std::string(s.substr(0, i));
}

// Latin-1 codes equal the first 256 Unicode code points, so two output bytes are enough for the
// upper half: E9 becomes C0 | 3 = C3 and 80 | 29 = A9 in hexadecimal.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string title_of(Display* d, ::Window w, const Atom* atoms) {
  // Four bytes per character at most.
  constexpr long LONGS = static_cast<long>(MAX_TITLE_CHARS);
  {
    // The inner scope frees this property before the fallback to the older WM_NAME below, which is
    // reached when the window has no UTF-8 name.
    Property p;
    if (get(d, w, atoms[WM_NAME_UTF8], atoms[UTF8_STRING], LONGS, p) && p.format == 8)
      return cut_chars(std::string_view(reinterpret_cast<const char*>(p.data), p.count),
                       MAX_TITLE_CHARS);
  }
  Property p;
  if (!get(d, w, XA_WM_NAME, AnyPropertyType, LONGS, p) || p.format != 8) return {};
  std::string_view raw(reinterpret_cast<const char*>(p.data), p.count);
  // XA_STRING stands for Latin-1 text and has to be converted before cut_chars(), which counts
  // UTF-8 characters. Text of another type is taken as it comes.
  std::string text = p.type == XA_STRING ? latin1_to_utf8(raw) : std::string(raw);
  return cut_chars(text, MAX_TITLE_CHARS);
}

::Window read_window(const Property& p) {
  auto longs = p.longs();
  return longs.empty() ? None : static_cast<::Window>(longs[0]);
}

bool is_wine_loader(std::string_view name) {
  return name == "wine" || name == "wine64" || name == "wine-preloader" ||
         name == "wine64-preloader";
}

// Splits on both separators because image_from() also passes in Windows paths: "C:\Games\a.exe"
// gives "a.exe". A path without a separator comes back whole, and the result points into the
// caller's string.
std::string_view base_name(std::string_view path) {
  const auto at = path.find_last_of("\\/");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace

// Without a display the result is empty. Otherwise each client window is read with several
// separate requests, and since a window can vanish between any two of them, errors are checked per
// window, so that one lost window costs only its own entry.
Snapshot snapshot() {
  Snapshot out;
  // Held until return. monitors() and work_area() take the same mutex, so the three never work on
  // X at the same time.
  std::lock_guard lock(x11::connection_mutex());
  Display* d = x11::open_display();
  if (d == nullptr) return out;
  {
    // The trap lives in an inner scope so that it is gone before close_display() ends the
    // connection it was made for.
    x11::ErrorTrap trap(d);
    const ::Window root = DefaultRootWindow(d);
    Atom atoms[ATOM_COUNT];
    // Passing False creates missing atoms, so none of them comes back as None and the comparisons
    // below stay meaningful even if the window manager never used a name. The cast is there
    // because Xlib's parameter lacks const.
    XInternAtoms(d, const_cast<char**>(ATOM_NAMES.data()), ATOM_COUNT, False, atoms);

    if (Property p; get(d, root, atoms[ACTIVE_WINDOW], XA_WINDOW, 1, p))
      if (::Window w = read_window(p); w != None) out.foreground = w;

    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count)) {
      for (int i = 0; i < count; ++i) {
        const auto& m = monitors[i];
        out.monitors.push_back({m.x, m.y, m.x + m.width, m.y + m.height});
      }
      XRRFreeMonitors(monitors);
    }

    Property list;
    if (get(d, root, atoms[CLIENT_LIST], XA_WINDOW, MAX_CLIENTS, list)) {
      for (long id : list.longs()) {
        const auto w = static_cast<::Window>(id);
        Window entry;
        entry.id = w;
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(d, w, &attrs)) {
          // The failed request left an error behind. It is collected here so that it isn't counted
          // against the next window in the list.
          trap.check();
          continue;
        }
        // IsViewable requires the window and all its ancestors to be mapped. The hidden state
        // below can still turn this off, as a minimized window may remain mapped under some window
        // managers.
        entry.visible = attrs.map_state == IsViewable;
        if (Property st; get(d, w, atoms[WM_STATE], XA_ATOM, 64, st))
          for (long a : st.longs()) {
            if (static_cast<Atom>(a) == atoms[STATE_HIDDEN]) entry.visible = false;
            if (static_cast<Atom>(a) == atoms[STATE_SKIP_TASKBAR]) entry.skip_taskbar = true;
          }
        if (Property types;
            get(d, w, atoms[WINDOW_TYPE], XA_ATOM, 16, types) && !types.longs().empty()) {
          // A window that states its types counts as a tool unless a normal or dialog type is
          // among them: a lone dock type leaves this true, while utility followed by normal clears
          // it. Without the property the default stays.
          entry.tool = true;
          for (long a : types.longs())
            if (static_cast<Atom>(a) == atoms[TYPE_NORMAL] ||
                static_cast<Atom>(a) == atoms[TYPE_DIALOG])
              entry.tool = false;
        }
        std::array<long, 4> frame{};  // left, right, top, bottom
        if (Property ext;
            get(d, w, atoms[FRAME_EXTENTS], XA_CARDINAL, 4, ext) && ext.longs().size() == 4)
          for (std::size_t i = 0; i < 4; ++i) frame[i] = ext.longs()[i];
        entry.framed = frame != std::array<long, 4>{};
        int x = 0, y = 0;
        ::Window child;
        // Translates the client area's origin to root coordinates and then widens it by the frame.
        // A client at (105, 130) sized 800x600 with extents 5, 5, 30, 5 gives the rectangle (100,
        // 100) to (910, 735).
        if (XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child))
          entry.rect =
              Rect{static_cast<std::int32_t>(x - frame[0]), static_cast<std::int32_t>(y - frame[2]),
                   static_cast<std::int32_t>(x + attrs.width + frame[1]),
                   static_cast<std::int32_t>(y + attrs.height + frame[3])};
        if (Property pid; get(d, w, atoms[WM_PID], XA_CARDINAL, 1, pid) && !pid.longs().empty())
          entry.pid = static_cast<std::uint32_t>(pid.longs()[0]);
        entry.title = title_of(d, w, atoms);
        if (trap.check()) continue;  // the window went away while being read
        out.windows.push_back(std::move(entry));
      }
    }
  }
  x11::close_display(d);
  return out;
}

// Rounds to the nearest whole number by adding half a divisor: 148,351,648 / (2200 * 1125) is
// about 59.94 and gives 60. The product is taken in 64 bits so that it can't overflow, and a zero
// clock or total gives 0.
std::uint32_t refresh_hz(std::uint64_t dot_clock, std::uint32_t htotal, std::uint32_t vtotal) {
  const std::uint64_t per_frame = static_cast<std::uint64_t>(htotal) * vtotal;
  if (dot_clock == 0 || per_frame == 0) return 0;
  return static_cast<std::uint32_t>((dot_clock + per_frame / 2) / per_frame);
}

std::vector<Monitor> monitors() {
  std::vector<Monitor> out;
  std::lock_guard lock(x11::connection_mutex());
  Display* d = x11::open_display();
  if (d == nullptr) return out;
  {
    x11::ErrorTrap trap(d);
    const ::Window root = DefaultRootWindow(d);
    // Reads the configuration the server already holds, without the slow hardware probe of
    // XRRGetScreenResources. If it fails, the monitors are still listed, with a refresh of 0.
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    // The refresh of an output: its CRTC's mode.
    const auto output_hz = [&](RROutput output) -> std::uint32_t {
      if (res == nullptr) return 0;
      XRROutputInfo* info = XRRGetOutputInfo(d, res, output);
      if (info == nullptr) return 0;
      std::uint32_t hz = 0;
      // An output that drives no picture has no CRTC, so its rate stays 0, as it does when the
      // CRTC's mode isn't in the resource list.
      if (info->crtc != None)
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, info->crtc)) {
          for (int i = 0; i < res->nmode; ++i)
            if (res->modes[i].id == crtc->mode)
              hz = refresh_hz(res->modes[i].dotClock, res->modes[i].hTotal, res->modes[i].vTotal);
          XRRFreeCrtcInfo(crtc);
        }
      XRRFreeOutputInfo(info);
      return hz;
    };
    int count = 0;
    if (XRRMonitorInfo* list = XRRGetMonitors(d, root, True, &count)) {
      for (int i = 0; i < count; ++i) {
        const auto& m = list[i];
        Monitor entry;
        if (char* name = XGetAtomName(d, m.name)) {
          entry.name = name;
          XFree(name);
        }
        entry.rect = {m.x, m.y, m.x + m.width, m.y + m.height};
        entry.primary = m.primary != 0;
        // A monitor may span several outputs; the first one's rate stands for all of them.
        if (m.noutput > 0) entry.refresh_hz = output_hz(m.outputs[0]);
        out.push_back(std::move(entry));
      }
      XRRFreeMonitors(list);
    }
    if (res != nullptr) XRRFreeScreenResources(res);
    // Unlike snapshot(), one X error here discards the entire list, so callers get either a
    // complete answer or none.
    if (trap.check()) out.clear();
  }
  x11::close_display(d);
  return out;
}

std::optional<Rect> work_area() {
  std::optional<Rect> out;
  std::lock_guard lock(x11::connection_mutex());
  Display* d = x11::open_display();
  if (d == nullptr) return out;
  {
    x11::ErrorTrap trap(d);
    const ::Window root = DefaultRootWindow(d);
    // Stays 0, the first desktop, when the window manager doesn't publish a current one.
    long desktop = 0;
    if (Property p; get(d, root, XInternAtom(d, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 1, p))
      if (const auto v = p.longs(); !v.empty()) desktop = v[0];
    // Four numbers a desktop: x, y, width, height.
    constexpr long MAX_DESKTOPS = 64;
    if (Property p;
        desktop >= 0 && desktop < MAX_DESKTOPS &&
        get(d, root, XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 4 * MAX_DESKTOPS, p)) {
      const auto v = p.longs();
      const auto at = static_cast<std::size_t>(desktop) * 4;
      // Desktop 2 starts at index 8 and needs at least 12 values. A shorter list or an empty area
      // leaves the result unset.
      if (v.size() >= at + 4 && v[at + 2] > 0 && v[at + 3] > 0) {
        const auto x = static_cast<std::int32_t>(v[at]);
        const auto y = static_cast<std::int32_t>(v[at + 1]);
        out = Rect{x, y, x + static_cast<std::int32_t>(v[at + 2]),
                   y + static_cast<std::int32_t>(v[at + 3])};
      }
    }
    if (trap.check()) out.reset();
  }
  x11::close_display(d);
  return out;
}

// Works on strings alone; process_image() does the reading. With the loader "/usr/bin/wine64" and
// a command line of "/usr/bin/wine64", "C:\g\a.exe", "-x", the first argument is skipped and the
// second returned. If only loaders are found, the result is empty.
std::optional<std::string> image_from(const std::string& exe_link, const std::string& cmdline) {
  if (!is_wine_loader(base_name(exe_link))) return exe_link;
  // Wine runs the program under its loader: the program is the first argument that is not
  // the loader itself.
  std::size_t pos = 0;
  while (pos < cmdline.size()) {
    // The last argument may lack its terminator when the command line was cut at the read limit;
    // it then ends with the text.
    const auto end = std::min(cmdline.find('\0', pos), cmdline.size());
    const std::string_view arg(cmdline.data() + pos, end - pos);
    if (!arg.empty() && !is_wine_loader(base_name(arg))) return std::string(arg);
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> process_image(std::uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  char buf[MAX_PATH_CHARS + 1];
  // readlink() cuts long targets silently and adds no terminator. The spare byte makes that
  // visible: a result of MAX_PATH_CHARS + 1 means the path was too long, and it is refused rather
  // than returned shortened.
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) > MAX_PATH_CHARS) return std::nullopt;
  const std::string link(buf, static_cast<std::size_t>(n));
  std::string cmdline;
  if (is_wine_loader(base_name(link))) {
    std::ifstream in(dir + "/cmdline", std::ios::binary);
    // Files under /proc report a size of 0, so a fixed block is read and trimmed to what arrived.
    // A file that can't be opened leaves an empty string, for which image_from() finds no program.
    cmdline.resize(MAX_CMDLINE_BYTES);
    in.read(cmdline.data(), static_cast<std::streamsize>(cmdline.size()));
    cmdline.resize(static_cast<std::size_t>(in.gcount()));
  }
  return image_from(link, cmdline);
}

}  // namespace platform::desktop
