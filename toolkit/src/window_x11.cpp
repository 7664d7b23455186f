// What a key gives with no modifier, from the X server's keymap. Apart from the toolkit's
// headers: Xlib's macros (Status, None, KeyPress ...) clash with their names.

#include <QGuiApplication>

#include <string>

#ifdef TOOLKIT_X11
#include <X11/XKBlib.h>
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

}  // namespace toolkit::core
