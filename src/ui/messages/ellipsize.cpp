#include "ui/messages/ellipsize.hpp"

#include "text/unicode.hpp"

namespace zarnu::ui::messages {

std::pair<std::string, bool> ellipsize(std::string_view text, std::size_t budget) {
  // Byte ends of the characters; an invalid byte counts as one character.
  std::size_t chars = 0, pos = 0, keep_end = 0;
  while (pos < text.size()) {
    const auto d = text::decode_utf8(text, pos);
    pos += d ? d->len : 1;
    ++chars;
    if (budget > 0 && chars == budget - 1) keep_end = pos;
  }
  if (chars <= budget) return {std::string(text), false};

  std::string_view kept = text.substr(0, keep_end);
  // Drop trailing white space, one character at a time from the end.
  while (!kept.empty()) {
    std::size_t start = kept.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80) --start;
    const auto d = text::decode_utf8(kept, start);
    if (!d || start + d->len != kept.size() || !text::is_white_space(d->cp)) break;
    kept.remove_suffix(kept.size() - start);
  }
  std::string out(kept);
  out += "…";
  return {std::move(out), true};
}

}  // namespace zarnu::ui::messages
