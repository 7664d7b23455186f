#include "emoji_runs.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>

namespace toolkit::text {

namespace {

constexpr UChar32 TEXT_SELECTOR = 0xFE0E;
constexpr UChar32 EMOJI_SELECTOR = 0xFE0F;
constexpr UChar32 KEYCAP = 0x20E3;
constexpr UChar32 ZWJ = 0x200D;

bool has(UChar32 c, UProperty property) {
  return u_hasBinaryProperty(c, property) != 0;
}

bool is_keycap_base(UChar32 c) {
  return (c >= '0' && c <= '9') || c == '#' || c == '*';
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

}  // namespace

bool is_emoji_cluster(std::u16string_view cluster) {
  const auto* units = reinterpret_cast<const UChar*>(cluster.data());
  const auto length = static_cast<int32_t>(cluster.size());
  if (length == 0) return false;
  // The first three code points decide, but for ZWJ sequences.
  UChar32 points[3] = {U_SENTINEL, U_SENTINEL, U_SENTINEL};
  int32_t i = 0;
  for (int k = 0; k < 3 && i < length; ++k) U16_NEXT(units, i, length, points[k]);

  const UChar32 base = points[0];
  const UChar32 next = points[1];
  if (next == TEXT_SELECTOR) return false;
  if (is_keycap_base(base)) {
    // A digit, "#" or "*" is an emoji only as a keycap: base (FE0F) 20E3.
    return next == KEYCAP || (next == EMOJI_SELECTOR && points[2] == KEYCAP);
  }
  if (has(base, UCHAR_REGIONAL_INDICATOR)) return true;
  if (!has(base, UCHAR_EMOJI) && !has(base, UCHAR_EXTENDED_PICTOGRAPHIC)) return false;
  if (has(base, UCHAR_EMOJI) && next == EMOJI_SELECTOR) return true;
  if (has(base, UCHAR_EMOJI_PRESENTATION)) return true;
  if (next != U_SENTINEL && has(next, UCHAR_EMOJI_MODIFIER) &&
      has(base, UCHAR_EMOJI_MODIFIER_BASE)) {
    return true;
  }
  UChar32 previous = base;
  for (int32_t j = U16_LENGTH(base); j < length;) {
    UChar32 c;
    U16_NEXT(units, j, length, c);
    if (previous == ZWJ && has(c, UCHAR_EXTENDED_PICTOGRAPHIC)) return true;
    previous = c;
  }
  return false;
}

namespace {

// Calls `visit(start, length, emoji)` for each grapheme cluster; text that cannot hold an
// emoji, or that the cluster iterator cannot take, is one cluster that is not.
template <class Visit>
void for_each_cluster(std::u16string_view text, Visit visit) {
  if (text.empty()) return;
  const auto length = static_cast<int32_t>(text.size());
  // Below U+2000 nothing is an emoji by itself: © and ® need FE0F, keycaps 20E3.
  if (std::all_of(text.begin(), text.end(), [](char16_t u) { return u < 0x2000; })) {
    visit(0, length, false);
    return;
  }

  // One cluster iterator per thread, given each text in turn: opening one is costly.
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> clusters;
  const auto* units = reinterpret_cast<const UChar*>(text.data());
  UErrorCode status = U_ZERO_ERROR;
  if (!clusters) {
    clusters.reset(ubrk_open(UBRK_CHARACTER, "", units, length, &status));
  } else {
    ubrk_setText(clusters.get(), units, length, &status);
  }
  if (U_FAILURE(status) || !clusters) {
    clusters.reset();
    visit(0, length, false);
    return;
  }

  int32_t start = ubrk_first(clusters.get());
  for (int32_t end = ubrk_next(clusters.get()); end != UBRK_DONE;
       start = end, end = ubrk_next(clusters.get())) {
    visit(start, end - start, is_emoji_cluster(text.substr(start, end - start)));
  }
}

}  // namespace

std::vector<EmojiRun> emoji_runs(std::u16string_view text) {
  std::vector<EmojiRun> runs;
  for_each_cluster(text, [&](int start, int length, bool emoji) {
    if (!runs.empty() && runs.back().emoji == emoji) {
      runs.back().length += length;
    } else {
      runs.push_back({start, length, emoji});
    }
  });
  return runs;
}

std::vector<EmojiRun> emoji_clusters(std::u16string_view text) {
  std::vector<EmojiRun> clusters;
  for_each_cluster(text, [&](int start, int length, bool emoji) {
    if (emoji) clusters.push_back({start, length, true});
  });
  return clusters;
}

}  // namespace toolkit::text
