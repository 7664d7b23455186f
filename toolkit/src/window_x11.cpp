// What a key gives with no modifier, from the X server's keymap; the window manager's
// window menu. Apart from the toolkit's headers: Xlib's macros (Status, None, KeyPress ...)
// clash with their names.

#include <QGuiApplication>

#include <algorithm>
#include <string>

#ifdef TOOLKIT_X11
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

namespace toolkit::core {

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
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->display() == nullptr || window == 0) return false;
  Display* dpy = x11->display();
  const Window root = DefaultRootWindow(dpy);
  const Atom menu = XInternAtom(dpy, "_GTK_SHOW_WINDOW_MENU", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  bool listed = false;
  if (XGetWindowProperty(dpy, root, XInternAtom(dpy, "_NET_SUPPORTED", False), 0, 65536, False,
                         XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (type == XA_ATOM && format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);  // format 32: an array of long
      listed = std::find(atoms, atoms + count, menu) != atoms + count;
    }
    XFree(data);
  }
  if (!listed) return false;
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
