#pragma once
// Splits UTF-16 text into runs that are drawn as colour emoji and runs that are not,
// by grapheme cluster: emoji presentation characters, FE0F sequences, skin-tone
// modifier sequences, ZWJ sequences, flags, keycaps and tag sequences are emoji; FE0E
// keeps a character in text presentation.

#include <string_view>
#include <vector>

namespace toolkit::text {

struct EmojiRun {
  int start = 0;   // UTF-16 offset
  int length = 0;  // UTF-16 units
  bool emoji = false;

  friend bool operator==(const EmojiRun&, const EmojiRun&) = default;
};

// Consecutive runs cover the whole text; neighbouring runs differ in `emoji`.
std::vector<EmojiRun> emoji_runs(std::u16string_view text);

// The emoji clusters alone, one run each, in order.
std::vector<EmojiRun> emoji_clusters(std::u16string_view text);

// Whether one grapheme cluster is shown as an emoji.
bool is_emoji_cluster(std::u16string_view cluster);

}  // namespace toolkit::text
