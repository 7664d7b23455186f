#include "logring/logring.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "text/unicode.hpp"

namespace zarnu::logring {
namespace {

constexpr std::string_view ELLIPSIS = "\u2026";
constexpr std::string_view SENSITIVE[] = {"password", "token", "authorization", "credential"};
constexpr std::size_t LONG_RUN = 24;

text::Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(s[pos]);
  if (byte < 0x80) return {byte, 1};
  if (auto d = text::decode_utf8(s, pos)) return *d;
  return {0xFFFD, 1};
}

bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_hex(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool word_char(char32_t c) {
  if (c < 0x80) return text::is_ascii_alphanumeric(c) || c == '_';
  return text::is_alphanumeric(c);
}

// Invisible characters (Default_Ignorable_Code_Point), e.g. the soft hyphen.
bool default_ignorable(char32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
         c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
         (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// Characters that may sit inside a word without showing: control characters, U+FFFD (an
// invalid byte), the line separators and invisible characters.
bool splits_words(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD || c == 0x2028 || c == 0x2029 ||
         default_ignorable(c);
}

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Length of the escape at `s[i]` (a backslash) that the log writers or a debug field write for
// a character of `splits_words`: \n \r \t \0, \uXXXX, \u{X…}; 0 for anything else.
std::size_t word_splitting_escape(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return 0;
  const char kind = s[i + 1];
  if (kind == 'n' || kind == 'r' || kind == 't' || kind == '0') return 2;
  if (kind != 'u') return 0;
  std::size_t j = i + 2;
  const bool braced = j < s.size() && s[j] == '{';
  if (braced) ++j;
  const std::size_t max_digits = braced ? 6 : 4;
  char32_t cp = 0;
  std::size_t digits = 0;
  for (; j < s.size() && digits < max_digits; ++j, ++digits) {
    const auto d = hex_digit(s[j]);
    if (!d) break;
    cp = cp * 16 + *d;
  }
  if (digits == 0 || (!braced && digits != 4)) return 0;
  if (braced) {
    if (j >= s.size() || s[j] != '}') return 0;
    ++j;
  }
  return splits_words(cp) ? j - i : 0;
}

// The text sensitive words and secret names are looked for in: `s` without ESC sequences, the
// characters of `splits_words` and their escapes, so that none of them can split a name.
struct MatchText {
  std::string text;
  // Where each piece of `text` that follows a removal starts, in `text` and in `s`.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  std::size_t offset(std::size_t i) const {
    const auto after = std::upper_bound(pieces.begin(), pieces.end(), std::pair{i, SIZE_MAX});
    if (after == pieces.begin()) return i;
    const auto& [in_text, in_s] = *(after - 1);
    return in_s + (i - in_text);
  }
};

MatchText match_text(std::string_view s) {
  MatchText m;
  m.text.reserve(s.size());
  std::size_t kept = 0;  // s[kept, i) is still to be copied
  // Copies what is kept so far and leaves out s[i, next).
  const auto drop = [&](std::size_t i, std::size_t next) {
    m.text.append(s.substr(kept, i - kept));
    m.pieces.emplace_back(m.text.size(), next);
    kept = next;
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      ++i;
    } else if (byte == '\\') {
      if (i + 1 < s.size() && s[i + 1] == '\\') {
        i += 2;
      } else if (const auto n = word_splitting_escape(s, i); n != 0) {
        drop(i, i + n);
        i += n;
      } else {
        ++i;
      }
    } else if (byte == 0x1B) {
      std::size_t j = i + 1;
      while (j < s.size() && !ascii_letter(s[j])) ++j;
      const auto next = j < s.size() ? j + 1 : s.size();
      drop(i, next);
      i = next;
    } else {
      const auto d = decode_at(s, i);
      if (splits_words(d.cp)) drop(i, i + d.len);
      i += d.len;
    }
  }
  m.text.append(s.substr(kept));
  return m;
}

constexpr std::string_view SECRET = "<secret>";

bool ascii_space(char c) {
  return c == ' ' || c == '\t';
}

// Where a secret value that starts at `from` ends: at white space or a character that ends a
// value (quotes, ',', ';', '&', an escape); inside quotes at the closing quote. `to_line_end`:
// only a line break (or its escape) ends it.
std::pair<std::size_t, std::size_t> value_span(std::string_view s, std::size_t from,
                                               bool to_line_end) {
  while (from < s.size() && ascii_space(s[from])) ++from;
  if (to_line_end) {
    std::size_t end = from;
    while (end < s.size() && s[end] != '\r' && s[end] != '\n' &&
           !(s[end] == '\\' && end + 1 < s.size() && (s[end + 1] == 'n' || s[end + 1] == 'r')))
      ++end;
    return {from, end};
  }
  std::optional<char> quote;
  bool escaped_quote = false;
  if (from < s.size() && (s[from] == '"' || s[from] == '\'')) {
    quote = s[from++];
  } else if (from + 1 < s.size() && s[from] == '\\' && s[from + 1] == '"') {
    quote = '"';
    escaped_quote = true;
    from += 2;
  }
  std::size_t end = from;
  while (end < s.size()) {
    const char c = s[end];
    if (quote) {
      if (escaped_quote ? c == '\\' && end + 1 < s.size() && s[end + 1] == '"' : c == *quote) break;
      ++end;
      continue;
    }
    if (c == '"' || c == '\'' || c == ',' || c == ';' || c == '&') break;
    if (c == '\\' && end + 1 < s.size() &&
        std::string_view("nrt0u\"\\").find(s[end + 1]) != std::string_view::npos)
      break;
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) break;
      ++end;
      continue;
    }
    const auto d = decode_at(s, end);
    if (text::is_white_space(d.cp)) break;
    end += d.len;
  }
  return {from, end};
}

// The values of secret names ("passwd=…", "a=ice-pwd:…", "Cookie: …", "Bearer …", a "key=…"
// after a user name) become "<secret>". Names are matched in `m` (letter case and '-' against
// '_' ignored); the values are cut from `s`. Returns `s`, or the masked text in `storage`.
std::string_view mask_secrets(std::string_view s, const MatchText& m, std::string& storage) {
  std::string lower = text::ascii_lower(m.text);
  std::replace(lower.begin(), lower.end(), '-', '_');
  const auto alnum = [&](std::size_t j) {
    return text::is_ascii_alphanumeric(static_cast<unsigned char>(lower[j]));
  };
  // After the name ending at `j`: optional quotes and spaces, then one of `separators`; the
  // position after the separator, or npos.
  const auto separator_after = [&](std::size_t j, std::string_view separators) {
    while (j < lower.size() &&
           (lower[j] == '"' || lower[j] == '\'' || lower[j] == '\\' || ascii_space(lower[j])))
      ++j;
    if (j < lower.size() && separators.find(lower[j]) != std::string_view::npos) return j + 1;
    return std::string_view::npos;
  };

  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const auto add = [&](std::size_t from_in_m, bool to_line_end) {
    const auto span = value_span(s, m.offset(from_in_m), to_line_end);
    if (span.second > span.first) spans.push_back(span);
  };
  enum class Start { Anywhere, AfterNonAlnum, AfterNonWord };
  // Calls `found` with the end of each occurrence of `name` from `from` on that starts as asked.
  const auto each = [&](std::string_view name, std::size_t from, Start start, auto&& found) {
    for (auto j = lower.find(name, from); j != std::string::npos; j = lower.find(name, j + 1)) {
      const bool free = j == 0 || start == Start::Anywhere ||
                        !(alnum(j - 1) || (start == Start::AfterNonWord && lower[j - 1] == '_'));
      if (free) found(j + name.size());
    }
  };

  constexpr std::string_view VALUE_NAMES[] = {"passwd",  "pwd",        "client_secret",
                                              "api_key", "access_key", "ice_ufrag"};
  for (const auto name : VALUE_NAMES)
    each(name, 0, Start::Anywhere, [&](std::size_t end) {
      if (const auto k = separator_after(end, "=:"); k != std::string_view::npos) add(k, false);
    });
  each("cookie", 0, Start::Anywhere, [&](std::size_t end) {
    if (const auto k = separator_after(end, ":"); k != std::string_view::npos) add(k, true);
  });
  each("bearer", 0, Start::AfterNonAlnum, [&](std::size_t end) {
    if (end < lower.size() && ascii_space(lower[end])) add(end, false);
  });
  // A TURN user name ("user=…", "username=…", "turn_username: …") makes a later "key=" secret.
  std::size_t user_end = std::string_view::npos;
  each("user", 0, Start::AfterNonAlnum, [&](std::size_t end) {
    if (user_end != std::string_view::npos) return;
    if (lower.compare(end, 4, "name") == 0) end += 4;
    user_end = separator_after(end, "=:");
  });
  if (user_end != std::string_view::npos)
    each("key", user_end, Start::AfterNonWord, [&](std::size_t end) {
      if (const auto k = separator_after(end, "=:"); k != std::string_view::npos) add(k, false);
    });
  if (spans.empty()) return s;

  std::sort(spans.begin(), spans.end());
  std::string& out = storage;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : spans) {
    if (end <= copied) continue;
    out.append(s.substr(copied, std::max(begin, copied) - copied));
    if (begin >= copied) out += SECRET;
    copied = end;
  }
  out.append(s.substr(copied));
  return out;
}

// CR and LF become spaces; ESC and everything up to and including the next ASCII letter go.
std::string strip_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (true) {
    std::size_t special = i;
    while (special < s.size() && s[special] != '\r' && s[special] != '\n' && s[special] != '\x1b')
      ++special;
    out.append(s.substr(i, special - i));
    if (special == s.size()) break;
    if (s[special] != '\x1b') {
      out += ' ';
      i = special + 1;
      continue;
    }
    std::size_t j = special + 1;
    while (j < s.size() && !ascii_letter(s[j])) ++j;
    i = j < s.size() ? j + 1 : s.size();
  }
  return out;
}

std::size_t next_white_space(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    const auto d = decode_at(s, pos);
    if (text::is_white_space(d.cp)) return pos;
    pos += d.len;
  }
  return s.size();
}

// Each "https://" or "http://" and the rest of its word become "<link>".
std::string mask_links(std::string_view s) {
  constexpr std::string_view HTTPS = "https://";
  constexpr std::string_view HTTP = "http://";
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  auto https = s.find(HTTPS);
  auto http = s.find(HTTP);
  while (true) {
    const auto at = std::min(https, http);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out += "<link>";
    pos = next_white_space(s, at);
    if (https < pos) https = s.find(HTTPS, pos);
    if (http < pos) http = s.find(HTTP, pos);
  }
  out.append(s.substr(pos));
  return out;
}

// The name after a users folder becomes "…", skipping to the next separator of that folder's
// kind anywhere later in the text. Drive paths (":\users\", ":/users/") match in any letter
// case; the Linux prefixes match exactly.
std::string mask_user_folders(std::string_view s, std::span<const std::string> linux_prefixes) {
  struct Pattern {
    std::string_view needle;
    bool any_case;
    std::size_t next = std::string_view::npos;
  };
  std::vector<Pattern> patterns{{":\\users\\", true}, {":/users/", true}};
  for (const auto& prefix : linux_prefixes)
    if (!prefix.empty()) patterns.push_back({prefix, false});

  const auto lower = text::ascii_lower(s);
  const auto find = [&](Pattern& p, std::size_t from) {
    p.next = (p.any_case ? std::string_view(lower) : s).find(p.needle, from);
  };
  for (auto& p : patterns) find(p, 0);

  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    // The earliest match; of two at the same place the longer.
    const Pattern* best = nullptr;
    for (const auto& p : patterns)
      if (p.next != std::string_view::npos &&
          (!best || p.next < best->next ||
           (p.next == best->next && p.needle.size() > best->needle.size())))
        best = &p;
    if (!best) break;
    const auto name_start = best->next + best->needle.size();
    const char separator = best->needle.back();
    out.append(s.substr(pos, name_start - pos));
    out += ELLIPSIS;
    const auto name_end = s.find(separator, name_start);
    if (name_end == std::string_view::npos) {
      pos = s.size();
      break;
    }
    // Copying and searching resume at that separator; a Linux prefix may start there.
    pos = name_end;
    for (auto& p : patterns)
      if (p.next < pos) find(p, pos);
  }
  out.append(s.substr(pos));
  return out;
}

// Maximal runs of LONG_RUN or more ASCII letters and digits become "…".
std::string mask_long_runs(std::string_view s) {
  const auto alnum = [&](std::size_t i) {
    return text::is_ascii_alphanumeric(static_cast<unsigned char>(s[i]));
  };
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!alnum(i)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && alnum(end)) ++end;
    if (end - i >= LONG_RUN) {
      out.append(s.substr(copied, i - copied));
      out += ELLIPSIS;
      copied = end;
    }
    i = end;
  }
  out.append(s.substr(copied));
  return out;
}

// The token scanner of `mask_tokens`, generic so that the sanitiser's classes inline.
template <class InClass, class Accept>
std::string scan_tokens(std::string_view s, InClass in_class, Accept accept,
                        std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;  // s[copied, i) is still to be copied
  std::optional<char32_t> before;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_at(s, i);
    if (!in_class(d.cp)) {
      before = d.cp;
      i += d.len;
      continue;
    }
    std::size_t end = i;
    char32_t last = d.cp;
    while (end < s.size()) {
      const auto e = decode_at(s, end);
      if (!in_class(e.cp)) break;
      last = e.cp;
      end += e.len;
    }
    const bool free_before = !before || !word_char(*before);
    const bool free_after = end == s.size() || !word_char(decode_at(s, end).cp);
    if (free_before && free_after && accept(s.substr(i, end - i))) {
      out.append(s.substr(copied, i - copied));
      out += replacement;
      copied = end;
    }
    before = last;
    i = end;
  }
  out.append(s.substr(copied));
  return out;
}

const std::vector<std::string>& process_user_folders() {
  static const auto prefixes = user_folder_prefixes(std::getenv("HOME"));
  return prefixes;
}

std::atomic<LogRing*> registered{nullptr};

}  // namespace

std::vector<std::string> LogRing::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::vector<std::string> LogRing::try_lines() const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return {};
  return {lines_.begin(), lines_.end()};
}

void LogRing::push(std::string line) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  if (lines_.size() >= capacity_) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
  }
  return lines;
}

bool log_target_allowed(const log::Metadata& meta) {
  const auto target = meta.target;
  if (target.size() < 3) return true;
  // The media protocol stack is peerlink's own (peerlink_proto), so this one rule covers it.
  constexpr std::string_view PACKAGE = "peerlink";
  const bool peerlink =
      target.starts_with(PACKAGE) &&
      (target.size() == PACKAGE.size() || target.substr(PACKAGE.size()).starts_with("::") ||
       target[PACKAGE.size()] == '_');
  return !peerlink || meta.level == log::Level::Error;
}

std::string_view valid_utf8(std::string_view bytes, std::string& storage) {
  if (text::is_valid_utf8(bytes)) return bytes;
  storage = text::to_valid_utf8(bytes);
  return storage;
}

StdoutWriter::StdoutWriter() : out_(log::make_stdout_output(false)) {}

void StdoutWriter::write(std::string_view bytes) {
  std::string storage;
  std::string out;
  for (const auto line : split_lines(valid_utf8(bytes, storage)))
    if (auto clean = sanitize(line, FILE_LINE_LIMIT)) out += *clean + "\n";
  if (!out.empty()) out_->write(out);
}

void RingWriter::write(std::string_view bytes) {
  std::string storage;
  for (const auto line : split_lines(valid_utf8(bytes, storage)))
    if (auto clean = sanitize(line, RING_LINE_LIMIT)) ring_->push(std::move(*clean));
}

std::optional<std::string> sanitize(std::string_view text, std::size_t limit) {
  return sanitize(text, limit, process_user_folders());
}

std::optional<std::string> sanitize(std::string_view input, std::size_t limit,
                                    std::span<const std::string> user_folders) {
  std::string storage;
  const auto valid = valid_utf8(input, storage);
  const auto match = match_text(valid);
  const auto lower = text::to_lower(match.text);
  for (const auto word : SENSITIVE)
    if (lower.find(word) != std::string::npos) return std::nullopt;
  std::string masked;
  const auto stripped = strip_controls(mask_secrets(valid, match, masked));
  const auto trimmed = text::trim(stripped);
  if (trimmed.empty()) return std::nullopt;

  auto out = mask_links(trimmed);
  out = mask_user_folders(out, user_folders);
  out = scan_tokens(
      out, [](char32_t c) { return invite_char(c); },
      [](std::string_view t) { return is_invite_code(t); }, "<invite>");
  out = scan_tokens(
      out, [](char32_t c) { return ipv6_char(c); }, [](std::string_view t) { return is_ipv6(t); },
      "<ip>");
  out = scan_tokens(
      out, [](char32_t c) { return ipv4_char(c); }, [](std::string_view t) { return is_ipv4(t); },
      "<ip>");
  out = mask_long_runs(out);
  out.resize(text::prefix_bytes(out, limit));
  return out;
}

std::vector<std::string> user_folder_prefixes(const char* home) {
  std::vector<std::string> prefixes{"/home/"};
  if (home == nullptr) return prefixes;
  std::string_view path(home);
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (!path.starts_with('/')) return prefixes;
  const auto slash = path.rfind('/');
  const auto parent = path.substr(0, slash);
  if (parent.empty() || parent == "/home" || slash + 1 == path.size()) return prefixes;
  prefixes.push_back(std::string(parent) + '/');
  return prefixes;
}

std::string mask_tokens(std::string_view s, bool (*in_class)(char32_t),
                        bool (*accept)(std::string_view), std::string_view replacement) {
  return scan_tokens(s, in_class, accept, replacement);
}

bool invite_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool ipv6_char(char32_t c) {
  return is_hex(c) || c == ':' || c == '.' || c == '%';
}

bool ipv4_char(char32_t c) {
  return (c >= '0' && c <= '9') || c == '.';
}

bool is_invite_code(std::string_view token) {
  return token.size() == 14 && token[4] == '-' && token[9] == '-' &&
         std::count(token.begin(), token.end(), '-') == 2;
}

bool is_ipv6(std::string_view token) {
  const auto address = token.substr(0, token.find('%'));
  const auto colons = std::count(address.begin(), address.end(), ':');
  if (colons < 2 || colons > 7) return false;
  if (colons < 7 && address.find("::") == std::string_view::npos) return false;
  bool digit = false;
  std::size_t piece = 0;
  for (const char c : address) {
    if (c == ':') {
      piece = 0;
      continue;
    }
    if (!is_hex(static_cast<unsigned char>(c)) || ++piece > 4) return false;
    digit = true;
  }
  return digit;
}

bool is_ipv4(std::string_view token) {
  int pieces = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = std::min(token.find('.', start), token.size());
    const auto piece = token.substr(start, dot - start);
    if (++pieces > 4 || piece.empty() || piece.size() > 3) return false;
    int value = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (dot == token.size()) break;
    start = dot + 1;
  }
  return pieces == 4;
}

bool register_ring(std::shared_ptr<LogRing> ring) {
  static std::mutex mutex;
  // Kept for the life of the process: the crash path reads the ring without any lock.
  static auto* kept = new std::shared_ptr<LogRing>();
  std::lock_guard lock(mutex);
  if (!ring || *kept) return false;
  *kept = std::move(ring);
  registered.store(kept->get(), std::memory_order_release);
  return true;
}

std::vector<std::string> ring_lines() {
  const auto* ring = registered.load(std::memory_order_acquire);
  return ring ? ring->lines() : std::vector<std::string>{};
}

std::vector<std::string> try_ring_lines() {
  const auto* ring = registered.load(std::memory_order_acquire);
  return ring ? ring->try_lines() : std::vector<std::string>{};
}

}  // namespace zarnu::logring
