// Key events made from Qt's: the key's own character is one whole code point.

#include "keys.hpp"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QString>

namespace toolkit::core {
void ensure_gui_app();
namespace {

TEST(Keys, TheCharacterIsOneWholeCodePoint) {
  ensure_gui_app();
  const struct {
    int qt_key;
    Qt::KeyboardModifiers modifiers;
    const char* text;
    Key key;
    const char* character;
  } cases[] = {
      {Qt::Key_A, Qt::NoModifier, "a", Key::Character, "a"},
      {Qt::Key_A, Qt::ShiftModifier, "A", Key::Character, "a"},
      {Qt::Key_Eacute, Qt::NoModifier, "\xC3\xA9", Key::Character, "\xC3\xA9"},
      // Beyond 16 bits Qt's key code is the first half of a surrogate pair, or the code
      // point, or unknown; the text has the character.
      {0xD83D, Qt::NoModifier, "\xF0\x9F\x98\x80", Key::Character, "\xF0\x9F\x98\x80"},
      {0x1F600, Qt::NoModifier, "\xF0\x9F\x98\x80", Key::Character, "\xF0\x9F\x98\x80"},
      {Qt::Key_unknown, Qt::NoModifier, "\xF0\x9F\x98\x80", Key::Character, "\xF0\x9F\x98\x80"},
      {Qt::Key_F1, Qt::NoModifier, "", Key::Other, ""},
      {Qt::Key_Dead_Acute, Qt::NoModifier, "", Key::Other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const QString text = QString::fromUtf8(c.text);
    const KeyPressed press =
        key_pressed_of(QKeyEvent(QEvent::KeyPress, c.qt_key, c.modifiers, text));
    EXPECT_EQ(press.key, c.key);
    EXPECT_EQ(press.character, c.character);
    EXPECT_EQ(press.text, c.text);
    const KeyReleased release =
        key_released_of(QKeyEvent(QEvent::KeyRelease, c.qt_key, c.modifiers, text));
    EXPECT_EQ(release.character, c.character);
  }
}

}  // namespace
}  // namespace toolkit::core
