/*
 * Turns Qt's key and input-method events into the toolkit's own, with text as UTF-8. Presses and
 * releases both go through facts_of, so one key is classified by the same rules in both
 * directions. It starts from Qt's key code, falls back to the event's text where the code names no
 * character, and then works out what the key gives without Shift.
 */
#include "keys.hpp"

#include "window.hpp"

#include <QGuiApplication>
#include <QString>

namespace toolkit::core {

namespace {

Key key_of(int k) {
  switch (k) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return Key::Enter;
    case Qt::Key_Escape:
      return Key::Escape;
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as Backtab; the Shift stays visible in the modifiers.
    case Qt::Key_Backtab:
      return Key::Tab;
    case Qt::Key_Backspace:
      return Key::Backspace;
    case Qt::Key_Delete:
      return Key::Delete;
    case Qt::Key_Left:
      return Key::Left;
    case Qt::Key_Right:
      return Key::Right;
    case Qt::Key_Up:
      return Key::Up;
    case Qt::Key_Down:
      return Key::Down;
    case Qt::Key_Home:
      return Key::Home;
    case Qt::Key_End:
      return Key::End;
    case Qt::Key_PageUp:
      return Key::PageUp;
    case Qt::Key_PageDown:
      return Key::PageDown;
    case Qt::Key_Space:
      return Key::Space;
    default:
      break;
  }
  // Printable ASCII after the space, then 0xa0 up to where Qt's special keys begin: F1, at
  // 0x01000030, is Other.
  return (k > Qt::Key_Space && k <= Qt::Key_AsciiTilde) || (k >= 0xa0 && k < 0x1000000)
             ? Key::Character
             : Key::Other;
}

bool is_surrogate(int k) {
  return k >= 0xD800 && k <= 0xDFFF;
}

// What a key event says about the key itself.
struct KeyFacts {
  Key key = Key::Other;
  std::string character;
  std::string unmodified;
  Code code = Code::Unidentified;
};

KeyFacts facts_of(const QKeyEvent& e) {
  KeyFacts f;
  f.key = key_of(e.key());
  f.code = code_of_scan(e.nativeScanCode());
  // A key that types has its code point as Qt's key code, but only within 16 bits: beyond
  // them the code is a lone surrogate (or none), and the text holds the character.
  char32_t point = 0;
  // key_of accepts codes up to 0xFFFFFF, so values past the last Unicode code point are ruled out
  // here.
  if (f.key == Key::Character && !is_surrogate(e.key()) && e.key() <= 0x10FFFF) {
    point = static_cast<char32_t>(e.key());
  } else if (f.key == Key::Character || f.key == Key::Other) {
    const QList<uint> points = e.text().toUcs4();
    // Exactly one printable code point counts: an emoji's surrogate pair becomes one point and
    // passes, while the 0x01 typed by Ctrl+A does not.
    if (points.size() == 1 && points[0] > 0x20 && points[0] != 0x7F) {
      point = points[0];
      f.key = Key::Character;
    } else if (f.key == Key::Character) {
      // Without a usable character the key is demoted, so Key::Character comes with a non-empty
      // character.
      f.key = Key::Other;
    }
  }
  if (point == 0) return f;
  const QString c = QString::fromUcs4(&point, 1);
  // Lower case, so that A gives "a" with or without Shift.
  f.character = c.toLower().toStdString();
  // Letters are the same key with or without Shift; for others Shift may change it.
  const Modifiers mods = modifiers_of(e.modifiers());
  // The range check comes before the cast, which would cut 0x1F600 down to 0xF600 and test the
  // wrong character. Shift+1 giving "!" is no letter, so it goes on to the platform lookup; on
  // platforms other than xcb its unmodified stays empty.
  if (!mods.shift || (point < 0x10000 && QChar(static_cast<char16_t>(point)).isLetter())) {
    f.unmodified = f.character;
  } else if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    f.unmodified = x11_unmodified(e.nativeScanCode(), e.nativeModifiers());
  }
  return f;
}

}  // namespace

Modifiers modifiers_of(Qt::KeyboardModifiers m) {
  return {m.testFlag(Qt::ShiftModifier), m.testFlag(Qt::ControlModifier),
          m.testFlag(Qt::AltModifier), m.testFlag(Qt::MetaModifier)};
}

KeyPressed key_pressed_of(const QKeyEvent& e) {
  KeyFacts f = facts_of(e);
  KeyPressed k;
  k.key = f.key;
  k.character = std::move(f.character);
  // Unlike character, text keeps the case and any control characters: Shift+A has character "a"
  // and text "A".
  k.text = e.text().toStdString();
  k.modifiers = modifiers_of(e.modifiers());
  k.repeat = e.isAutoRepeat();
  k.unmodified = std::move(f.unmodified);
  k.code = f.code;
  return k;
}

// One event may carry both committed text and a new preedit; the event's formatting attributes and
// replacement range are not passed on.
InputMethod input_method_of(const QInputMethodEvent& e) {
  return {e.commitString().toStdString(), e.preeditString().toStdString()};
}

KeyReleased key_released_of(const QKeyEvent& e) {
  KeyFacts f = facts_of(e);
  KeyReleased k;
  k.key = f.key;
  k.character = std::move(f.character);
  k.modifiers = modifiers_of(e.modifiers());
  k.unmodified = std::move(f.unmodified);
  k.code = f.code;
  return k;
}

}  // namespace toolkit::core
