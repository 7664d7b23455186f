/*
 * Splits release notes into entries and picks out those above a given version. parse consumes the
 * text line by line: a "## " line appends an entry built by head_entry, and other lines go through
 * add_line to the entry appended last. Text before the first head is therefore dropped. newer_than
 * works on the parsed entries and compares versions as update::parse_version reads them, not as
 * strings.
 */
#include "changelog/changelog.hpp"

#include "text/unicode.hpp"
#include "update/version.hpp"

namespace zarnu::changelog {

namespace {

// The length of the Unicode white space at the start of `s`.
std::size_t leading_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto d = text::decode_utf8(s, pos);
    if (!d || !text::is_white_space(d->cp)) break;
    pos += d->len;
  }
  return pos;
}

// Words of `s` separated by runs of Unicode white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    pos += leading_space(s.substr(pos));
    if (pos >= s.size()) break;
    std::size_t end = pos;
    while (end < s.size()) {
      auto d = text::decode_utf8(s, end);
      if (d && text::is_white_space(d->cp)) break;
      // A byte that does not decode counts as part of the word, which also keeps this loop
      // advancing.
      end += d ? d->len : 1;
    }
    out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Checks the shape only: "2024-05-01" passes, and so does "abcd-ef-gh".
bool is_date(std::string_view word) {
  return word.size() == 10 && word[4] == '-' && word[7] == '-';
}

// "v1.4.0 - 2024-05-01" gives version "1.4.0" and that date; words in between are ignored. An
// empty head still yields an entry, with both fields empty.
Entry head_entry(std::string_view rest) {
  Entry entry;
  auto ws = words(rest);
  if (ws.empty()) return entry;
  std::string_view version = ws.front();
  while (version.starts_with('v')) version.remove_prefix(1);
  entry.version = version;
  if (is_date(ws.back())) entry.date = ws.back();
  return entry;
}

void add_line(Entry& entry, std::string_view line) {
  std::string_view rest = line.substr(leading_space(line));
  if (rest.size() >= 2 && (rest.starts_with("- ") || rest.starts_with("* "))) {
    entry.bullets.emplace_back(text::trim(rest.substr(2)));
  } else if (!rest.empty() && line.front() == ' ') {
    // An indented line before the first bullet has nothing to continue and is dropped.
    if (entry.bullets.empty()) return;
    entry.bullets.back().append(" ").append(rest);
  }
}

}  // namespace

std::vector<Entry> parse(std::string_view text) {
  std::vector<Entry> out;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // The last line may lack a line break; taking the whole rest then ends the loop.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with("## ")) {
      out.push_back(head_entry(line.substr(3)));
    } else if (!out.empty()) {
      add_line(out.back(), line);
    }
  }
  return out;
}

std::vector<Entry> entries() {
  return parse(embedded_text());
}

std::vector<Entry> newer_than(std::span<const Entry> entries, std::string_view seen) {
  auto last = update::parse_version(seen);
  std::vector<Entry> out;
  // An entry whose own version does not parse is kept only when `seen` does not parse either.
  for (const Entry& entry : entries) {
    if (!last) {
      out.push_back(entry);
    } else if (auto version = update::parse_version(entry.version); version && *version > *last) {
      out.push_back(entry);
    }
  }
  return out;
}

}  // namespace zarnu::changelog
