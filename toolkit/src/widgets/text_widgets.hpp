#pragma once
// Shared by the text-drawing widgets: turning text props into paragraph runs, and a cache.

#include "text/paragraph.hpp"
#include "widget.hpp"

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace toolkit::core {

QString family_of(const Font& font);
QString qstring(const std::string& utf8);
std::string utf8(const QString& s);
text::Wrap wrap_of(Wrapping w);
text::Align align_of(Align a);
float text_size(const std::optional<float>& size, const Env& env);
float line_height_px(const LineHeight& lh, float size);

// Whether typed text is something to insert: not empty, no control characters.
inline bool types_text(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// A laid-out paragraph and what it was made from.
struct ParagraphCache {
  struct Key {
    std::vector<text::StyledRun> runs;
    text::Wrap wrap = text::Wrap::Word;
    qreal max_width = -1;
    text::Align align = text::Align::Start;
    bool operator==(const Key& o) const;
    bool same_but_width(const Key& o) const;
  };
  std::optional<Key> key;
  std::optional<text::Paragraph> paragraph;

  const text::Paragraph& get(Key k);
  // Whether `get(k)` breaks the paragraph into lines again rather than making a new one.
  bool reflows_to(const Key& k) const;
};

}  // namespace toolkit::core
