// What a key gives with no modifier, from the X server's keymap; the window manager's
// window menu; activation with a current server time; whether a display can be opened.
// Apart from the toolkit's headers: Xlib's macros (Status, None, KeyPress ...) clash with
// their names.

#include <QGuiApplication>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#ifdef TOOLKIT_X11
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

namespace toolkit::core {

#ifdef TOOLKIT_X11
namespace {

Display* qt_display() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->display() : nullptr;
}

bool wm_supports(Display* dpy, Atom atom) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  bool listed = false;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_SUPPORTED", False), 0,
                         65536, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (type == XA_ATOM && format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);  // format 32: an array of long
      listed = std::find(atoms, atoms + count, atom) != atoms + count;
    }
    XFree(data);
  }
  return listed;
}

// The server's time now: the time stamp of a property change on a window of a connection of
// our own (Qt reads every event of its connection). CurrentTime when it cannot be had.
Time server_time_now(Display* qt) {
  Display* dpy = XOpenDisplay(DisplayString(qt));
  if (dpy == nullptr) return CurrentTime;
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  const Window probe = XCreateWindow(dpy, DefaultRootWindow(dpy), -1, -1, 1, 1, 0, 0, InputOnly,
                                     CopyFromParent, CWEventMask, &attributes);
  const Atom atom = XInternAtom(dpy, "_TOOLKIT_TIME_PROBE", False);
  XChangeProperty(dpy, probe, atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent ev{};
  XWindowEvent(dpy, probe, PropertyChangeMask, &ev);
  const Time now = ev.xproperty.time;
  XDestroyWindow(dpy, probe);
  XCloseDisplay(dpy);
  return now;
}

}  // namespace
#endif

bool x11_activate(unsigned long window) {
#ifdef TOOLKIT_X11
  Display* dpy = qt_display();
  if (dpy == nullptr || window == 0) return false;
  const Time now = server_time_now(dpy);
  const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  if (wm_supports(dpy, active)) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = active;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // the source: an application
    ev.xclient.data.l[1] = static_cast<long>(now);
    ev.xclient.data.l[2] = 0;  // the requestor's active window: none
    XSendEvent(dpy, DefaultRootWindow(dpy), False,
               SubstructureNotifyMask | SubstructureRedirectMask, &ev);
  } else {
    XRaiseWindow(dpy, window);
    XSetInputFocus(dpy, window, RevertToParent, now);
  }
  XFlush(dpy);
  return true;
#else
  (void)window;
  return false;
#endif
}

bool display_available() {
  const char* variable = std::getenv("QT_QPA_PLATFORM");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  std::string_view platforms = "xcb";
  if (variable != nullptr && *variable != '\0') {
    platforms = variable;
  } else if (session != nullptr && std::string_view(session) == "wayland") {
    platforms = "wayland;xcb";  // what Qt picks in a Wayland session
  }
  // A list tried in order, each "name" or "name:options".
  for (std::size_t start = 0; start <= platforms.size();) {
    std::size_t end = platforms.find(';', start);
    if (end == std::string_view::npos) end = platforms.size();
    std::string_view name = platforms.substr(start, end - start);
    name = name.substr(0, name.find(':'));
    start = end + 1;
    if (name.empty()) continue;
    if (name == "xcb") {
#ifdef TOOLKIT_X11
      if (Display* dpy = XOpenDisplay(nullptr)) {
        XCloseDisplay(dpy);
        return true;
      }
#else
      if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0') return true;
#endif
    } else if (name.starts_with("wayland")) {
      const char* socket = std::getenv("WAYLAND_DISPLAY");
      std::string path = socket != nullptr && *socket != '\0' ? socket : "wayland-0";
      if (path.front() != '/') {
        const char* run = std::getenv("XDG_RUNTIME_DIR");
        if (run == nullptr || *run == '\0') continue;
        path = std::string(run) + "/" + path;
      }
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    } else {
      return true;  // offscreen, minimal, vnc ...: nothing to connect to
    }
  }
  return false;
}

std::string x11_unmodified(unsigned keycode, unsigned state) {
#ifdef TOOLKIT_X11
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->display() == nullptr || keycode < 8 || keycode > 255) return {};
  const unsigned group = (state >> 13) & 3;  // the layout group in an XKB state
  const KeySym sym =
      XkbKeycodeToKeysym(x11->display(), static_cast<KeyCode>(keycode), static_cast<int>(group), 0);
  char32_t cp = 0;
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) {
    cp = static_cast<char32_t>(sym);  // Latin-1 keysyms are their code points
  } else if (sym >= 0x1000100 && sym <= 0x110ffff) {
    cp = static_cast<char32_t>(sym - 0x1000000);
  }
  if (cp == 0) return {};
  return QString::fromUcs4(&cp, 1).toLower().toStdString();
#else
  (void)keycode;
  (void)state;
  return {};
#endif
}

bool x11_show_window_menu(unsigned long window) {
#ifdef TOOLKIT_X11
  Display* dpy = qt_display();
  if (dpy == nullptr || window == 0) return false;
  const Window root = DefaultRootWindow(dpy);
  const Atom menu = XInternAtom(dpy, "_GTK_SHOW_WINDOW_MENU", False);
  if (!wm_supports(dpy, menu)) return false;
  // At the pointer, in root coordinates; the press that asked for it still holds the
  // pointer, which the window manager needs for its menu.
  Window root_return = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, root, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask);
  XUngrabPointer(dpy, CurrentTime);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = menu;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;  // the device: the virtual core pointer's XI2 id
  ev.xclient.data.l[1] = root_x;
  ev.xclient.data.l[2] = root_y;
  XSendEvent(dpy, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
  XFlush(dpy);
  return true;
#else
  (void)window;
  return false;
#endif
}

}  // namespace toolkit::core
